// Starts tests/fakes/fake_device_service in a temporary folder and stops it again.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

class FakeDeviceService {
public:
    explicit FakeDeviceService(const std::string& mode, std::vector<std::string> extra = {}) {
        std::string port_file = dir_.sub("port");
        log_ = dir_.sub("requests.log");
        std::vector<std::string> args = {TARSA_BINARY_DIR "/tests/fake_device_service", "--port-file", port_file,
                                         "--mode", mode, "--log", log_};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            std::ifstream in(port_file);
            if (in >> port_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~FakeDeviceService() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    FakeDeviceService(const FakeDeviceService&) = delete;
    FakeDeviceService& operator=(const FakeDeviceService&) = delete;

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    // One line per request the service received: "<path> <check> <field>=<value>&...".
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

private:
    TempDir dir_;
    std::string log_;
    pid_t pid_ = -1;
    int port_ = 0;
};
