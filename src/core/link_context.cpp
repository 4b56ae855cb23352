#include "core/link_context.h"

#include <signal.h>

#include <csignal>

LinkContext* cur_link = nullptr;

namespace {

// Set by the SIGTERM/SIGINT handler; the event loop observes it within one queue wait.
volatile sig_atomic_t g_terminate = 0;

void on_terminate(int) { g_terminate = 1; }

}  // namespace

int vn_exit_requested(const LinkContext* ctx) {
    if (g_terminate != 0) return 1;
    return (ctx != nullptr && ctx->exit_flag.load() != 0) ? 1 : 0;
}

void vn_install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_terminate;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
}
