// Runs the built tarsa_ctl as a separate process and collects what it printed, for
// tests that drive the daemon the way the router's scripts do.
//
//   CtlRun r = run_tarsa_ctl({"unmount", "--socket", d.local_socket()});
//   EXPECT_EQ(r.status, 0) << r.err;
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct CtlRun {
    int status = -1;  // exit status, 128 + signal number, or -1 when it could not start
    std::string out;
    std::string err;
};

// With `interrupt_after` > 0 the program is sent SIGINT after that time.
CtlRun run_tarsa_ctl(const std::vector<std::string>& args,
                     std::chrono::milliseconds interrupt_after = std::chrono::milliseconds(0));
