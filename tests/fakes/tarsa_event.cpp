// Stand-in for the router's event tool. Every call is appended to a log as one line,
//   argc=<n> [<arg1>] [<arg2>] ...
// with "\" written as "\\" and a line feed as "\n", so a test can see exactly which
// arguments arrived. Sub-commands: update_dlna, unmount and upgrade succeed silently;
// get_dlna prints an "http://" address for the file.
//   TARSA_FAKE_EVENT_LOG        the call log (no log when unset)
//   TARSA_FAKE_EVENT_DLNA_BASE  address prefix for get_dlna (default http://127.0.0.1:8200/MediaItems/)
//   TARSA_FAKE_EVENT_REPLY      when set, printed instead of the get_dlna address
//                               ("\n" in it becomes a line end)
//   TARSA_FAKE_EVENT_DELAY_MS   every call takes this long (after it is logged), as
//                               with a slow DLNA server
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string escape(const char* s) {
    std::string out;
    for (; *s != '\0'; ++s) {
        if (*s == '\\') out += "\\\\";
        else if (*s == '\n') out += "\\n";
        else out += *s;
    }
    return out;
}

std::string unescape(const char* s) {
    std::string out;
    for (; *s != '\0'; ++s) {
        if (s[0] == '\\' && s[1] == 'n') {
            out += '\n';
            ++s;
        } else {
            out += *s;
        }
    }
    return out;
}

void log_call(int argc, char** argv) {
    const char* log = getenv("TARSA_FAKE_EVENT_LOG");
    if (log == nullptr) return;
    std::string line = "argc=" + std::to_string(argc - 1);
    for (int i = 1; i < argc; ++i) line += " [" + escape(argv[i]) + "]";
    line += "\n";
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    log_call(argc, argv);
    if (const char* delay = getenv("TARSA_FAKE_EVENT_DELAY_MS")) usleep(static_cast<useconds_t>(atol(delay)) * 1000);
    if (argc < 2) return 2;
    std::string cmd = argv[1];
    if (cmd == "get_dlna") {
        const char* reply = getenv("TARSA_FAKE_EVENT_REPLY");
        if (reply != nullptr) {
            printf("%s\n", unescape(reply).c_str());
            return 0;
        }
        const char* base = getenv("TARSA_FAKE_EVENT_DLNA_BASE");
        std::string path = argc > 2 ? argv[2] : "";
        size_t slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        printf("%s%s\n", base != nullptr ? base : "http://127.0.0.1:8200/MediaItems/", name.c_str());
        return 0;
    }
    if (cmd == "update_dlna" || cmd == "unmount" || cmd == "upgrade") return 0;
    return 2;
}
