/*
 * Implements deadline-bound socket calls over non-blocking descriptors. Each operation tries its
 * system call first and, on EAGAIN or EINPROGRESS, waits through vn_sock_wait, which polls in
 * slices so the abort flag is rechecked. vn_sock_dial resolves, optionally binds, then hands off
 * to vn_sock_connect_addr; reads and writes loop on the same wait.
 */
#include "net/vn_socket.h"

#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

namespace {

// A stop request is noticed within this long during any wait.
constexpr int64_t kAbortSliceMs = 250;

// atomic_ref reads the plain int as an atomic without changing its type; a null flag never aborts.
bool aborted(const int* flag) {
    return flag != nullptr && std::atomic_ref<int>(*const_cast<int*>(flag)).load(std::memory_order_relaxed) != 0;
}

}  // namespace

int64_t vn_sock_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are cut to whole milliseconds: 2 s plus 999999 ns gives 2000.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t vn_sock_deadline(int64_t ms) { return vn_sock_now_ms() + (ms > 0 ? ms : 0); }

int vn_sock_wait(int fd, short events, int64_t deadline, const int* abort_flag, short* revents) {
    for (;;) {
        if (aborted(abort_flag)) return VN_SOCK_ABORTED;
        int64_t left = deadline - vn_sock_now_ms();
        // A passed deadline still polls once with timeout 0, so a descriptor that is already ready
        // is reported instead of a timeout.
        if (left < 0) left = 0;
        // With an abort flag a poll lasts at most 250 ms. With 1000 ms left the slice is 250, and
        // its timeout loops back to recheck the flag. Only a timeout on a slice equal to the time
        // left ends in VN_SOCK_TIMEOUT.
        int64_t slice = abort_flag != nullptr && left > kAbortSliceMs ? kAbortSliceMs : left;
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, static_cast<int>(slice));
        if (rc > 0) {
            if (revents != nullptr) *revents = p.revents;
            return 1;
        }
        if (rc < 0 && errno != EINTR) return VN_SOCK_WAIT_FAILED;
        // An interrupted poll with no time left reports every requested event, so the caller's
        // next call reveals the real state.
        if (rc < 0 && deadline - vn_sock_now_ms() <= 0) {
            if (revents != nullptr) *revents = events;
            return 1;
        }
        if (rc == 0 && slice == left) return VN_SOCK_TIMEOUT;
    }
}

int vn_sock_connect_addr(int fd, const sockaddr* sa, socklen_t sa_len, int64_t deadline, const int* abort_flag) {
    if (connect(fd, sa, sa_len) == 0) return 0;
    if (errno != EINPROGRESS) return VN_SOCK_FAILED;
    int rc = vn_sock_wait(fd, POLLOUT, deadline, abort_flag);
    if (rc < 0) return rc;
    int err = 0;
    socklen_t el = sizeof err;
    // SO_ERROR holds the outcome of the asynchronous connect. It is copied into errno so callers
    // read it as they would after a failed call.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) < 0) return VN_SOCK_STATUS_UNREADABLE;
    if (err == 0) return 0;
    errno = err;
    return VN_SOCK_CONNECT_FAILED;
}

int vn_sock_dial(const char* host, int port, const char* local_if, int64_t deadline, const int* abort_flag) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    char service[16];
    // Sixteen bytes hold any int in decimal, sign included.
    snprintf(service, sizeof service, "%d", port);
    if (host == nullptr || host[0] == '\0' || getaddrinfo(host, service, &hints, &res) != 0 || res == nullptr)
        return VN_SOCK_NO_ADDRESS;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    // Only the first resolved address is tried, and its family also chooses the local address
    // below.
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return VN_SOCK_FAILED;
    if (local_if != nullptr && local_if[0] != '\0') {
        addrinfo* la = nullptr;
        // Port 0 lets the kernel pick the local port; only the local address is fixed.
        hints.ai_flags = AI_PASSIVE;
        hints.ai_family = res->ai_family;
        bool bound = getaddrinfo(local_if, "0", &hints, &la) == 0 && la != nullptr &&
                     bind(fd, la->ai_addr, la->ai_addrlen) == 0;
        if (la != nullptr) freeaddrinfo(la);
        if (!bound) {
            close(fd);
            return VN_SOCK_NO_ADDRESS;
        }
    }
    int rc = vn_sock_connect_addr(fd, res->ai_addr, res->ai_addrlen, deadline, abort_flag);
    if (rc == 0) return fd;
    // close may change errno, so the connect error is saved and restored.
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

ssize_t vn_sock_read(int fd, void* buf, size_t len, int64_t deadline, const int* abort_flag) {
    for (;;) {
        // MSG_DONTWAIT keeps recv from blocking even on a blocking descriptor. A wait happens only
        // after EAGAIN, then recv is retried.
        ssize_t n = recv(fd, buf, len, MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return VN_SOCK_FAILED;
        int rc = vn_sock_wait(fd, POLLIN, deadline, abort_flag);
        if (rc < 0) return rc;
    }
}

int vn_sock_write_all(int fd, const void* data, size_t len, int64_t deadline, const int* abort_flag) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A partial
        // send advances p and loops for the rest.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int rc = vn_sock_wait(fd, POLLOUT, deadline, abort_flag);
            if (rc < 0) return rc;
            continue;
        }
        return VN_SOCK_FAILED;
    }
    return 0;
}
