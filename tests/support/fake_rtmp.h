// Starts the fake message server (tests/fakes/fake_rtmp_server) and drives it through
// its standard input; see that program for the modes and commands.
//
//   FakeRtmp server("secret-of-32-characters...");
//   daemon.set_env("TARSA_RTMP_HOST", server.host());
//   server.wait_count("session", 1);
//   server.send("userCmd", "7.9", R"({"type":1,...})");
//   auto reply = server.wait_reply(0);  // reply->txn == "7"
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

class FakeRtmp {
public:
    explicit FakeRtmp(const std::string& secret);
    ~FakeRtmp();  // closes its input (it ends) and reaps it
    FakeRtmp(const FakeRtmp&) = delete;
    FakeRtmp& operator=(const FakeRtmp&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // One command line; its one-line answer ("" when the program does not answer).
    std::string command(const std::string& line);
    bool mode(const std::string& m) { return command("mode " + m) == "ok"; }
    // A command invoke; false when no session is open.
    bool send(const std::string& method, const std::string& txn, const std::string& json) {
        return command("send " + method + " " + txn + " " + json) == "ok";
    }

    struct Reply {
        std::string method;  // "_result" or "_error" (":no-null" added when the null is missing)
        std::string txn;     // the number as the server decoded it, shortest form ("7")
        std::string user_data;
    };
    // The i-th reply from the device, waiting up to timeout_ms for it.
    std::optional<Reply> wait_reply(size_t i, int timeout_ms = 5000);
    // The "status" figures by name (accepts, connects, bad, pongs, replies, session).
    std::map<std::string, long> status();
    // Waits until status()[name] >= value; false after timeout_ms.
    bool wait_count(const std::string& name, long value, int timeout_ms = 10000);
    // Milliseconds (since the server started) of every accepted connection.
    std::vector<long long> accept_times();

private:
    bool fill(int timeout_ms);  // one read of its output into buffered_
    std::string read_line(int timeout_ms);
    std::string read_bytes(size_t n, int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1;   // its standard input
    int out_ = -1;  // its standard output
    int port_ = 0;
    std::string buffered_;
};
