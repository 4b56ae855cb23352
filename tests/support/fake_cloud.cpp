/*
 * Runs the fake cloud program as a child and talks to it over loopback HTTP. The constructor
 * passes each setting as a --set key=value argument and polls the port file the program writes;
 * ports_ then maps service names to ports, with 0 for a name not found. control() performs one
 * request on the "http" port and returns the body of a 200 reply; set, get and count build their
 * routes on it with form-escaped parts, while requests() reads the log file directly.
 */
#include "support/fake_cloud.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

FakeCloud::FakeCloud(const std::vector<std::pair<std::string, std::string>>& settings) {
    std::string port_file = dir_.sub("ports");
    log_ = dir_.sub("requests.log");
    std::vector<std::string> args = {TARSA_BINARY_DIR "/tests/fake_cloud", "--port-file", port_file, "--log", log_};
    for (auto& [k, v] : settings) {
        args.push_back("--set");
        args.push_back(k + "=" + v);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Polls up to 1000 times with 10 ms sleeps, about 10 s, and stops once any name/port pair has
    // been read; if none appears, ports_ stays empty and ok() is false.
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
        std::ifstream in(port_file);
        std::string name;
        int port = 0;
        while (in >> name >> port) ports_[name] = port;
        if (!ports_.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

FakeCloud::~FakeCloud() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // waitpid blocks with no deadline until the program has ended.
        waitpid(pid_, nullptr, 0);
    }
}

int FakeCloud::port(const std::string& name) const {
    auto it = ports_.find(name);
    return it == ports_.end() ? 0 : it->second;
}

std::string FakeCloud::control(const std::string& method, const std::string& target, const std::string& body) const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port("http")));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A 10 s receive timeout bounds each wait for data, so a fake that stops answering cannot
    // stall the test indefinitely.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return "";
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // A POST always carries Content-Type and Content-Length, even a length of 0, so the end of the
    // request is unambiguous.
    if (!body.empty() || method == "POST")
        req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    req += "\r\n" + body;
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string resp;
    char buf[4096];
    // Reads until the server closes the connection, which Connection: close asks for, or until
    // recv fails or times out.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t he = resp.find("\r\n\r\n");
    // Only a 200 reply with a complete header yields a body; any other status gives "", just like
    // a network failure.
    if (resp.compare(0, 12, "HTTP/1.1 200") != 0 || he == std::string::npos) return "";
    return resp.substr(he + 4);
}

bool FakeCloud::set(const std::string& key, const std::string& value) {
    // Success means the route answered with exactly the body "ok"; a failed request also gives
    // false.
    return control("POST", "/_fake/set", fake_cloud_form_escape(key) + "=" + fake_cloud_form_escape(value)) == "ok";
}

std::string FakeCloud::get(const std::string& key) const {
    return control("GET", "/_fake/get?key=" + fake_cloud_form_escape(key));
}

long FakeCloud::count(const std::string& counter) const {
    // atol of "" is 0, so a failed request reads as a count of zero.
    return std::atol(control("GET", "/_fake/count?name=" + fake_cloud_form_escape(counter)).c_str());
}

std::vector<std::string> FakeCloud::requests() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::string fake_cloud_form_escape(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Only unreserved characters are kept; every other byte, spaces and non-ASCII included,
        // becomes %XY in uppercase hex, e.g. a space becomes %20 and '=' becomes %3D.
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
