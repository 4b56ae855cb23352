/*
 * Runs the command port: one thread polls an eventfd, a listening socket and up to SRV_MAX_FDS
 * non-blocking connections, each kept in srv->conns at the index of its descriptor. An accepted
 * connection starts on POLLIN with a read deadline; the read handler collects its frame and either
 * answers at once or passes the request to srv_defer, whose srv_pool workers post results and
 * write to wake_fd. The loop then calls the ready handler, which frames the reply, switches the
 * connection to POLLOUT with a fresh deadline, and the write handler closes it once sent. Call
 * srv_init, then the srv_hnd_* setters, then srv_listen before srv_loop; srv_close and the
 * destructor join the workers.
 */
#include "remote/tcp_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/vn_message_queue.h"
#include "core/vn_util.h"
#include "remote/cmd_process.h"

// Worker threads for srv_defer, started as requests need them, up to max_workers.
struct srv_pool {
    // A queued request: the descriptor and serial of the connection it came from, and the work
    // that produces the reply text.
    struct job {
        int fd;
        uint64_t serial;
        std::function<std::string()> work;
    };
    // A finished job waiting for the loop; fd and serial come from the job so srv_take_results can
    // tell whether the same connection is still waiting.
    struct result {
        int fd;
        uint64_t serial;
        std::string text;
    };
    std::mutex mu;
    std::condition_variable wake;
    std::deque<job> jobs;         // REQUIRES: mu
    std::vector<result> done;     // REQUIRES: mu
    // Workers started but not running a job: raised when a thread is created and when it finishes
    // a job, lowered when it takes one; srv_defer compares it with the queue length.
    int idle = 0;                 // REQUIRES: mu
    // Set only by srv_stop_pool; a worker that sees it returns without taking the remaining jobs.
    bool stopping = false;        // REQUIRES: mu
    // Grows only in srv_defer and is joined only in srv_stop_pool.
    std::vector<std::thread> threads;  // loop thread only
};

namespace {

using steady = std::chrono::steady_clock;

// 1 for the whole body of tcp_thread; read from other threads through is_tcp_thread_runing, hence
// atomic.
std::atomic<int> g_tcp_running{0};

// Does nothing for a slot that is not open, so srv_close can sweep every descriptor. on_close runs
// before the reset so it still sees fields such as reply_owed.
void conn_close(srv_server* srv, int fd) {
    srv_conn& c = srv->conns[fd];
    if (!c.open) return;
    if (srv->on_close != nullptr) srv->on_close(srv, fd);
    c = srv_conn{};  // also releases the frame and reply buffers
    // conn_count drives srv_next_timeout and the early end of srv_expire's sweep.
    srv->conn_count--;
    ::close(fd);
}

// Peer address text and port of an accepted socket.
void peer_name(const sockaddr_storage& ss, char* host, size_t host_size, int* port) {
    // Families other than IPv4 and IPv6 leave an empty host and port 0. srv_listen also uses this
    // on the listening socket's own address.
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
    // Runs until accept4 reports an empty queue; the listening socket is non-blocking, so EAGAIN
    // ends the round instead of stalling the loop.
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // SOCK_NONBLOCK makes the handlers' recv and send return EAGAIN instead of blocking every
        // other client.
        int fd = accept4(srv->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            // EAGAIN or EWOULDBLOCK only means the queue is empty; any other error goes to
            // on_error, and either way accepting resumes after the next poll.
            if (errno != EAGAIN && errno != EWOULDBLOCK && srv->on_error != nullptr) srv->on_error(srv, errno);
            return;
        }
        // conns is indexed by descriptor, so a descriptor of SRV_MAX_FDS or more has no slot.
        // Returning leaves later connections queued; the listening socket stays readable and the
        // next round accepts them.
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
        // Clears everything an earlier connection on the same descriptor left, such as a partial
        // frame or a reply buffer.
        c = srv_conn{};
        c.open = true;
        // A fresh serial per accept: a worker result carrying an older serial for this descriptor
        // is dropped in srv_take_results.
        c.serial = srv->next_serial++;
        c.events = srv->conn_events;
        // The deadline starts at accept: a client that connects and sends nothing within
        // read_timeout_ms (2000 by default) is dropped by srv_expire.
        c.deadline = steady::now() + std::chrono::milliseconds(srv->read_timeout_ms);
        srv->conn_count++;
        if (srv->on_accept != nullptr) srv->on_accept(srv, fd, host, port);
    }
}

// Milliseconds until the earliest connection deadline, -1 when none is running.
int srv_next_timeout(const srv_server* srv, steady::time_point now) {
    // Connections held by a worker are skipped below; they have no deadline.
    if (srv->conn_count == 0) return -1;
    auto earliest = steady::time_point::max();
    for (const srv_conn& c : srv->conns) {
        if (c.open && !c.working && c.deadline < earliest) earliest = c.deadline;
    }
    // Every open connection is with a worker: poll waits only for the eventfd or the listening
    // socket.
    if (earliest == steady::time_point::max()) return -1;
    if (earliest <= now) return 0;
    // The cast truncates, so the +1 rounds up: 1.4 ms left gives 1 + 1 = 2, and poll wakes just
    // after the deadline, where srv_expire finds it passed, instead of just before.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now).count() + 1;
    return static_cast<int>(ms);
}

// Serves one ready connection: the write handler while it replies, else the read handler.
void srv_serve(srv_server* srv, int fd) {
    srv_conn& c = srv->conns[fd];
    int done = 0;
    // POLLOUT in events marks the reply phase; otherwise the connection is still reading. A
    // replying connection with no write handler is closed.
    if ((c.events & POLLOUT) != 0) {
        done = srv->on_write != nullptr ? srv->on_write(srv, fd) : 1;
    } else {
        done = srv->on_read(srv, fd);
    }
    // Handlers return 0 to keep the connection, for example on EAGAIN or after srv_defer took the
    // request.
    if (done != 0) conn_close(srv, fd);
}

// Drops the connections whose client let its deadline pass. The loop may have been
// busy past that deadline, so each gets one last read or write first: a frame that
// arrived complete meanwhile is served, not dropped.
void srv_expire(srv_server* srv, steady::time_point now) {
    // The sweep stops early once no connection is left.
    for (int fd = 0; fd < SRV_MAX_FDS && srv->conn_count > 0; fd++) {
        srv_conn& c = srv->conns[fd];
        if (!c.open || c.working || c.deadline > now) continue;
        // The last serve: a frame that completes here starts a reply, which moves the deadline, or
        // a deferral, which sets working, so the next check skips it. Example: with a 2000 ms
        // deadline, a frame that arrived at 1990 ms while the loop was busy until 2010 ms is
        // answered.
        srv_serve(srv, fd);
        // Still open, not with a worker and overdue after that last try: the client really did not
        // act in time.
        if (!c.open || c.working || c.deadline > now) continue;
        if (srv->on_timeout != nullptr) srv->on_timeout(srv, fd);
        conn_close(srv, fd);
    }
}

// The lock is held at all times except while running a job, so jobs, idle and done change only
// under mu.
void srv_worker(srv_pool* pool, int wake_fd) {
    std::unique_lock<std::mutex> lk(pool->mu);
    for (;;) {
        // The predicate absorbs spurious wakeups and notifications that another worker already
        // answered.
        pool->wake.wait(lk, [pool] { return pool->stopping || !pool->jobs.empty(); });
        if (pool->stopping) return;
        srv_pool::job job = std::move(pool->jobs.front());
        pool->jobs.pop_front();
        pool->idle--;
        lk.unlock();
        // Runs unlocked so a slow tool holds up neither the other workers nor srv_defer.
        std::string text = job.work();
        lk.lock();
        pool->idle++;
        pool->done.push_back({job.fd, job.serial, std::move(text)});
        uint64_t one = 1;
        // Each write adds one to the eventfd counter; a single read in srv_take_results clears it
        // however many workers wrote.
        ssize_t ignored = write(wake_fd, &one, sizeof one);
        (void)ignored;
    }
}

// Hands the finished work back to its connections (loop thread).
void srv_take_results(srv_server* srv) {
    // Reading resets the eventfd counter, so one read covers every write since the last round,
    // including srv_stop's.
    uint64_t count = 0;
    ssize_t ignored = read(srv->wake_fd, &count, sizeof count);
    (void)ignored;
    // Without a pool the wake can only have come from srv_stop.
    if (!srv->pool) return;
    std::vector<srv_pool::result> done;
    {
        std::lock_guard<std::mutex> guard(srv->pool->mu);
        // Swapping takes every result at once and lets the handlers below run without holding mu.
        done.swap(srv->pool->done);
    }
    for (srv_pool::result& r : done) {
        srv_conn& c = srv->conns[r.fd];
        // Results for a slot that closed, or that a newer connection reuses (another serial), are
        // discarded.
        if (!c.open || !c.working || c.serial != r.serial) continue;
        c.working = false;
        // Without a ready handler the connection is simply closed.
        int close_it = srv->on_ready != nullptr ? srv->on_ready(srv, r.fd, std::move(r.text)) : 1;
        if (close_it != 0) conn_close(srv, r.fd);
    }
}

// A second call finds the pool gone and returns. Queued jobs are discarded, but join waits for
// jobs already running, so this can block for the length of a tool run.
void srv_stop_pool(srv_server* srv) {
    if (!srv->pool) return;
    {
        std::lock_guard<std::mutex> guard(srv->pool->mu);
        srv->pool->stopping = true;
        srv->pool->jobs.clear();
    }
    srv->pool->wake.notify_all();
    for (std::thread& t : srv->pool->threads) t.join();
    // A later srv_defer creates a new pool.
    srv->pool.reset();
}

// Null until tcp_server_init stores the LinkContext in user.
LinkContext* srv_context(srv_server* srv) { return static_cast<LinkContext*>(srv->user); }

// The processor's reply as text; "" for no reply.
std::string tcp_reply_text(char* reply) {
    // Takes ownership of the processor's reply and frees it with free on return; a null reply
    // becomes "".
    std::unique_ptr<char, decltype(&free)> owned(reply, free);
    return owned ? std::string(owned.get()) : std::string();
}

// Frames the reply and starts sending it; the client has a fresh deadline to take it.
// Non-zero when the connection is to be closed.
int tcp_start_reply(srv_server* srv, int fd, const std::string& reply) {
    static const char* const tag = "tcp_read_handler";
    srv_conn& c = srv->conns[fd];
    // An empty reply, which includes a null one from the processor, closes the connection without
    // sending anything.
    if (reply.empty()) {
        VN_Log(VN_LOG_WARN, "[%s]vn_cmd_process tc message failed", tag);
        return 1;
    }
    // cmd_frame_build writes the whole frame into c.out; non-zero closes the connection.
    if (cmd_frame_build(&c.out, reply.data(), reply.size()) != 0) {
        VN_Log(VN_LOG_WARN, "[%s]tcp message length too large", tag);
        return 1;
    }
    // The offset and events change together: the loop now polls for POLLOUT and srv_serve routes
    // the connection to the write handler.
    c.out_sent = 0;
    c.events = POLLOUT;
    // The fresh deadline is the time the client has to take its reply.
    c.deadline = steady::now() + std::chrono::milliseconds(srv->read_timeout_ms);
    // Most replies fit the socket buffer at once; the rest waits for POLLOUT.
    return tcp_write_handler(srv, fd);
}

// Logs the request text with the login cookie hidden; building it costs a parse, so
// only when the line is written at all.
void log_request(const std::string& text) {
    // A relaxed load suffices because the level only gates log output; below DEBUG the parse in
    // vn_cmd_loggable is skipped.
    if (__atomic_load_n(&vn_debuglevel, __ATOMIC_RELAXED) < VN_LOG_DEBUG) return;
    std::string shown = vn_cmd_loggable(text.c_str());
    VN_Log(VN_LOG_DEBUG, "got tcp message [%d]\n     %s", static_cast<int>(text.size()), shown.c_str());
}

}  // namespace

// ---- The server record -------------------------------------------------------

srv_server::srv_server() = default;
// Joins any workers so none touches a freed pool; sockets are released only by srv_close.
srv_server::~srv_server() { srv_stop_pool(this); }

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
    // A setting of zero or less becomes 1, here and for the worker count and the read deadline
    // below.
    if (srv->backlog < 1) srv->backlog = 1;
    srv->rbuf_size = 512;
    srv->wbuf_size = 512;
    srv->conn_events = POLLIN;
    srv->on_read = nullptr;
    srv->on_write = nullptr;
    srv->on_accept = nullptr;
    srv->on_timeout = nullptr;
    srv->on_error = nullptr;
    srv->on_ready = nullptr;
    srv->on_close = nullptr;
    srv->max_workers = static_cast<int>(vn_setting_int("TARSA_CMD_TOOL_WORKERS", 4));
    if (srv->max_workers < 1) srv->max_workers = 1;
    // Serials start at 1; a slot reset by srv_conn{} holds 0, which no accepted connection
    // carries.
    srv->next_serial = 1;
    srv->read_timeout_ms = static_cast<int>(vn_setting_int("TARSA_CMD_READ_TIMEOUT_MS", 2000));
    if (srv->read_timeout_ms < 1) srv->read_timeout_ms = 1;
    srv->port = 0;
    srv->wake_fd = -1;
    srv->stop = false;
    srv->conn_count = 0;
    // Every slot is reset, matching conn_count 0.
    for (srv_conn& c : srv->conns) c = srv_conn{};
    return 0;
}

// Workers are stopped first so no result arrives for a connection being closed; then each open
// connection passes through conn_close and its on_close handler.
void srv_close(srv_server* srv) {
    if (srv == nullptr) return;
    srv_stop_pool(srv);
    for (int fd = 0; fd < SRV_MAX_FDS; fd++) conn_close(srv, fd);
    if (srv->listen_fd >= 0) ::close(srv->listen_fd);
    if (srv->wake_fd >= 0) ::close(srv->wake_fd);
    // Set to -1 so a second srv_close closes nothing twice and srv_loop refuses to run.
    srv->listen_fd = -1;
    srv->wake_fd = -1;
}

// Shared body of the srv_hnd_* setters: EINVAL for a null record, else the handler is stored; a
// null handler clears it.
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
int srv_hnd_ready(srv_server* srv, srv_ready_handler handler) { SRV_SET_HANDLER(on_ready); }
int srv_hnd_close(srv_server* srv, srv_close_handler handler) { SRV_SET_HANDLER(on_close); }
#undef SRV_SET_HANDLER

// A read handler is required before listening because the loop has nothing else to call on input.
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
    // An empty host becomes null, which with AI_PASSIVE asks for the wildcard address.
    if (host != nullptr && *host == '\0') host = nullptr;
    // getaddrinfo reports failure through its own return code, not errno.
    if (getaddrinfo(host, service, &hints, &res) != 0 || res == nullptr) return -1;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

    // Only the first address getaddrinfo returns is tried.
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) return -1;
    int one = 1;
    // SO_REUSEADDR lets the port be bound again while connections from a previous run are still in
    // TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, srv->backlog) != 0) {
        // errno is saved because close may overwrite it.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char ignored[INET6_ADDRSTRLEN];
    // getsockname gives the port actually bound, which matters when service is "0"; peer_name is
    // used only for its port.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) peer_name(ss, ignored, sizeof ignored, &srv->port);
    // The eventfd lets workers and srv_stop wake the loop from other threads.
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
    // At most SRV_MAX_FDS connections plus the eventfd and the listening socket.
    fds.reserve(SRV_MAX_FDS + 2);
    while (!srv->stop.load()) {
        // Rebuilt every round because connections open, close, change events and go to workers
        // between rounds.
        fds.clear();
        fds.push_back({srv->wake_fd, POLLIN, 0});
        fds.push_back({srv->listen_fd, POLLIN, 0});
        for (int fd = 0; fd < SRV_MAX_FDS; fd++) {
            // Connections with a worker are left out so none of their socket events reach a
            // handler while the worker owns the request.
            if (srv->conns[fd].open && !srv->conns[fd].working) fds.push_back({fd, srv->conns[fd].events, 0});
        }
        int timeout = srv_next_timeout(srv, steady::now());
        // timeout -1 waits for a descriptor only; 0 when a deadline has already passed.
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // Checked again so the wake from srv_stop does not lead to one more round of serving.
        if (srv->stop.load()) break;
        if ((fds[0].revents & POLLIN) != 0) srv_take_results(srv);
        // Connections first, in ascending order, then new ones: a connection accepted
        // now has no events in this round.
        for (size_t i = 2; i < fds.size(); i++) {
            const pollfd& p = fds[i];
            // Re-checked because a handler or result earlier in this round may have closed or
            // deferred the connection.
            if (p.revents == 0 || !srv->conns[p.fd].open || srv->conns[p.fd].working) continue;
            srv_serve(srv, p.fd);
        }
        // Accepting after serving means a descriptor freed earlier in this round and reused by a
        // new connection is never served against its stale entry.
        if ((fds[1].revents & POLLIN) != 0) srv_accept_all(srv);
        // A fresh time, because the handlers may have taken a while.
        srv_expire(srv, steady::now());
    }
    return 0;
}

int srv_run(srv_server* srv, const char* host, const char* service) {
    if (srv_listen(srv, host, service) != 0) return -1;
    return srv_loop(srv);
}

int srv_defer(srv_server* srv, int fd, std::function<std::string()> work) {
    // -1 without queuing for a descriptor outside the table or a slot that is not open.
    if (srv == nullptr || fd < 0 || fd >= SRV_MAX_FDS || !srv->conns[fd].open) return -1;
    // The pool is created by the first deferral.
    if (!srv->pool) srv->pool = std::make_unique<srv_pool>();
    srv_pool* pool = srv->pool.get();
    srv_conn& c = srv->conns[fd];
    {
        std::lock_guard<std::mutex> guard(pool->mu);
        // Every queued job has an idle worker coming for it; this one needs another.
        if (pool->idle <= static_cast<int>(pool->jobs.size()) &&
            static_cast<int>(pool->threads.size()) < srv->max_workers) {
            try {
                pool->threads.emplace_back(srv_worker, pool, srv->wake_fd);
                pool->idle++;
            } catch (const std::system_error&) {
                // With at least one worker the job is still queued for the existing ones.
                if (pool->threads.empty()) return -1;  // no worker at all: the caller runs it itself
            }
        }
        // The connection's serial travels with the job so its result can be matched.
        pool->jobs.push_back({fd, c.serial, std::move(work)});
    }
    pool->wake.notify_one();
    // working and events 0 take the connection out of polling and out of the deadline checks until
    // srv_take_results clears working.
    c.working = true;
    c.events = 0;
    return 0;
}

void srv_stop(srv_server* srv) {
    // The flag is stored before the wake so the loop sees it once poll returns; before srv_listen
    // there is no eventfd and the loop sees the flag at its next check.
    srv->stop.store(true);
    uint64_t one = 1;
    if (srv->wake_fd >= 0) {
        ssize_t ignored = write(srv->wake_fd, &one, sizeof one);
        (void)ignored;
    }
}

// Stops at end of input or at any error but EINTR and returns the count so far.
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
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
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
    // Only logs; a connection accepted without a LinkContext is closed later by tcp_read_handler.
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
    // Reads until the frame reader leaves CMD_FRAME_MORE: complete, malformed, or ended by the
    // peer.
    while (c.reader.status == CMD_FRAME_MORE) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            cmd_frame_feed(&c.reader, buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The socket is drained before the frame is whole: the partial frame stays in the slot
        // until the next POLLIN.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;  // wait for more
        cmd_frame_finish(&c.reader);  // the peer closed, or the read failed
    }
    // Every malformed frame closes the connection without a reply; only a complete one reaches
    // default.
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
    // A shared_ptr so a deferred job keeps the request alive after the reader is reset.
    std::shared_ptr<vn_cmd_request> req = vn_cmd_parse(c.reader.text.c_str());
    c.reader = cmd_frame_reader{};  // the request is no longer needed
    // Counted until the connection closes: shutdown lets the reply go out first.
    vn_reply_begin(ctx);
    // reply_owed pairs this vn_reply_begin with exactly one vn_reply_end in tcp_close_handler, on
    // whatever path the connection closes.
    c.reply_owed = true;
    // Requests that may block go to a worker; when srv_defer returns -1 the request runs here on
    // the loop thread.
    if (vn_cmd_may_block(*req) != 0 &&
        srv_defer(srv, fd, [ctx, req] { return tcp_reply_text(vn_cmd_execute(ctx, *req)); }) == 0) {
        return 0;
    }
    return tcp_start_reply(srv, fd, tcp_reply_text(vn_cmd_execute(ctx, *req)));
}

// A worker's reply takes the same framing and sending path as one answered on the loop thread.
int tcp_ready_handler(srv_server* srv, int fd, std::string reply) { return tcp_start_reply(srv, fd, reply); }

void tcp_close_handler(srv_server* srv, int fd) {
    srv_conn& c = srv->conns[fd];
    // Cleared before the call so vn_reply_end runs at most once per request.
    if (!c.reply_owed) return;
    c.reply_owed = false;
    vn_reply_end(srv_context(srv));
}

int tcp_write_handler(srv_server* srv, int fd) {
    srv_conn& c = srv->conns[fd];
    // Resumes from out_sent, so a reply split across several POLLOUT rounds continues where it
    // stopped.
    while (c.out_sent < c.out.size()) {
        ssize_t n = send(fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // The socket buffer is full; the deadline set by tcp_start_reply keeps running.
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
    // The connection's events tell the phase: POLLOUT means the reply was ready; otherwise the
    // request had not fully arrived.
    const srv_conn& c = srv->conns[fd];
    VN_Log(VN_LOG_WARN, "[%s]connection timed out %s its request", "tcp_read_handler",
           (c.events & POLLOUT) != 0 ? "before taking the reply of" : "while sending");
}

// on_error stays null, so accept errors other than an empty queue are silently dropped.
int tcp_server_init(srv_server* srv, LinkContext* ctx) {
    if (srv_init(srv) != 0) return -1;
    srv->user = ctx;
    srv_hnd_read(srv, tcp_read_handler);
    srv_hnd_write(srv, tcp_write_handler);
    srv_hnd_accept(srv, tcp_accept_handler);
    srv_hnd_timeout(srv, tcp_timeout_handler);
    srv_hnd_ready(srv, tcp_ready_handler);
    srv_hnd_close(srv, tcp_close_handler);
    return 0;
}

void* tcp_thread(void* arg) {
    static const char* const tag = "tcp_thread";
    // Set before any check so is_tcp_thread_runing reports 1 for the whole body.
    g_tcp_running.store(1);
    auto* ctx = static_cast<LinkContext*>(arg);
    if (ctx == nullptr) {
        VN_Log(VN_LOG_FATAL, "[%s]cur link context invalid", tag);
    } else {
        VN_Log(VN_LOG_WARN, "TCP thread working...");
        auto srv = std::make_unique<srv_server>();
        if (tcp_server_init(srv.get(), ctx) != 0) {
            VN_Log(VN_LOG_FATAL, "[%s]srv_init error!", tag);
        } else {
            std::string host = vn_setting("TARSA_CMD_BIND", "");
            std::string port = vn_setting("TARSA_CMD_PORT", "9090");
            // srv_run returns only when listening fails or the loop ends; either way the record is
            // closed, which releases connections and owed replies.
            srv_run(srv.get(), host.c_str(), port.c_str());
            VN_Log(VN_LOG_FATAL, "[%s]srv_run error!", tag);
            srv_close(srv.get());
        }
    }
    VN_Log(VN_LOG_WARN, "TCP thread exit");
    // Reached on every path, including a null context.
    g_tcp_running.store(0);
    return nullptr;
}

int is_tcp_thread_runing() { return g_tcp_running.load(); }
