// Commands, queries and real downloads at the same time: the event loop on its own
// thread with the real download service, producers queuing messages, readers walking
// the lists as the command channels do. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/servers.h"
#include "tasks_env.h"

namespace {

using tarsa_test::NginxServer;

// Uses the real download service and the real event program, replacing the ones `TasksEnv::SetUp`
// installed.
struct TasksTogether : TasksEnv {
    TempDir www;
    void SetUp() override {
        TasksEnv::SetUp();
        tasks_set_download_ops(nullptr);  // the real download service
        setenv("TARSA_EVENT_PROGRAM", TARSA_BINARY_DIR "/tests/tarsa_event", 1);
        ctx->queue = vn_messageQueue_malloc();
        // With interval 0 the loop checks status on every pass, which gives the readers more state
        // changes to observe.
        ctx->conf->save_state_interval = 0;  // a status check on every pass
        for (int i = 0; i < 6; ++i) {
            // Six files f0..f5, each 256 KiB plus i bytes of the letter 'a'+i; f2, for example, is
            // 262146 bytes of 'c'. Different sizes and contents make any mix-up between files show
            // in the comparison.
            std::string body(256 * 1024 + i, static_cast<char>('a' + i));
            std::ofstream(www.sub("f" + std::to_string(i) + ".mp4"), std::ios::binary) << body;
        }
    }
    void TearDown() override {
        vn_messageQueue_destroy(ctx->queue);
        ctx->queue = nullptr;
        TasksEnv::TearDown();
    }
    // A failed put ends only this helper; the queue is expected to return 1 on success.
    void put(vn_message* m) { ASSERT_EQ(vn_messageQueue_put(ctx->queue, m), 1); }
    // `url` and `name` are only set when given, so stop, start and delete messages carry only the
    // key.
    static vn_message* video(int op, const std::string& md5, const std::string& url = "",
                             const std::string& name = "") {
        vn_message* m = vn_message_malloc();
        m->from = FROM_COMMAND;
        m->type = VN_VIDEOOPERATION;
        m->video.op = op;
        m->video.md5 = vn_message_strdup(md5.c_str(), VN_MSG_MD5_SIZE);
        if (!url.empty()) m->video.url = vn_message_strdup(url.c_str(), VN_MSG_URL_SIZE);
        if (!name.empty()) m->video.name = vn_message_strdup(name.c_str(), VN_MSG_NAME_SIZE);
        return m;
    }
};

TEST_F(TasksTogether, CommandsQueriesAndDownloads_mt) {
    NginxServer nginx(www.path());
    ASSERT_TRUE(nginx.ok());
    std::thread loop([&] { event_loop(ctx.get()); });

    std::atomic<bool> done{false};
    std::atomic<int> observations{0}, broken{0};
    // Under the lock, each pass checks that handles equal `working_amount`, no downloading task
    // lacks a handle, `working_amount` stays within `limit_tasks`, and every file name passes
    // `vn_is_safe_file_name`; each violation adds to `broken`. The reinit reader also reruns the
    // download-dir setup against the running loop. The sleep happens with the lock released.
    auto reader = [&](bool reinit) {
        while (!done) {
            {
                std::lock_guard<std::recursive_mutex> guard(ctx->lock);
                int handles = 0, downloading_without_handle = 0;
                for (TaskNode* n = list()->head; n != nullptr; n = n->next) {
                    handles += n->data->handle != nullptr;
                    downloading_without_handle += is_task_downloading(n->data->state) && n->data->handle == nullptr;
                }
                if (handles != list()->working_amount || downloading_without_handle != 0 ||
                    list()->working_amount > ctx->conf->limit_tasks)
                    ++broken;
                for (FileNode* f = files()->head; f != nullptr; f = f->next) {
                    if (!vn_is_safe_file_name(f->data->filename)) ++broken;
                }
                if (reinit) vn_init_download_dir(ctx.get());  // as a partition query does
                ++observations;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    std::thread r1(reader, false), r2(reader, true);

    auto key = [](int i) { return "key" + std::to_string(i); };
    std::thread p1([&] {
        for (int i = 0; i < 3; ++i) put(video(OP_CREATE_TASK, key(i), nginx.url("/f" + std::to_string(i) + ".mp4"),
                                              "f" + std::to_string(i) + ".mp4"));
    });
    // The stop, start and delete follow p2's own creates in order, but how they interleave with
    // p1's messages is not fixed.
    std::thread p2([&] {
        for (int i = 3; i < 6; ++i) put(video(OP_CREATE_TASK, key(i), nginx.url("/f" + std::to_string(i) + ".mp4"),
                                              "f" + std::to_string(i) + ".mp4"));
        put(video(OP_STOP_TASK, key(4)));
        put(video(OP_START_TASK, key(4)));
        put(video(OP_DELETE_TASK, key(5)));
    });
    p1.join();
    p2.join();

    // Every task but the deleted one ends in the file list.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool finished = false;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        finished = list()->total_num == 0 && files()->count >= 5;
    }
    // An unmount with mode 2 makes `event_loop` return, which `loop.join` waits for; the readers
    // are stopped only afterwards, so they observe until the loop ends.
    vn_message* m = vn_message_malloc();
    m->type = VN_DISK_CONTROL;
    m->disk.op = OP_CONTROL_UNMOUNT_DISK;
    m->disk.unmount_mode = 2;
    put(m);
    loop.join();
    done = true;
    r1.join();
    r2.join();

    EXPECT_TRUE(finished);
    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(observations.load(), 10);
    // Checks f0..f4 byte for byte against the served files. The expected DLNA URL form is whatever
    // the event program set in SetUp prints.
    for (int i = 0; i < 5; ++i) {
        std::string name = "f" + std::to_string(i) + ".mp4";
        EXPECT_EQ(read_text(dl() + "/" + name), read_text(www.sub(name))) << name;
        FileNode* f = find_file_by_name(files(), name.c_str());
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(std::string(f->data->dlna_url), "http://127.0.0.1:8200/MediaItems/" + name);
    }
    // Succeeds only if `done_sem` was posted.
    EXPECT_EQ(sem_trywait(&ctx->done_sem), 0);  // the unmount released its caller
}

}  // namespace
