// webpage_probe: resolves the probe host once and sets the built-in web page redirect
// accordingly. Takes no arguments; always exits with status 1.
#include "probe/webpage_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string setting(const char* name, const char* def) {
    const char* v = getenv(name);
    return (v == nullptr || *v == '\0') ? def : v;
}

// Runs the ifconfig program with these arguments (no shell) and waits at most 10 s;
// its result is not examined.
void run_ifconfig(const std::vector<std::string>& args) {
    std::string prog = setting("TARSA_IFCONFIG_PROGRAM", "ifconfig");
    std::vector<std::string> all = {prog};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        struct timespec ts{0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

void write_switch(int32_t value) {
    std::string path = setting("TARSA_PROBE_SWITCH_FILE", "/proc/br_auto_buildin_webpage");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[32];
    int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(value));
    ssize_t ignored = write(fd, text, static_cast<size_t>(len));
    (void)ignored;
    close(fd);
}

}  // namespace

int main() {
    std::string host = setting("TARSA_PROBE_HOST", "www.tarsa.example");
    bool lookup_ok = false;
    std::vector<std::string> addresses;
    struct hostent* he = gethostbyname(host.c_str());
    if (he != nullptr && he->h_addrtype == AF_INET) {
        lookup_ok = true;
        for (char** a = he->h_addr_list; *a != nullptr; ++a) {
            char text[16];
            if (inet_ntop(AF_INET, *a, text, sizeof text) != nullptr) addresses.emplace_back(text);
        }
    }
    // The alias is always set before the kernel switch is written.
    if (probe::redirect_on(lookup_ok, addresses)) {
        run_ifconfig({probe::kAlias, probe::kCaptiveAddress});
        write_switch(probe::captive_switch_value());
    } else {
        run_ifconfig({probe::kAlias, "down"});
        write_switch(0);
    }
    return 1;
}
