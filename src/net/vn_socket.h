// Socket operations of the daemon, the one place that waits on a socket: connect with a
// deadline, wait, read and write. Every descriptor is non-blocking and close-on-exec;
// SIGPIPE is never raised.
//
// One return convention: a count or 0 on success (for a read, 0 is the end of the
// stream), otherwise one of the VN_SOCK_* codes below. Deadlines are absolute points on
// the monotonic clock in milliseconds (vn_sock_deadline). An abort flag, when given, is
// read every 250 ms and ends any wait with VN_SOCK_ABORTED once it is not 0.
//
// No state is kept; every function may be called from any thread. The HTTP request
// helper (http_request.h) keeps its own documented results as adapters over these.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

enum : int {
    VN_SOCK_TIMEOUT = -1,          // the deadline passed
    VN_SOCK_ABORTED = -2,          // the abort flag was raised
    VN_SOCK_FAILED = -3,           // a call failed at once; errno tells why
    VN_SOCK_WAIT_FAILED = -4,      // poll failed
    VN_SOCK_CONNECT_FAILED = -5,   // the connection attempt failed later; errno holds its error
    VN_SOCK_STATUS_UNREADABLE = -6,// the result of a connection attempt could not be read
    VN_SOCK_NO_ADDRESS = -7,       // the host name did not resolve or the local address did not bind
};

// Monotonic milliseconds, and the deadline `ms` from now (ms < 0 counts as 0).
int64_t vn_sock_now_ms();
int64_t vn_sock_deadline(int64_t ms);

// Waits until fd is ready for `events`. 1 ready (revents, when given, filled; an
// interrupted wait with no time left reports ready so that the caller's call shows
// the outcome); VN_SOCK_TIMEOUT, VN_SOCK_ABORTED, VN_SOCK_WAIT_FAILED.
int vn_sock_wait(int fd, short events, int64_t deadline, const int* abort_flag, short* revents = nullptr);

// Starts a connect of the non-blocking fd to `sa` and waits for it. 0 connected;
// VN_SOCK_TIMEOUT, VN_SOCK_ABORTED, VN_SOCK_FAILED (refused at once), VN_SOCK_WAIT_FAILED,
// VN_SOCK_CONNECT_FAILED (errno set to the pending error), VN_SOCK_STATUS_UNREADABLE.
int vn_sock_connect_addr(int fd, const struct sockaddr* sa, socklen_t sa_len, int64_t deadline, const int* abort_flag);

// Resolves host:port, opens a socket, binds it to `local_if` when that is not empty and
// connects it. The descriptor (>= 0), or a negative code as above (VN_SOCK_NO_ADDRESS
// when the name or the local address is unusable).
int vn_sock_dial(const char* host, int port, const char* local_if, int64_t deadline, const int* abort_flag);

// Reads what is there, waiting for data until the deadline. The count, 0 at the end of
// the stream; VN_SOCK_TIMEOUT, VN_SOCK_ABORTED, VN_SOCK_FAILED, VN_SOCK_WAIT_FAILED.
ssize_t vn_sock_read(int fd, void* buf, size_t len, int64_t deadline, const int* abort_flag);

// Writes all of data, waiting for room until the deadline. 0, or a negative code.
int vn_sock_write_all(int fd, const void* data, size_t len, int64_t deadline, const int* abort_flag);
