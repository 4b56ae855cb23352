/*
 * Runs the real tarsa_daemon as a child process and holds the shared file and polling helpers. The
 * constructor creates the fake root's folders and an empty db file; set_db and set_env collect
 * settings. start() merges the test's environment, fixed defaults and set_env overrides into the
 * child's environment and spawns it with its output sent to files. wait_for_log, wait_exit and
 * stop then poll the child without blocking and record its decoded status once it is reaped, after
 * which pid_ is -1.
 */
#include "support/daemon_process.h"

#include "support/servers.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Cloud endpoint settings pointed at a name that never resolves.
const char* const kDaemonCloudHosts[] = {"TARSA_DEVICE_HOST", "TARSA_DRIVE_HOST",     "TARSA_VIDEO_HOST",
                                         "TARSA_UPGRADE_HOST", "TARSA_PUSH_HOST",      "TARSA_PUSH_AGENT_HOST",
                                         "TARSA_RTMP_HOST"};

// Anything that is neither an exit nor a signal death, such as a stopped child, gives -1.
int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// cond is asked once more after the deadline, so a condition that became true during the last
// sleep still counts, and a timeout of 0 or less still asks once.
bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

DaemonProcess::DaemonProcess() {
    // mkdir errors are ignored, so the order matters: media must exist before media/disk1 can be
    // created.
    mkdir(media_root().c_str(), 0755);
    mkdir(disk_dir().c_str(), 0755);
    mkdir(var_dir().c_str(), 0755);
    std::ofstream(db_file()).flush();
}

DaemonProcess::~DaemonProcess() {
    if (pid_ > 0) {
        // SIGKILL cannot be caught, so the following blocking waitpid cannot hang on a daemon that
        // ignores gentler signals.
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// The whole file is rewritten from db_ each time, so keys come out sorted and a repeated key keeps
// only its last value.
void DaemonProcess::set_db(const std::string& key, const std::string& value) {
    db_[key] = value;
    std::ofstream out(db_file(), std::ios::trunc);
    for (const auto& [k, v] : db_) out << k << '=' << v << '\n';
}

void DaemonProcess::set_env(const std::string& name, const std::string& value) { env_[name] = value; }

bool DaemonProcess::start(const std::vector<std::string>& args) {
    // A second start is refused while a child is still recorded.
    if (pid_ > 0) return false;
    std::map<std::string, std::string> env;
    // The test process's environment is copied first, so the assignments below override inherited
    // values of the same name.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        size_t eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["TARSA_MEDIA_ROOT"] = media_root();
    env["TARSA_VAR_DIR"] = var_dir();
    env["TARSA_PID_FILE"] = pid_file();
    env["TARSA_DB_PROGRAM"] = TARSA_BINARY_DIR "/tests/tarsa_db";
    env["TARSA_EVENT_PROGRAM"] = TARSA_BINARY_DIR "/tests/tarsa_event";
    env["TARSA_FAKE_DB_FILE"] = db_file();
    env["TARSA_FAKE_EVENT_LOG"] = event_log();
    env["TARSA_TOOL_TIMEOUT_MS"] = "2000";
    env["TARSA_LOG_LEVEL"] = "4";
    env["TARSA_LOCAL_SOCKET"] = local_socket();
    cmd_port_ = tarsa_test::free_port();
    env["TARSA_CMD_BIND"] = "127.0.0.1";
    env["TARSA_CMD_PORT"] = std::to_string(cmd_port_);
    for (const char* host : kDaemonCloudHosts) env[host] = "cloud.invalid";
    // set_env values are applied last and so replace both inherited variables and the defaults
    // above.
    for (const auto& [k, v] : env_) env[k] = v;
    // The port is read back from the final map, so a TARSA_CMD_PORT given through set_env also
    // decides what cmd_port() reports.
    cmd_port_ = atoi(env["TARSA_CMD_PORT"].c_str());

    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string binary = TARSA_BINARY_DIR "/tarsa_daemon";
    std::vector<std::string> argv_strings = {binary};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The child gets an empty signal mask, so signals blocked in the test process stay deliverable
    // to the daemon for stop().
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid_, binary.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // pid_ is reset to -1 after a failed spawn so start() may be called again.
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool DaemonProcess::wait_for_log(const std::string& text, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The log is searched before the exit check and once more after reaping, so text written
        // just before the daemon ended still counts.
        if (log().find(text) != std::string::npos) return true;
        if (pid_ > 0) {
            int status = 0;
            // WNOHANG reaps an ended daemon without blocking; the recorded status is what a later
            // stop or wait_exit returns without waiting.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exit_status_ = decode(status);
                return log().find(text) != std::string::npos;
            }
        } else {
            return false;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string DaemonProcess::log() const { return read_file(log_path()); }
std::string DaemonProcess::output() const { return read_file(out_path()); }

int DaemonProcess::stop(int sig, int timeout_ms) {
    // Without a running child nothing is sent, and wait_exit reports the recorded status.
    if (pid_ > 0) kill(pid_, sig);
    return wait_exit(timeout_ms);
}

int DaemonProcess::wait_exit(int timeout_ms) {
    // With no running child, returns the status recorded at reaping, or -1 if no child was ever
    // reaped.
    if (pid_ <= 0) return exit_status_;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            exit_status_ = decode(status);
            return exit_status_;
        }
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After the deadline the daemon is killed and reaped so no stray process outlives the test,
    // and -1 reports the timeout.
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exit_status_ = -1;
    return -1;
}
