/*
 * Runs an FTP session over one control socket and at most one passive data socket. ftp_connect
 * dials, checks the greeting, logs in and switches to binary type. Each later exchange is an
 * ftp_command followed by an ftp_wait, which leaves the reply code in status and the reply's first
 * line in message. ftp_data opens the data connection that the LIST fallback in ftp_size reads
 * through ftp_read_data; it refuses while data_fd is open, so callers close that socket and reset
 * data_fd to -1 first. Control-socket waits are capped by the set-up deadline, when one is set,
 * and all waits end early once the abort flag is non-zero.
 */
#include "download/ftp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/vn_util.h"
#include "download/proto_text.h"
#include "net/vn_socket.h"

namespace {

// Replies and listings are bounded: a server that never ends one cannot grow them
// without limit.
constexpr size_t kMaxReply = 65536;
constexpr size_t kMaxListing = 4 * 1024 * 1024;

// Formats the remote address of the control socket as text, taking sin6_addr or sin_addr according
// to its family; false when getpeername or inet_ntop fails.
bool control_peer(int fd, char* addr, size_t addr_size) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    const void* src = ss.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr);
    return inet_ntop(ss.ss_family, src, addr, static_cast<socklen_t>(addr_size)) != nullptr;
}

// The earlier of "now plus seconds" and the set-up deadline; with deadline 0 only the per-wait
// limit applies.
int64_t wait_deadline(const ftp_conn_t* ftp, int seconds) {
    int64_t d = vn_sock_deadline(static_cast<int64_t>(seconds) * 1000);
    return ftp->deadline > 0 && ftp->deadline < d ? ftp->deadline : d;
}

int dial(const ftp_conn_t* ftp, const char* host, int port) {
    int fd = vn_sock_dial(host, port, ftp->local_if, wait_deadline(ftp, ftp->connect_timeout), ftp->abort_flag);
    return fd >= 0 ? fd : -1;
}

}  // namespace

// data_fd is reset before anything can fail, so a later ftp_disconnect or ftp_data never acts on a
// stale descriptor.
int ftp_connect(ftp_conn_t* ftp, const char* host, int port, const char* user, const char* pass, int* unreachable) {
    ftp->data_fd = -1;
    ftp->message.clear();
    ftp->message.reserve(1024);
    ftp->fd = dial(ftp, host, port);
    if (ftp->fd < 0) {
        char text[1200];
        snprintf(text, sizeof text, "Unable to connect to server %s:%i\n", host, port);
        ftp->message = text;
        if (unreachable != nullptr) *unreachable = 1;
        return 0;
    }
    if (ftp_wait(ftp) / 100 != 2) return 0;
    ftp_command(ftp, "USER %s", user);
    int st = ftp_wait(ftp);
    // A 3xx reply to USER asks for a password; a 2xx means the login is already complete without
    // PASS.
    if (st / 100 == 3) {
        ftp_command(ftp, "PASS %s", pass);
        if (ftp_wait(ftp) / 100 != 2) return 0;
    } else if (st / 100 != 2) {
        return 0;
    }
    ftp_command(ftp, "TYPE I");
    return ftp_wait(ftp) / 100 == 2 ? 1 : 0;
}

long ftp_read_data(ftp_conn_t* ftp, char* buf, size_t len) {
    if (ftp->data_fd < 0) return -1;
    // Only the reply timeout bounds this wait; the set-up deadline is not applied to data reads.
    return static_cast<long>(vn_sock_read(ftp->data_fd, buf, len, vn_sock_deadline(ftp->timeout * 1000LL), ftp->abort_flag));
}

void ftp_disconnect(ftp_conn_t* ftp) {
    if (ftp->fd >= 0) close(ftp->fd);
    if (ftp->data_fd >= 0) close(ftp->data_fd);
    ftp->fd = ftp->data_fd = -1;
    ftp->cwd[0] = '\0';
}

int ftp_command(ftp_conn_t* ftp, const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    proto_format_line(line, sizeof line, fmt, ap);
    va_end(ap);
    strcat(line, "\r\n");
    if (ftp->fd < 0 ||
        vn_sock_write_all(ftp->fd, line, strlen(line), wait_deadline(ftp, ftp->timeout), ftp->abort_flag) != 0) {
        // The message holds the format, not the expanded line, so arguments such as the password
        // never reach it.
        ftp->message = std::string("Error writing command ") + fmt + "\n";
        return 0;
    }
    return 1;
}

// Reads one byte at a time. A reply ends on its first line when the fourth character is a space;
// otherwise it runs on to a later line that starts with the same three digits followed by a space.
// For example, "230-Hi\r\n230 OK\r\n" ends on its second line.
int ftp_wait(ftp_conn_t* ftp) {
    ftp->message.clear();
    size_t line_start = 0;
    for (;;) {
        char c;
        long n = ftp->fd < 0 ? -1 : vn_sock_read(ftp->fd, &c, 1, wait_deadline(ftp, ftp->timeout), ftp->abort_flag);
        // A closed socket, a time-out, an abort or a reply over kMaxReply all give -1, with status
        // also set to -1.
        if (n <= 0 || ftp->message.size() >= kMaxReply) {
            ftp->message = "Connection gone.\n";
            ftp->status = -1;
            return -1;
        }
        ftp->message += c;
        if (c != '\n') continue;
        const std::string& m = ftp->message;
        const char* first = m.c_str();
        const char* line = first + line_start;
        bool done = false;
        if (line_start == 0) {
            done = m.size() >= 4 && m[3] == ' ';
        } else {
            done = strncmp(line, first, 3) == 0 && line[3] == ' ';
        }
        line_start = m.size();
        if (done) break;
    }
    // atoi reads the leading code; the message is then cut down to the first line.
    ftp->status = atoi(ftp->message.c_str());
    size_t cut = ftp->message.find_first_of("\r\n");
    if (cut != std::string::npos) ftp->message.resize(cut);
    return ftp->status;
}

int ftp_cwd(ftp_conn_t* ftp, const char* dir) {
    // The cached directory saves a CWD round trip; ftp_disconnect clears it.
    if (strcmp(ftp->cwd, dir) == 0) return 1;
    ftp_command(ftp, "CWD %s", dir);
    if (ftp_wait(ftp) / 100 != 2) {
        VN_Log(VN_LOG_WARN, "Can't change directory to %s", dir);
        return 0;
    }
    vn_copy(ftp->cwd, dir);
    return 1;
}

int ftp_data(ftp_conn_t* ftp) {
    if (ftp->data_fd >= 0) return 0;
    ftp_command(ftp, "PASV");
    if (ftp_wait(ftp) / 100 != 2) return 0;
    int a[6];
    bool found = false;
    for (const char* p = ftp->message.c_str(); *p != '\0' && !found; ++p)
        found = sscanf(p, "%i,%i,%i,%i,%i,%i", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) == 6;
    // The data connection goes to the control connection's peer whatever address the
    // reply names: a server must not be able to point us at another host.
    char peer[INET6_ADDRSTRLEN] = {};
    int port = found ? a[4] * 256 + a[5] : 0;
    if (!found || port <= 0 || port > 65535 || !control_peer(ftp->fd, peer, sizeof peer) ||
        (ftp->data_fd = dial(ftp, peer, port)) < 0) {
        ftp->data_fd = -1;
        ftp->message = "Error opening passive data connection.\n";
        return 0;
    }
    return 1;
}

int64_t ftp_size(ftp_conn_t* ftp, char* file, size_t file_size, int maxredir) {
    // SIZE cannot resolve wildcards, so such names go straight to LIST.
    if (strchr(file, '*') == nullptr && strchr(file, '?') == nullptr) {
        ftp_command(ftp, "SIZE %s", file);
        int st = ftp_wait(ftp);
        if (st / 100 == 2) {
            long long size = -1;
            if (sscanf(ftp->message.c_str(), "%*i %lld", &size) == 1 && size >= 0) return size;
            return -2;
        }
        // Only codes 500–509 (command not understood or not supported) fall back to LIST; any
        // other failure means the file is missing.
        if (st < 500 || st > 509) {
            ftp->message = "File not found.\n";
            return -1;
        }
    }
    if (maxredir == 0) {
        ftp->message = "Too many redirects.\n";
        return -1;
    }
    if (!ftp_data(ftp)) return -1;
    ftp_command(ftp, "LIST %s", file);
    // LIST must answer with a 1xx preliminary reply before any data flows.
    if (ftp_wait(ftp) / 100 != 1) {
        close(ftp->data_fd);
        ftp->data_fd = -1;
        return -1;
    }
    // The leading newline puts every entry, the first included, after a '\n', so the scan below
    // finds it; listing[pos + 1] past the last newline reads the string's terminating NUL.
    std::string listing = "\n";
    char buf[4096];
    long n;
    while ((n = ftp_read_data(ftp, buf, sizeof buf)) > 0) {
        listing.append(buf, static_cast<size_t>(n));
        if (listing.size() > kMaxListing) break;
    }
    close(ftp->data_fd);
    ftp->data_fd = -1;
    if (n < 0 || listing.size() > kMaxListing || ftp_wait(ftp) / 100 != 2) {
        ftp->message = "File not found.\n";
        return -1;
    }
    int count = 0;
    const char* entry = nullptr;
    for (size_t pos = 0; (pos = listing.find('\n', pos)) != std::string::npos; ++pos) {
        char c = listing[pos + 1];
        // Only regular files and links count; directories and other entries are ignored.
        if (c == '-' || c == 'l') {
            ++count;
            entry = listing.c_str() + pos + 1;
        }
    }
    if (count == 0) {
        ftp->message = "File not found.\n";
        return -1;
    }
    if (count > 1) {
        ftp->message = "Multiple matches for this URL.\n";
        return -1;
    }
    char name[101] = {};
    // For a link, the text after "-> " up to the line end replaces file, and the lookup repeats
    // with one redirect fewer.
    if (entry[0] == 'l') {
        sscanf(entry, "%*s %*i %*s %*s %*i %*s %*i %*s %100s", name);
        const char* arrow = strstr(entry, "->");
        if (arrow == nullptr || strlen(arrow) < 3) {
            ftp->message = "File not found.\n";
            return -1;
        }
        std::string target = arrow + 3;
        target = target.substr(0, target.find_first_of("\r\n"));
        vn_strncpy(file, target.c_str(), file_size);
        return ftp_size(ftp, file, file_size, maxredir - 1);
    }
    long long size = -1;
    // Two layouts are tried: size as the fifth field, then size as the third. The name is read
    // only up to its first space and cut to 100 characters.
    if (sscanf(entry, "%*s %*i %*s %*s %lld %*s %*i %*s %100s", &size, name) < 2 &&
        sscanf(entry, "%*s %*i %lld %*i %*s %*i %*i %100s", &size, name) < 2)
        return -2;
    vn_strncpy(file, name, file_size);
    return size;
}
