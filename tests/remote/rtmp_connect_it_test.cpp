// The TCP connect under the message layer: its failure texts and its time limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <librtmp/log.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "remote/rtmp_extend.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string g_log;
// Formats one librtmp log record into a 1024-byte buffer, where vsnprintf cuts longer lines short,
// and appends it with a newline; the level argument is not looked at, since RTMP_LogSetLevel
// already filters.
void capture(int, const char* fmt, va_list args) {
    char line[1024];
    vsnprintf(line, sizeof line, fmt, args);
    g_log += line;
    g_log += "\n";
}

// A listener whose accept queue is full: further connects are never answered.
struct Blackhole {
    unique_fd listener;
    std::vector<unique_fd> fillers;
    int port = 0;
    // Binding port 0 lets the kernel pick a free loopback port. The socket listens with backlog 0
    // and never accepts. Four connects then fill the accept queue, so a later blocking connect to
    // this port gets no answer and can only end by a time limit.
    Blackhole() {
        listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(listener.get(), 0);
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        for (int i = 0; i < 4; i++) {
            // Non-blocking, so each connect returns at once instead of waiting on the queue it is
            // filling; fillers keeps the sockets open for as long as the Blackhole lives.
            unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            fillers.push_back(std::move(fd));
        }
    }
};

// A loopback port with nothing listening.
int closed_port() {
    // Binds without listening only to learn a free port; fd closes on return, so nothing is bound
    // there and a connect to the port is refused.
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Each URL says timeout=2, but RTMP_Extend_Init gets 700, and the blackhole case must end between
// 650 and 1200 ms. So, as the timing checks show, the connect is bounded by the 700 value in
// milliseconds rather than by the URL's two seconds.
TEST(RtmpConnectTest, FailuresAreNamedAndBoundedByTheLimit) {
    rtmp_extend_log_init();
    RTMP_LogSetCallback(capture);
    // Only error-level lines reach capture, so each expected text must be logged at error level or
    // above.
    RTMP_LogSetLevel(RTMP_LOGERROR);
    Blackhole hole;
    struct Case {
        std::string url;
        std::string text;  // in the log line
        long long max_ms;
    } cases[] = {
        {"rtmp://127.0.0.1:" + std::to_string(hole.port) + "/vanto", "errmsg: (connect TIMEOUT.)", 1200},
        {"rtmp://127.0.0.1:" + std::to_string(closed_port()) + "/vanto", "Connection refused.)", 500},
        {"rtmp://name.invalid:1935/vanto", "no address for name.invalid", 3000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.url);
        g_log.clear();
        // rtmp_conn_free runs even when a later ASSERT leaves the loop early.
        std::unique_ptr<RTMPConn, decltype(&rtmp_conn_free)> c(rtmp_conn_new(), rtmp_conn_free);
        RTMP_Extend_Init(c.get(), 700, nullptr, nullptr);
        // Setup must succeed first, so that a -1 from the connect below comes from the connection
        // and not from parsing.
        ASSERT_EQ(rtmp_extend_setup(c.get(), (k.url + " timeout=2").c_str(), ""), 0);
        auto t0 = Clock::now();
        EXPECT_EQ(RTMP_Extend_Connect(c.get()), -1);
        long long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_LE(took, k.max_ms);
        if (k.text.find("TIMEOUT") != std::string::npos) {
            // A timeout firing far too early would still pass the upper bound, so the blackhole
            // case also needs a floor; the refused and unresolvable cases fail at once and have
            // none.
            EXPECT_GE(took, 650);
        }
        EXPECT_NE(g_log.find(k.text), std::string::npos) << g_log;
        EXPECT_EQ(rtmp_conn_connected(c.get()), 0);
    }
}

// The stop is fired before the connect starts and the limit is 5000 ms, so the connect must notice
// the pending stop and return within 600 ms instead of waiting on the blackhole.
TEST(RtmpConnectTest, AStopEndsAConnectWaitEarly) {
    Blackhole hole;
    rtmp_interrupt intr;
    std::unique_ptr<RTMPConn, decltype(&rtmp_conn_free)> c(rtmp_conn_new(), rtmp_conn_free);
    RTMP_Extend_Init(c.get(), 5000, nullptr, &intr);
    std::string url = "rtmp://127.0.0.1:" + std::to_string(hole.port) + "/vanto timeout=2";
    ASSERT_EQ(rtmp_extend_setup(c.get(), url.c_str(), ""), 0);
    rtmp_interrupt_fire(&intr);
    auto t0 = Clock::now();
    EXPECT_EQ(RTMP_Extend_Connect(c.get()), -1);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 600);
}

}  // namespace
