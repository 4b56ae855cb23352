/*
 * Launches real servers (nginx, vsftpd, tinyproxy and the project's fault server) as child
 * processes for integration tests, and provides file helpers for checking downloads. Each server
 * constructor writes a config into its TempDir and picks a loopback port with free_port. It then
 * starts the binary through ChildProcess, with output appended to a log in that directory, and
 * polls with wait_port until the port accepts or the child dies. Up to five attempts are made,
 * each with a fresh port, because a port released by free_port can be taken before the server
 * binds it. ChildProcess owns the pid: running, wait_exit and stop reap the child and reset pid_
 * to -1, so later calls return early.
 */
#include "support/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tarsa_test {

namespace {

// Truncates and rewrites the whole file; returns false when opening or writing failed, judged from
// the stream state after the insert.
bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Polls every 20 ms for about 10 seconds in all, and each probe itself waits up to 200 ms. It
// gives up at once when the child has exited, since a server that died on a bad config or a taken
// port will never accept.
bool wait_port(ChildProcess& proc, int port) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!proc.running()) return false;
        if (port_accepts(port, 200)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Finds the first existing path among candidates.
std::string find_program(std::initializer_list<const char*> candidates) {
    // Checks executability, not mere existence. When no candidate qualifies, the first one is
    // returned anyway, so the later execv fails and the child exits with 127.
    for (const char* c : candidates)
        if (access(c, X_OK) == 0) return c;
    return *candidates.begin();
}

}  // namespace

// Binds port 0 on loopback so the kernel picks an unused port, reads it back with getsockname and
// closes the socket. Returns 0 when socket, bind or getsockname fails.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool port_accepts(int port, int timeout_ms) {
    // Non-blocking so the connect can be bounded by timeout_ms. An immediate success counts,
    // EINPROGRESS is resolved by polling for writability and then reading SO_ERROR, and any other
    // connect error means false.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, timeout_ms) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            // Writability alone does not mean connected: a refused connection also becomes
            // writable, with the refusal left in SO_ERROR.
            ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    close(fd);
    return ok;
}

ChildProcess::~ChildProcess() { stop(); }

// The char* array is built before fork, so the child only redirects descriptors and calls execv.
// The log is opened for appending, so retries share one log, and stdin comes from /dev/null.
// SIGPIPE is reset to default because an ignored disposition survives exec. A failed exec ends the
// child with 127 through _exit, which skips the atexit handlers and stream flushes copied from the
// parent.
bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& log_path) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (!log_path.empty()) {
            int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
        }
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            close(null_fd);
        }
        signal(SIGPIPE, SIG_DFL);
        execv(args[0], args.data());
        _exit(127);
    }
    // A successful fork is enough for true; an exec failure shows up only later, as the child
    // exiting.
    pid_ = pid;
    return true;
}

// Also reaps: once waitpid reports the child ended, pid_ becomes -1 and its exit status is
// dropped, so a later wait_exit returns -1.
bool ChildProcess::running() {
    if (pid_ < 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Checks every 5 ms and counts only the sleep time, so the real wait can exceed timeout_ms.
// Example: a child killed by SIGKILL (9) yields 137, while one calling exit(3) yields 3.
int ChildProcess::wait_exit(int timeout_ms) {
    if (pid_ < 0) return -1;
    for (int waited = 0;; waited += 5) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (waited >= timeout_ms) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Sends SIGTERM and gives the child 300 checks 10 ms apart, about 3 seconds, to exit. After that
// it sends SIGKILL and does a blocking waitpid, so no zombie remains. Calling it again after the
// child is reaped does nothing.
void ChildProcess::stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

// ---- nginx -------------------------------------------------------------------

NginxServer::NginxServer(const std::string& root, const std::string& server_extra) {
    const std::string d = dir_.path();
    // The temp directories are created once and kept across retries. Each *_temp_path line points
    // nginx at one of them, so it writes nothing outside the TempDir.
    mkdir((d + "/tmp").c_str(), 0700);
    std::string temps;
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        mkdir((d + "/tmp/" + t).c_str(), 0700);
        temps += std::string("  ") + t + "_temp_path " + d + "/tmp/" + t + ";\n";
    }
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
        port_ = free_port();
        std::ostringstream conf;
        if (geteuid() == 0) conf << "user root;\n";
        // master_process off together with daemon off keeps a single nginx process in the
        // foreground, so the ChildProcess pid is the server itself. server_extra is pasted last
        // inside the server block.
        conf << "worker_processes 1;\nmaster_process off;\n"
             << "pid " << d << "/nginx.pid;\n"
             << "error_log " << d << "/error.log info;\n"
             << "events { worker_connections 256; }\n"
             << "http {\n  access_log off;\n" << temps
             << "  default_type application/octet-stream;\n  sendfile on;\n"
             << "  keepalive_timeout 10;\n"
             << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
             << "    root " << root << ";\n" << server_extra << "\n  }\n}\n";
        write_text(d + "/nginx.conf", conf.str());
        // Reaps a child left from a failed earlier attempt before the next start; on the first
        // attempt it does nothing.
        proc_.stop();
        // -p makes the TempDir the prefix for relative paths, -c names the config just written,
        // and -g "daemon off;" keeps nginx from forking into the background.
        if (!proc_.start({find_program({"/usr/sbin/nginx", "/usr/bin/nginx"}), "-p", d, "-c",
                          d + "/nginx.conf", "-g", "daemon off;"},
                         d + "/stderr.log"))
            continue;
        // Once ok_ is true the retry loop ends. After five failures, ok() stays false and port_
        // holds the last port tried.
        ok_ = wait_port(proc_, port_);
    }
}

NginxServer::~NginxServer() { proc_.stop(); }

std::string NginxServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Concatenates nginx's own error_log file, then whatever the child wrote to stdout and stderr.
std::string NginxServer::error_log() const {
    return read_file(dir_.path() + "/error.log") + read_file(dir_.path() + "/stderr.log");
}

// ---- vsftpd ------------------------------------------------------------------

VsftpdServer::VsftpdServer(const std::string& root, const std::string& extra_conf) : root_(root) {
    const std::string d = dir_.path();
    // The empty directory that secure_chroot_dir requires, kept inside the TempDir.
    mkdir((d + "/empty").c_str(), 0755);
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
        port_ = free_port();
        // The passive range runs from this port to 20 above it; only its first port came from
        // free_port.
        int pasv = free_port();
        std::ostringstream conf;
        conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_ << "\n"
             << "background=NO\nrun_as_launching_user=YES\nseccomp_sandbox=NO\n"
             << "secure_chroot_dir=" << d << "/empty\n"
             << "anonymous_enable=YES\nno_anon_password=NO\nanon_root=" << root << "\n"
             << "local_enable=NO\nwrite_enable=NO\nanon_upload_enable=NO\n"
             << "allow_writeable_chroot=YES\n"
             << "pasv_enable=YES\npasv_min_port=" << pasv << "\npasv_max_port=" << pasv + 20 << "\n"
             << "pasv_address=127.0.0.1\n"
             << "xferlog_enable=NO\nvsftpd_log_file=" << d << "/vsftpd.log\n"
             << "dual_log_enable=NO\nsyslog_enable=NO\nuse_localtime=NO\n"
             << "ftpd_banner=tarsa test ftp\n" << extra_conf << "\n";
        write_text(d + "/vsftpd.conf", conf.str());
        proc_.stop();
        // vsftpd takes its config file as its only argument, and background=NO keeps it in the
        // foreground as this child.
        if (!proc_.start({"/usr/sbin/vsftpd", d + "/vsftpd.conf"}, d + "/stderr.log")) continue;
        ok_ = wait_port(proc_, port_);
    }
}

VsftpdServer::~VsftpdServer() { proc_.stop(); }

std::string VsftpdServer::url(const std::string& path) const {
    return "ftp://127.0.0.1:" + std::to_string(port_) + root_ + path;
}

// ---- tinyproxy ---------------------------------------------------------------

TinyproxyServer::TinyproxyServer() {
    const std::string d = dir_.path();
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
        port_ = free_port();
        std::ostringstream conf;
        conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
             << "Allow 127.0.0.1\nLogFile \"" << d << "/tinyproxy.log\"\nLogLevel Info\n"
             << "PidFile \"" << d << "/tinyproxy.pid\"\nDisableViaHeader Yes\n";
        write_text(d + "/tinyproxy.conf", conf.str());
        proc_.stop();
        // -d keeps tinyproxy in the foreground. Its request log goes to the LogFile in the
        // TempDir, separate from stderr.log.
        if (!proc_.start({"/usr/bin/tinyproxy", "-d", "-c", d + "/tinyproxy.conf"}, d + "/stderr.log"))
            continue;
        ok_ = wait_port(proc_, port_);
    }
}

TinyproxyServer::~TinyproxyServer() { proc_.stop(); }

std::string TinyproxyServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string TinyproxyServer::log() const { return read_file(dir_.path() + "/tinyproxy.log"); }

// ---- file helpers --------------------------------------------------------------

bool write_random_file(const std::string& path, size_t size, unsigned seed) {
    // If the file cannot be opened, every later write does nothing and the final state check
    // returns false.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // A fixed seed gives the same byte stream every run. Since 65536 is a multiple of 4, a file of
    // any size is a prefix of a longer file made with the same seed.
    std::mt19937 rng(seed);
    std::string block(65536, '\0');
    while (size > 0) {
        size_t n = std::min(size, block.size());
        // Each 32-bit draw fills four bytes, low byte first, and the i + k < n test cuts the last
        // draw short. Example: size 70000 writes a full 65536-byte block, then 4464 bytes from
        // 1116 draws.
        for (size_t i = 0; i < n; i += 4) {
            uint32_t v = rng();
            for (size_t k = 0; k < 4 && i + k < n; ++k) block[i + k] = static_cast<char>(v >> (8 * k));
        }
        out.write(block.data(), static_cast<std::streamsize>(n));
        size -= n;
    }
    return static_cast<bool>(out);
}

std::string file_md5(const std::string& path) {
    // The "e" in the mode is glibc's close-on-exec flag, so children started by ChildProcess do
    // not inherit the descriptor.
    FILE* f = fopen(path.c_str(), "rbe");
    if (f == nullptr) return "";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) EVP_DigestUpdate(ctx, buf, n);
    fclose(f);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // For MD5, len becomes 16, giving 32 hex digits. An empty file still yields a digest; only an
    // unopenable file gives the empty string.
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    char h[3];
    for (unsigned i = 0; i < len; ++i) {
        snprintf(h, sizeof h, "%02x", md[i]);
        hex += h;
    }
    return hex;
}

std::string read_file(const std::string& path) {
    // When the file cannot be opened nothing is copied and the result is empty, so the log
    // accessors return "" for a missing log.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace tarsa_test

namespace tarsa_test {

// Same retry scheme as the other servers, passing the port, the served file, the mode and a
// request-log path inside dir_; the extra arguments follow the fixed ones.
FaultServer::FaultServer(const std::string& file, const std::string& mode, const std::vector<std::string>& extra) {
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
        port_ = free_port();
        std::vector<std::string> argv = {TARSA_BINARY_DIR "/tests/http_fault_server", "--port", std::to_string(port_),
                                         "--file", file, "--mode", mode, "--log", dir_.sub("requests.log")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc_.stop();
        if (!proc_.start(argv, dir_.sub("stderr.log"))) continue;
        ok_ = wait_port(proc_, port_);
    }
}

FaultServer::~FaultServer() { proc_.stop(); }

std::string FaultServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Reads the request log the server was told to write with --log.
std::string FaultServer::log() const { return read_file(dir_.sub("requests.log")); }

}  // namespace tarsa_test
