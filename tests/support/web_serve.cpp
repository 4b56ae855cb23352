/*
 * Drives the tarsa_ctl web server from tests. http_exchange opens one loopback connection per
 * request, sends it with Connection: close, reads until the peer closes, then splits the reply
 * into status, headers and body. http_post_from_page and http_get_until are a variant and a
 * polling loop over it. CtlServe starts the tool's serve mode through ChildProcess with port 0 and
 * learns the real port by scanning the tool's log for the line it prints.
 */
#include "support/web_serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/unique_fd.h"

namespace tarsa_test {

HttpReply http_exchange(int port, const std::string& method, const std::string& path, const std::string& body,
                        const std::vector<std::string>& headers) {
    HttpReply reply;
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return reply;

    std::string request = method + " " + path + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const std::string& h : headers) {
        has_host = has_host || strncasecmp(h.c_str(), "Host:", 5) == 0;
        request += h + "\r\n";
    }
    if (!has_host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // A sent body is always labelled JSON, and a POST always carries Content-Length, which is 0
    // for an empty body.
    if (!body.empty() || method == "POST") {
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "Connection: close\r\n\r\n" + body;
    if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return reply;
    }

    std::string raw;
    char buf[8192];
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        // A 15-second silence discards what was read and returns status -1, even when part of the
        // answer arrived.
        if (poll(&p, 1, 15000) <= 0) return reply;
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    size_t head_end = raw.find("\r\n\r\n");
    // %*d skips the minor version, so HTTP/1.0 and HTTP/1.1 status lines both parse. headers keeps
    // the status line and ends with the last header's CRLF, and body starts after the blank line.
    if (head_end == std::string::npos || sscanf(raw.c_str(), "HTTP/1.%*d %d", &reply.status) != 1) return reply;
    reply.headers = raw.substr(0, head_end + 2);
    reply.body = raw.substr(head_end + 4);
    return reply;
}

HttpReply http_post_from_page(int port, const std::string& path, const std::string& body) {
    return http_exchange(port, "POST", path, body, {"Origin: http://127.0.0.1:" + std::to_string(port)});
}

HttpReply http_get_until(int port, const std::string& path, const std::function<bool(const HttpReply&)>& done,
                         int limit_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    HttpReply r;
    for (;;) {
        r = http_exchange(port, "GET", path);
        // done is checked before the deadline, so at least one answer is fetched and returned,
        // even with limit_ms 0.
        if (done(r) || std::chrono::steady_clock::now() >= end) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

CtlServe::CtlServe(int cmd_port, const std::vector<std::pair<std::string, std::string>>& env) {
    // env(1) puts the settings into the child's environment only.
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
    for (const char* a : {TARSA_BINARY_DIR "/tarsa_ctl", "--port"}) argv.emplace_back(a);
    argv.push_back(std::to_string(cmd_port));
    for (const char* a : {"serve", "--listen", "127.0.0.1:0"}) argv.emplace_back(a);
    if (!proc_.start(argv, dir_.sub("serve.log"))) return;
    const std::string marker = "serving http://127.0.0.1:";
    // Up to 200 reads 25 ms apart, about 5 seconds, stopping early if the tool exits. When no
    // marker appears, port_ stays 0 and ok() is false.
    for (int i = 0; i < 200 && proc_.running(); i++) {
        std::string out = output();
        size_t at = out.find(marker);
        if (at != std::string::npos) {
            // atoi stops at the first non-digit, so the marker followed by "8081/" gives 8081.
            port_ = atoi(out.c_str() + at + marker.size());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

std::string CtlServe::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::string CtlServe::output() const { return read_file(dir_.sub("serve.log")); }

}  // namespace tarsa_test
