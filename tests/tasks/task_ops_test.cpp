/*
 * Tests the download task operations through the TasksEnv fixture. It supplies the context, a fake
 * download service that records handed-over slots, stops, destroys, deleted paths and speed, and
 * helpers to create tasks, look them up by key and run a status pass. Each test drives create,
 * start, stop, delete, link update or status. It then checks task states and handles, what reached
 * the fake service, and the cache files in the download directory. Unless a test raises it, the
 * limit allows one running task, and expect_counters_true checks that working_amount matches the
 * tasks holding a handle.
 */
#include "tasks/task_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "tasks/download_status.h"
#include "tasks_env.h"

namespace {

using TaskOps = TasksEnv;

// Path of the downloading list cache inside the fixture's download directory.
std::string dl_cache(TasksEnv* e) { return e->dl() + "/.tarsa_daemon_dl.cache"; }

// The service gets the name split at its last dot, so "a.b.mp4" becomes "a.b" plus "mp4". With no
// name, the last part of the path is used. Unsafe names are cut to their last part or emptied, and
// an empty name goes through as empty. The task keeps the joined name, and the service always gets
// the download directory and the media root's usb directory.
TEST_F(TaskOps, CreateHandsOverWithNameAndExtension) {
    struct {
        const char* name;
        const char* path;
        const char* filename, *ext, *task_name;
    } cases[] = {
        {"a.b.mp4", "", "a.b", "mp4", "a.b.mp4"},
        {"noext", "", "noext", "", "noext"},
        {"", "folder/movie.mp4", "movie", "mp4", "movie.mp4"},
        {"", "movie.mp4", "movie", "mp4", "movie.mp4"},
        {"", "", "", "", ""},  // the service names the file from the URL
        {"../x.mp4", "", "x", "mp4", "x.mp4"},
        {"a/b.mp4", "", "b", "mp4", "b.mp4"},
        {".tarsa_daemon_dl.cache", "", "", "", ""},
        {"..", "", "", "", ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string key = "key" + std::to_string(i++);
        create({key, "http://h/" + key, c.name, "video", "", "", c.path, 1234});
        VantoNodeInfo* t = task(key);
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_EQ(t->state, TASK_STARTING) << c.name;
        EXPECT_STREQ(t->filename, c.task_name) << c.name;
        EXPECT_EQ(t->filesize, 1234) << c.name;
        FakeService::Slot* s = svc.find(t->handle);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->filename, c.filename) << c.name;
        EXPECT_EQ(s->ext, c.ext) << c.name;
        EXPECT_EQ(s->path, dl()) << c.name;
        EXPECT_EQ(s->rootdir, media() + "/usb") << c.name;
        // With a limit of one, the next case would otherwise only wait and get no slot.
        stop_download_task(ctx.get(), key.c_str());  // frees the slot for the next case
    }
}

// A second create that clashes with an existing task, by a URL differing only in case or by the
// same key, adds nothing. The first task keeps its name, and the cache file is not written again.
TEST_F(TaskOps, DuplicateCreateOnlyChangesTheIdentifier) {
    VantoNodeInfo* t = add("k1", "a.mp4", "first");
    ASSERT_NE(t, nullptr);
    // The cache is removed first so that any rewrite would make it reappear.
    ASSERT_EQ(::unlink(dl_cache(this).c_str()), 0);
    create({"other", "HTTP://H/K1/A.MP4", "renamed", "", "second", "", "", 0});  // same URL
    create({"k1", "http://elsewhere", "renamed", "", "third", "", "", 0});          // same key
    create({"k1", "http://elsewhere", "renamed", "", "-1", "", "", 0});            // never the upgrade id
    EXPECT_EQ(list()->total_num, 1);
    EXPECT_STREQ(t->id, "");
    EXPECT_STREQ(t->filename, "a.mp4");
    EXPECT_FALSE(exists(dl_cache(this))) << "a duplicate rewrites nothing";
}

// A client sending "-1" or "-" as the id, values is_upgrade_task would accept, gets a task that
// does not count as the upgrade task.
TEST_F(TaskOps, ClientIdentifiersNeverMakeTheUpgradeTask) {
    for (const char* id : {"-1", "-"}) {
        std::string key = std::string("up") + id;
        VantoNodeInfo* t = add(key, "clip.mp4", id);
        ASSERT_NE(t, nullptr);
        EXPECT_FALSE(is_upgrade_task(t->id)) << id;
        stop_download_task(ctx.get(), key.c_str());
    }
    // Both are saved like any task.
    EXPECT_NE(read_text(dl_cache(this)).find("\"MD5\":\t\"up-1\""), std::string::npos);
}

// With a limit of one, b starts out waiting, but the list with b is still saved.
TEST_F(TaskOps, WaitingStartingAndStoppingFollowTheLimit) {
    VantoNodeInfo* a = add("ka", "a.mp4");
    VantoNodeInfo* b = add("kb", "b.mp4");  // limit 1: waits, the list is still written
    EXPECT_EQ(a->state, TASK_STARTING);
    EXPECT_EQ(b->state, TASK_WAITING);
    EXPECT_NE(read_text(dl_cache(this)).find("\"kb\""), std::string::npos);

    // Stopping a waiting task does nothing and writes nothing.
    ASSERT_EQ(::unlink(dl_cache(this).c_str()), 0);
    stop_download_task(ctx.get(), "kb");
    EXPECT_EQ(b->state, TASK_WAITING);
    EXPECT_FALSE(exists(dl_cache(this)));

    // Starting b pushes a back to waiting.
    start_download_task(ctx.get(), "KB");
    EXPECT_EQ(a->state, TASK_WAITING);
    EXPECT_EQ(a->handle, nullptr);
    EXPECT_EQ(b->state, TASK_STARTING);
    EXPECT_EQ(list()->working_amount, 1);

    stop_download_task(ctx.get(), "kb");
    EXPECT_EQ(b->state, TASK_STOPPED);
    EXPECT_EQ(list()->working_amount, 0);
    // A task stopped by command is not picked up by the scheduler; the waiting a takes the free
    // slot.
    status();  // the scheduler starts a, not the stopped b
    EXPECT_EQ(a->state, TASK_STARTING);
    EXPECT_EQ(b->state, TASK_STOPPED);
    expect_counters_true("after scheduling");
}

// Only a task with a tarsavel id is kept as the deleted record; deleting a plain task writes no
// delete cache and leaves the record empty. Both tasks had started, so each delete destroys one
// handle, two in all.
TEST_F(TaskOps, DeleteRemembersOnlyRemoteLinkTasks) {
    add("kp", "plain.mp4");
    delete_download_task(ctx.get(), "kp");
    EXPECT_FALSE(exists(dl() + "/.tarsa_daemon_de.cache"));
    EXPECT_STREQ(list()->deleted->md5, "");

    add("kt", "remote.mp4", "tarsavel-5");
    delete_download_task(ctx.get(), "kt");
    EXPECT_EQ(list()->total_num, 0);
    EXPECT_EQ(svc.destroys, 2);
    EXPECT_STREQ(list()->deleted->md5, "kt");
    EXPECT_STREQ(list()->deleted->filename, "remote.mp4");
    EXPECT_EQ(list()->deleted->state, TASK_DELETED);
    EXPECT_NE(read_text(dl() + "/.tarsa_daemon_de.cache").find("\"tarsavel-5\""), std::string::npos);
    EXPECT_FALSE(exists(dl_cache(this)));  // the emptied list removes its file
}

// With busy holding the only slot, k2 never started. Deleting it removes its partial files and
// asks the service to drop one directory under the download cache. The finished movie.mp4 of the
// same name is neither touched nor passed to the service.
TEST_F(TaskOps, DeletingAnUnstartedTaskKeepsAFinishedFileOfTheSameName) {
    // A finished movie.mp4 is listed; a second task of that name never started.
    write_text(dl() + "/movie.mp4", "finished bytes");
    auto* f = new FileInfo{};
    vn_copy(f->filename, "movie.mp4");
    add_file_info(files(), f);
    add("busy", "busy.mp4");
    add("k2", "movie.mp4");
    ASSERT_EQ(task("k2")->handle, nullptr);
    write_text(dl() + "/movie.mp4.bcache", "partial");
    write_text(dl() + "/movie.mp4.bcache.st", "state");
    delete_download_task(ctx.get(), "k2");
    EXPECT_EQ(read_text(dl() + "/movie.mp4"), "finished bytes");
    EXPECT_FALSE(exists(dl() + "/movie.mp4.bcache"));
    EXPECT_FALSE(exists(dl() + "/movie.mp4.bcache.st"));
    ASSERT_EQ(svc.deleted_dirs.size(), 1u);
    EXPECT_EQ(svc.deleted_dirs[0].rfind(dl() + "/.TarsaDownloadCache/", 0), 0u);
    EXPECT_TRUE(svc.deleted_files.empty());
}

// A tarsavel task failing with code 4 waits for a link, and its slot goes to s. A new link
// restarts it at once with a retry count of 0 and pushes s back to waiting. A task stopped by
// command only takes the new URL and stays stopped.
TEST_F(TaskOps, LinkUpdateRestartsOnlyATaskWaitingForALink) {
    VantoNodeInfo* w = add("kw", "w.mp4", "tarsavel-1");
    VantoNodeInfo* s = add("ks", "s.mp4");
    svc.report(w, DL_STATE_FAILED, 4);
    status();
    ASSERT_EQ(w->state, TASK_WAIT_URL);
    ASSERT_EQ(s->state, TASK_STARTING);  // scheduled into the free slot

    vn_video_payload p{};
    p.md5 = const_cast<char*>("kw");
    p.url = const_cast<char*>("http://fresh/w.mp4");
    update_download_url(ctx.get(), &p);
    EXPECT_STREQ(w->url, "http://fresh/w.mp4");
    EXPECT_EQ(w->state, TASK_STARTING);
    EXPECT_EQ(w->retry_count, 0);
    EXPECT_EQ(s->state, TASK_WAITING);

    stop_download_task(ctx.get(), "kw");
    p.url = const_cast<char*>("http://fresher/w.mp4");
    update_download_url(ctx.get(), &p);
    EXPECT_STREQ(w->url, "http://fresher/w.mp4");
    EXPECT_EQ(w->state, TASK_STOPPED);
    expect_counters_true("after link updates");
}

// Takes KiB and passes bytes to the service: 100 gives 102400. Zero and negative values give 0,
// and INT_MAX is clamped to INT_MAX instead of being multiplied. The service is set up only once
// across all calls.
TEST_F(TaskOps, SpeedLimitInBytes) {
    struct {
        int kib;
        int bytes;
    } cases[] = {{0, 0}, {-5, 0}, {100, 102400}, {INT_MAX, INT_MAX}};
    for (const auto& c : cases) {
        EXPECT_EQ(set_download_speed(c.kib), 0);
        EXPECT_EQ(svc.speed, c.bytes) << c.kib;
    }
    EXPECT_EQ(svc.inits, 1);
}

// A file can be found by name or by MD5, both regardless of case. Each deletion reaches the
// service as the download directory and the listed name. With neither given, nothing happens.
TEST_F(TaskOps, DeleteFileByNameOrKey) {
    for (const char* name : {"one.mp4", "two.mp4"}) {
        auto* f = new FileInfo{};
        vn_copy(f->filename, name);
        vn_copy(f->md5, name[0] == 'o' ? "m1" : "m2");
        add_file_info(files(), f);
    }
    vn_video_payload p{};
    p.name = const_cast<char*>("ONE.mp4");
    delete_download_file(ctx.get(), &p);
    p.name = nullptr;
    p.md5 = const_cast<char*>("M2");
    delete_download_file(ctx.get(), &p);
    EXPECT_EQ(files()->count, 0);
    EXPECT_EQ(svc.deleted_files, (std::vector<std::string>{dl() + "|one.mp4", dl() + "|two.mp4"}));
    p.md5 = const_cast<char*>("");
    delete_download_file(ctx.get(), &p);  // neither given: nothing
}

// The upgrade task gets id "-1", pushes the running task back and downloads into its own
// directory. It goes there again when restarted. A second create is only logged as already
// running, and the task never appears in the list cache.
TEST_F(TaskOps, UpgradeTaskGoesToItsOwnDirectoryFirst) {
    std::string var = tmp.sub("var");
    ::mkdir(var.c_str(), 0755);
    VantoNodeInfo* a = add("ka", "a.mp4");
    vn_upgrade_payload up{};
    up.url = const_cast<char*>("http://up/tarsa_daemon.bin");
    up.md5 = const_cast<char*>("upkey");
    up.dir = const_cast<char*>(var.c_str());
    up.name = const_cast<char*>("tarsa_daemon.bin");
    create_download_task_upgrade(ctx.get(), &up);
    VantoNodeInfo* u = task("upkey");
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->id, "-1");
    EXPECT_EQ(a->state, TASK_WAITING);  // pushed back so the image comes first
    ASSERT_EQ(u->state, TASK_STARTING);
    EXPECT_EQ(svc.find(u->handle)->path, var);

    // Started again later (by the scheduler or a client), it still goes there.
    stop_download_task(ctx.get(), "upkey");
    start_download_task(ctx.get(), "upkey");
    EXPECT_EQ(svc.find(u->handle)->path, var);

    std::string log;
    VN_LogSetLevel(2);
    ::testing::internal::CaptureStderr();
    create_download_task_upgrade(ctx.get(), &up);
    log = ::testing::internal::GetCapturedStderr();
    VN_LogSetLevel(1);
    EXPECT_NE(log.find("[create_download_task_upgrade]The task http://up/tarsa_daemon.bin is already running"),
              std::string::npos);
    EXPECT_EQ(read_text(dl_cache(this)).find("upkey"), std::string::npos);  // never saved
}

// What status tracking does with a failure, by kind of task and error code.
TEST_F(TaskOps, FailureKindsAndCodes) {
    static std::string resolved;
    // id picks the task kind and code is the failure reported. retry_before presets retry_count,
    // and resolvable installs a link resolver. The rest are the expected outcome; removed means
    // the task is gone, and handed_again means it holds a new handle.
    struct Case {
        const char* id;
        int code, retry_before;
        bool resolvable;
        int state, error, retry;
        bool removed, handed_again;
    } cases[] = {
        {"", 4, 0, false, TASK_FAILED, 4, 0, false, false},
        {"", 2, 0, false, TASK_FAILED, 2, 0, false, false},
        {"tarsavel-1", 4, 0, false, TASK_WAIT_URL, 0, 1, false, false},
        {"tarsavel-1", 12, 3, false, TASK_WAIT_URL, 0, 4, false, false},
        {"tarsavel-1", 4, 4, false, TASK_FAILED, 14, 4, false, false},
        {"tarsavel-1", 2, 0, false, TASK_FAILED, 2, 0, false, false},
        {"tarsavel-1", 3, 0, false, TASK_FAILED, 3, 0, false, false},
        {"tarsavel-1", 11, 0, false, TASK_FAILED, 11, 0, false, false},
        {"tarsavel-1", 13, 0, false, TASK_FAILED, 13, 0, false, false},
        {"mrkvo-1", 4, 0, true, TASK_STARTING, 4, 0, false, true},
        {"mrkvo-1", 3, 0, true, TASK_STARTING, 3, 0, false, true},
        {"mrkvo-1", 4, 0, false, TASK_FAILED, 4, 0, false, false},
        {"mrkvo-1", 11, 0, true, TASK_FAILED, 11, 0, false, false},
        {"mrkvo-1", 2, 0, true, TASK_FAILED, 2, 0, false, false},
        {"-1", 4, 0, false, 0, 0, 0, true, false},
    };
    // A tarsavel task failing with code 4 or 12 waits for a link, with error 0 and one more retry,
    // until 4 retries are used; then it fails with code 14. A mrkvo task failing with code 3 or 4
    // gets a resolved link and restarts, but only when a resolver is set. Every other case fails
    // and keeps its code, and the upgrade task is removed.
    int n = 0;
    const std::string dir = dl();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " code " + std::to_string(c.code));
        // The unary plus turns the capture-free lambda into a plain function pointer, so both
        // branches of the conditional share a type with nullptr.
        tasks_set_link_resolvers(
            c.resolvable ? +[](const AuthRecord*, const char*, char* out, size_t size) {
                vn_strncpy(out, "http://cloud/fresh.mp4", size);
                return 0;
            }
                         : nullptr,
            nullptr);
        std::string key = "f" + std::to_string(n++);
        VantoNodeInfo* t = nullptr;
        if (std::string(c.id) == "-1") {
            vn_upgrade_payload up{};
            up.url = const_cast<char*>("http://up/img");
            up.md5 = const_cast<char*>(key.c_str());
            up.dir = const_cast<char*>(dir.c_str());
            up.name = const_cast<char*>("img.bin");
            create_download_task_upgrade(ctx.get(), &up);
            t = task(key);
        } else {
            t = add(key, key + ".mp4", c.id);
        }
        ASSERT_NE(t, nullptr);
        ASSERT_NE(t->handle, nullptr);
        // Set after the task started and before the failure is reported, so the status pass sees
        // this count.
        t->retry_count = c.retry_before;
        svc.report(t, DL_STATE_FAILED, c.code);
        status();
        VantoNodeInfo* after = task(key);
        if (c.removed) {
            EXPECT_EQ(after, nullptr);
        } else {
            ASSERT_EQ(after, t);
            EXPECT_EQ(t->state, c.state);
            EXPECT_EQ(t->error_code, c.error);
            EXPECT_EQ(t->retry_count, c.retry);
            EXPECT_EQ(t->handle != nullptr, c.handed_again);
            if (c.handed_again) {
                EXPECT_STREQ(t->url, "http://cloud/fresh.mp4");
            }
        }
        expect_counters_true("after failure");
        // Clear the list for the next case.
        while (list()->head != nullptr) delete_download_task(ctx.get(), list()->head->data->md5);
    }
}

// Sizes reported in bytes are kept in KiB, so 1500*1024 becomes 1500 and 700*1024 becomes 700. A
// new name from the service is taken and saved at once, but a name with a path is ignored. On
// finishing, the task is destroyed and removed, and the file is listed with its id, key, size and
// DLNA link. The event log shows the DLNA update coming before the link lookup.
TEST_F(TaskOps, CompletionListsTheFileWithItsDlnaLink) {
    VantoNodeInfo* t = add("done", "movie.mp4", "id-7");
    ASSERT_NE(t, nullptr);
    // The downloader picked another name (the first one was taken): the task follows
    // it and the list is saved at once.
    svc.report(t, DL_STATE_DOWNLOADING, 0, 1500 * 1024, 700 * 1024, "movie-1.mp4");
    status();
    EXPECT_STREQ(t->filename, "movie-1.mp4");
    EXPECT_EQ(t->filesize, 1500);
    EXPECT_EQ(t->downloaded, 700);
    EXPECT_NE(read_text(dl_cache(this)).find("movie-1.mp4"), std::string::npos);
    // A name with a path from the service is not taken.
    svc.report(t, DL_STATE_DOWNLOADING, 0, 1500 * 1024, 800 * 1024, "../../evil.mp4");
    status();
    EXPECT_STREQ(t->filename, "movie-1.mp4");

    write_text(dl() + "/movie-1.mp4", "bytes");
    svc.report(t, DL_STATE_FINISHED, 0, 1500 * 1024, 1500 * 1024, "movie-1.mp4");
    status();
    EXPECT_EQ(list()->total_num, 0);
    EXPECT_EQ(svc.destroys, 1);
    ASSERT_EQ(files()->count, 1);
    const FileInfo* f = files()->head->data;
    EXPECT_STREQ(f->filename, "movie-1.mp4");
    EXPECT_STREQ(f->id, "id-7");
    EXPECT_STREQ(f->md5, "done");
    EXPECT_EQ(f->filesize, 1500);
    EXPECT_STREQ(f->dlna_url, "http://192.168.1.1:8200/movie-1.mp4");
    EXPECT_EQ(read_text(event_log()),
              "update_dlna " + dl() + "/movie-1.mp4\nget_dlna " + dl() + "/movie-1.mp4\n");
    EXPECT_FALSE(exists(dl_cache(this)));
    // The file list cache is saved with the size in KiB, while the emptied downloading list
    // removes its own file.
    EXPECT_NE(read_text(dl() + "/.tarsa_daemon_file.cache").find("\"Filesize\":\t1500"), std::string::npos);
    expect_counters_true("after completion");
}

// A finished upgrade image is neither listed as a file nor passed to DLNA; the event log is never
// created.
TEST_F(TaskOps, FinishedUpgradeLeavesNoFileEntry) {
    const std::string dir = dl();
    vn_upgrade_payload up{};
    up.url = const_cast<char*>("http://up/img");
    up.md5 = const_cast<char*>("up");
    up.dir = const_cast<char*>(dir.c_str());
    up.name = const_cast<char*>("img.bin");
    create_download_task_upgrade(ctx.get(), &up);
    svc.report(task("up"), DL_STATE_FINISHED, 0, 1024, 1024);
    status();
    EXPECT_EQ(list()->total_num, 0);
    EXPECT_EQ(files()->count, 0);
    EXPECT_FALSE(exists(event_log()));
}

// While svc.refuse is set, creates leave tasks without a handle, and a refused upgrade task is
// removed at once. Then a waiting upgrade task added straight to the list is handed over by the
// next status pass ahead of both older tasks. With the limit of one, they get no handle.
TEST_F(TaskOps, SchedulerTakesTheUpgradeFirstAndOneAtATime) {
    svc.refuse = true;  // everything stays waiting at creation...
    add("k1", "1.mp4");
    add("k2", "2.mp4");
    task("k1")->state = TASK_WAITING;
    task("k2")->state = TASK_WAITING;
    const std::string dir = dl();
    vn_upgrade_payload up{};
    up.url = const_cast<char*>("http://up/img");
    up.md5 = const_cast<char*>("up");
    up.dir = const_cast<char*>(dir.c_str());
    up.name = const_cast<char*>("img.bin");
    create_download_task_upgrade(ctx.get(), &up);  // refused at once: removed
    EXPECT_EQ(task("up"), nullptr);
    svc.refuse = false;
    // ...and an upgrade task left waiting is handed over before both.
    auto* u = new VantoNodeInfo{};
    vn_copy(u->url, "http://up/img2");
    vn_copy(u->md5, "up2");
    vn_copy(u->id, "-1");
    AddTask(list(), u);
    status();
    EXPECT_NE(u->handle, nullptr);
    EXPECT_EQ(task("k1")->handle, nullptr);
    EXPECT_EQ(task("k2")->handle, nullptr);
    expect_counters_true("after scheduling");
}

// A status pass with an empty list removes a leftover "[]" cache. A negative working_amount is
// logged at level 0 and recounted to 0.
TEST_F(TaskOps, StatusRepairsCountersAndRemovesTheEmptyList) {
    write_text(dl_cache(this), "[]");
    status();
    EXPECT_FALSE(exists(dl_cache(this)));

    add("k1", "1.mp4");
    stop_download_task(ctx.get(), "k1");
    list()->working_amount = -1;
    VN_LogSetLevel(0);
    ::testing::internal::CaptureStderr();
    status();
    std::string log = ::testing::internal::GetCapturedStderr();
    VN_LogSetLevel(1);
    EXPECT_NE(log.find("working amount error: -1"), std::string::npos);
    EXPECT_EQ(list()->working_amount, 0);
}

// While stop_state is set, a running task is stopped back to waiting without a handle and stays so
// across passes. It restarts only after the flag is cleared.
TEST_F(TaskOps, StopStateHoldsDownloadsWithoutStallingTheScheduler) {
    VantoNodeInfo* a = add("ka", "a.mp4");
    ctx->conf->stop_state = 1;
    status();
    // Stopped and waiting, not counted: nothing holds the slot.
    EXPECT_EQ(a->handle, nullptr);
    EXPECT_EQ(a->state, TASK_WAITING);
    expect_counters_true("held");
    status();
    EXPECT_EQ(a->handle, nullptr);  // not restarted while held
    ctx->conf->stop_state = 0;
    status();
    EXPECT_EQ(a->state, TASK_STARTING);
    expect_counters_true("released");
}

// A worker that reports stopped on its own becomes stopped, loses its handle, and frees its slot
// for the waiting task.
TEST_F(TaskOps, AWorkerThatStoppedByItselfFreesItsPlace) {
    VantoNodeInfo* a = add("ka", "a.mp4");
    VantoNodeInfo* b = add("kb", "b.mp4");
    svc.report(a, DL_STATE_STOPPED);
    status();
    EXPECT_EQ(a->state, TASK_STOPPED);
    EXPECT_EQ(a->handle, nullptr);
    EXPECT_EQ(b->state, TASK_STARTING);
    expect_counters_true("after self stop");
}

// Before taking a slot or stopping a task, the operations first list downloads the service reports
// as finished, so those are never stopped. Task c shows a download reported as still running whose
// stop leaves only the finished file, with no temporary file; it is listed after the stop. For e,
// the partial file remains after the stop, so it goes back to waiting and is not listed.
TEST_F(TaskOps, AFinishedDownloadIsNotStoppedBeforeItIsListed) {
    VantoNodeInfo* a = add("ka", "a.mp4");
    add("kb", "b.mp4");
    write_text(dl() + "/a.mp4", "complete");
    // a finished since the last status pass; starting b (limit reached) or stopping a
    // must not stop it and start it again.
    svc.report(a, DL_STATE_FINISHED, 0, 1024, 1024, "a.mp4");
    start_download_task(ctx.get(), "kb");
    EXPECT_EQ(svc.stops, 0);
    EXPECT_NE(find_file_by_name(files(), "a.mp4"), nullptr);
    EXPECT_EQ(task("ka"), nullptr);
    EXPECT_EQ(task("kb")->state, TASK_STARTING);
    expect_counters_true("after start");

    svc.report(task("kb"), DL_STATE_FINISHED, 0, 1024, 1024, "b.mp4");
    stop_download_task(ctx.get(), "kb");
    EXPECT_EQ(svc.stops, 0);
    EXPECT_NE(find_file_by_name(files(), "b.mp4"), nullptr);
    EXPECT_EQ(list()->total_num, 0);

    // Finished while being stopped: the service still said "downloading", but once
    // the worker ended its file was in place and the temporary file gone.
    VantoNodeInfo* c = add("kc", "c.mp4");
    VantoNodeInfo* d = add("kd", "d.mp4");
    svc.report(c, DL_STATE_DOWNLOADING, 0, 1024, 1000, "c-1.mp4");
    write_text(dl() + "/c-1.mp4", "complete");
    start_download_task(ctx.get(), "kd");
    EXPECT_EQ(svc.stops, 1);
    EXPECT_NE(find_file_by_name(files(), "c-1.mp4"), nullptr);
    EXPECT_EQ(task("kc"), nullptr);
    EXPECT_EQ(d->state, TASK_STARTING);
    expect_counters_true("after the late finish");

    // Still downloading when stopped: the task waits again.
    write_text(dl() + "/e.mp4.bcache", "partial");
    VantoNodeInfo* e = add("ke", "e.mp4");
    stop_download_task(ctx.get(), "kd");
    start_download_task(ctx.get(), "ke");
    svc.report(e, DL_STATE_DOWNLOADING, 0, 1024, 10, "e.mp4");
    stop_all_download(ctx.get());
    EXPECT_EQ(e->state, TASK_WAITING);
    EXPECT_EQ(find_file_by_name(files(), "e.mp4"), nullptr);
}

// working_amount equals the tasks holding a handle after every operation.
TEST_F(TaskOps, CountersStayTrue) {
    // A limit of two lets the steps mix running and waiting tasks. After every step, the counter
    // must match the tasks holding a handle and stay within the limit.
    ctx->conf->limit_tasks = 2;
    struct Step {
        const char* name;
        std::function<void()> run;
    };
    std::vector<Step> steps = {
        {"create a b c", [&] { add("a", "a.mp4"); add("b", "b.mp4"); add("c", "c.mp4"); }},
        {"start c (limit reached)", [&] { start_download_task(ctx.get(), "c"); }},
        {"stop c", [&] { stop_download_task(ctx.get(), "c"); }},
        {"status", [&] { status(); }},
        {"a reports stopped, then start a", [&] { svc.report(task("a"), DL_STATE_STOPPED); start_download_task(ctx.get(), "a"); }},
        {"delete a running task", [&] { delete_download_task(ctx.get(), "a"); }},
        {"status", [&] { status(); }},
        {"b fails", [&] { svc.report(task("b"), DL_STATE_FAILED, 4); status(); }},
        {"start b again", [&] { start_download_task(ctx.get(), "b"); }},
        {"stop all", [&] { stop_all_download(ctx.get()); }},
        {"status", [&] { status(); }},
        {"a task reports stopped, then delete it", [&] {
             // Reports stopped first, then deletes, covering the deletion of a task whose worker
             // has already ended.
             for (TaskNode* n = list()->head; n; n = n->next)
                 if (n->data->handle) { svc.report(n->data, DL_STATE_STOPPED); delete_download_task(ctx.get(), n->data->md5); break; }
         }},
        {"status", [&] { status(); }},
        {"finish everything", [&] {
             // Several passes are needed, because tasks the scheduler starts in one pass can only
             // finish in a later one.
             for (int i = 0; i < 4; ++i) {
                 for (TaskNode* n = list()->head; n; n = n->next)
                     if (n->data->handle) svc.report(n->data, DL_STATE_FINISHED, 0, 1024, 1024, n->data->filename);
                 status();
             }
         }},
    };
    for (const Step& s : steps) {
        s.run();
        expect_counters_true(s.name);
        EXPECT_LE(list()->working_amount, ctx->conf->limit_tasks) << s.name;
    }
    // Only the task stopped by command is left; it waits for a start.
    ASSERT_EQ(list()->total_num, 1);
    EXPECT_STREQ(list()->head->data->md5, "c");
    EXPECT_EQ(list()->head->data->state, TASK_STOPPED);
}

}  // namespace
