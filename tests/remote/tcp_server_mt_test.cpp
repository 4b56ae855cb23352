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
#include "remote/tcp_test_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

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
