#include "remote/tcp_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/settings.h"
#include "core/vn_util.h"
#include "remote/cmd_process.h"

namespace {

using steady = std::chrono::steady_clock;

std::atomic<int> g_tcp_running{0};

void conn_close(srv_server* srv, int fd) {
    srv_conn& c = srv->conns[fd];
    if (!c.open) return;
    c = srv_conn{};  // also releases the frame and reply buffers
    srv->conn_count--;
    ::close(fd);
}

// Peer address text and port of an accepted socket.
void peer_name(const sockaddr_storage& ss, char* host, size_t host_size, int* port) {
    host[0] = '\0';
    *port = 0;
    if (ss.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &sin->sin_addr, host, static_cast<socklen_t>(host_size));
        *port = ntohs(sin->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &sin6->sin6_addr, host, static_cast<socklen_t>(host_size));
        *port = ntohs(sin6->sin6_port);
    }
}

// Accepts every pending connection. A descriptor beyond the table is closed at once,
// and accepting pauses until the next wait so that the others can finish first.
void srv_accept_all(srv_server* srv) {
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = accept4(srv->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK && srv->on_error != nullptr) srv->on_error(srv, errno);
            return;
        }
        if (fd >= SRV_MAX_FDS) {
            VN_Log(VN_LOG_ERROR, "---------------event_add_fd, no more fd space! detail: %2d[%d/%d]---------------",
                   srv->conn_count, fd, SRV_MAX_FDS);
            VN_Log(VN_LOG_DEBUG, "---------------[%s]ENOSPC[%d/%d]---------------", "srv_run", fd, SRV_MAX_FDS);
            ::close(fd);
            return;
        }
        char host[INET6_ADDRSTRLEN];
        int port = 0;
        peer_name(ss, host, sizeof host, &port);
        srv_conn& c = srv->conns[fd];
        c = srv_conn{};
        c.open = true;
        c.events = srv->conn_events;
        c.deadline = steady::now() + std::chrono::milliseconds(srv->read_timeout_ms);
        srv->conn_count++;
        if (srv->on_accept != nullptr) srv->on_accept(srv, fd, host, port);
    }
}

// Milliseconds until the earliest connection deadline, -1 when no connection is open.
int srv_next_timeout(const srv_server* srv, steady::time_point now) {
    if (srv->conn_count == 0) return -1;
    auto earliest = steady::time_point::max();
    for (const srv_conn& c : srv->conns) {
        if (c.open && c.deadline < earliest) earliest = c.deadline;
    }
    if (earliest <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now).count() + 1;
    return static_cast<int>(ms);
}

void srv_expire(srv_server* srv, steady::time_point now) {
    for (int fd = 0; fd < SRV_MAX_FDS && srv->conn_count > 0; fd++) {
        srv_conn& c = srv->conns[fd];
        if (!c.open || c.deadline > now) continue;
        if (srv->on_timeout != nullptr) srv->on_timeout(srv, fd);
        conn_close(srv, fd);
    }
}

LinkContext* srv_context(srv_server* srv) { return static_cast<LinkContext*>(srv->user); }

// Logs the request text with the login cookie hidden; building it costs a parse, so
// only when the line is written at all.
void log_request(const std::string& text) {
    if (__atomic_load_n(&vn_debuglevel, __ATOMIC_RELAXED) < VN_LOG_DEBUG) return;
    std::string shown = vn_cmd_loggable(text.c_str());
    VN_Log(VN_LOG_DEBUG, "got tcp message [%d]\n     %s", static_cast<int>(text.size()), shown.c_str());
}

}  // namespace

// ---- The server record -------------------------------------------------------

int srv_init(srv_server* srv) {
    if (srv == nullptr) {
        errno = EINVAL;
        return -1;
    }
    srv->user = nullptr;
    srv->listen_fd = -1;
    srv->timer = 1000;
    // One pending connection is the router's historical default; a larger queue keeps
    // bursts of clients from waiting a whole SYN retransmission (1 s) for a slot.
    srv->backlog = static_cast<int>(vn_setting_int("TARSA_CMD_BACKLOG", 64));
    if (srv->backlog < 1) srv->backlog = 1;
    srv->rbuf_size = 512;
    srv->wbuf_size = 512;
    srv->conn_events = POLLIN;
    srv->on_read = nullptr;
    srv->on_write = nullptr;
    srv->on_accept = nullptr;
    srv->on_timeout = nullptr;
    srv->on_error = nullptr;
    srv->read_timeout_ms = static_cast<int>(vn_setting_int("TARSA_CMD_READ_TIMEOUT_MS", 2000));
    if (srv->read_timeout_ms < 1) srv->read_timeout_ms = 1;
    srv->port = 0;
    srv->wake_fd = -1;
    srv->stop = false;
    srv->conn_count = 0;
    for (srv_conn& c : srv->conns) c = srv_conn{};
    return 0;
}

void srv_close(srv_server* srv) {
    if (srv == nullptr) return;
    for (int fd = 0; fd < SRV_MAX_FDS; fd++) conn_close(srv, fd);
    if (srv->listen_fd >= 0) ::close(srv->listen_fd);
    if (srv->wake_fd >= 0) ::close(srv->wake_fd);
    srv->listen_fd = -1;
    srv->wake_fd = -1;
}

#define SRV_SET_HANDLER(field)      \
    if (srv == nullptr) {           \
        errno = EINVAL;             \
        return -1;                  \
    }                               \
    srv->field = handler;           \
    return 0

int srv_hnd_read(srv_server* srv, srv_io_handler handler) { SRV_SET_HANDLER(on_read); }
int srv_hnd_write(srv_server* srv, srv_io_handler handler) { SRV_SET_HANDLER(on_write); }
int srv_hnd_accept(srv_server* srv, srv_accept_handler handler) { SRV_SET_HANDLER(on_accept); }
int srv_hnd_timeout(srv_server* srv, srv_timeout_handler handler) { SRV_SET_HANDLER(on_timeout); }
#undef SRV_SET_HANDLER

int srv_listen(srv_server* srv, const char* host, const char* service) {
    if (srv == nullptr || srv->on_read == nullptr) {
        errno = EINVAL;
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    if (host != nullptr && *host == '\0') host = nullptr;
    if (getaddrinfo(host, service, &hints, &res) != 0 || res == nullptr) return -1;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

    int fd = socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) return -1;
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, srv->backlog) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char ignored[INET6_ADDRSTRLEN];
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) peer_name(ss, ignored, sizeof ignored, &srv->port);
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        ::close(fd);
        return -1;
    }
    srv->listen_fd = fd;
    srv->wake_fd = wake;
    return 0;
}

int srv_loop(srv_server* srv) {
    if (srv == nullptr || srv->on_read == nullptr || srv->listen_fd < 0 || srv->wake_fd < 0) {
        errno = EINVAL;
        return -1;
    }
    std::vector<pollfd> fds;
    fds.reserve(SRV_MAX_FDS + 2);
    while (!srv->stop.load()) {
        fds.clear();
        fds.push_back({srv->wake_fd, POLLIN, 0});
        fds.push_back({srv->listen_fd, POLLIN, 0});
        for (int fd = 0; fd < SRV_MAX_FDS; fd++) {
            if (srv->conns[fd].open) fds.push_back({fd, srv->conns[fd].events, 0});
        }
        int timeout = srv_next_timeout(srv, steady::now());
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (srv->stop.load()) break;
        // Connections first, in ascending order, then new ones: a connection accepted
        // now has no events in this round.
        for (size_t i = 2; i < fds.size(); i++) {
            const pollfd& p = fds[i];
            if (p.revents == 0 || !srv->conns[p.fd].open) continue;
            srv_conn& c = srv->conns[p.fd];
            int done = 0;
            if ((c.events & POLLOUT) != 0) {
                done = srv->on_write != nullptr ? srv->on_write(srv, p.fd) : 1;
            } else {
                done = srv->on_read(srv, p.fd);
            }
            if (done != 0) conn_close(srv, p.fd);
        }
        if ((fds[1].revents & POLLIN) != 0) srv_accept_all(srv);
        srv_expire(srv, steady::now());
    }
    return 0;
}

int srv_run(srv_server* srv, const char* host, const char* service) {
    if (srv_listen(srv, host, service) != 0) return -1;
    return srv_loop(srv);
}

void srv_stop(srv_server* srv) {
    srv->stop.store(true);
    uint64_t one = 1;
    if (srv->wake_fd >= 0) {
        ssize_t ignored = write(srv->wake_fd, &one, sizeof one);
        (void)ignored;
    }
}

ssize_t srv_readall(int fd, void* buf, size_t count) {
    size_t got = 0;
    while (got < count) {
        ssize_t n = read(fd, static_cast<char*>(buf) + got, count - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

ssize_t srv_writeall(int fd, const void* buf, size_t count) {
    size_t sent = 0;
    while (sent < count) {
        ssize_t n = send(fd, static_cast<const char*>(buf) + sent, count - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
}

// ---- The command port handlers ----------------------------------------------

int tcp_accept_handler(srv_server* srv, int fd, const char* host, int port) {
    (void)fd;
    if (srv_context(srv) == nullptr) {
        VN_Log(VN_LOG_FATAL, "[%s]cur link context invalid", "tcp_accept_handler");
        return -1;
    }
    VN_Log(VN_LOG_DEBUG, "[%s]Incoming connection from %s:%d", "tcp_accept_handler", host, port);
    return 0;
}

int tcp_read_handler(srv_server* srv, int fd) {
    static const char* const tag = "tcp_read_handler";
    LinkContext* ctx = srv_context(srv);
    if (ctx == nullptr) {
        VN_Log(VN_LOG_FATAL, "[%s]cur link context invalid", tag);
        return 1;
    }
    srv_conn& c = srv->conns[fd];
    char buf[4096];
    while (c.reader.status == CMD_FRAME_MORE) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            cmd_frame_feed(&c.reader, buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;  // wait for more
        cmd_frame_finish(&c.reader);  // the peer closed, or the read failed
    }
    switch (c.reader.status) {
        case CMD_FRAME_BAD_MAGIC:
            VN_Log(VN_LOG_WARN, "[%s]Invalid magic number! host_magic_number %d", "get_tcp_message_head",
                   static_cast<int>(c.reader.magic));
            VN_Log(VN_LOG_WARN, "[%s]tcp message length invalid", tag);
            return 1;
        case CMD_FRAME_SHORT_HEAD:
        case CMD_FRAME_BAD_LENGTH:
            VN_Log(VN_LOG_WARN, "[%s]tcp message length invalid", tag);
            return 1;
        case CMD_FRAME_TOO_LARGE:
            VN_Log(VN_LOG_WARN, "[%s]tcp message length too large", tag);
            return 1;
        case CMD_FRAME_EMPTY:
            VN_Log(VN_LOG_WARN, "[%s]recv tcp buffer invalid", tag);
            return 1;
        default:
            break;
    }
    log_request(c.reader.text);
    std::unique_ptr<char, decltype(&free)> reply(vn_cmd_process(ctx, c.reader.text.c_str()), free);
    c.reader = cmd_frame_reader{};  // the request is no longer needed
    if (!reply || reply.get()[0] == '\0') {
        VN_Log(VN_LOG_WARN, "[%s]vn_cmd_process tc message failed", tag);
        return 1;
    }
    size_t len = strlen(reply.get());
    if (cmd_frame_build(&c.out, reply.get(), len) != 0) {
        VN_Log(VN_LOG_WARN, "[%s]tcp message length too large", tag);
        return 1;
    }
    c.out_sent = 0;
    c.events = POLLOUT;
    // Most replies fit the socket buffer at once; the rest waits for POLLOUT.
    return tcp_write_handler(srv, fd);
}

int tcp_write_handler(srv_server* srv, int fd) {
    srv_conn& c = srv->conns[fd];
    while (c.out_sent < c.out.size()) {
        ssize_t n = send(fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (n < 0) return 1;  // the peer is gone
        c.out_sent += static_cast<size_t>(n);
    }
    if (__atomic_load_n(&vn_debuglevel, __ATOMIC_RELAXED) >= VN_LOG_DEBUG) {
        VN_Log(VN_LOG_DEBUG, "send tcp message[%d]\n     %s", static_cast<int>(c.out.size() - CMD_FRAME_HEAD_SIZE),
               c.out.c_str() + CMD_FRAME_HEAD_SIZE);
    }
    return 1;  // one request per connection
}

void tcp_timeout_handler(srv_server* srv, int fd) {
    const srv_conn& c = srv->conns[fd];
    VN_Log(VN_LOG_WARN, "[%s]connection timed out %s its request", "tcp_read_handler",
           (c.events & POLLOUT) != 0 ? "before taking the reply of" : "while sending");
}

void* tcp_thread(void* arg) {
    static const char* const tag = "tcp_thread";
    g_tcp_running.store(1);
    auto* ctx = static_cast<LinkContext*>(arg);
    if (ctx == nullptr) {
        VN_Log(VN_LOG_FATAL, "[%s]cur link context invalid", tag);
    } else {
        VN_Log(VN_LOG_WARN, "TCP thread working...");
        auto srv = std::make_unique<srv_server>();
        if (srv_init(srv.get()) != 0) {
            VN_Log(VN_LOG_FATAL, "[%s]srv_init error!", tag);
        } else {
            srv->user = ctx;
            srv_hnd_read(srv.get(), tcp_read_handler);
            srv_hnd_write(srv.get(), tcp_write_handler);
            srv_hnd_accept(srv.get(), tcp_accept_handler);
            srv_hnd_timeout(srv.get(), tcp_timeout_handler);
            std::string host = vn_setting("TARSA_CMD_BIND", "");
            std::string port = vn_setting("TARSA_CMD_PORT", "9090");
            srv_run(srv.get(), host.c_str(), port.c_str());
            VN_Log(VN_LOG_FATAL, "[%s]srv_run error!", tag);
            srv_close(srv.get());
        }
    }
    VN_Log(VN_LOG_WARN, "TCP thread exit");
    g_tcp_running.store(0);
    return nullptr;
}

int is_tcp_thread_runing() { return g_tcp_running.load(); }
