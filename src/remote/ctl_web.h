// `tarsa_ctl serve`: the download manager in a browser. A small web server for the
// home network serves one page (HTML, CSS and script built into the program, nothing
// fetched from elsewhere) and a JSON interface under /api/ that maps one to one onto
// the command port's commands. Every interface request is one exchange with the
// daemon's command port; the server keeps no state of its own.
//
//   GET  /api/tasks        the task list          {"tasks": [task...]}
//   GET  /api/files        the downloaded files   {"files": [file...]}
//   GET  /api/disk         the download disk      {"disk", "path", "usedMiB", "totalMiB"}
//   POST /api/add          {"url", "name"?}       {"key"}
//   POST /api/start, /api/pause, /api/remove      {"key"} -> {"key", "result": "accepted"}
//   POST /api/delete-file  {"name"}               {"name", "result": "accepted"}
// A failure is {"error": words for the user, "code": one of the CTL_WEB_ERR_* texts}
// with a 4xx or 5xx status.
//
// Safety: only POST changes anything; a request whose Host is not an address of this
// server, or whose Origin is not this server, is refused (403), so a web site that the
// user visits cannot drive the daemon, directly or through a name that it re-points
// at the router. With a password set, everything asks for HTTP basic authentication.
//
// Settings (read once when `serve` starts):
//   TARSA_WEB_LISTEN    "127.0.0.1:8090"  address and port served (--listen); on the
//                                         router its LAN address. Port 0 picks a free one.
//   TARSA_WEB_HOSTS     ""                further host names the page is opened by, comma
//                                         separated ("router.lan" or "router.lan:8090")
//   TARSA_WEB_USER      "admin"           user name of the basic authentication
//   TARSA_WEB_PASSWORD  ""                its password; empty: no authentication
//
// Threads: the command runs on tarsa_ctl's main thread, which starts the web server
// and waits for SIGINT or SIGTERM; the requests are served on the web server's one
// polling thread. The functions below keep no shared state: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "remote/tarsa_ctl.h"

// The command port exchange used by the interface: ctl_port_exchange in the program,
// a stand-in in tests.
using ctl_web_exchange_fn = int (*)(const ctl_options& opts, int code, const std::string* params_json,
                                    std::string* description, std::string* error, std::string* raw_reply);

struct ctl_web_reply {
    int status = 200;
    const char* content_type = "application/json";
    std::string body;
    const char* allow = nullptr;  // the Allow header of a 405 answer
};

// Answers one request for the page or the interface: `method` and `path` as received
// (a query string already removed), `body` the request body.
ctl_web_reply ctl_web_handle(const ctl_options& opts, ctl_web_exchange_fn exchange, std::string_view method,
                             std::string_view path, std::string_view body);

// Who may use the server.
struct ctl_web_gate {
    // Host header values that name this server, besides the address the connection
    // came in on ("router.lan:8090"; a name given without a port gets the served one).
    std::vector<std::string> hosts;
    std::string user;
    std::string password;  // empty: no authentication
};

enum : int {
    CTL_WEB_PASS = 0,
    CTL_WEB_BAD_HOST = -1,    // Host missing, or not a name of this server
    CTL_WEB_BAD_ORIGIN = -2,  // an Origin other than this server
    CTL_WEB_NEED_AUTH = -3,   // a password is set and the request does not carry it
};

// Judges one request before anything else is done with it. `local` is the address
// and port the connection was accepted on ("192.168.1.1:8090", "[::1]:8090");
// `host`, `origin`, `user` and `password` are null when the request does not carry
// them. One of CTL_WEB_*.
int ctl_web_check(const ctl_web_gate& gate, std::string_view local, const char* host, const char* origin,
                  const char* user, const char* password);

// The gate from the settings (TARSA_WEB_HOSTS, TARSA_WEB_USER, TARSA_WEB_PASSWORD).
ctl_web_gate ctl_web_gate_from_settings();
