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

#include <cjson/cJSON.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

// Exit statuses of tarsa_ctl.
enum : int {
    CTL_EXIT_OK = 0,
    CTL_EXIT_USAGE = 1,        // unknown command, missing or ambiguous argument
    CTL_EXIT_UNREACHABLE = 2,  // the daemon cannot be reached, or no reply in time
    CTL_EXIT_REFUSED = 3,      // the daemon refused or did not answer the request
    CTL_EXIT_LISTEN = 4,       // serve: the web server cannot listen on its address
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

// `tarsa_ctl serve`: the web page over the command port (remote/ctl_web.h).
std::span<const ctl_command> ctl_web_commands();

// ---- Shared helpers for command tables -------------------------------------------
// One exchange with the daemon's command port, printing nothing. `params_json` is the
// parameter object's JSON text, or null for none. CTL_EXIT_OK with the result's JSON
// text in `description` ("null" when the daemon answered null); otherwise
// CTL_EXIT_UNREACHABLE or CTL_EXIT_REFUSED with `error` in words. `raw_reply`, when
// given, receives the daemon's reply envelope. Any thread.
int ctl_port_exchange(const ctl_options& opts, int code, const std::string* params_json, std::string* description,
                      std::string* error, std::string* raw_reply = nullptr);
// What a reported task state means to a user: "downloading", "paused", "finished",
// "failed", "no disk" (failed for want of a download directory), "waiting", "deleted".
const char* ctl_state_name(int reported, int error_code);
// Prints "tarsa_ctl: <message>" to stderr and returns `status`.
int ctl_fail(int status, const std::string& message);
// JSON of the command port's answers (cJSON).
struct ctl_json_deleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using ctl_json = std::unique_ptr<cJSON, ctl_json_deleter>;
std::string ctl_json_print(const cJSON* j);                   // unformatted; "" when it cannot be printed
const char* ctl_json_text(const cJSON* obj, const char* key);  // "" when missing or not a text
double ctl_json_number(const cJSON* obj, const char* key);     // 0 when missing or not a number
bool ctl_json_is(const cJSON* j, const char* text);            // j is the JSON text `text`
// "512 KiB", "1.5 MiB", "3.2 GiB" for a size in KiB.
std::string ctl_format_kib(double kib);
// "[#####     ]  50%" of `width` cells; an unknown total (0 or less) gives blanks.
std::string ctl_progress_bar(double done, double total, int width);
// The text cut or padded to `width` columns (bytes; names are shown as they are).
std::string ctl_fit(const std::string& text, size_t width);
