// Test environment for task management: a context with a temporary media root, a
// download directory, a stand-in for the router event tool that prints DLNA URLs, and
// a stand-in download service whose tasks the test moves by hand.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "core/link_context.h"
#include "core/vn_message_queue.h"
#include "core/vn_util.h"
#include "download/download_service.h"
#include "router/vn_config.h"
#include "support/temp_dir.h"
#include "tasks/dlna_links.h"
#include "tasks/download_status.h"
#include "tasks/file_list.h"
#include "tasks/list_cache.h"
#include "tasks/task_list.h"
#include "tasks/task_ops.h"

// The stand-in download service. Each accepted task occupies one slot until it is
// stopped or destroyed; the test sets what task_info reports.
struct FakeService {
    struct Slot {
        task_slot_t slot;
        bool used = false;
        task_info_t info{};
        std::string url, path, filename, ext, rootdir;
    };
    // Twenty-four slots cap how many handles can be live at once; `create` returns -1 once every
    // slot is used.
    std::array<Slot, 24> slots;
    bool refuse = false;
    // `stops` and `destroys` count `release` calls made with a non-null handle, `speed` keeps the
    // last `set_speed` value with -1 meaning never set, and `inits` counts `init` calls.
    int stops = 0, destroys = 0, speed = -1, inits = 0;
    // Each entry joins directory and name with '|', so dir "/m/dl" and name "a.mp4" are recorded
    // as "/m/dl|a.mp4".
    std::vector<std::string> deleted_files;  // "dir|name"
    std::vector<std::string> deleted_dirs;

    // A function-local static, because the ops table holds plain function pointers with no context
    // argument; every test shares this one instance, so `reset` must run before each test, as
    // `TasksEnv::SetUp` does.
    static FakeService& get() {
        static FakeService fake;
        return fake;
    }
    // Recorded url/path/name strings are left as they are; `create` overwrites them when it reuses
    // the slot.
    void reset() {
        for (auto& s : slots) {
            s.used = false;
            s.info = task_info_t{};
        }
        refuse = false;
        stops = destroys = inits = 0;
        speed = -1;
        deleted_files.clear();
        deleted_dirs.clear();
    }
    // A released handle is not found, so `info` returns -1 for it.
    Slot* find(task_handle_t h) {
        for (auto& s : slots)
            if (&s.slot == h && s.used) return &s;
        return nullptr;
    }
    int used() const {
        int n = 0;
        for (const auto& s : slots) n += s.used ? 1 : 0;
        return n;
    }
    // Sets what the service reports for the task's handle.
    void report(const VantoNodeInfo* t, int state, int err = 0, int64_t total = 0, int64_t done = 0,
                const char* name = "") {
        Slot* s = find(t->handle);
        ASSERT_NE(s, nullptr) << "task has no live handle: " << t->url;
        s->info.state = state;
        s->info.error_code = err;
        s->info.total_size = total;
        s->info.downloaded = done;
        vn_copy(s->info.szFilename, name);
    }

    // The comma operator bumps the counter and then yields 0 as the result.
    static int init() { return ++get().inits, 0; }
    // Takes the first free slot, resets its info to DL_STATE_CREATED, records each parameter with
    // null read as an empty string, and returns the slot's address as the handle. With `refuse`
    // set, every call fails with -1 before any slot is touched.
    static int create(const p2p_task_param_t* p, task_handle_t* h) {
        FakeService& f = get();
        if (f.refuse) return -1;
        for (auto& s : f.slots) {
            if (s.used) continue;
            s.used = true;
            s.info = task_info_t{};
            s.info.state = DL_STATE_CREATED;
            s.url = p->url ? p->url : "";
            s.path = p->path ? p->path : "";
            s.filename = p->filename ? p->filename : "";
            s.ext = p->ext ? p->ext : "";
            s.rootdir = p->rootdir ? p->rootdir : "";
            *h = &s.slot;
            return 0;
        }
        return -1;
    }
    static int info(task_handle_t h, task_info_t* out) {
        Slot* s = get().find(h);
        if (s == nullptr) return -1;
        *out = s->info;
        return 0;
    }
    // A null pointer or null handle returns -2 without counting. Any other handle, live or already
    // released, is counted, marked free if found, and nulled through the pointer, so the caller's
    // handle field is cleared.
    static int release(task_handle_t* h, int* counter) {
        if (h == nullptr || *h == nullptr) return -2;
        Slot* s = get().find(*h);
        if (s != nullptr) s->used = false;
        ++*counter;
        *h = nullptr;
        return 0;
    }
    static int stop(task_handle_t* h) { return release(h, &get().stops); }
    static int destroy(task_handle_t* h) { return release(h, &get().destroys); }
    static int set_speed(int bps) { return get().speed = bps, 0; }
    static int delete_files(const char* dir, const char* name) {
        get().deleted_files.push_back(std::string(dir) + "|" + name);
        return 0;
    }
    static int delete_dir(const char* dir) {
        get().deleted_dirs.emplace_back(dir);
        return 0;
    }
    // The initializer order must follow the field order of TaskDownloadOps. The static table keeps
    // the returned pointer valid for the whole run.
    static const TaskDownloadOps* ops() {
        static const TaskDownloadOps o = {init, create, info, stop, destroy, set_speed, delete_files, delete_dir};
        return &o;
    }
};

inline void write_text(const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete when this returns.
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::string& path) {
    // A missing file gives an empty string rather than an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
    struct stat st {};
    // True for anything `stat` succeeds on, directories included.
    return ::stat(path.c_str(), &st) == 0;
}

// A context on <tmp>/media/usb/dl with the stand-ins installed.
struct TasksEnv : ::testing::Test {
    TempDir tmp;
    std::unique_ptr<LinkContext> ctx = std::make_unique<LinkContext>();
    // Same singleton the ops table uses, so settings made through `svc` reach the code under test.
    FakeService& svc = FakeService::get();

    std::string media() const { return tmp.sub("media"); }
    std::string dl() const { return tmp.sub("media/usb/dl"); }
    std::string event_log() const { return tmp.sub("event.log"); }

    // Creates media and media/usb but not dl, which `vn_init_download_dir` is expected to create.
    // The download ops, link resolvers and semaphore are set up before `tasks_startup`, so startup
    // already sees them.
    void SetUp() override {
        ::mkdir(media().c_str(), 0755);
        ::mkdir(tmp.sub("media/usb").c_str(), 0755);
        setenv("TARSA_MEDIA_ROOT", media().c_str(), 1);
        // The event tool stand-in logs its arguments and answers get_dlna with a URL.
        std::string tool = tmp.sub("tarsa_event.sh");
        // The script appends its arguments to the event log and, for `get_dlna`, prints a URL
        // ending in the basename of its second argument, so "get_dlna .../dl/a.mp4" prints a URL
        // ending in "/a.mp4".
        write_text(tool, "#!/bin/sh\necho \"$*\" >> '" + event_log() +
                             "'\n[ \"$1\" = get_dlna ] && echo \"http://192.168.1.1:8200/$(basename \"$2\")\"\nexit 0\n");
        ::chmod(tool.c_str(), 0755);
        setenv("TARSA_EVENT_PROGRAM", tool.c_str(), 1);
        svc.reset();
        tasks_set_download_ops(FakeService::ops());
        tasks_set_link_resolvers(nullptr, nullptr);
        ASSERT_EQ(sem_init(&ctx->done_sem, 0, 0), 0);
        ctx->done_sem_ready = true;
        ctx->conf = new LinkConf{};
        reset_conf(ctx->conf);
        ASSERT_EQ(tasks_startup(ctx.get()), 0);
        // Disk "usb" and dir "dl" under the media root give <tmp>/media/usb/dl, which the
        // assertion checks against `download_dir`.
        vn_copy(ctx->conf->disk, "usb");
        vn_copy(ctx->conf->dir, "dl");
        ASSERT_EQ(vn_init_download_dir(ctx.get()), 1);
        ASSERT_STREQ(ctx->conf->download_dir, dl().c_str());
    }
    // Every global hook set in SetUp or by a test is put back to nullptr, and both environment
    // variables are removed, so the next test starts from the same defaults.
    void TearDown() override {
        FreeList(&ctx->task_list);
        free_file_list(&ctx->file_list);
        free_auth_file(&ctx->auth);
        delete ctx->conf;
        sem_destroy(&ctx->done_sem);
        vn_set_cache_path_hook(nullptr);
        tasks_set_download_ops(nullptr);
        event_loop_set_clock(nullptr);
        unsetenv("TARSA_EVENT_PROGRAM");
        unsetenv("TARSA_MEDIA_ROOT");
    }

    TaskList* list() { return ctx->task_list; }
    FileList* files() { return ctx->file_list; }

    // A create request as the command side queues it.
    struct Req {
        std::string md5, url, name, type, id, refer, path;
        int size = 0;
    };
    // The payload's pointers point into `r`'s strings, so they are valid only for the duration of
    // this call. The lock is taken the way the command side takes it before creating a task.
    void create(const Req& r) {
        vn_video_payload p{};
        p.md5 = const_cast<char*>(r.md5.c_str());
        p.url = const_cast<char*>(r.url.c_str());
        p.name = const_cast<char*>(r.name.c_str());
        p.resource_type = const_cast<char*>(r.type.c_str());
        p.id = const_cast<char*>(r.id.c_str());
        p.refer = const_cast<char*>(r.refer.c_str());
        p.path = const_cast<char*>(r.path.c_str());
        p.total_size = r.size;
        p.op = OP_CREATE_TASK;
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        create_download_task(ctx.get(), &p);
    }
    // Quick create: key "k<n>" padded, URL http://h/<name>.
    VantoNodeInfo* add(const std::string& key, const std::string& name, const std::string& id = "") {
        create({key, "http://h/" + key + "/" + name, name, "video", id, "", "", 0});
        TaskNode* n = FindTaskByMD5(list(), key.c_str());
        return n != nullptr ? n->data : nullptr;
    }
    VantoNodeInfo* task(const std::string& key) {
        TaskNode* n = FindTaskByMD5(list(), key.c_str());
        return n != nullptr ? n->data : nullptr;
    }
    // One status pass as the event loop runs it: the finished files are announced once
    // the lock is let go.
    void status() {
        {
            // The scoped lock is released before `dlna_run_queued`, so finished files are
            // announced with the lock free, as the event loop does.
            std::lock_guard<std::recursive_mutex> guard(ctx->lock);
            update_download_status(ctx.get());
        }
        dlna_run_queued(ctx.get());
    }
    // Tasks holding a handle; the count the scheduler relies on.
    int handles() {
        int n = 0;
        for (TaskNode* node = list()->head; node != nullptr; node = node->next) n += node->data->handle ? 1 : 0;
        return n;
    }
    // No task "downloading" without a handle, and the counter equals the handles.
    void expect_counters_true(const std::string& where) {
        EXPECT_EQ(list()->working_amount, handles()) << where;
        EXPECT_EQ(svc.used(), handles()) << where;
        for (TaskNode* node = list()->head; node != nullptr; node = node->next) {
            if (is_task_downloading(node->data->state)) {
                EXPECT_NE(node->data->handle, nullptr) << where;
            }
        }
    }
};
