// The cloud calls of the main thread (a cloud-drive link, a video link) give the context
// lock up while they wait on the service: a command thread that needs the lock is served
// at once, and what it changes meanwhile (the login) is never read half-written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tasks/cloud_drive.h"
#include "tasks_env.h"

namespace {

// A resolver that waits until the test lets it answer.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    std::string cookie_seen;
} g_gate;

void wait_at_gate() {
    std::unique_lock<std::mutex> lk(g_gate.m);
    g_gate.entered = true;
    g_gate.cv.notify_all();
    g_gate.cv.wait(lk, [] { return g_gate.release; });
}

int gated_kvo(const AuthRecord* auth, const char*, char* out, size_t size) {
    {
        std::lock_guard<std::mutex> lk(g_gate.m);
        g_gate.cookie_seen = auth->qzuss;
    }
    wait_at_gate();
    vn_strncpy(out, "http://cloud/fresh.mp4", size);
    return 0;
}

int gated_qzhd(const char*, char* out, size_t size) {
    wait_at_gate();
    vn_strncpy(out, "http://video/clip.mp4", size);
    return 0;
}

class LinkLock : public TasksEnv {
protected:
    void SetUp() override {
        TasksEnv::SetUp();
        std::lock_guard<std::mutex> lk(g_gate.m);
        g_gate.entered = g_gate.release = false;
        g_gate.cookie_seen.clear();
    }
    // While the main thread's call waits at the gate, a command thread takes the lock,
    // reads the list and stores a new login; then the call is let go.
    void serve_commands_during(const std::function<void()>& main_thread_work) {
        std::thread main_thread(main_thread_work);
        {
            std::unique_lock<std::mutex> lk(g_gate.m);
            ASSERT_TRUE(g_gate.cv.wait_for(lk, std::chrono::seconds(10), [] { return g_gate.entered; }));
        }
        // The command thread's work; were the lock still held, it would wait for the
        // call, which waits for the test: the test gives up after a few seconds instead.
        std::atomic<bool> served{false};
        kvo_cookie_result stored = KVO_COOKIE_REFUSED;
        std::thread command_thread([&] {
            stored = kvo_store_cookie(ctx.get(), "cookie-2");
            {
                std::lock_guard<std::recursive_mutex> guard(ctx->lock);
                EXPECT_GE(list()->total_num, 0);
            }
            served = true;
        });
        for (int i = 0; i < 300 && !served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(served) << "a command thread waited for the cloud call";
        {
            std::lock_guard<std::mutex> lk(g_gate.m);
            g_gate.release = true;
        }
        g_gate.cv.notify_all();
        main_thread.join();
        command_thread.join();
        EXPECT_EQ(stored, KVO_COOKIE_UPDATED);
    }
};

TEST_F(LinkLock, DriveLinkRefresh) {
    {
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        vn_copy(ctx->auth->qzuss, "cookie-1");
    }
    tasks_set_link_resolvers(gated_kvo, nullptr);
    VantoNodeInfo* t = add("k1", "a.mp4", "mrkvo-1");
    ASSERT_NE(t, nullptr);
    svc.report(t, DL_STATE_FAILED, 4);
    serve_commands_during([&] { status(); });
    std::lock_guard<std::recursive_mutex> guard(ctx->lock);
    EXPECT_STREQ(t->url, "http://cloud/fresh.mp4");
    EXPECT_NE(t->handle, nullptr);  // handed over again with the fresh link
    EXPECT_EQ(g_gate.cookie_seen, "cookie-1");  // the login as it was when the call began
    EXPECT_STREQ(ctx->auth->qzuss, "cookie-2");
    expect_counters_true("after the refresh");
}

TEST_F(LinkLock, VideoLinkCreate) {
    tasks_set_link_resolvers(nullptr, gated_qzhd);
    serve_commands_during([&] { create({"k2", "qzhd://s|ID|n.rmvb", "clip.mp4", "", "", "", "", 0}); });
    std::lock_guard<std::recursive_mutex> guard(ctx->lock);
    VantoNodeInfo* t = task("k2");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->url, "http://video/clip.mp4");
    EXPECT_NE(t->handle, nullptr);
}

}  // namespace
