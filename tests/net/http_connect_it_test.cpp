// The exchange against a scripted loopback peer: completion rules, failures and deadlines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "net/http_request.h"

namespace {

using namespace std::chrono_literals;
using pool_ptr = std::unique_ptr<mem_pool, mem_pool_deleter>;

// One step of the peer: send `data`, then pause; `close_after` ends the connection.
struct Step {
    std::string data;
    // The peer sleeps this long after sending; an empty data string gives a pure pause.
    std::chrono::milliseconds pause{0};
};

// Accepts one connection, reads the request head, plays the steps, then closes (or
// waits until the test ends when `hold` is set).
class ScriptedPeer {
public:
    // Binding with port zero lets the kernel choose a free loopback port, read back with
    // getsockname. The thread starts only after the socket listens, so a client can connect as
    // soon as the constructor returns.
    explicit ScriptedPeer(std::vector<Step> steps, bool hold = false) : steps_(std::move(steps)), hold_(hold) {
        listen_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        listen(listen_.get(), 4);
        thread_ = std::thread([this] { run(); });
    }
    // Shutting down the listening socket ends an accept4 that is still waiting, so the join does
    // not hang when no client connected; a step's pause still runs to its end before done_ is
    // seen.
    ~ScriptedPeer() {
        done_ = true;
        shutdown(listen_.get(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return port_; }
    const std::string& request() const { return request_; }

private:
    // The accepted socket closes when this returns, which is what ends the connection for the
    // client, so without hold the peer closes right after its last step.
    void run() {
        unique_fd c(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) return;
        char buf[4096];
        // The whole request head is read before any step is played; a client that closes early
        // ends the run.
        while (request_.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(c.get(), buf, sizeof buf, 0);
            if (n <= 0) return;
            request_.append(buf, static_cast<size_t>(n));
        }
        for (auto& s : steps_) {
            if (done_) return;
            if (!s.data.empty()) send(c.get(), s.data.data(), s.data.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(s.pause);
        }
        while (hold_ && !done_) std::this_thread::sleep_for(10ms);
    }
    unique_fd listen_;
    std::vector<Step> steps_;
    bool hold_;
    int port_ = 0;
    std::string request_;
    // Atomic because the destructor writes it on the test's thread while run() reads it on the
    // peer's thread.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct Result {
    int rc;
    std::string response;
    std::chrono::milliseconds took;
};

// Each exchange uses its own pool, freed on return; the response is copied into a string only on
// success, since the pool owns it.
Result exchange(int port, int timeout_ms) {
    pool_ptr pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
    const char req[] = "GET / HTTP/1.1\r\nHost:x\r\n\r\n";
    char* resp = nullptr;
    size_t len = 0;
    auto t0 = std::chrono::steady_clock::now();
    int rc = http_connect(pool.get(), "127.0.0.1", port, req, sizeof req - 1, &resp, &len, timeout_ms);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    return {rc, rc == 0 ? std::string(resp, len) : std::string(), took};
}

TEST(HttpConnect, CompletionRules) {
    const std::string head_cl = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool hold;  // the peer keeps the connection open: only the completion rule can end the exchange
        std::string expect;
    };
    std::string big(5000, 'b');
    // The 1500 ms bound under a 2000 ms time-out fails any case that only a time-out could end;
    // "empty reply" expects success with no bytes when the peer closes without answering.
    Case cases[] = {
        {"length in two parts", {{head_cl + "01234", 50ms}, {"56789", 0ms}}, true, head_cl + "0123456789"},
        {"chunks in parts", {{chunked + "4\r\nWiki\r\n", 50ms}, {"0\r\n", 50ms}, {"\r\n", 0ms}}, true,
         chunked + "4\r\nWiki\r\n0\r\n\r\n"},
        {"neither: done at header end", {{"HTTP/1.1 200 OK\r\nX: 1\r\n\r\n", 0ms}}, true, "HTTP/1.1 200 OK\r\nX: 1\r\n\r\n"},
        {"close ends it", {{"HTTP/1.1 200 OK\r\n\r\n" + big, 0ms}}, false, "HTTP/1.1 200 OK\r\n\r\n" + big},
        {"empty reply", {}, false, ""},
    };
    for (auto& c : cases) {
        ScriptedPeer peer(c.steps, c.hold);
        Result r = exchange(peer.port(), 2000);
        EXPECT_EQ(r.rc, 0) << c.what;
        EXPECT_EQ(r.response, c.expect) << c.what;
        EXPECT_LT(r.took, 1500ms) << c.what;
    }
}

TEST(HttpConnect, Failures) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool hold;
        int rc;
    };
    // With a 300 ms time-out, a peer that stops sending yields -303; a twenty-digit length, a
    // negative one or a chunk size line with an extension is malformed, while four billion bytes
    // or a 2 MiB head with no end is refused as too large.
    Case cases[] = {
        {"silent server", {}, true, -303},
        {"partial then silence", {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01", 0ms}}, true, -303},
        {"absurd length", {{"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", 0ms}}, true,
         HTTP_ERR_BAD_LENGTH},
        {"huge length", {{"HTTP/1.1 200 OK\r\nContent-Length: 4000000000\r\n\r\n", 0ms}}, true, HTTP_ERR_TOO_LARGE},
        {"absurd chunk size", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffff\r\nab", 0ms}}, true,
         HTTP_ERR_BAD_LENGTH},
        {"chunk extension", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=1\r\nWiki\r\n", 0ms}}, true,
         HTTP_ERR_BAD_LENGTH},
        {"negative length", {{"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 0ms}}, true, HTTP_ERR_BAD_LENGTH},
        {"endless head", {{"HTTP/1.1 200 OK\r\nX: " + std::string(1 << 21, 'x'), 0ms}}, true, HTTP_ERR_TOO_LARGE},
    };
    for (auto& c : cases) {
        ScriptedPeer peer(c.steps, c.hold);
        Result r = exchange(peer.port(), 300);
        EXPECT_EQ(r.rc, c.rc) << c.what;
    }
    // Nobody listening: the connect fails, at once (-2 - 100) or as a pending error (e - 100 - 100).
    int port;
    {
        ScriptedPeer gone({});
        port = gone.port();
        // This exchange lets the peer's thread accept and finish; leaving the block then closes
        // the listening socket, so the port used below has no listener.
        Result unused = exchange(port, 300);
        (void)unused;
    }
    Result refused = exchange(port, 300);
    EXPECT_LT(refused.rc, 0);
    EXPECT_GT(refused.rc, -200);
}

TEST(HttpConnect, TricklingServerHitsOverallDeadline) {
    setenv("TARSA_HTTP_EXCHANGE_MS", "800", 1);
    // Forty one-byte steps 100 ms apart would take over four seconds and never reach the 100 bytes
    // announced; each gap stays under the 500 ms read time-out, so only the 800 ms limit from the
    // environment can end the exchange.
    std::vector<Step> steps{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 100ms}};
    for (int i = 0; i < 40; ++i) steps.push_back({"x", 100ms});
    ScriptedPeer peer(steps, true);
    Result r = exchange(peer.port(), 500);  // each read alone would be in time
    // Removed right after the exchange so later exchanges in this process keep the default limit.
    unsetenv("TARSA_HTTP_EXCHANGE_MS");
    EXPECT_EQ(r.rc, -303);
    EXPECT_LT(r.took, 1500ms);
}

}  // namespace

namespace {

TEST(HttpConnect, AThreadsAbortFlagEndsItsExchangeEarly) {
    ScriptedPeer peer({}, true);  // accepts, reads the request, never answers
    // Written through std::atomic_ref by the raiser thread while the exchange reads it.
    int stop = 0;
    std::thread raiser([&] {
        std::this_thread::sleep_for(300ms);
        std::atomic_ref<int>(stop).store(1);
    });
    // Registered for this thread before the exchange and removed after it; the 5000 ms time-out
    // alone would exceed the 2000 ms bound, so only the flag raised after 300 ms can meet it.
    http_set_thread_abort(&stop);
    Result r = exchange(peer.port(), 5000);
    http_set_thread_abort(nullptr);
    raiser.join();
    EXPECT_EQ(r.rc, -303);  // reported as a read time-out
    EXPECT_LT(r.took, 2000ms);
    // The flag belongs to the thread that set it: a raised flag of another thread, or a
    // flag removed again, leaves exchanges alone.
    ScriptedPeer answering({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0ms}});
    EXPECT_EQ(exchange(answering.port(), 1000).rc, 0);
}

}  // namespace
