/*
 * Runs the fake message server as a child connected by two pipes and turns its line-based standard
 * output into commands with one-line answers. fill() appends output to buffered_, from which
 * read_line and read_bytes take whole lines or exact byte counts within a deadline, so data that
 * arrives early for the next call is kept. The constructor expects the first line to be "port N";
 * command() writes one line and reads one answer line, and wait_reply, status, wait_count and
 * accept_times parse those answers.
 */
#include "support/fake_rtmp.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Clamps to 0 once the deadline has passed, so poll only checks for data already waiting and
// returns at once.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

FakeRtmp::FakeRtmp(const std::string& secret) {
    int to_child[2], from_child[2];
    // O_CLOEXEC keeps these descriptors out of other children; the dup2 file actions still hand
    // the server its standard input and output, since dup2 clears the flag on the copies.
    if (pipe2(to_child, O_CLOEXEC) != 0) return;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], STDOUT_FILENO);
    std::vector<std::string> args = {TARSA_BINARY_DIR "/tests/fake_rtmp_server", "--secret", secret};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends so that closing in_ later gives the server end of file,
    // and a server exit gives end of file on out_.
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    if (pid_ <= 0) return;
    std::string first = read_line(5000);
    // port_ stays 0, and ok() false, when the first line does not start with "port " or no line
    // arrives within 5 s.
    if (first.rfind("port ", 0) == 0) port_ = atoi(first.c_str() + 5);
}

FakeRtmp::~FakeRtmp() {
    // Input is closed first so the server sees end of file before waitpid blocks on it.
    if (in_ >= 0) close(in_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (out_ >= 0) close(out_);
}

bool FakeRtmp::fill(int timeout_ms) {
    struct pollfd p {out_, POLLIN, 0};
    // A timeout or poll error gives false, as does a read of 0, which means the server closed its
    // output.
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    ssize_t got = read(out_, buf, sizeof buf);
    if (got <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(got));
    return true;
}

std::string FakeRtmp::read_bytes(size_t n, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // On timeout "" is returned and any partial bytes stay in buffered_.
    while (buffered_.size() < n)
        if (!fill(ms_left(deadline))) return "";
    std::string text = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return text;
}

std::string FakeRtmp::read_line(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t nl;
    while ((nl = buffered_.find('\n')) == std::string::npos)
        if (!fill(ms_left(deadline))) return "";
    std::string line = buffered_.substr(0, nl);
    buffered_.erase(0, nl + 1);
    return line;
}

std::string FakeRtmp::command(const std::string& line) {
    if (in_ < 0) return "";
    std::string text = line + "\n";
    // A pipe write may be partial, so the loop resumes from off until the whole line is sent.
    for (size_t off = 0; off < text.size();) {
        ssize_t n = write(in_, text.data() + off, text.size() - off);
        if (n <= 0) return "";
        off += static_cast<size_t>(n);
    }
    return read_line(5000);
}

std::optional<FakeRtmp::Reply> FakeRtmp::wait_reply(size_t i, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        // Asks again every 20 ms; an answer that does not start with "reply " means that reply has
        // not arrived yet.
        std::string head = command("reply " + std::to_string(i));
        if (head.rfind("reply ", 0) == 0) {
            std::istringstream in(head.substr(6));
            Reply r;
            size_t len = 0;
            in >> r.method >> r.txn >> len;
            // The header gives the byte length of user_data, which can itself hold line feeds and
            // is followed by one, so len + 1 bytes are read and the last dropped; e.g. "reply
            // _result 7 2" reads 3 bytes such as "{}" and a line feed.
            r.user_data = read_bytes(len + 1, 5000);
            if (!r.user_data.empty()) r.user_data.pop_back();  // the line feed
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return std::nullopt;
}

std::map<std::string, long> FakeRtmp::status() {
    std::istringstream in(command("status"));
    std::map<std::string, long> figures;
    std::string name;
    long value = 0;
    while (in >> name >> value) figures[name] = value;
    return figures;
}

bool FakeRtmp::wait_count(const std::string& name, long value, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        // operator[] gives 0 for a name the status omits, so a missing figure is waited on like a
        // low one.
        if (status()[name] >= value) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

std::vector<long long> FakeRtmp::accept_times() {
    std::istringstream in(command("accept_times"));
    std::vector<long long> times;
    long long t = 0;
    while (in >> t) times.push_back(t);
    return times;
}
