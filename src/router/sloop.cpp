/*
 * Runs a single-threaded, poll-based event loop whose registrations come from fixed pools inside
 * the global g_loop. Entries move between free lists and active intrusive lists, so registering
 * never allocates. On each pass, sloop_run builds a pollfd array from a self-pipe plus the readers
 * and writers, and waits until the earliest timeout at most. It then handles one pipe message (a
 * signal number, or 0 just to wake), at most one due timeout, and the ready sockets. on_signal
 * turns signals into pipe writes so that their handlers run inside the loop. Serial numbers keep
 * the loop from dispatching registrations that an earlier handler in the same pass cancelled.
 */
#include "router/sloop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

// The lists are circular: an empty head points to itself, as does an entry that has been unlinked.
struct sloop_link {
    sloop_link* next;
    sloop_link* prev;
};

void list_init(sloop_link* head) { head->next = head->prev = head; }
bool list_empty(const sloop_link* head) { return head->next == head; }
// The entry is left self-linked, so unlinking it a second time changes nothing.
void list_unlink(sloop_link* e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = e->prev = e;
}
void list_insert_after(sloop_link* pos, sloop_link* e) {
    e->next = pos->next;
    e->prev = pos;
    pos->next->prev = e;
    pos->next = e;
}
// With pos as the head, this appends at the tail. sloop_init uses this to fill the pools in array
// order.
void list_insert_before(sloop_link* pos, sloop_link* e) { list_insert_after(pos->prev, e); }
sloop_link* list_pop(sloop_link* head) {
    if (list_empty(head)) return nullptr;
    sloop_link* e = head->next;
    list_unlink(e);
    return e;
}

}  // namespace

// Each entry begins with its list links. `serial` changes on every registration so that
// a handler that cancels (and perhaps reuses) another entry cannot make the loop call a
// stale registration.
struct sloop_sock {
    // Must stay the first member, because entries are cast directly from sloop_link pointers.
    sloop_link l;
    int fd;
    void* data;
    sloop_sock_handler handler;
    // 0 means the entry is back in the free pool.
    unsigned serial;
};

struct sloop_timeout {
    sloop_link l;
    // An absolute CLOCK_MONOTONIC time in microseconds. The active list is kept sorted by this
    // value, earliest first.
    int64_t due_us;
    void* data;
    sloop_timeout_handler handler;
};

struct sloop_signal {
    sloop_link l;
    int sig;
    void* data;
    sloop_signal_handler handler;
};

namespace {

struct sloop_state {
    // Atomic because sloop_terminate_async may set it from another thread.
    std::atomic<int32_t> terminate;
    int pipe_rd = -1;
    int pipe_wr = -1;
    // Passed as the last argument to every handler; set by sloop_init.
    void* user;
    sloop_link free_socks, free_timeouts, free_signals, readers, writers, signals, timeouts;
    sloop_sock socks[SLOOP_MAX_SOCKS];
    sloop_timeout timeouts_pool[SLOOP_MAX_TIMEOUTS];
    sloop_signal signals_pool[SLOOP_MAX_SIGNALS];
    // Incremented on each socket registration, skipping 0 when it wraps.
    unsigned next_serial;
};

sloop_state g_loop;
// Read by the signal handler and by sloop_terminate_async (lock-free, so signal-safe).
std::atomic<int> g_pipe_wr{-1};

int64_t now_us() {
    timespec ts{};
    // A monotonic clock keeps deadlines from moving when the wall clock is changed. For example, 3
    // s plus 250000000 ns gives 3250000.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void on_signal(int sig) {
    // The write may change errno, and the interrupted code must see its own value.
    int saved = errno;
    int32_t n = sig;
    if (g_pipe_wr >= 0) {
        // Writes the 4-byte signal number. The pipe is non-blocking, so a full pipe never stalls
        // the handler.
        ssize_t w = write(g_pipe_wr, &n, sizeof n);
        (void)w;  // a full pipe drops the signal; the loop is awake anyway
    }
    errno = saved;
}

sloop_sock* register_sock(sloop_link* list, int fd, sloop_sock_handler handler, void* data) {
    if (fd < 0 || handler == nullptr) return nullptr;
    // Returns nullptr when all SLOOP_MAX_SOCKS entries are in use; readers and writers share this
    // one pool.
    sloop_link* e = list_pop(&g_loop.free_socks);
    if (e == nullptr) return nullptr;
    auto* s = reinterpret_cast<sloop_sock*>(e);
    s->fd = fd;
    s->data = data;
    s->handler = handler;
    if (++g_loop.next_serial == 0) ++g_loop.next_serial;
    s->serial = g_loop.next_serial;
    // New registrations go to the front, so the newest one is polled first.
    list_insert_after(list, e);
    return s;
}

void cancel_sock(sloop_link* list, sloop_sock* entry) {
    if (entry == nullptr) {
        // A null entry releases every registration on the list, zeroing each serial.
        while (sloop_link* e = list_pop(list)) {
            reinterpret_cast<sloop_sock*>(e)->serial = 0;
            list_insert_after(&g_loop.free_socks, e);
        }
        return;
    }
    if (entry->serial == 0) return;  // already back in the pool
    list_unlink(&entry->l);
    entry->serial = 0;
    list_insert_after(&g_loop.free_socks, &entry->l);
}

int count(const sloop_link* head) {
    int n = 0;
    for (const sloop_link* e = head->next; e != head; e = e->next) ++n;
    return n;
}

// One ready registration, remembered with its serial before any handler runs.
struct ready_sock {
    sloop_sock* entry;
    unsigned serial;
};

// A handler that returns a negative value is cancelled, unless it already cancelled or
// re-registered its own entry, which changes the serial. For example, ctrl_handler returns -1 and
// is cancelled here.
void dispatch(sloop_link* list, ready_sock* ready, int n) {
    for (int i = 0; i < n; ++i) {
        sloop_sock* s = ready[i].entry;
        if (s->serial != ready[i].serial) continue;  // cancelled by an earlier handler
        int32_t rc = s->handler(s->fd, s->data, g_loop.user);
        if (rc < 0 && s->serial == ready[i].serial) cancel_sock(list, s);
    }
}

// Keeps only the low 32 bits of the pointer for printing.
unsigned addr32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

void dump_socks(const char* title, const sloop_link* head) {
    std::printf("=================================\n%s\n", title);
    for (const sloop_link* e = head->next; e != head; e = e->next) {
        auto* s = reinterpret_cast<const sloop_sock*>(e);
        std::printf("socket(0x%x), fd(%d), param(0x%x), handler(0x%x)\n", addr32(s), s->fd, addr32(s->data),
                    addr32(reinterpret_cast<const void*>(s->handler)));
    }
    std::printf("---------------------------------\n");
}

}  // namespace

int sloop_init(void* user) {
    // Cleared first so that a signal arriving during re-initialisation does not write to a pipe
    // about to be closed.
    g_pipe_wr = -1;
    if (g_loop.pipe_rd >= 0) close(g_loop.pipe_rd);
    if (g_loop.pipe_wr >= 0) close(g_loop.pipe_wr);
    g_loop.terminate = 0;
    g_loop.user = user;
    g_loop.pipe_rd = g_loop.pipe_wr = -1;
    // Every list is reset and the pools are refilled, so any earlier registration is discarded.
    for (sloop_link* h : {&g_loop.free_socks, &g_loop.free_timeouts, &g_loop.free_signals, &g_loop.readers,
                    &g_loop.writers, &g_loop.signals, &g_loop.timeouts})
        list_init(h);
    for (auto& s : g_loop.socks) {
        std::memset(&s, 0, sizeof s);
        list_insert_before(&g_loop.free_socks, &s.l);
    }
    for (auto& t : g_loop.timeouts_pool) {
        std::memset(&t, 0, sizeof t);
        list_insert_before(&g_loop.free_timeouts, &t.l);
    }
    for (auto& s : g_loop.signals_pool) {
        std::memset(&s, 0, sizeof s);
        list_insert_before(&g_loop.free_signals, &s.l);
    }
    int fds[2];
    // Non-blocking on both ends: on_signal must never block, and the loop's read must not hang.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    g_loop.pipe_rd = fds[0];
    g_loop.pipe_wr = fds[1];
    g_pipe_wr = fds[1];
    return 0;
}

sloop_sock* sloop_register_read_sock(int fd, sloop_sock_handler handler, void* data) {
    return register_sock(&g_loop.readers, fd, handler, data);
}
sloop_sock* sloop_register_write_sock(int fd, sloop_sock_handler handler, void* data) {
    return register_sock(&g_loop.writers, fd, handler, data);
}
void sloop_cancel_read_sock(sloop_sock* entry) { cancel_sock(&g_loop.readers, entry); }
void sloop_cancel_write_sock(sloop_sock* entry) { cancel_sock(&g_loop.writers, entry); }

sloop_timeout* sloop_register_timeout(unsigned secs, unsigned usecs, sloop_timeout_handler handler, void* data) {
    sloop_link* e = list_pop(&g_loop.free_timeouts);
    if (e == nullptr) return nullptr;
    auto* t = reinterpret_cast<sloop_timeout*>(e);
    // For example, secs 1 and usecs 500000 registered at 10000000 us become due at 11500000.
    t->due_us = now_us() + static_cast<int64_t>(secs) * 1000000 + usecs;
    t->data = data;
    t->handler = handler;
    // Before the first entry due later: equal due times keep registration order.
    sloop_link* pos = g_loop.timeouts.next;
    while (pos != &g_loop.timeouts && reinterpret_cast<sloop_timeout*>(pos)->due_us <= t->due_us) pos = pos->next;
    // Inserted before the first entry due later, so equal due times fire in registration order.
    list_insert_before(pos, e);
    return t;
}

void sloop_cancel_timeout(sloop_timeout* entry) {
    // A null entry moves every active timeout back to the free pool.
    if (entry == nullptr) {
        while (sloop_link* e = list_pop(&g_loop.timeouts)) list_insert_after(&g_loop.free_timeouts, e);
        return;
    }
    list_unlink(&entry->l);
    list_insert_after(&g_loop.free_timeouts, &entry->l);
}

sloop_signal* sloop_register_signal(int sig, sloop_signal_handler handler, void* data) {
    if (handler == nullptr) return nullptr;
    sloop_link* e = list_pop(&g_loop.free_signals);
    if (e == nullptr) return nullptr;
    auto* s = reinterpret_cast<sloop_signal*>(e);
    s->sig = sig;
    s->data = data;
    s->handler = handler;
    // Several entries may share a signal number, but the loop runs only the first match it finds.
    list_insert_after(&g_loop.signals, e);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART makes many interrupted system calls resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
    return s;
}

void sloop_cancel_signal(sloop_signal* entry) {
    auto release = [](sloop_signal* s) {
        // Restores the default disposition when an entry is released.
        signal(s->sig, SIG_DFL);
        list_unlink(&s->l);
        list_insert_after(&g_loop.free_signals, &s->l);
    };
    // A null entry releases every registered signal.
    if (entry != nullptr) {
        release(entry);
        return;
    }
    while (!list_empty(&g_loop.signals)) release(reinterpret_cast<sloop_signal*>(g_loop.signals.next));
}

// Only sets the flag, without waking the loop. The loop checks it at the top of each pass or after
// reading a pipe message.
void sloop_terminate() { g_loop.terminate = 1; }

void sloop_terminate_async() {
    g_loop.terminate = 1;
    // The loop reads 0, skips the signal handlers and then sees the flag, so a blocked poll ends
    // at once.
    int32_t none = 0;  // number 0: wakes the loop without running a signal handler
    if (g_pipe_wr >= 0) {
        ssize_t w = write(g_pipe_wr, &none, sizeof none);
        (void)w;
    }
}

void sloop_run() {
    // +1 for the signal pipe; sized by the pool, so nothing is allocated per pass.
    static pollfd fds[SLOOP_MAX_SOCKS + 1];
    // The index matches fds, and slot 0 (the pipe) has no owner.
    static sloop_sock* owners[SLOOP_MAX_SOCKS + 1];
    static ready_sock ready_r[SLOOP_MAX_SOCKS];
    static ready_sock ready_w[SLOOP_MAX_SOCKS];

    // Also ends when nothing at all is registered, since a poll with no deadline would otherwise
    // wait forever.
    while (!g_loop.terminate) {
        if (list_empty(&g_loop.timeouts) && list_empty(&g_loop.readers) && list_empty(&g_loop.writers) &&
            list_empty(&g_loop.signals))
            break;

        sloop_timeout* first = nullptr;
        int wait_ms = -1;
        if (!list_empty(&g_loop.timeouts)) {
            first = reinterpret_cast<sloop_timeout*>(g_loop.timeouts.next);
            int64_t left = first->due_us - now_us();
            // Rounded up so the loop does not wake before the deadline and spin: 1500 us left
            // gives 2 ms, and a deadline already past gives 0.
            wait_ms = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
        }

        nfds_t n = 0;
        fds[n] = {g_loop.pipe_rd, POLLIN, 0};
        owners[n++] = nullptr;
        for (sloop_link* e = g_loop.readers.next; e != &g_loop.readers; e = e->next) {
            auto* s = reinterpret_cast<sloop_sock*>(e);
            fds[n] = {s->fd, POLLIN, 0};
            owners[n++] = s;
        }
        nfds_t first_writer = n;
        for (sloop_link* e = g_loop.writers.next; e != &g_loop.writers; e = e->next) {
            auto* s = reinterpret_cast<sloop_sock*>(e);
            fds[n] = {s->fd, POLLOUT, 0};
            owners[n++] = s;
        }

        int rc = poll(fds, n, wait_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }

        if (rc > 0 && (fds[0].revents & POLLIN)) {
            int32_t sig = 0;
            // One 4-byte message is handled per pass; any further messages keep the pipe readable
            // for the next pass.
            if (read(g_loop.pipe_rd, &sig, sizeof sig) == static_cast<ssize_t>(sizeof sig) && sig != 0) {
                for (sloop_link* e = g_loop.signals.next; e != &g_loop.signals; e = e->next) {
                    auto* s = reinterpret_cast<sloop_signal*>(e);
                    if (s->sig != sig) continue;
                    // A negative return releases that signal entry and restores its default
                    // disposition.
                    if (s->handler(sig, s->data, g_loop.user) < 0) sloop_cancel_signal(s);
                    break;
                }
            }
            if (g_loop.terminate) break;
        }

        // The timeout runs only if it is still at the head, since a signal handler may have
        // cancelled it, and only if it is due. At most one timeout runs per pass.
        if (first != nullptr && g_loop.timeouts.next == &first->l && (rc == 0 || first->due_us <= now_us())) {
            // Unlinked before the handler runs, so the handler may register timeouts freely.
            sloop_timeout_handler handler = first->handler;
            // The handler and data are saved first, because cancelling returns the entry to the
            // pool, where the handler may reuse it.
            void* data = first->data;
            sloop_cancel_timeout(first);
            if (handler != nullptr) handler(data, g_loop.user);
        }

        if (rc > 0) {
            int nr = 0, nw = 0;
            for (nfds_t i = 1; i < n; ++i) {
                if (fds[i].revents == 0) continue;
                // Serials are captured before any handler runs, so cancellations made by earlier
                // handlers in this pass are detected. Readers are dispatched before writers.
                ready_sock r{owners[i], owners[i]->serial};
                if (i < first_writer) {
                    ready_r[nr++] = r;
                } else {
                    ready_w[nw++] = r;
                }
            }
            dispatch(&g_loop.readers, ready_r, nr);
            dispatch(&g_loop.writers, ready_w, nw);
        }
    }

    // On exit, every registration is released and each signal's disposition is reset to the
    // default. The wake pipe stays open until the next sloop_init.
    sloop_cancel_signal(nullptr);
    sloop_cancel_timeout(nullptr);
    sloop_cancel_read_sock(nullptr);
    sloop_cancel_write_sock(nullptr);
}

// Walks the list, so the cost grows with the number of registrations.
int sloop_count_readers() { return count(&g_loop.readers); }
int sloop_count_timeouts() { return count(&g_loop.timeouts); }

void sloop_dump_readers() { dump_socks("sloop readers", &g_loop.readers); }
void sloop_dump_writers() { dump_socks("sloop writers", &g_loop.writers); }

void sloop_dump_timeout() {
    std::printf("=================================\nsloop timeout\n");
    for (sloop_link* e = g_loop.timeouts.next; e != &g_loop.timeouts; e = e->next) {
        auto* t = reinterpret_cast<sloop_timeout*>(e);
        // The due time is printed as seconds:microseconds of the monotonic clock, not of wall
        // time.
        std::printf("timeout(0x%x), time(%d:%d), param(0x%x), handler(0x%x)\n", addr32(t),
                    static_cast<int>(t->due_us / 1000000), static_cast<int>(t->due_us % 1000000), addr32(t->data),
                    addr32(reinterpret_cast<const void*>(t->handler)));
    }
    std::printf("---------------------------------\n");
}

void sloop_dump_signals() {
    std::printf("=================================\nsloop signals\n");
    for (sloop_link* e = g_loop.signals.next; e != &g_loop.signals; e = e->next) {
        auto* s = reinterpret_cast<sloop_signal*>(e);
        std::printf("signals(0x%x), sig(%d), param(0x%x), handler(0x%x)\n", addr32(s), s->sig, addr32(s->data),
                    addr32(reinterpret_cast<const void*>(s->handler)));
    }
    std::printf("---------------------------------\n");
}

void sloop_dump() {
    sloop_dump_readers();
    sloop_dump_writers();
    sloop_dump_timeout();
    sloop_dump_signals();
}
