// The local control thread's event loop: registrations for readable and writable
// sockets, one-shot timeouts and signals, all taken from fixed pools filled by
// sloop_init (128 sockets, 128 timeouts, 16 signals); nothing is allocated while it runs.
//
// There is one loop per process and it belongs to the thread that called sloop_init
// (the local control thread in the daemon). Every function must be called from that
// thread, typically from inside a handler.
#pragma once

#include <cstdint>

struct sloop_sock;
struct sloop_timeout;
struct sloop_signal;

// A negative result cancels the registration.
using sloop_sock_handler = int32_t (*)(int fd, void* data, void* user);
using sloop_timeout_handler = void (*)(void* data, void* user);
using sloop_signal_handler = int32_t (*)(int sig, void* data, void* user);

constexpr int SLOOP_MAX_SOCKS = 128;
constexpr int SLOOP_MAX_TIMEOUTS = 128;
constexpr int SLOOP_MAX_SIGNALS = 16;

// Clears all state, fills the pools and creates the signal pipe. 0, or -1 when the pipe
// cannot be made. `user` is passed to every handler.
int sloop_init(void* user);

// The entry, or nullptr when the socket pool is empty or fd is negative.
sloop_sock* sloop_register_read_sock(int fd, sloop_sock_handler handler, void* data);
sloop_sock* sloop_register_write_sock(int fd, sloop_sock_handler handler, void* data);
// Unlinks the entry (nullptr: every reader / writer) and returns it to the pool.
void sloop_cancel_read_sock(sloop_sock* entry);
void sloop_cancel_write_sock(sloop_sock* entry);

// Fires once, `secs` + `usecs` from now (monotonic clock). Entries due at the same time
// fire in registration order, one per pass. nullptr when the pool is empty.
sloop_timeout* sloop_register_timeout(unsigned secs, unsigned usecs, sloop_timeout_handler handler, void* data);
void sloop_cancel_timeout(sloop_timeout* entry);

// Installs a handler for `sig` that only writes the number to the loop's pipe; the loop
// then runs the handler registered for that signal. nullptr when the pool is empty.
sloop_signal* sloop_register_signal(int sig, sloop_signal_handler handler, void* data);
// Restores the default disposition, unlinks and returns to the pool (nullptr: all).
void sloop_cancel_signal(sloop_signal* entry);

// Runs until sloop_terminate, until nothing is registered, or until poll fails with
// anything but EINTR. On return every registration is cancelled and the pools are full.
void sloop_run();
void sloop_terminate();
// As sloop_terminate, and wakes the loop: the one function any thread may call (it
// only sets the flag and writes to the loop's pipe, like a signal).
void sloop_terminate_async();

// Print the lists to standard output.
void sloop_dump_readers();
void sloop_dump_writers();
void sloop_dump_timeout();
void sloop_dump_signals();
void sloop_dump();

// Registrations currently held (for tests and diagnostics).
int sloop_count_readers();
int sloop_count_timeouts();
