// tarsa_ctl: command-line remote of tarsa_daemon.
//
//   tarsa_ctl [--host H] [--port P] [--json] [--timeout MS] COMMAND [ARGS]
//
// Global options may stand anywhere on the line. Commands come from the tables
// returned by ctl_command_tables(); see remote/tarsa_ctl.h for adding a table.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/settings.h"
#include "remote/tarsa_ctl.h"
#include "router/local_ctl_client.h"

namespace {

// Every command table of the program. Commands for the local control socket go here
// as a second table once they exist.
std::vector<std::span<const ctl_command>> ctl_command_tables() {
    return {ctl_port_commands(), ctl_local_commands(), ctl_web_commands()};
}

void usage(FILE* out) {
    fprintf(out,
            "Usage: tarsa_ctl [--host HOST] [--port PORT] [--json] [--timeout MS] COMMAND [ARGS]\n\n"
            "Commands:\n");
    for (auto table : ctl_command_tables()) {
        for (const ctl_command& c : table) {
            std::string synopsis = std::string(c.name) + (c.args[0] != '\0' ? " " : "") + c.args;
            fprintf(out, "  %-62s %s\n", synopsis.c_str(), c.help);
        }
    }
    fprintf(out,
            "\nDefaults: --host from TARSA_CTL_HOST or 127.0.0.1; --port from TARSA_CTL_PORT,\n"
            "TARSA_CMD_PORT or 9090. Exit status: 0 done, 1 usage, 2 daemon not reachable,\n"
            "3 refused by the daemon, 4 the web page cannot be served on its address.\n");
}

}  // namespace

int main(int argc, char** argv) {
    ctl_options opts;
    opts.host = vn_setting("TARSA_CTL_HOST", "127.0.0.1");
    opts.port = vn_setting("TARSA_CTL_PORT", vn_setting("TARSA_CMD_PORT", "9090").c_str());
    std::vector<std::string> rest;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool takes_value = a == "--host" || a == "--port" || a == "--timeout";
        if (takes_value && i + 1 >= argc) return ctl_fail(CTL_EXIT_USAGE, "option " + a + " needs a value");
        if (a == "--host") {
            opts.host = argv[++i];
        } else if (a == "--port") {
            opts.port = argv[++i];
        } else if (a == "--timeout") {
            opts.timeout_ms = atoi(argv[++i]);
            if (opts.timeout_ms <= 0) return ctl_fail(CTL_EXIT_USAGE, "--timeout needs milliseconds");
        } else if (a == "--json") {
            opts.json = true;
        } else if (a == "--help" || a == "-h" || a == "help") {
            usage(stdout);
            return CTL_EXIT_OK;
        } else {
            rest.push_back(a);
        }
    }
    if (rest.empty()) {
        usage(stderr);
        return CTL_EXIT_USAGE;
    }
    for (auto table : ctl_command_tables()) {
        for (const ctl_command& c : table) {
            if (rest[0] == c.name) return c.run(opts, std::vector<std::string>(rest.begin() + 1, rest.end()));
        }
    }
    ctl_fail(CTL_EXIT_USAGE, "unknown command " + rest[0]);
    usage(stderr);
    return CTL_EXIT_USAGE;
}
