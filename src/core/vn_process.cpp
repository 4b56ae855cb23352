#include "core/vn_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "core/unique_fd.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A started child that is killed and reaped unless it was reaped already, so that no
// path leaves a zombie or a runaway tool behind.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ~ChildGuard() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    pid_t pid() const { return pid_; }
    // Reaps without blocking; true (and *status set) once the child has ended.
    bool try_reap(int* status) {
        pid_t r = waitpid(pid_, status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return true;
        }
        return false;
    }

private:
    pid_t pid_;
};

// Spawn attributes: default SIGPIPE (the daemon ignores it) and an empty signal mask.
class SpawnAttr {
public:
    SpawnAttr() {
        ok_ = posix_spawnattr_init(&attr_) == 0;
        if (!ok_) return;
        sigset_t def;
        sigemptyset(&def);
        sigaddset(&def, SIGPIPE);
        sigaddset(&def, SIGTERM);
        sigaddset(&def, SIGINT);
        sigset_t none;
        sigemptyset(&none);
        ok_ = posix_spawnattr_setsigdefault(&attr_, &def) == 0 && posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
              posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

class FileActions {
public:
    FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &fa_; }
    void dup2(int from, int to) { ok_ = ok_ && posix_spawn_file_actions_adddup2(&fa_, from, to) == 0; }
    void open(int fd, const char* path, int flags) {
        ok_ = ok_ && posix_spawn_file_actions_addopen(&fa_, fd, path, flags, 0) == 0;
    }

private:
    posix_spawn_file_actions_t fa_{};
    bool ok_ = false;
};

std::vector<char*> make_argv(const std::vector<std::string>& argv) {
    std::vector<char*> v;
    v.reserve(argv.size() + 1);
    for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return VN_RUN_SIGNALLED;
}

void sleep_ms(int ms) {
    struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

}  // namespace

int vn_run_program(const std::vector<std::string>& argv, int timeout_ms, std::string* out, size_t max_out) {
    if (argv.empty() || argv[0].empty()) return VN_RUN_NOT_STARTED;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return VN_RUN_NOT_STARTED;
    unique_fd rd(fds[0]);
    unique_fd wr(fds[1]);

    SpawnAttr attr;
    FileActions fa;
    fa.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    fa.dup2(wr.get(), STDOUT_FILENO);
    if (!attr.ok() || !fa.ok()) return VN_RUN_NOT_STARTED;

    std::vector<char*> args = make_argv(argv);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], fa.get(), attr.get(), args.data(), environ) != 0) return VN_RUN_NOT_STARTED;
    ChildGuard child(pid);
    wr.reset();  // only the child writes now, so end of output means it closed stdout

    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    char buf[4096];
    bool eof = false;
    int status = 0;
    bool reaped = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return VN_RUN_TIMEOUT;  // the guard kills and reaps
        if (!eof) {
            struct pollfd p{rd.get(), POLLIN, 0};
            // Short slices so that a child that exits while a grandchild keeps the
            // pipe open is still noticed.
            int n = poll(&p, 1, static_cast<int>(left < 50 ? left : 50));
            if (n < 0 && errno != EINTR) eof = true;
            if (n > 0) {
                ssize_t got = read(rd.get(), buf, sizeof buf);
                if (got > 0) {
                    if (out != nullptr && out->size() < max_out) {
                        size_t room = max_out - out->size();
                        out->append(buf, static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room);
                    }
                    continue;
                }
                if (got == 0 || (errno != EINTR && errno != EAGAIN)) eof = true;
            }
        } else {
            sleep_ms(left < 5 ? static_cast<int>(left) : 5);
        }
        if (!reaped && child.try_reap(&status)) reaped = true;
        if (reaped) {
            // Take what is already in the pipe, without waiting for grandchildren.
            if (!eof) {
                int fl = fcntl(rd.get(), F_GETFL);
                fcntl(rd.get(), F_SETFL, fl | O_NONBLOCK);
                ssize_t got;
                while ((got = read(rd.get(), buf, sizeof buf)) > 0) {
                    if (out != nullptr && out->size() < max_out) {
                        size_t room = max_out - out->size();
                        out->append(buf, static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room);
                    }
                }
            }
            return decode_status(status);
        }
    }
}

int vn_spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return VN_RUN_NOT_STARTED;
    SpawnAttr attr;
    FileActions fa;
    fa.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    if (!attr.ok() || !fa.ok()) return VN_RUN_NOT_STARTED;
    std::vector<char*> args = make_argv(argv);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], fa.get(), attr.get(), args.data(), environ) != 0) return VN_RUN_NOT_STARTED;
    // A detached reaper collects the exit status whenever the program ends, so that no
    // zombie stays behind; the caller does not wait.
    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the program runs all the same; its exit status waits
        // until this process ends.
    }
    return 0;
}

std::string vn_last_line(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n') --end;  // a trailing line end ends the last line
    size_t nl = text.rfind('\n', end == 0 ? 0 : end - 1);
    size_t start = (end == 0 || nl == std::string::npos) ? 0 : nl + 1;
    std::string line = text.substr(start, end - start);
    size_t cut = line.find_first_of("\r\n");
    if (cut != std::string::npos) line.resize(cut);
    return line;
}
