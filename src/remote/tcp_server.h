// The TCP command server: applications on the home network send one framed JSON
// request per connection (remote/cmd_frame.h); the server hands the text to
// vn_cmd_process, sends the framed reply and closes the connection.
//
// One thread, `tcp_thread`, serves every connection with one poll loop. Sockets are
// non-blocking and each connection collects its frame as bytes arrive, so a client
// that connects and then stalls holds up nobody; it is dropped when its read deadline
// passes. At most SRV_MAX_FDS descriptors are watched.
//
// Requests that may wait on an external program (the partition and hardware queries
// run df and free, which a hanging disk can hold up to the tool deadline) or on the
// network are run on worker threads (srv_defer); everything else is answered on the
// loop's thread at once. So no client waits for another client's tool run.
//
// Deadlines count only while the server waits on the client: from accept until the
// frame is complete, and from the moment the reply is ready until it is taken. While
// a worker runs the request there is none, and a connection whose deadline passed
// while the loop was busy gets one last read (or write) before it is dropped, so a
// request that arrived complete is never dropped for the server's own delay.
//
// Settings (README, "Command port"):
//   TARSA_CMD_BIND             ""      bind address; empty: all local addresses
//   TARSA_CMD_PORT             "9090"  port (service) to listen on
//   TARSA_CMD_READ_TIMEOUT_MS  2000    a client must deliver its frame within this
//                                      time, and take its reply within this time once
//                                      it is ready; else the connection is closed
//   TARSA_CMD_BACKLOG          64      listen backlog
//   TARSA_CMD_TOOL_WORKERS     4       worker threads for requests that run a tool;
//                                      more such requests at once wait for a free one
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "remote/cmd_frame.h"

struct LinkContext;
struct srv_server;
struct srv_pool;  // the worker threads of srv_defer

// Descriptors numbered at or above this are closed at once.
constexpr int SRV_MAX_FDS = 256;

// Handlers. The read and write handlers return non-zero to close the connection.
using srv_io_handler = int (*)(srv_server* srv, int fd);
using srv_accept_handler = int (*)(srv_server* srv, int fd, const char* host, int port);
// Called when a connection's deadline has passed; the connection is closed after.
using srv_timeout_handler = void (*)(srv_server* srv, int fd);
using srv_error_handler = void (*)(srv_server* srv, int err);
// Called on the loop's thread with the result of work handed to srv_defer; non-zero
// closes the connection.
using srv_ready_handler = int (*)(srv_server* srv, int fd, std::string result);
// Called for every accepted connection just before it is closed, whatever the reason.
using srv_close_handler = void (*)(srv_server* srv, int fd);

// The state of one accepted connection, indexed by descriptor.
struct srv_conn {
    bool open = false;
    bool working = false;  // a worker runs its request: no events, no deadline
    uint64_t serial = 0;   // tells a reused descriptor from the connection a worker served
    short events = 0;      // POLLIN while reading, POLLOUT while replying, 0 while working
    std::chrono::steady_clock::time_point deadline{};  // the client must have acted by then
    cmd_frame_reader reader;
    std::string out;  // the reply frame
    size_t out_sent = 0;
    bool reply_owed = false;  // the command port took its request (vn_reply_begin)
};

struct srv_server {
    void* user = nullptr;  // the LinkContext, given to every handler
    int listen_fd = -1;
    int timer = 1000;      // kept for the record's shape; the loop does not use it
    int backlog = 1;
    int rbuf_size = 512;   // kept for the record's shape; the loop does not use them
    int wbuf_size = 512;
    short conn_events = 0;  // events watched on accepted connections (POLLIN)
    srv_io_handler on_read = nullptr;
    srv_io_handler on_write = nullptr;
    srv_accept_handler on_accept = nullptr;
    srv_timeout_handler on_timeout = nullptr;
    srv_error_handler on_error = nullptr;
    srv_ready_handler on_ready = nullptr;
    srv_close_handler on_close = nullptr;

    int read_timeout_ms = 2000;  // the time a client has to send its frame, and to take the reply
    int port = 0;                // the bound port once listening
    int wake_fd = -1;            // eventfd that srv_stop signals
    std::atomic<bool> stop{false};
    int conn_count = 0;
    uint64_t next_serial = 1;
    srv_conn conns[SRV_MAX_FDS];
    int max_workers = 4;
    std::unique_ptr<srv_pool> pool;  // started by the first srv_defer

    srv_server();
    ~srv_server();
};

// ---- The server record (any thread that owns the record) -------------------------
// Fills the defaults with all handlers empty and the backlog and read deadline from
// the settings. 0; -1 with errno EINVAL for a missing record.
int srv_init(srv_server* srv);
// Releases what srv_listen and the loop opened; waits for the workers (a tool still
// running ends at its deadline). The record can be initialised again.
void srv_close(srv_server* srv);
int srv_hnd_read(srv_server* srv, srv_io_handler handler);
int srv_hnd_write(srv_server* srv, srv_io_handler handler);
int srv_hnd_accept(srv_server* srv, srv_accept_handler handler);
int srv_hnd_timeout(srv_server* srv, srv_timeout_handler handler);
int srv_hnd_ready(srv_server* srv, srv_ready_handler handler);
int srv_hnd_close(srv_server* srv, srv_close_handler handler);

// Runs `work` on a worker thread; the connection waits without a deadline, and the
// loop calls the ready handler with the result. Loop thread, from a handler of an open
// connection. 0, or -1 when no worker could be started (nothing was run).
int srv_defer(srv_server* srv, int fd, std::function<std::string()> work);

// Binds and listens: `host` null or empty means all local addresses; `service` is a
// port number or name ("0" picks a free port, then read srv->port). 0 or -1.
int srv_listen(srv_server* srv, const char* host, const char* service);
// Serves connections until srv_stop: 0 when stopped, -1 when a wait fails or the
// record, its read handler or its listening socket is missing (errno EINVAL).
int srv_loop(srv_server* srv);
// srv_listen then srv_loop; does not return while the server works. -1 on failure.
int srv_run(srv_server* srv, const char* host, const char* service);
// Makes srv_loop return 0 soon. Any thread.
void srv_stop(srv_server* srv);

// Blocking helpers for callers that own a blocking descriptor: srv_readall returns the
// bytes read (fewer than count when the peer closed or a read failed other than by an
// interruption); srv_writeall returns count, or -1 on a write error.
ssize_t srv_readall(int fd, void* buf, size_t count);
ssize_t srv_writeall(int fd, const void* buf, size_t count);

// ---- The command port handlers (server thread; user value is the LinkContext) -----
// Collects the frame; when it is whole, runs the request (on a worker when it may
// wait on a tool, vn_cmd_may_block) and starts the reply.
int tcp_read_handler(srv_server* srv, int fd);
// The reply of a request that a worker ran.
int tcp_ready_handler(srv_server* srv, int fd, std::string reply);
// A connection whose request was taken is closed: its reply is out or given up.
void tcp_close_handler(srv_server* srv, int fd);
// Sends the rest of the reply; non-zero once it is sent or the peer is gone.
int tcp_write_handler(srv_server* srv, int fd);
int tcp_accept_handler(srv_server* srv, int fd, const char* host, int port);
// The deadline passed before the request was read and answered: logged; the server
// then closes the connection without a reply.
void tcp_timeout_handler(srv_server* srv, int fd);

// srv_init with the command port's handlers and `ctx` as user value. 0 or -1.
int tcp_server_init(srv_server* srv, LinkContext* ctx);

// Thread body (pthread_create), argument the LinkContext: listens on TARSA_CMD_BIND
// and TARSA_CMD_PORT and serves until the server fails. Returns null.
void* tcp_thread(void* ctx);
// 1 while tcp_thread runs, else 0. Any thread.
int is_tcp_thread_runing();
