#include "remote/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "remote/cmd_client.h"
#include "remote/cmd_context.h"
#include "remote/cmd_frame.h"
#include "remote/cmd_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The command port server on a free loopback port, served by its own thread.
class TestServer {
public:
    explicit TestServer(LinkContext* ctx) : srv_(std::make_unique<srv_server>()) {
        tcp_server_init(srv_.get(), ctx);
        EXPECT_EQ(srv_listen(srv_.get(), "127.0.0.1", "0"), 0);
        port_ = srv_->port;
        thread_ = std::thread([this] { result_ = srv_loop(srv_.get()); });
    }
    ~TestServer() {
        srv_stop(srv_.get());
        thread_.join();
        srv_close(srv_.get());
    }
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }

private:
    std::unique_ptr<srv_server> srv_;
    int port_ = 0;
    int result_ = 0;
    std::thread thread_;
};

unique_fd connect_to(int port) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    timeval tv{5, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void send_all(int fd, const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Everything the server sends until it closes (or 5 s pass).
std::string read_until_close(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string head(uint32_t magic, int32_t length) {
    std::string h(8, '\0');
    auto len = static_cast<uint32_t>(length);
    for (int i = 0; i < 4; i++) {
        h[i] = static_cast<char>(magic >> (24 - 8 * i));
        h[4 + i] = static_cast<char>(len >> (24 - 8 * i));
    }
    return h;
}

std::string frame(const std::string& text) { return head(CMD_FRAME_MAGIC, static_cast<int32_t>(text.size())) + text; }

const std::string kKeepAlive = cmd_client_request_text(9, nullptr);
const std::string kAliveReply =
    R"({"type":2,"deviceId":"dev-1","body":"{\"responseCode\":9,\"description\":\"\\\"alive\\\"\"}"})";

// Collects what the daemon logs to standard error while it lives.
class LogCapture {
public:
    explicit LogCapture(unsigned level) : saved_level_(vn_debuglevel) {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = open(dir_.sub("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
        VN_LogSetLevel(level);
    }
    ~LogCapture() { restore(); }
    std::string text() {
        restore();
        std::ifstream in(dir_.sub("log"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    void restore() {
        if (saved_ < 0) return;
        VN_LogSetLevel(saved_level_);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    TempDir dir_;
    unsigned saved_level_;
    int saved_ = -1;
};

TEST(TcpServer, OneRequestOneReplyThenClose) {
    CmdContext c;
    TestServer s(&c.ctx);
    unique_fd fd = connect_to(s.port());
    // The second request in the same stream is never answered.
    send_all(fd.get(), frame(kKeepAlive) + frame(kKeepAlive));
    EXPECT_EQ(read_until_close(fd.get()), frame(kAliveReply));

    std::string reply;
    std::string error;
    EXPECT_EQ(cmd_client_exchange("127.0.0.1", s.port_text().c_str(), kKeepAlive, 2000, &reply, &error), CMD_CLIENT_OK);
    EXPECT_EQ(reply, kAliveReply);
}

TEST(TcpServer, FrameErrorsAreLoggedAndClosedWithoutReply) {
    CmdContext c;
    TestServer s(&c.ctx);
    std::string padded = kKeepAlive + std::string(40960 - kKeepAlive.size(), ' ');
    struct {
        const char* what;
        std::string bytes;
        std::string reply;
        std::vector<const char*> logged;
    } cases[] = {
        {"largest length", frame(padded), frame(kAliveReply), {}},
        {"magic 0", head(0, static_cast<int32_t>(kKeepAlive.size())) + kKeepAlive, "",
         {"[get_tcp_message_head]Invalid magic number! host_magic_number 0", "[tcp_read_handler]tcp message length invalid"}},
        {"one byte too large", head(CMD_FRAME_MAGIC, 40961) + padded + " ", "", {"tcp message length too large"}},
        {"length 0", head(CMD_FRAME_MAGIC, 0), "", {"tcp message length invalid"}},
        {"negative length", head(CMD_FRAME_MAGIC, -5), "", {"tcp message length invalid"}},
        {"short header", head(CMD_FRAME_MAGIC, 5).substr(0, 6), "", {"tcp message length invalid"}},
        {"header only", head(CMD_FRAME_MAGIC, 5), "", {"recv tcp buffer invalid"}},
        {"not JSON", frame("hello"), "", {"[tcp_read_handler]vn_cmd_process tc message failed"}},
        // A request cut short by the peer is processed with what arrived.
        {"cut short", head(CMD_FRAME_MAGIC, 400) + kKeepAlive, frame(kAliveReply), {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        LogCapture log(VN_LOG_WARN);
        unique_fd fd = connect_to(s.port());
        send_all(fd.get(), k.bytes);
        shutdown(fd.get(), SHUT_WR);
        EXPECT_EQ(read_until_close(fd.get()), k.reply);
        std::string text = log.text();
        for (const char* line : k.logged) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST(TcpServer, StalledClientsHoldUpNobodyAndAreDroppedAtTheDeadline) {
    setenv("TARSA_CMD_READ_TIMEOUT_MS", "400", 1);
    CmdContext c;
    TestServer s(&c.ctx);
    unsetenv("TARSA_CMD_READ_TIMEOUT_MS");
    auto start = steady::now();
    unique_fd silent = connect_to(s.port());
    unique_fd half = connect_to(s.port());
    send_all(half.get(), frame(kKeepAlive).substr(0, 20));
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 5; i++) {
        auto t0 = steady::now();
        std::string reply;
        std::string error;
        EXPECT_EQ(cmd_client_exchange("127.0.0.1", s.port_text().c_str(), kKeepAlive, 2000, &reply, &error),
                  CMD_CLIENT_OK);
        EXPECT_LT(steady::now() - t0, 300ms);  // held up, the first would take 350 ms; slack for qemu
    }
    // Both stalled connections are closed without a reply once their deadline passes.
    EXPECT_EQ(read_until_close(silent.get()), "");
    EXPECT_EQ(read_until_close(half.get()), "");
    auto waited = steady::now() - start;
    EXPECT_GE(waited, 350ms);
    EXPECT_LT(waited, 3s);
}

TEST(TcpServer, TheCookieNeverReachesTheLog) {
    CmdContext c;
    TestServer s(&c.ctx);
    LogCapture log(VN_LOG_DEBUG);
    std::string text = R"({"type":1,"qzuss":"SECRET-COOKIE","body":"{\"cmdCode\":3,\"cmdBody\":\"{\\\"url\\\":\\\"http://h/a\\\"}\"}"})";
    std::string reply;
    std::string error;
    EXPECT_EQ(cmd_client_exchange("127.0.0.1", s.port_text().c_str(), text, 2000, &reply, &error), CMD_CLIENT_OK);
    std::string logged = log.text();
    EXPECT_NE(logged.find("got tcp message"), std::string::npos);
    EXPECT_NE(logged.find("QZUSS updated!"), std::string::npos);
    EXPECT_EQ(logged.find("SECRET"), std::string::npos) << logged;
    EXPECT_STREQ(c.ctx.auth->qzuss, "SECRET-COOKIE");
}

TEST(TcpServer, DescriptorsBeyondTheTableAreClosedAtOnce) {
    CmdContext c;
    TestServer s(&c.ctx);
    // Client and server share this process's descriptors, so 200 clients push the
    // server's accepted descriptors past the table.
    std::vector<unique_fd> clients;
    for (int i = 0; i < 200; i++) {
        clients.push_back(connect_to(s.port()));
        // Let the server take each batch off the listen queue before it overflows.
        if (i % 32 == 31) std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(200ms);  // well inside the 2 s read deadline
    int closed_at_once = 0;
    int still_open = 0;
    for (unique_fd& fd : clients) {
        char b;
        ssize_t n = recv(fd.get(), &b, 1, MSG_DONTWAIT);
        if (n == 0) closed_at_once++;
        if (n < 0 && errno == EAGAIN) still_open++;
    }
    EXPECT_GT(closed_at_once, 0);
    EXPECT_GT(still_open, 0);
    EXPECT_EQ(closed_at_once + still_open, 200);
    clients.clear();
    std::string reply;
    std::string error;
    EXPECT_EQ(cmd_client_exchange("127.0.0.1", s.port_text().c_str(), kKeepAlive, 3000, &reply, &error), CMD_CLIENT_OK);
}

TEST(TcpServer, QueriesReadTheListsWhileTheMainThreadChangesThem) {
    CmdContext c;
    TempDir dir;
    vn_copy(c.conf.download_dir, dir.path().c_str());
    TestServer s(&c.ctx);
    std::atomic<bool> stop{false};
    // Stands in for the event loop: adds, finishes and removes tasks under the lock.
    std::thread main_thread([&] {
        int n = 0;
        while (!stop.load()) {
            std::lock_guard<std::recursive_mutex> guard(c.ctx.lock);
            std::string key = "k" + std::to_string(n++);
            VantoNodeInfo* t = c.add_task(key.c_str(), "f.mp4", TASK_DOWNLOADING);
            t->downloaded += 10;
            if (c.ctx.task_list->total_num > 5) DeleteTask(c.ctx.task_list, c.ctx.task_list->head);
            if (n % 3 == 0) c.add_file(("f" + key).c_str(), 1, "", key.c_str(), "");
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; i++) {
        clients.emplace_back([&, i] {
            for (int j = 0; j < 30; j++) {
                int code = (j % 3 == 0) ? 6 : (j % 3 == 1) ? 7 : 12;
                std::string reply;
                std::string error;
                if (cmd_client_exchange("127.0.0.1", s.port_text().c_str(),
                                        cmd_client_request_text(code, code == 12 ? R"({"md5":"k3"})" : nullptr), 3000,
                                        &reply, &error) == CMD_CLIENT_OK) {
                    ok++;
                }
                (void)i;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    stop = true;
    main_thread.join();
    EXPECT_EQ(ok.load(), 120);
}

// df and free stand-ins that take `delay_ms`; the settings are in place before the
// server's threads start and removed after they ended.
class SlowTools {
public:
    explicit SlowTools(int delay_ms) {
        std::string ms = std::to_string(delay_ms);
        setenv("TARSA_DF_PROGRAM", TARSA_BINARY_DIR "/tests/fake_df", 1);
        setenv("TARSA_FREE_PROGRAM", TARSA_BINARY_DIR "/tests/fake_free", 1);
        setenv("TARSA_FAKE_DF_DELAY_MS", ms.c_str(), 1);
        setenv("TARSA_FAKE_FREE_DELAY_MS", ms.c_str(), 1);
    }
    ~SlowTools() {
        for (const char* name : {"TARSA_DF_PROGRAM", "TARSA_FREE_PROGRAM", "TARSA_FAKE_DF_DELAY_MS",
                                 "TARSA_FAKE_FREE_DELAY_MS"}) {
            unsetenv(name);
        }
    }
};

struct Timed {
    int rc = -1;
    std::string reply;
    std::chrono::milliseconds took{0};
};

Timed timed_exchange(const std::string& port, const std::string& text, int timeout_ms = 10000) {
    Timed t;
    std::string error;
    auto t0 = steady::now();
    t.rc = cmd_client_exchange("127.0.0.1", port.c_str(), text, timeout_ms, &t.reply, &error);
    t.took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0);
    return t;
}

// While df and free take 3 s each (a disk that hangs), the tool queries run beside each
// other and nobody else waits for them: 32 clients asking for keep-alive and the lists
// are answered well inside the read deadline, and the tool queries themselves, which
// take longer than that deadline, still get their answers.
TEST(TcpServer, ToolQueriesHoldUpNobody) {
    SlowTools tools(3000);
    CmdContext c;
    TempDir dir;
    vn_copy(c.conf.download_dir, dir.path().c_str());
    for (int i = 0; i < 20; i++) c.add_task(("k" + std::to_string(i)).c_str(), "f.mp4", TASK_DOWNLOADING);
    TestServer s(&c.ctx);
    const int deadline_ms = 2000;

    std::vector<Timed> tool(3);
    std::vector<std::thread> tool_clients;
    const int codes[] = {CMD_GET_PARTITION_INFO, CMD_GET_PARTITION_INFO, CMD_GET_HW_INFO};
    for (int i = 0; i < 3; i++) {
        tool_clients.emplace_back([&, i] { tool[i] = timed_exchange(s.port_text(), cmd_client_request_text(codes[i], nullptr)); });
    }
    std::this_thread::sleep_for(200ms);  // the tools are running

    std::atomic<int> answered{0};
    std::atomic<long long> slowest_ms{0};
    std::vector<std::thread> clients;
    auto until = steady::now() + 2s;
    for (int i = 0; i < 32; i++) {
        clients.emplace_back([&, i] {
            const int code = i % 3 == 0 ? CMD_KEEP_ALIVE : i % 3 == 1 ? CMD_GET_DOWNLOADING_LIST : CMD_GET_FILE_VIDEOS;
            while (steady::now() < until) {
                Timed t = timed_exchange(s.port_text(), cmd_client_request_text(code, nullptr), deadline_ms);
                EXPECT_EQ(t.rc, CMD_CLIENT_OK) << "code " << code;
                if (t.rc == CMD_CLIENT_OK) answered++;
                long long ms = t.took.count();
                long long seen = slowest_ms.load();
                while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
                }
            }
        });
    }
    for (std::thread& t : clients) t.join();
    for (std::thread& t : tool_clients) t.join();
    EXPECT_GT(answered.load(), 32);
    EXPECT_LT(slowest_ms.load(), deadline_ms);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tool[i].rc, CMD_CLIENT_OK);
        EXPECT_GE(tool[i].took, 2900ms);
        EXPECT_LT(tool[i].took, 5500ms) << "the tool queries ran one after the other";
    }
    // The figures are the stand-ins' own.
    EXPECT_NE(tool[0].reply.find(R"(\\\"errorCode\\\":0,\\\"usedSize\\\":2000,\\\"totalSize\\\":7629)"), std::string::npos)
        << tool[0].reply;
    EXPECT_NE(tool[2].reply.find(R"(\\\"Memory_totalSize\\\":124,\\\"Memory_usedSize\\\":61)"), std::string::npos)
        << tool[2].reply;
}

// The loop can be held up (here: a list query waits for the lock that a stand-in for
// the main thread holds). A client whose frame arrived complete in that time is
// answered although its deadline passed; a client that still has not sent its whole
// frame is dropped.
TEST(TcpServer, ACompleteRequestIsNeverDroppedForTheServersDelay) {
    setenv("TARSA_CMD_READ_TIMEOUT_MS", "400", 1);
    CmdContext c;
    TestServer s(&c.ctx);
    unsetenv("TARSA_CMD_READ_TIMEOUT_MS");
    unique_fd prompt = connect_to(s.port());
    unique_fd slow = connect_to(s.port());
    std::this_thread::sleep_for(50ms);  // both accepted, their deadlines running

    std::unique_lock<std::recursive_mutex> held(c.ctx.lock);
    Timed list;
    std::thread lister([&] { list = timed_exchange(s.port_text(), cmd_client_request_text(CMD_GET_DOWNLOADING_LIST, nullptr)); });
    std::this_thread::sleep_for(100ms);  // the loop now waits for the lock
    send_all(prompt.get(), frame(kKeepAlive));
    send_all(slow.get(), frame(kKeepAlive).substr(0, 10));
    std::this_thread::sleep_for(800ms);  // both deadlines pass while the loop is held
    held.unlock();
    lister.join();

    EXPECT_EQ(list.rc, CMD_CLIENT_OK);
    EXPECT_EQ(read_until_close(prompt.get()), frame(kAliveReply));
    EXPECT_EQ(read_until_close(slow.get()), "");
}

}  // namespace
