// Running external programs: the router's tools and the system utilities (df, mount,
// free) are started with an argument vector, never through a shell, with their
// standard output on a close-on-exec pipe and a deadline after which the child is
// killed and reaped. Every function may be called from any thread.
#pragma once

#include <string>
#include <vector>

// Results of vn_run_program besides an exit status 0..255.
constexpr int VN_RUN_NOT_STARTED = -1;  // empty argv, spawn failed or program not found
constexpr int VN_RUN_TIMEOUT = -2;      // deadline passed: the child was killed and reaped
constexpr int VN_RUN_SIGNALLED = -3;    // the child ended by a signal

// Runs argv[0] (looked up on PATH when it holds no "/") with argv as its arguments,
// standard input from /dev/null, standard error inherited. Collects at most
// `max_out` bytes of its standard output into *out when out is given (the rest is
// read and dropped). Returns the exit status, or one of the codes above. SIGPIPE and
// the signal mask are reset to their defaults in the child.
int vn_run_program(const std::vector<std::string>& argv, int timeout_ms, std::string* out = nullptr,
                   size_t max_out = 64 * 1024);

// Starts argv in the background without waiting for it: a detached thread of this
// process reaps it whenever it ends, so it never stays a zombie; if this process ends
// first, it outlives it. 0 when started, VN_RUN_NOT_STARTED otherwise.
int vn_spawn_detached(const std::vector<std::string>& argv);

// The last line of `text` (a trailing line end ignored), cut at its first CR or LF.
std::string vn_last_line(const std::string& text);
