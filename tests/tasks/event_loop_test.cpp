/*
 * Drives the event loop's periodic checks and message dispatch with a fake monotonic clock and
 * hooks that count their calls instead of reaching real services. Each test starts from the clock
 * at 1000, zeroed counters, reset check timers and fresh hooks, and TearDown clears the hooks
 * again because they are global. Messages come from the video, disk and control builders and go
 * through send, which dispatches and frees them as the loop does. Results are read from the
 * context's config and lists, the done semaphore, files on disk and stderr captured at a chosen
 * log level.
 */
#include "core/event_loop.h"

#include <gtest/gtest.h>
#include <semaphore.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "tasks_env.h"

namespace {

// The time fake_clock reports; checks_at sets it before each pass, so every period in these tests
// is measured from 1000.
int64_t g_now = 1000;
int64_t fake_clock() { return g_now; }

// One counter per hook; tcp_alive is what the tcp hook returns (1 alive, 0 failed), and the two
// lock fields stay -1 until a push hook records 0 or 1.
struct Calls {
    int rtmp = 0, push = 0, tcp = 0, upgrade = 0, register_device = 0;
    int tcp_alive = 1;
    int start_lock_free = -1, register_lock_free = -1;  // seen by the push hooks
};
Calls g_calls;

// Whether another thread could take the lists' lock now.
int lock_free_elsewhere(LinkContext* c) {
    // The try runs on a new thread because the lock is recursive: the calling thread could take it
    // again even while holding it, which would always report free.
    bool got = false;
    // The thread is joined before got is read, so the result is complete when it is returned.
    std::thread([&] {
        if (c->lock.try_lock()) {
            got = true;
            c->lock.unlock();
        }
    }).join();
    return got ? 1 : 0;
}

struct EventLoop : TasksEnv {
    void SetUp() override {
        TasksEnv::SetUp();
        g_now = 1000;
        g_calls = Calls{};
        event_loop_set_clock(fake_clock);
        event_loop_reset_checks();
        EventLoopHooks& h = event_loop_hooks();
        // Replacing the whole struct drops hooks such as push_start that an earlier test set; only
        // the five below are installed.
        h = EventLoopHooks{};
        // Each hook is a comma expression: it bumps its counter, then returns the status the test
        // wants (1 alive, 0 for the upgrade and registration results).
        h.rtmp_isalive = [](LinkContext*) { return ++g_calls.rtmp, 1; };
        h.push_alive = [](LinkContext*) { return ++g_calls.push, 1; };
        h.tcp_alive = [](LinkContext*) { return ++g_calls.tcp, g_calls.tcp_alive; };
        h.check_upgrade = [](LinkContext*) { return ++g_calls.upgrade, 0; };
        h.push_register_device = [](LinkContext*) { return ++g_calls.register_device, 0; };
    }
    void TearDown() override {
        event_loop_hooks() = EventLoopHooks{};
        TasksEnv::TearDown();
    }
    // Moves the fake clock to t, then runs whichever checks have become due.
    void checks_at(int64_t t) {
        g_now = t;
        event_loop_run_checks(ctx.get());
    }
    // Dispatches and frees one message, as the loop does.
    void send(vn_message* m) {
        event_loop_dispatch(ctx.get(), m);
        vn_message_destroy(m);
    }
    // Any argument left as nullptr is passed through vn_message_strdup, which lets the cases below
    // send missing md5 or url fields.
    static vn_message* video(int op, const char* md5, const char* url = nullptr, const char* name = nullptr) {
        vn_message* m = vn_message_malloc();
        m->from = FROM_COMMAND;
        m->type = VN_VIDEOOPERATION;
        m->video.op = op;
        m->video.md5 = vn_message_strdup(md5, VN_MSG_MD5_SIZE);
        m->video.url = vn_message_strdup(url, VN_MSG_URL_SIZE);
        m->video.name = vn_message_strdup(name, VN_MSG_NAME_SIZE);
        return m;
    }
    static vn_message* disk(int op, const char* disk_name, const char* dir, int mode = 0) {
        vn_message* m = vn_message_malloc();
        m->from = FROM_LOCAL;
        m->type = VN_DISK_CONTROL;
        m->disk.op = op;
        m->disk.disk = vn_message_strdup(disk_name, VN_MSG_SHORT_SIZE);
        m->disk.dir = vn_message_strdup(dir, VN_MSG_SHORT_SIZE);
        m->disk.unmount_mode = mode;
        return m;
    }
    static vn_message* control(int op, int flag, int speed = 0) {
        vn_message* m = vn_message_malloc();
        m->from = FROM_LOCAL;
        m->type = VN_DL_CONTROL;
        m->control.op = op;
        // One flag sets every change flag at once, so whichever op is sent finds its own flag set
        // or clear.
        m->control.stop = m->control.password_changed = m->control.dlnaname_changed = flag;
        m->control.dlnacache_changed = m->control.nickname_changed = flag;
        m->control.speed = speed;
        return m;
    }
    // sem_trywait succeeds only if done_sem was posted, and it takes that post, so a second call
    // is false until the next post.
    bool posted() { return sem_trywait(&ctx->done_sem) == 0; }
    // Captures stderr while fn runs at the given level, then puts the level back to 1, the level
    // the other tests log at.
    std::string logged(unsigned level, const std::function<void()>& fn) {
        VN_LogSetLevel(level);
        ::testing::internal::CaptureStderr();
        fn();
        std::string log = ::testing::internal::GetCapturedStderr();
        VN_LogSetLevel(1);
        return log;
    }
};

// The tcp counter follows the 3-second period: 1003 is exactly 3 after 1000 and not due, 1004 is,
// 1005 is only 1 after 1004, and 1008 is 4. rtmp first runs at 1061, push at 1121 (121 > 120) and
// the upgrade check at 1601 (601 > 600). A second pass at 1601 finds nothing due.
TEST_F(EventLoop, ChecksRunOnTheirPeriodsOfTheMonotonicClock) {
    ctx->conf->save_state_interval = 3;
    ctx->conf->check_push_state_interval = 120;
    ctx->conf->check_stop_state_interval = 600;
    // Due only when strictly more than the period has passed.
    struct {
        int64_t at;
        int rtmp, push, upgrade, tcp;
    } steps[] = {
        {1003, 0, 0, 0, 0}, {1004, 0, 0, 0, 1}, {1005, 0, 0, 0, 1}, {1008, 0, 0, 0, 2},
        {1061, 1, 0, 0, 3}, {1121, 1, 1, 0, 4}, {1601, 2, 2, 1, 5}, {1601, 2, 2, 1, 5},
    };
    for (const auto& s : steps) {
        checks_at(s.at);
        EXPECT_EQ(g_calls.rtmp, s.rtmp) << s.at;
        EXPECT_EQ(g_calls.push, s.push) << s.at;
        EXPECT_EQ(g_calls.upgrade, s.upgrade) << s.at;
        EXPECT_EQ(g_calls.tcp, s.tcp) << s.at;
    }
    EXPECT_EQ(ctx->exit_flag.load(), 0);

    // At 1700, 99 seconds after the last pass, the tcp check is due; the hook now reports failure,
    // which is logged even at level 0 and ends the daemon.
    g_calls.tcp_alive = 0;
    std::string log = logged(0, [&] { checks_at(1700); });
    EXPECT_NE(log.find("TCP thread failed!"), std::string::npos);
    EXPECT_EQ(ctx->exit_flag.load(), 1);
}

TEST_F(EventLoop, PushStartAndRegistrationRunWithoutTheListsLock) {
    // Both exchange with the cloud for seconds; the command threads must not wait.
    EventLoopHooks& h = event_loop_hooks();
    h.push_alive = [](LinkContext*) { return 0; };
    h.push_start = [](LinkContext* c) { return g_calls.start_lock_free = lock_free_elsewhere(c), 0; };
    h.push_register_device = [](LinkContext* c) { return g_calls.register_lock_free = lock_free_elsewhere(c), 0; };
    // 121 seconds after the start the push check is due; push_alive reporting 0 makes it call
    // push_start, which records whether the lock was free.
    checks_at(1000 + 121);
    EXPECT_EQ(g_calls.start_lock_free, 1);

    vn_message* m = vn_message_malloc();
    m->from = FROM_LOCAL;
    m->type = VN_DL_CONTROL;
    // A password change with its flag set is what triggers push_register_device, here recorded
    // instead of sent.
    m->control.op = OP_CONTROL_PASSWORD_UPDATE;
    m->control.password_changed = 1;
    send(m);
    EXPECT_EQ(g_calls.register_lock_free, 1);
}

// 1101 is 101 seconds past a 100-second restart interval, yet the working download k1 holds the
// restart off; once it is stopped, the next pass restarts.
TEST_F(EventLoop, DailyRestartWaitsForAnIdleDaemon) {
    ctx->conf->restart_interval = 100;
    add("k1", "a.mp4");
    checks_at(1101);
    EXPECT_EQ(ctx->exit_flag.load(), 0) << "a download is working";
    stop_download_task(ctx.get(), "k1");
    std::string log = logged(2, [&] { checks_at(1102); });
    EXPECT_EQ(ctx->exit_flag.load(), 1);
    EXPECT_NE(log.find("Going to restart Tarsa Daemon..."), std::string::npos);
}

// Each malformed message logs its own error and a dump of the list, where kept.mp4 shows as node
// 0. total_num staying 1 proves none of them created a task, and only the last, complete create
// does.
TEST_F(EventLoop, VideoOperationsCheckTheirKeyAndDumpTheList) {
    struct {
        int op;
        const char* md5;
        const char* url;
        const char* expect;
    } cases[] = {
        {7, "k", "http://x", "[event_loop]Unkown VN_VIDEOOPERATION type[7]"},
        {OP_CREATE_TASK, "k", nullptr, "[event_loop]OP_CREATE_TASK url empty!"},
        {OP_CREATE_TASK, "k", "", "[event_loop]OP_CREATE_TASK url empty!"},
        {OP_START_TASK, nullptr, nullptr, "[event_loop]OP_START_TASK md5 empty!"},
        {OP_STOP_TASK, "", nullptr, "[event_loop]OP_STOP_TASK md5 empty!"},
        {OP_DELETE_TASK, nullptr, nullptr, "[event_loop]OP_DELETE_TASK md5 empty!"},
        {OP_UPDATE_DOWNLOAD_URL, nullptr, "http://x", "[event_loop]OP_UPDATE_DOWNLOAD_URL identify code empty!"},
    };
    add("kept", "kept.mp4");
    for (const auto& c : cases) {
        std::string log = logged(4, [&] { send(video(c.op, c.md5, c.url)); });
        EXPECT_NE(log.find(c.expect), std::string::npos) << c.expect;
        EXPECT_NE(log.find("[dumpList]Node id[0] filenmae[kept.mp4]"), std::string::npos) << c.expect;
    }
    EXPECT_EQ(list()->total_num, 1);

    send(video(OP_CREATE_TASK, "new", "http://h/new.mp4", "new.mp4"));
    EXPECT_NE(task("new"), nullptr);
}

TEST_F(EventLoop, SetDiskAndDirectory) {
    ctx->conf->stop_state = 1;
    // The disk name matches the current one regardless of case; it is stored lowercased,
    // stop_state is cleared, and the daemon keeps running.
    send(disk(OP_CONTROL_SET_DISK, "USB", nullptr));  // same disk, other case
    EXPECT_EQ(ctx->conf->stop_state, 0);
    EXPECT_EQ(ctx->exit_flag.load(), 0);
    EXPECT_STREQ(ctx->conf->disk, "usb");

    // Another directory on the same disk: the lists now live there.
    add("k1", "a.mp4");
    send(disk(OP_CONTROL_SET_DIR, nullptr, "other"));
    EXPECT_STREQ(ctx->conf->download_dir, (media() + "/usb/other").c_str());
    EXPECT_STREQ(list()->cache_path, (media() + "/usb/other/.tarsa_daemon_dl.cache").c_str());

    // Another disk while this one works: lists switched over and saved, daemon ends.
    ::mkdir(tmp.sub("media/usb2").c_str(), 0755);
    send(disk(OP_CONTROL_SET_DISK, "usb2", nullptr));
    EXPECT_EQ(ctx->exit_flag.load(), 1);
    EXPECT_STREQ(ctx->conf->download_dir, (media() + "/usb2/other").c_str());
    EXPECT_NE(read_text(media() + "/usb2/other/.tarsa_daemon_dl.cache").find("\"k1\""), std::string::npos);
    EXPECT_EQ(task("k1")->handle, nullptr);
    expect_counters_true("after the disk change");
}

TEST_F(EventLoop, UnmountModeTwoReleasesTheDiskForGood) {
    add("k1", "a.mp4");
    add("k2", "b.mp4");
    // Mode 2 ends the daemon, releases the caller, drops every handle and saves the task list,
    // without calling the router's unmount (the event log stays absent).
    send(disk(OP_CONTROL_UNMOUNT_DISK, nullptr, nullptr, 2));
    EXPECT_EQ(ctx->exit_flag.load(), 1);
    EXPECT_TRUE(posted());
    EXPECT_EQ(task("k1")->handle, nullptr);
    EXPECT_EQ(svc.used(), 0);
    std::string saved = read_text(dl() + "/.tarsa_daemon_dl.cache");
    EXPECT_NE(saved.find("\"k2\""), std::string::npos);
    EXPECT_FALSE(exists(event_log())) << "mode 2 does not call the router's unmount";

    // Once the caller is released nothing more reaches the disk: not the timers, not
    // the shutdown.
    ::unlink((dl() + "/.tarsa_daemon_dl.cache").c_str());
    // A non-empty login means the login cache would have content to write if anything still wrote
    // to the disk.
    ctx->auth->qzuss[0] = 'x';
    checks_at(5000);
    tasks_shutdown(ctx.get());
    EXPECT_FALSE(exists(dl() + "/.tarsa_daemon_dl.cache"));
    EXPECT_FALSE(exists(dl() + "/.tarsa_daemon_qz.cache"));
}

TEST_F(EventLoop, UnmountModeOneAndAMissingDisk) {
    add("k1", "a.mp4");
    send(disk(OP_CONTROL_UNMOUNT_DISK, nullptr, nullptr, 1));
    EXPECT_TRUE(posted());
    // Mode 1 calls the router's unmount exactly once, as the single log line shows.
    EXPECT_EQ(read_text(event_log()), "unmount\n");

    ctx->exit_flag = 0;
    // With the download dir pointing at a missing path, the caller is still released and the
    // daemon ends, but the unmount is not called again: the log keeps one line.
    vn_copy(ctx->conf->download_dir, (media() + "/gone").c_str());
    send(disk(OP_CONTROL_UNMOUNT_DISK, nullptr, nullptr, 1));
    EXPECT_TRUE(posted());
    EXPECT_EQ(ctx->exit_flag.load(), 1);
    EXPECT_EQ(read_text(event_log()), "unmount\n");
}

TEST_F(EventLoop, StopDownloadHoldsStartsUntilTheStopStateCheck) {
    ctx->conf->save_state_interval = 3;
    ctx->conf->check_stop_state_interval = 600;
    VantoNodeInfo* t = add("k1", "a.mp4");
    // A set stop flag releases the caller, sets stop_state and puts the task back to waiting with
    // no handle.
    send(control(OP_CONTROL_STOP_DOWNLOAD, 1));
    EXPECT_TRUE(posted());
    EXPECT_EQ(ctx->conf->stop_state, 1);
    EXPECT_EQ(t->handle, nullptr);
    EXPECT_EQ(t->state, TASK_WAITING);
    // 1010 runs the 3-second status check, yet the hold keeps the task from starting; only at
    // 1601, past the 600-second stop-state period, is the hold cleared and the task started.
    checks_at(1010);
    EXPECT_EQ(t->handle, nullptr);
    checks_at(1601);  // the stop-state check clears the hold; the status check starts it
    EXPECT_EQ(ctx->conf->stop_state, 0);
    EXPECT_EQ(t->state, TASK_STARTING);

    send(control(OP_CONTROL_STOP_DOWNLOAD, 0));  // flag clear: nothing
    EXPECT_FALSE(posted());
    EXPECT_EQ(t->state, TASK_STARTING);
}

TEST_F(EventLoop, ControlMessages) {
    send(control(OP_CONTROL_SPEED_LIMIT, 0, 100));
    // The limit arrives in KB/s and reaches the service in bytes per second: 100 × 1024 = 102400,
    // while the config keeps 100.
    EXPECT_EQ(svc.speed, 102400);
    EXPECT_EQ(ctx->conf->max_speed, 100);
    std::string log = logged(2, [&] { send(control(OP_CONTROL_NICKNAME_UPDATE, 1)); });
    EXPECT_NE(log.find("Current not support nickname update"), std::string::npos);
    log = logged(2, [&] { send(control(42, 1)); });
    EXPECT_NE(log.find("[event_loop]Unkown VN_DL_CONTROL type!"), std::string::npos);

    vn_message* m = vn_message_malloc();
    // An unknown type is logged with both its number and its sender.
    m->type = 999;
    m->from = 7;
    log = logged(2, [&] { send(m); });
    EXPECT_NE(log.find("[event_loop]Unkown message type 999 from 7"), std::string::npos);

    // An upgrade notice without a directory creates nothing.
    m = vn_message_malloc();
    m->type = VN_UPGRADE;
    m->upgrade.url = vn_message_strdup("http://up/img", VN_MSG_URL_SIZE);
    m->upgrade.name = vn_message_strdup("img", VN_MSG_NAME_SIZE);
    send(m);
    EXPECT_EQ(list()->total_num, 0);
}

// The four records cover a video on disk without a link, a video missing from disk, a non-video
// that is also missing, and a video on disk with an old link.
TEST_F(EventLoop, DlnaRefreshDropsOnlyFilesThatAreGone) {
    for (const char* name : {"kept.mp4", "gone.mp4", "notes.txt", "linked.mkv"}) {
        auto* f = new FileInfo{};
        vn_copy(f->filename, name);
        if (std::string(name) == "linked.mkv") vn_copy(f->dlna_url, "http://old/linked.mkv");
        add_file_info(files(), f);
    }
    write_text(dl() + "/kept.mp4", "x");
    write_text(dl() + "/linked.mkv", "x");

    // While the directory is missing (disk briefly gone) nothing is dropped.
    ASSERT_EQ(::rename(dl().c_str(), (dl() + ".away").c_str()), 0);
    {
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        // Even a forced check drops nothing while the whole directory is missing, so a disk that
        // is briefly gone keeps its records.
        check_dlna_url(ctx.get(), 1);
        check_dlna_resource(ctx.get());
    }
    EXPECT_EQ(files()->count, 4);
    ASSERT_EQ(::rename((dl() + ".away").c_str(), dl().c_str()), 0);

    // Unforced: only videos without a link are asked; the gone one is dropped.
    {
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        // Unforced, only kept.mp4 is asked for (the log has one line); gone.mp4 is dropped, while
        // notes.txt stays despite being absent from disk, as it is not a video.
        check_dlna_url(ctx.get(), 0);
    }
    EXPECT_EQ(files()->count, 3);
    EXPECT_EQ(find_file_by_name(files(), "gone.mp4"), nullptr);
    EXPECT_STREQ(find_file_by_name(files(), "kept.mp4")->data->dlna_url, "http://192.168.1.1:8200/kept.mp4");
    EXPECT_STREQ(find_file_by_name(files(), "linked.mkv")->data->dlna_url, "http://old/linked.mkv");
    EXPECT_EQ(read_text(event_log()), "get_dlna " + dl() + "/kept.mp4\n");

    // Forced: every video again.
    send(control(OP_CONTROL_DLNACACHE_UPDATE, 1));
    EXPECT_STREQ(find_file_by_name(files(), "linked.mkv")->data->dlna_url, "http://192.168.1.1:8200/linked.mkv");
    EXPECT_NE(find_file_by_name(files(), "notes.txt"), nullptr);
}

TEST_F(EventLoop, TheLoopRunsQueuedMessagesUntilTheDaemonIsToEnd) {
    ctx->queue = vn_messageQueue_malloc();
    ASSERT_NE(ctx->queue, nullptr);
    // Messages run in the order they were queued, so the task is created before the mode-2 unmount
    // ends the loop and saves it; the loop then returns 0.
    ASSERT_EQ(vn_messageQueue_put(ctx->queue, video(OP_CREATE_TASK, "k1", "http://h/a.mp4", "a.mp4")), 1);
    ASSERT_EQ(vn_messageQueue_put(ctx->queue, disk(OP_CONTROL_UNMOUNT_DISK, nullptr, nullptr, 2)), 1);
    EXPECT_EQ(event_loop(ctx.get()), 0);
    EXPECT_TRUE(posted());
    EXPECT_NE(read_text(dl() + "/.tarsa_daemon_dl.cache").find("\"k1\""), std::string::npos);
    vn_messageQueue_destroy(ctx->queue);
    // Cleared so the context no longer points at the destroyed queue.
    ctx->queue = nullptr;
}

}  // namespace
