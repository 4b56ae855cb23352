// The fake vendor cloud: one HTTP server on a loopback port that stands in for every
// vendor service the daemon calls, one route module per service (device_routes.cpp,
// ...). Each module checks what the daemon sends by recomputing fields and signatures
// on its own with OpenSSL (never with the daemon's code) and answers according to its
// settings, which a test changes while the program runs.
//
// Settings are "key=value" texts, given at start (--set key=value) or by a test through
// the control routes below; a module names its keys "<service>.<name>", for example
// "device.mode". Counters are named texts a module increments (bump) and a test reads.
//
// Control routes, served on the same port:
//   POST /_fake/set        form body key=value&...; sets each; answers "ok"
//   GET  /_fake/get?key=K  the value of K ("" when unset)
//   GET  /_fake/count?name=N  the counter N in decimal
// A module may add its own control routes under "/_fake/<service>/..." (add_route).
//
// Threads: one thread per connection; every function here may be called from any of
// them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fake_cloud {

struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // without the query
    std::string query;   // after "?", raw
    std::vector<std::pair<std::string, std::string>> header_lines;  // wire order, names as sent
    std::map<std::string, std::string> headers;                     // names in lower case
    std::vector<std::pair<std::string, std::string>> params;  // query arguments, decoded, wire order
    std::vector<std::pair<std::string, std::string>> fields;  // form body, decoded, wire order
    std::string body;  // raw body
    std::string raw;   // the whole request as received
    int fd = -1;       // the connection (for modules that stream an answer themselves)
};

struct Reply {
    enum Kind {
        kNormal,  // status line, headers, body; then close
        kSilent,  // never answer: read until the peer closes
        kClose,   // close without a byte
        kRaw,     // send `raw` as it stands, then close
        kDone,    // the handler answered on req.fd itself; only close
    };
    Kind kind = kNormal;
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool chunked = false;  // send the body in two chunks
    std::vector<std::pair<std::string, std::string>> extra_headers;
    std::string raw;
    int delay_ms = 0;  // wait this long before answering
};

using Handler = Reply (*)(const Request& req);

// Routes: `path` matches the request path exactly, or as a prefix when it ends in "*".
void add_route(const std::string& path, Handler handler);

// A second listening port for a service that is not HTTP (the push agent). `serve`
// runs on its own thread for every accepted connection and owns the descriptor. The
// port is chosen by the system and written to the port file as "<name> <port>".
void add_listener(const std::string& name, void (*serve)(int fd));

std::string setting(const std::string& key, const std::string& def = "");
long setting_int(const std::string& key, long def);
void set_setting(const std::string& key, const std::string& value);

long bump(const std::string& counter);  // the new value
long count(const std::string& counter);

// One line appended to the --log file (a newline is added).
void log_line(const std::string& line);
// The classic request line: "<path> <check> <name>=<value>&..." with the form fields,
// or the query arguments when there is no form body.
void log_request(const Request& req, const std::string& check);

// Generic answer modes shared by the services: "silent", "close", "500" (and any other
// three-digit status), "garbage" (a body that is not JSON), "chunked", "slow" (waits
// "<service>.delay_ms", default 3000, then answers normally). Other modes leave
// `reply` as it is.
Reply apply_mode(const std::string& service, const std::string& mode, Reply reply);

// Helpers, independent of the daemon's own code.
std::string md5_hex(const std::string& data);
std::string percent_decode(const std::string& text, bool plus_is_space = false);
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& text, bool plus_is_space = false);
// The first value named `name`, or "\x01missing".
std::string field(const std::vector<std::pair<std::string, std::string>>& list, const char* name);
std::string json_escape(const std::string& text);
void send_all(int fd, const std::string& data);

// Route modules: each adds its routes and listeners here; called once by main.
void register_device_routes();
void register_drive_routes();
void register_video_routes();
void register_upgrade_routes();
void register_push_routes();

}  // namespace fake_cloud
