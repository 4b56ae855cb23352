// The local control commands against a context of their own: the request parser, the
// reply texts, the queued messages, and the wait for the main thread on stop and unmount.
#include "router/local_control.h"

#include <semaphore.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/link_context.h"
#include "core/unique_fd.h"
#include "core/vn_message_queue.h"
#include "router/susock.h"
#include "router/vn_config.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(LocalRequest, ParseTable) {
    struct Case {
        std::string raw;
        bool ok;
        int command;
        const char* type;
        const char* param;
        const char* param2;
    };
    Case cases[] = {
        {"\"102\"", true, 102, "102", "", ""},
        {"\"100\" \"sda1\"", true, 100, "100", "sda1", ""},
        {"\"100\"\t\"sda1\" \"x y\"", true, 100, "100", "sda1", "x y"},
        {"x201\"", true, 201, "201", "", ""},                 // the first byte is skipped whatever it is
        {"\"100\"\"sda1\"", true, 100, "100", "", ""},        // no whitespace: no parameter
        {"\"100\" sda1", true, 100, "100", "", ""},           // no opening quote: no parameter
        {"\"abc\"", true, 0, "abc", "", ""},                  // read like atoi
        {"\"12x\"", true, 12, "12x", "", ""},
        {"\"\"", true, 0, "", "", ""},
        {"102", false, 0, "", "", ""},                        // unquoted: no closing quote
        {"\"1000\"", false, 0, "", "", ""},                   // more than 3 characters
        {"\"100\" \"sda1", false, 100, "100", "", ""},        // parameter not closed
        {std::string("\"100\" \"") + std::string(70, 'd') + "\"", true, 100, "100", "", ""},
        {"", false, 0, "", "", ""},
    };
    for (auto& c : cases) {
        local_request r = local_parse_request(c.raw.data(), c.raw.size());
        EXPECT_EQ(r.ok, c.ok) << c.raw;
        if (!c.ok) continue;
        EXPECT_EQ(r.command, c.command) << c.raw;
        EXPECT_STREQ(r.type, c.type) << c.raw;
        if (c.raw.size() > 70) {
            EXPECT_EQ(std::string(r.param), std::string(64, 'd'));
        } else {
            EXPECT_STREQ(r.param, c.param) << c.raw;
        }
        EXPECT_STREQ(r.param2, c.param2) << c.raw;
    }
}

// A context with a queue, a configuration and the completion semaphore.
struct TestContext {
    LinkContext ctx{};
    LinkConf conf{};
    TestContext() {
        ctx.queue = vn_messageQueue_malloc();
        reset_conf(&conf);
        ctx.conf = &conf;
        sem_init(&ctx.done_sem, 0, 0);
        ctx.done_sem_ready = true;
        std::strcpy(ctx.version, "1.1.0");
        std::strcpy(ctx.device_id, "D0001");
    }
    ~TestContext() {
        while (take()) {
        }
        vn_messageQueue_destroy(ctx.queue);
        sem_destroy(&ctx.done_sem);
    }
    std::unique_ptr<vn_message, decltype(&vn_message_destroy)> take() {
        return {vn_messageQueue_get(ctx.queue, 0, 0), &vn_message_destroy};
    }
};

local_reply run(TestContext& t, const std::string& raw) {
    return do_local_command(&t.ctx, local_parse_request(raw.data(), raw.size()));
}

std::string z(const char* s) { return std::string(s) + '\0'; }

TEST(LocalCommand, QueriesAndReplies) {
    TestContext t;
    std::strcpy(t.conf.disk, "sda1");
    t.conf.max_speed = 300;
    struct Case {
        const char* raw;
        bool send;
        std::string reply;
    };
    Case cases[] = {
        {"\"102\"", true, z("sda1")}, {"\"103\"", true, z("")},        {"\"202\"", true, z("300")},
        {"\"400\"", true, z("1.1.0")}, {"\"500\"", false, ""},         {"\"504\"", false, ""},
        {"\"999\"", true, z("failure")}, {"102", true, z("failure")},  {"\"100\"", true, z("failure")},
        {"\"101\"", true, z("failure")}, {"\"200\"", true, z("failure")}, {"\"200\" \"-5\"", true, z("failure")},
        {"\"200\" \"fast\"", true, z("failure")},
    };
    for (auto& c : cases) {
        local_reply r = run(t, c.raw);
        EXPECT_EQ(r.send, c.send) << c.raw;
        EXPECT_EQ(r.text, c.reply) << c.raw;
    }
    EXPECT_EQ(vn_messageQueue_count(t.ctx.queue), 0) << "refused requests queue nothing";
}

TEST(LocalCommand, ChangesAreQueued) {
    TestContext t;
    EXPECT_EQ(run(t, "\"100\" \"" + std::string(70, 'd') + "\"").text, z("ok"));
    auto m = t.take();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->from, FROM_LOCAL);
    EXPECT_EQ(m->type, VN_DISK_CONTROL);
    EXPECT_EQ(m->disk.op, OP_CONTROL_SET_DISK);
    EXPECT_EQ(std::string(m->disk.disk), std::string(63, 'd'));

    EXPECT_EQ(run(t, "\"101\" \"Movies\"").text, z("ok"));
    m = t.take();
    EXPECT_EQ(m->disk.op, OP_CONTROL_SET_DIR);
    EXPECT_STREQ(m->disk.dir, "Movies");

    EXPECT_EQ(run(t, "\"200\" \"512\"").text, z("ok"));
    m = t.take();
    EXPECT_EQ(m->type, VN_DL_CONTROL);
    EXPECT_EQ(m->control.op, OP_CONTROL_SPEED_LIMIT);
    EXPECT_EQ(m->control.speed, 512);

    struct Flag {
        const char* raw;
        int32_t op;
        int32_t vn_control_payload::*flag;
    };
    Flag flags[] = {
        {"\"300\"", OP_CONTROL_PASSWORD_UPDATE, &vn_control_payload::password_changed},
        {"\"301\"", OP_CONTROL_NICKNAME_UPDATE, &vn_control_payload::nickname_changed},
        {"\"302\"", OP_CONTROL_DLNANAME_UPDATE, &vn_control_payload::dlnaname_changed},
        {"\"303\"", OP_CONTROL_DLNACACHE_UPDATE, &vn_control_payload::dlnacache_changed},
    };
    for (auto& f : flags) {
        EXPECT_EQ(run(t, f.raw).text, z("ok")) << f.raw;
        m = t.take();
        ASSERT_TRUE(m) << f.raw;
        EXPECT_EQ(m->control.op, f.op);
        EXPECT_EQ(m->control.*f.flag, 1);
    }
}

// Stands in for the main thread: takes one message after a delay, then posts.
TEST(LocalCommand, StopAndUnmountAnswerAfterTheMainThreadActed) {
    for (const char* raw : {"\"201\"", "\"600\""}) {
        TestContext t;
        sem_post(&t.ctx.done_sem);  // a stale post from an earlier stop must not answer this one
        std::atomic<bool> acted{false};
        std::thread main_thread([&] {
            vn_message* m = nullptr;
            while ((m = vn_messageQueue_get(t.ctx.queue, 1, 100)) == nullptr) {
            }
            std::this_thread::sleep_for(200ms);
            if (m->type == VN_DL_CONTROL) {
                EXPECT_EQ(m->control.op, OP_CONTROL_STOP_DOWNLOAD);
                EXPECT_EQ(m->control.stop, 1);
            } else {
                EXPECT_EQ(m->disk.op, OP_CONTROL_UNMOUNT_DISK);
                EXPECT_EQ(m->disk.unmount_mode, 2);
            }
            vn_message_destroy(m);
            acted = true;
            sem_post(&t.ctx.done_sem);
        });
        local_reply r = run(t, raw);
        EXPECT_TRUE(acted.load()) << raw;
        EXPECT_EQ(r.text, z("ok")) << raw;
        main_thread.join();
    }
}

TEST(LocalCommand, UnqueuedMessageIsFailureAtOnce) {
    TestContext t;
    vn_messageQueue* q = t.ctx.queue;
    t.ctx.queue = nullptr;  // every put fails
    for (const char* raw : {"\"201\"", "\"600\"", "\"100\" \"sda1\"", "\"101\" \"d\"", "\"200\" \"1\"", "\"300\""}) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(run(t, raw).text, z("failure")) << raw;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << raw;
    }
    t.ctx.queue = q;
}

// ---- Over the socket ----------------------------------------------------------------------

class LocalSocket : public ::testing::Test {
protected:
    TempDir dir;
    TestContext t;
    std::string path = dir.sub("ctl.susock");
    std::thread server;
    void SetUp() override {
        setenv("TARSA_LOCAL_SOCKET", path.c_str(), 1);
        setenv("TARSA_LOCAL_IDLE_MS", "300", 1);
        setenv("TARSA_LOCAL_SOCKET_MODE", "0660", 1);
        std::strcpy(t.conf.disk, "usb0");
        server = std::thread(local_thread, &t.ctx);
        for (int i = 0; i < 200 && access(path.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
    }
    void TearDown() override {
        local_thread_stop();
        server.join();
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file is removed at the end";
        unsetenv("TARSA_LOCAL_SOCKET");
        unsetenv("TARSA_LOCAL_IDLE_MS");
        unsetenv("TARSA_LOCAL_SOCKET_MODE");
    }
    // Sends `raw` and reads until the server closes.
    std::string ask(const std::string& raw) {
        susock* c = susock_client_open(path.c_str());
        if (c == nullptr) return "<no connection>";
        susock_send(c, raw.data(), raw.size(), 0);
        std::string out;
        char buf[600];
        timeval tv{3, 0};
        setsockopt(susock_fd(c), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (ssize_t n; (n = susock_recv(c, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
        susock_close(c);
        return out;
    }
};

TEST_F(LocalSocket, ServesRequestsWithTheConfiguredMode) {
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(ask("\"102\""), z("usb0"));
    EXPECT_EQ(ask("\"500\""), "");
    // Exactly 512 bytes: read whole and terminated; the parameter is cut to 64.
    std::string big = "\"100\" \"" + std::string(504, 'p') + "\"";
    ASSERT_EQ(big.size(), 512u);
    EXPECT_EQ(ask(big), z("ok"));
    auto m = t.take();
    ASSERT_TRUE(m);
    EXPECT_EQ(std::string(m->disk.disk), std::string(63, 'p'));
    // Longer than 512: only the first 512 bytes count, so the parameter is not closed.
    EXPECT_EQ(ask("\"100\" \"" + std::string(600, 'p') + "\""), z("failure"));
}

// The main thread ends while a client waits on a stop: shutdown releases it and
// returns only once its "ok" is out; a stop asked afterwards is answered at once.
TEST_F(LocalSocket, ShutdownLetsAWaitingClientHaveItsReply) {
    std::string reply;
    std::thread client([&] { reply = ask("\"201\""); });
    for (int i = 0; i < 300 && vn_messageQueue_count(t.ctx.queue) == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(vn_messageQueue_count(t.ctx.queue), 1);  // queued, and nobody takes it
    EXPECT_EQ(t.ctx.replies_pending.load(), 1);
    EXPECT_EQ(vn_completion_close(&t.ctx, 2000), 0);
    EXPECT_EQ(t.ctx.replies_pending.load(), 0);
    client.join();
    EXPECT_EQ(reply, z("ok"));
    EXPECT_EQ(ask("\"600\""), z("ok"));
}

TEST_F(LocalSocket, IdleClientsDoNotLockTheSocket) {
    std::vector<susock*> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(susock_client_open(path.c_str()));
    std::this_thread::sleep_for(100ms);
    auto t0 = std::chrono::steady_clock::now();
    // The fifth is turned away until an idle slot is closed; retry like a script would.
    std::string reply;
    while (reply.empty() && std::chrono::steady_clock::now() - t0 < 3s) {
        reply = ask("\"103\"");
        if (reply.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(reply, z(""));  // no directory configured: a single zero byte
    reply = ask("\"202\"");
    EXPECT_EQ(reply, z("0"));
    for (auto* c : idle) {
        char b;
        EXPECT_EQ(susock_recv(c, &b, 1, 0), 0) << "idle client closed without a reply";
        susock_close(c);
    }
}

TEST_F(LocalSocket, RunningOutOfDescriptorsDoesNotEndLocalControl) {
    // A client socket made while descriptors are still available...
    unique_fd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    // ...then no descriptor above the lowest free one may be opened, so accept fails (EMFILE).
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int rc = connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    std::this_thread::sleep_for(200ms);  // the server meets EMFILE meanwhile
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(send(client.get(), "\"202\"", 5, MSG_NOSIGNAL), 5);
    // Served once descriptors are back, and the socket keeps working afterwards.
    char buf[16] = {};
    timeval tv{5, 0};
    setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(recv(client.get(), buf, sizeof buf, 0), 2);
    EXPECT_STREQ(buf, "0");
    EXPECT_EQ(ask("\"102\""), z("usb0"));
}

}  // namespace
