// tarsa_ctl, the command-line remote of the daemon. Each command is one row of a
// command table; tarsa_ctl_main.cpp parses the global options and dispatches to the
// row whose name matches. The command port's commands live in ctl_port_commands.cpp.
//
// Adding commands that speak another channel (the local control socket: speed, disk,
// dir, stop, unmount, bind): write a table of ctl_command rows in its own file (for
// the local socket, under src/router/), declare its accessor below beside
// ctl_port_commands(), and add it to the list in ctl_command_tables()
// (tarsa_ctl_main.cpp). Nothing else changes.
//
// Main thread of tarsa_ctl only.
#pragma once

#include <span>
#include <string>
#include <vector>

// Exit statuses of tarsa_ctl.
enum : int {
    CTL_EXIT_OK = 0,
    CTL_EXIT_USAGE = 1,        // unknown command, missing or ambiguous argument
    CTL_EXIT_UNREACHABLE = 2,  // the daemon cannot be reached, or no reply in time
    CTL_EXIT_REFUSED = 3,      // the daemon refused or did not answer the request
};

struct ctl_options {
    std::string host;        // --host, TARSA_CTL_HOST, "127.0.0.1"
    std::string port;        // --port, TARSA_CTL_PORT, TARSA_CMD_PORT, "9090"
    bool json = false;       // --json: print the raw reply
    int timeout_ms = 5000;   // --timeout
};

struct ctl_command {
    const char* name;
    const char* args;  // argument synopsis for the usage text
    const char* help;  // one line
    // Runs with the command's own arguments (global options removed); returns an exit
    // status. Messages for the user go to stdout, failures to stderr.
    int (*run)(const ctl_options& opts, const std::vector<std::string>& args);
};

// The command port's commands (add, list, files, start, pause, remove, rm-file, info,
// partition, watch, ping).
std::span<const ctl_command> ctl_port_commands();

// ---- Shared helpers for command tables -------------------------------------------
// Prints "tarsa_ctl: <message>" to stderr and returns `status`.
int ctl_fail(int status, const std::string& message);
// "512 KiB", "1.5 MiB", "3.2 GiB" for a size in KiB.
std::string ctl_format_kib(double kib);
// "[#####     ]  50%" of `width` cells; an unknown total (0 or less) gives blanks.
std::string ctl_progress_bar(double done, double total, int width);
// The text cut or padded to `width` columns (bytes; names are shown as they are).
std::string ctl_fit(const std::string& text, size_t width);
