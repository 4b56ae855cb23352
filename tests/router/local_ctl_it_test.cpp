// tarsa_ctl's local commands against the local control thread, with a thread standing
// in for the daemon's main loop and the stand-in device service for bind queries.
#include <fcntl.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/fake_device_process.h"
#include "core/link_context.h"
#include "core/vn_message_queue.h"
#include "router/local_control.h"
#include "router/local_ctl_client.h"
#include "router/vn_config.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Outcome of one tarsa_ctl run: the exit status, or -1 when the child did not exit normally, plus
// everything it wrote to stdout and stderr.
struct CtlResult {
    int status;
    std::string out, err;
};

// Reads until end of file, so it returns only once every write end of the pipe is closed; a read
// error also ends the loop, keeping whatever was collected so far.
std::string drain(int fd) {
    std::string s;
    char buf[1024];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    return s;
}

// Spawns the tarsa_ctl binary from the build folder with the test's own environment, so the
// TARSA_LOCAL_SOCKET set in SetUp decides which socket it talks to.
CtlResult run_ctl(std::vector<std::string> args) {
    args.insert(args.begin(), TARSA_BINARY_DIR "/tarsa_ctl");
    std::vector<char*> argv;
    // argv points into the strings of args, which is a by-value copy that lives until return, so
    // the pointers stay valid through the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    // Both pipes are close-on-exec, so the child keeps only the copies that dup2 puts on
    // descriptors 1 and 2.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must close its write ends, or drain would never see end of file and would block
    // after the child exits.
    close(out[1]);
    close(err[1]);
    CtlResult r;
    // stderr is drained on its own thread while stdout is drained here, so a child that fills one
    // pipe cannot stall while the parent waits on the other.
    std::thread e([&] { r.err = drain(err[0]); });
    r.out = drain(out[0]);
    e.join();
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Runs the real local control thread on a socket in a temporary folder, next to a main_loop thread
// that takes messages from ctx.queue, applies a few of them to conf and records each one in seen.
class LocalCtl : public ::testing::Test {
protected:
    TempDir dir;
    // Initialised from dir, so dir must stay declared before path.
    std::string path = dir.sub("ctl.susock");
    LinkContext ctx{};
    LinkConf conf{};
    std::thread server, main_loop;
    std::atomic<bool> stop_main{false};
    std::mutex seen_mutex;
    std::vector<std::string> seen;  // what the stand-in main loop executed

    void SetUp() override {
        setenv("TARSA_LOCAL_SOCKET", path.c_str(), 1);
        ctx.queue = vn_messageQueue_malloc();
        reset_conf(&conf);
        ctx.conf = &conf;
        // run_main posts done_sem after a stop or unmount. The timing check in
        // StopAndUnmountWaitForTheMainLoop relies on this.
        sem_init(&ctx.done_sem, 0, 0);
        ctx.done_sem_ready = true;
        std::strcpy(ctx.device_id, "D0001");
        // The main loop starts before the server, so commands queued by the first request already
        // have a consumer.
        main_loop = std::thread([this] { run_main(); });
        start_server();
    }
    // The environment is set before the server thread starts, never while it runs.
    void start_server() {
        server = std::thread(local_thread, &ctx);
        // Waits up to 200 × 10 ms = 2 s for the socket file to appear; after that it carries on
        // silently, and the later requests fail instead.
        for (int i = 0; i < 200 && access(path.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
    }
    void stop_server() {
        local_thread_stop();
        server.join();
        // Waits up to 2 s for the socket file to go away, so a following start_server cannot take
        // the old file as a sign that the new server is up.
        for (int i = 0; i < 200 && access(path.c_str(), F_OK) == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    void TearDown() override {
        // The server stops first so nothing more is queued, then the main loop, and only then is
        // the queue destroyed.
        stop_server();
        stop_main = true;
        main_loop.join();
        vn_messageQueue_destroy(ctx.queue);
        sem_destroy(&ctx.done_sem);
        unsetenv("TARSA_LOCAL_SOCKET");
        unsetenv("TARSA_DEVICE_HOST");
    }
    void run_main() {
        while (!stop_main) {
            // A null result is a timeout, and the loop goes round again so stop_main is rechecked
            // regularly.
            vn_message* m = vn_messageQueue_get(ctx.queue, 1, 50);
            if (m == nullptr) continue;
            std::string what;
            {
                std::lock_guard<std::recursive_mutex> g(ctx.lock);
                if (m->type == VN_DL_CONTROL && m->control.op == OP_CONTROL_SPEED_LIMIT) {
                    conf.max_speed = m->control.speed;
                    what = "speed " + std::to_string(m->control.speed);
                } else if (m->type == VN_DISK_CONTROL && m->disk.op == OP_CONTROL_SET_DISK) {
                    what = std::string("disk ") + m->disk.disk;
                } else if (m->type == VN_DISK_CONTROL && m->disk.op == OP_CONTROL_SET_DIR) {
                    what = std::string("dir ") + m->disk.dir;
                } else if (m->type == VN_DL_CONTROL && m->control.op == OP_CONTROL_STOP_DOWNLOAD) {
                    // The delay runs while ctx.lock is held; the 300 ms is what
                    // StopAndUnmountWaitForTheMainLoop measures.
                    std::this_thread::sleep_for(300ms);  // stopping takes a while
                    what = "stopped";
                } else if (m->type == VN_DISK_CONTROL && m->disk.op == OP_CONTROL_UNMOUNT_DISK) {
                    std::this_thread::sleep_for(300ms);
                    what = "unmounted";
                }
            }
            {
                std::lock_guard<std::mutex> g(seen_mutex);
                seen.push_back(what);
            }
            // Posted only after the entry is recorded, so anyone woken by done_sem already finds
            // the result in executed().
            if (what == "stopped" || what == "unmounted") sem_post(&ctx.done_sem);
            vn_message_destroy(m);
        }
    }
    // Returns a copy taken under the lock, so the caller can inspect it while the loop keeps
    // appending.
    std::vector<std::string> executed() {
        std::lock_guard<std::mutex> g(seen_mutex);
        return seen;
    }
};

TEST_F(LocalCtl, CommandsReachTheDaemon) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;  // expected stdout
    };
    Case cases[] = {
        {{"speed", "250"}, 0, "speed limit set to 250 KiB/s\n"},
        {{"speed", "0"}, 0, "speed limit removed\n"},
        {{"disk", "sdb1"}, 0, "download disk change to \"sdb1\" accepted\n"},
        {{"dir", "Movies"}, 0, "download directory change to \"Movies\" accepted\n"},
        {{"speed", "-1"}, 1, ""},
        {{"speed", "fast"}, 1, ""},
        {{"disk"}, 1, ""},
        {{"disk", std::string(64, 'x')}, 1, ""},
        {{"dir", "a\"b"}, 1, ""},
        {{"stop", "now"}, 1, ""},
    };
    // A failing case must exit 1, print nothing on stdout and explain itself on stderr.
    for (auto& c : cases) {
        CtlResult r = run_ctl(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
        if (c.status != 0) {
            EXPECT_FALSE(r.err.empty()) << c.args[0];
        }
    }
    // Gives the main loop time to dequeue. Only the four accepted commands appear, in order, which
    // shows that rejected arguments never reach the queue.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(executed(), (std::vector<std::string>{"speed 250", "speed 0", "disk sdb1", "dir Movies"}));
    std::string reply;
    // The reply is empty because run_main only records the dir message and never writes conf.dir.
    ASSERT_EQ(local_ctl_request(path, local_ctl_format(TYPE_GET_DIR), &reply, 2000), LOCAL_CTL_OK);
    EXPECT_EQ(reply, "");
}

TEST_F(LocalCtl, StopAndUnmountWaitForTheMainLoop) {
    for (const char* cmd : {"stop", "unmount"}) {
        auto t0 = std::chrono::steady_clock::now();
        CtlResult r = run_ctl({cmd});
        EXPECT_EQ(r.status, 0) << cmd << " " << r.err;
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms) << cmd << " answered before the main loop acted";
        // Asserted first because back() on an empty vector is undefined.
        ASSERT_FALSE(executed().empty());
        EXPECT_EQ(executed().back(), std::string(cmd) == "stop" ? "stopped" : "unmounted");
    }
}

TEST_F(LocalCtl, BindAskTheDeviceService) {
    {
        // The inner scope ends svc before broken is created, and the server is restarted after
        // each setenv because it reads the environment only at start.
        FakeDeviceService svc("ok", {"--tarsaid", "7788", "--tarsaname", "bob"});
        stop_server();
        setenv("TARSA_DEVICE_HOST", svc.host().c_str(), 1);
        start_server();
        CtlResult r = run_ctl({"bind"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "bound to user 7788 (bob)\n");
        struct { int command; const char* reply; } raw[] = {
            {TYPE_GET_BIND_TARSAID, "7788"}, {TYPE_GET_BIND_TARSANAME, "bob"}, {TYPE_GET_BIND_STATUS, "7788\nbob"}};
        for (auto& q : raw) {
            std::string reply;
            ASSERT_EQ(local_ctl_request(path, local_ctl_format(q.command), &reply, 15000), LOCAL_CTL_OK);
            EXPECT_EQ(reply, q.reply) << q.command;
        }
    }
    FakeDeviceService broken("garbage");
    stop_server();
    setenv("TARSA_DEVICE_HOST", broken.host().c_str(), 1);
    start_server();
    struct { int command; const char* reply; } raw[] = {
        {TYPE_GET_BIND_TARSAID, "0"}, {TYPE_GET_BIND_TARSANAME, "failure"}, {TYPE_GET_BIND_STATUS, "0\n0"}};
    for (auto& q : raw) {
        std::string reply;
        ASSERT_EQ(local_ctl_request(path, local_ctl_format(q.command), &reply, 15000), LOCAL_CTL_OK);
        EXPECT_EQ(reply, q.reply) << q.command;
    }
    CtlResult r = run_ctl({"bind"});
    EXPECT_EQ(r.status, 3);
}

TEST(LocalCtlNoDaemon, UnreachableSocket) {
    TempDir dir;
    // No fixture runs here; --socket names a path that does not exist, so the client must exit 2
    // with "cannot reach" on stderr.
    CtlResult r = run_ctl({"speed", "10", "--socket", dir.sub("absent")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot reach"), std::string::npos) << r.err;
}

}  // namespace
