// The command port server on a free loopback port for tests, and a timed exchange
// with it through the command port client.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "remote/cmd_client.h"
#include "remote/tcp_server.h"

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

struct Timed {
    int rc = -1;
    std::string reply;
    std::chrono::milliseconds took{0};
};

inline Timed timed_exchange(const std::string& port, const std::string& text, int timeout_ms = 10000) {
    Timed t;
    std::string error;
    auto t0 = std::chrono::steady_clock::now();
    t.rc = cmd_client_exchange("127.0.0.1", port.c_str(), text, timeout_ms, &t.reply, &error);
    t.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    return t;
}
