/*
 * Implements tarsa_ctl's local subcommands. Each run_* function splits its arguments, taking an
 * optional --socket PATH and otherwise the path from local_socket_path. It checks the arguments,
 * formats one quoted request with local_ctl_format and sends it through local_ctl_request. That
 * function connects, writes the request and reads until the daemon closes or the deadline passes.
 * exchange maps transport results and a "failure" reply to exit codes through ctl_fail. Stop,
 * unmount and bind raise the timeout to a floor, because the daemon answers them only after acting
 * or after consulting the device service.
 */
#include "router/local_ctl_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/unique_fd.h"
#include "remote/tarsa_ctl.h"
#include "router/local_control.h"

namespace {

// Stop and unmount answer only once the daemon has acted; give them room.
constexpr int kActWaitMs = 120000;

// path is where the request is sent; words holds every argument other than --socket and its value.
struct local_args {
    std::string path;
    std::vector<std::string> words;
};

// "--socket" may appear anywhere, and a later one overrides an earlier one. A trailing "--socket"
// with no value is a usage error.
bool split_args(const std::vector<std::string>& args, local_args* out) {
    out->path = local_socket_path();
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--socket") {
            if (i + 1 >= args.size()) return false;
            out->path = args[++i];
        } else {
            out->words.push_back(args[i]);
        }
    }
    return true;
}

// Sends one request and turns the reply into an exit status; `reply` receives the text.
int exchange(const local_args& a, int command, const std::string& param, int timeout_ms, std::string* reply) {
    // Transport results are checked before the reply text, so an unreachable daemon is reported as
    // such rather than as a refusal.
    int rc = local_ctl_request(a.path, local_ctl_format(command, param), reply, timeout_ms);
    if (rc == LOCAL_CTL_NO_SOCKET)
        return ctl_fail(CTL_EXIT_UNREACHABLE, "cannot reach the daemon's local socket " + a.path);
    if (rc == LOCAL_CTL_NO_REPLY) return ctl_fail(CTL_EXIT_UNREACHABLE, "no reply from the daemon");
    // Any reply other than exactly "failure" counts as success.
    if (*reply == "failure") return ctl_fail(CTL_EXIT_REFUSED, "the daemon refused the request");
    return CTL_EXIT_OK;
}

// A name goes inside double quotes and is kept to 63 characters by the daemon: refuse
// what would be cut or break the quoting instead of sending something else.
bool valid_name(const std::string& name) {
    return !name.empty() && name.size() <= 63 && name.find_first_of("\"\r\n") == std::string::npos;
}

int run_speed(const ctl_options& opts, const std::vector<std::string>& args) {
    local_args a;
    if (!split_args(args, &a) || a.words.size() != 1) return ctl_fail(CTL_EXIT_USAGE, "usage: speed KIB");
    const std::string& v = a.words[0];
    char* end = nullptr;
    errno = 0;
    long kib = std::strtol(v.c_str(), &end, 10);
    // Unlike the daemon, this requires the whole argument to be digits. "512" passes, while "512k"
    // and "-1" are usage errors.
    if (v.empty() || *end != '\0' || errno != 0 || kib < 0 || kib > 2147483647L)
        return ctl_fail(CTL_EXIT_USAGE, "speed needs a whole number of KiB/s (0: no limit)");
    std::string reply;
    // The number is re-formatted before it is sent, so "007" goes out as "7".
    int rc = exchange(a, TYPE_SET_SPEED, std::to_string(kib), opts.timeout_ms, &reply);
    if (rc != CTL_EXIT_OK) return rc;
    if (kib == 0) {
        std::printf("speed limit removed\n");
    } else {
        std::printf("speed limit set to %ld KiB/s\n", kib);
    }
    return CTL_EXIT_OK;
}

int run_name(const ctl_options& opts, const std::vector<std::string>& args, int command, const char* what) {
    local_args a;
    if (!split_args(args, &a) || a.words.size() != 1) return ctl_fail(CTL_EXIT_USAGE, std::string("usage: ") + what + " NAME");
    if (!valid_name(a.words[0]))
        return ctl_fail(CTL_EXIT_USAGE, std::string(what) + " name must be 1 to 63 characters without quotes");
    std::string reply;
    int rc = exchange(a, command, a.words[0], opts.timeout_ms, &reply);
    if (rc != CTL_EXIT_OK) return rc;
    // The printed wording is chosen by the command code, so only TYPE_SET_DISK says "disk".
    std::printf("download %s change to \"%s\" accepted\n", command == TYPE_SET_DISK ? "disk" : "directory",
                a.words[0].c_str());
    return CTL_EXIT_OK;
}

int run_disk(const ctl_options& opts, const std::vector<std::string>& args) {
    return run_name(opts, args, TYPE_SET_DISK, "disk");
}
int run_dir(const ctl_options& opts, const std::vector<std::string>& args) {
    return run_name(opts, args, TYPE_SET_DIR, "dir");
}

int run_wait_command(const ctl_options& opts, const std::vector<std::string>& args, int command, const char* done) {
    local_args a;
    if (!split_args(args, &a) || !a.words.empty()) return ctl_fail(CTL_EXIT_USAGE, "this command takes no arguments");
    std::string reply;
    // An empty parameter leaves only the quoted number, for example "\"201\"". The timeout is the
    // larger of the user's and kActWaitMs.
    int rc = exchange(a, command, "", opts.timeout_ms > kActWaitMs ? opts.timeout_ms : kActWaitMs, &reply);
    if (rc != CTL_EXIT_OK) return rc;
    std::printf("%s\n", done);
    return CTL_EXIT_OK;
}

int run_stop(const ctl_options& opts, const std::vector<std::string>& args) {
    return run_wait_command(opts, args, TYPE_STOP_DOWNLOAD, "all downloads stopped");
}
int run_unmount(const ctl_options& opts, const std::vector<std::string>& args) {
    return run_wait_command(opts, args, TYPE_UNMOUNT_DISK, "downloads stopped and lists saved: the disk may be unmounted");
}

int run_bind(const ctl_options& opts, const std::vector<std::string>& args) {
    local_args a;
    if (!split_args(args, &a) || !a.words.empty()) return ctl_fail(CTL_EXIT_USAGE, "bind takes no arguments");
    std::string reply;
    // The daemon asks the device service first (up to 10 s per step).
    int rc = exchange(a, TYPE_GET_BIND_STATUS, "", opts.timeout_ms > 35000 ? opts.timeout_ms : 35000, &reply);
    if (rc != CTL_EXIT_OK) return rc;
    // The reply is "id\nname". Without a newline, the whole reply is taken as the id and the name
    // is empty.
    size_t nl = reply.find('\n');
    std::string id = reply.substr(0, nl);
    std::string name = nl == std::string::npos ? "" : reply.substr(nl + 1);
    // "0\n0" is the daemon's answer when the bind lookup failed.
    if (reply == "0\n0") return ctl_fail(CTL_EXIT_REFUSED, "the device service could not tell who the router is bound to");
    if (opts.json) {
        // In this mode, the reply text is printed exactly as received.
        std::printf("%s\n", reply.c_str());
    } else {
        std::printf("bound to user %s (%s)\n", id.c_str(), name.c_str());
    }
    return CTL_EXIT_OK;
}

const ctl_command kLocalCommands[] = {
    {"speed", "KIB [--socket PATH]", "set the download speed limit in KiB/s (0: none)", run_speed},
    {"disk", "NAME [--socket PATH]", "set the download disk", run_disk},
    {"dir", "NAME [--socket PATH]", "set the download directory on the disk", run_dir},
    {"stop", "[--socket PATH]", "stop all downloads and wait until they are stopped", run_stop},
    {"unmount", "[--socket PATH]", "prepare the disk for unmounting and wait until it is done", run_unmount},
    {"bind", "[--socket PATH]", "show the user the router is bound to", run_bind},
};

}  // namespace

std::string local_ctl_format(int command, const std::string& param) {
    // For example, (200, "512") gives "\"200\" \"512\"". An empty parameter is left out entirely.
    std::string r = "\"" + std::to_string(command) + "\"";
    if (!param.empty()) r += " \"" + param + "\"";
    return r;
}

int local_ctl_request(const std::string& path, const std::string& request, std::string* reply, int timeout_ms) {
    reply->clear();
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path and its terminator must fit in sun_path; an empty or too long path is reported as
    // no socket.
    if (path.empty() || path.size() >= sizeof sa.sun_path) return LOCAL_CTL_NO_SOCKET;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return LOCAL_CTL_NO_SOCKET;
    // A short or failed send means the daemon never received the whole request.
    if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return LOCAL_CTL_NO_REPLY;
    // There is one deadline for the whole read. Each poll waits only the time that remains, so
    // retries after EINTR cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string data;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return LOCAL_CTL_NO_REPLY;
        pollfd p{fd.get(), POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return LOCAL_CTL_NO_REPLY;
        char buf[512];
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // A zero return is the daemon closing the connection, which ends the reply; a read error
        // also ends it with whatever has arrived.
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        // Reading stops once more than 4096 bytes have arrived.
        if (data.size() > 4096) break;
    }
    // A connection closed with nothing sent, as the daemon does for codes 500 and 504, counts as
    // no reply.
    if (data.empty()) return LOCAL_CTL_NO_REPLY;
    // The reply is cut at the first zero; when there is none, substr with npos keeps all the data.
    size_t zero = data.find('\0');
    *reply = data.substr(0, zero);
    return LOCAL_CTL_OK;
}

std::span<const ctl_command> ctl_local_commands() { return kLocalCommands; }
