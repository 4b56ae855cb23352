// Real servers for integration tests, each run as a child process on 127.0.0.1 with
// a free port and all of its files (configuration, pid, logs, temporary paths) inside
// its own TempDir. The constructor returns once the port accepts connections
// (ok() tells whether it came up); the destructor stops the child and waits for it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarsa_test {

// A port on 127.0.0.1 that was free a moment ago (bound with port 0 and released).
int free_port();
// 1 when a TCP connect to 127.0.0.1:port succeeds within timeout_ms.
bool port_accepts(int port, int timeout_ms);

// A child process started from an argument vector, stopped (SIGTERM, then SIGKILL)
// and reaped when the object goes away.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Starts argv[0] (a path) with standard output and error sent to `log_path`
    // (or inherited when empty). false when fork/exec failed.
    bool start(const std::vector<std::string>& argv, const std::string& log_path = "");
    void stop();
    // Waits up to timeout_ms for the child to end: its exit status, 128 + signal
    // number when a signal ended it, -1 when it is still running.
    int wait_exit(int timeout_ms);
    pid_t pid() const { return pid_; }
    bool running();

private:
    pid_t pid_ = -1;
};

// nginx serving `root` (the files to download) over HTTP/1.1.
// `server_extra` is pasted inside the server block, e.g. "max_ranges 0;" to ignore
// Range requests, or locations with "return 302 ...;" for redirects.
class NginxServer {
public:
    explicit NginxServer(const std::string& root, const std::string& server_extra = "");
    ~NginxServer();
    bool ok() const { return ok_; }
    int port() const { return port_; }
    std::string url(const std::string& path) const;  // "http://127.0.0.1:<port>" + path
    std::string error_log() const;                     // contents of its error log

private:
    TempDir dir_;
    ChildProcess proc_;
    int port_ = 0;
    bool ok_ = false;
};

// vsftpd with anonymous login (any password) serving `root`, passive mode on a
// loopback port range. Uploads are off. Run as the launching user, vsftpd cannot
// change its root: the server sees absolute paths, and url() puts `root` in front.
class VsftpdServer {
public:
    explicit VsftpdServer(const std::string& root, const std::string& extra_conf = "");
    ~VsftpdServer();
    bool ok() const { return ok_; }
    int port() const { return port_; }
    std::string url(const std::string& path) const;  // "ftp://127.0.0.1:<port>" + root + path

private:
    std::string root_;
    TempDir dir_;
    ChildProcess proc_;
    int port_ = 0;
    bool ok_ = false;
};

// tinyproxy accepting clients from 127.0.0.1.
class TinyproxyServer {
public:
    TinyproxyServer();
    ~TinyproxyServer();
    bool ok() const { return ok_; }
    int port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:<port>/"
    std::string log() const;  // its log file (one line per request)

private:
    TempDir dir_;
    ChildProcess proc_;
    int port_ = 0;
    bool ok_ = false;
};

// Helpers for download tests.
// Writes `size` pseudo-random bytes (deterministic per seed) to `path`.
bool write_random_file(const std::string& path, size_t size, unsigned seed = 1);
// MD5 of a file as 32 lower-case hex digits; empty when unreadable.
std::string file_md5(const std::string& path);
std::string read_file(const std::string& path);

}  // namespace tarsa_test

namespace tarsa_test {

// The project's scripted HTTP server (tests/fakes/http_fault_server) serving `file`
// with the fault `mode` (see that program for the modes and their options).
class FaultServer {
public:
    FaultServer(const std::string& file, const std::string& mode, const std::vector<std::string>& extra = {});
    ~FaultServer();
    bool ok() const { return ok_; }
    int port() const { return port_; }
    std::string url(const std::string& path) const;  // "http://127.0.0.1:<port>" + path
    std::string log() const;                         // one line per request: "<line> | <Range>"

private:
    TempDir dir_;
    ChildProcess proc_;
    int port_ = 0;
    bool ok_ = false;
};

}  // namespace tarsa_test
