// The fake vendor cloud program (see cloud/cloud.h): one loopback HTTP port for all
// vendor REST services plus the extra ports that route modules open.
// Usage: fake_cloud --port-file F [--log F] [--set key=value]...
// The port file is written once every port listens (atomically): "http <port>" and one
// "<name> <port>" line per extra listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud.h"

namespace fake_cloud {

extern std::string g_log_path;

namespace {

// A path ending in '*' matches every request path that starts with the part before the star. Any
// other path must match exactly.
struct Route {
    std::string path;
    Handler handler;
};
std::vector<Route> g_routes;  // written before serving starts

struct Listener {
    std::string name;
    void (*serve)(int fd);
    int fd;
    int port;
};
// Filled by add_listener during registration. main writes the port lines and starts one accept
// thread per entry.
std::vector<Listener> g_listeners;

int listen_loopback(int* port) {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 in the zeroed address lets the kernel pick a free loopback port. getsockname then
    // reads the chosen port back.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Failure to bind or listen gives -1. add_listener exits the program on it, while main returns
    // 1 for the HTTP port.
    if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 64) != 0) return -1;
    socklen_t len = sizeof sa;
    getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return ls;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool read_request(int fd, Request* req) {
    std::string data;
    char buf[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // The header block may grow to about 64 KiB. Past that, or when the peer closes first, the
        // request is dropped.
        if (n <= 0 || data.size() > 65536) return false;
        data.append(buf, static_cast<size_t>(n));
    }
    size_t line_end = data.find("\r\n");
    std::string first = data.substr(0, line_end);
    // The request line is split at its first two spaces into method, target and protocol.
    size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    req->method = first.substr(0, sp1);
    req->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = req->target.find('?');
    req->path = req->target.substr(0, q);
    if (q != std::string::npos) {
        req->query = req->target.substr(q + 1);
        req->params = parse_form(req->query);
    }
    size_t pos = line_end + 2;
    while (pos < head_end) {
        size_t eol = data.find("\r\n", pos);
        std::string line = data.substr(pos, eol - pos);
        size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        // header_lines keeps each name with its case and order, for the order checks. The map uses
        // the lowercased name, so a repeated header keeps only its last value there.
        req->header_lines.emplace_back(name, value);
        req->headers[lower(name)] = value;
        pos = eol + 2;
    }
    // A missing or non-numeric Content-Length gives 0, so the body is then only what arrived with
    // the headers.
    size_t want = std::strtoul(req->headers["content-length"].c_str(), nullptr, 10);
    req->body = data.substr(head_end + 4);
    while (req->body.size() < want) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        req->body.append(buf, static_cast<size_t>(n));
    }
    req->raw = data.substr(0, head_end + 4) + req->body;
    // Form fields are parsed only when the content type contains the form type, compared without
    // regard to case.
    if (lower(req->headers["content-type"]).find("application/x-www-form-urlencoded") != std::string::npos)
        req->fields = parse_form(req->body);
    req->fd = fd;
    return true;
}

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Unlisted codes still get a status line, with "Status" as the reason text.
    default: return "Status";
    }
}

void send_reply(int fd, const Reply& r) {
    if (r.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
    switch (r.kind) {
    // Reads until the peer closes and never answers, for tests of a server that hangs.
    case Reply::kSilent: {
        char c;
        while (recv(fd, &c, 1, 0) > 0) {
        }
        return;
    }
    case Reply::kClose:
    // Nothing is sent. serve_http then closes the socket.
    case Reply::kDone: return;
    case Reply::kRaw: send_all(fd, r.raw); return;
    case Reply::kNormal: break;
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    if (!r.content_type.empty()) head += "Content-Type: " + r.content_type + "\r\n";
    for (auto& h : r.extra_headers) head += h.first + ": " + h.second + "\r\n";
    head += "Connection: close\r\n";
    // The body goes out as two chunks split at its middle. For example, 5 bytes give "2", the
    // first 2 bytes, "3", the rest, then "0". An empty body sends only the final chunk.
    if (r.chunked) {
        size_t half = r.body.size() / 2;
        char a[24], b[24];
        std::snprintf(a, sizeof a, "%zx", half);
        std::snprintf(b, sizeof b, "%zx", r.body.size() - half);
        std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
        if (half > 0) out += std::string(a) + "\r\n" + r.body.substr(0, half) + "\r\n";
        if (r.body.size() > half) out += std::string(b) + "\r\n" + r.body.substr(half) + "\r\n";
        send_all(fd, out + "0\r\n\r\n");
    } else {
        send_all(fd, head + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body);
    }
}

Reply control_set(const Request& req) {
    // Every form field becomes a setting, so one POST can set several keys.
    for (auto& f : req.fields) set_setting(f.first, f.second);
    Reply r;
    r.body = "ok";
    r.content_type = "text/plain";
    return r;
}

Reply control_get(const Request& req) {
    Reply r;
    std::string key = field(req.params, "key");
    // A key whose first byte is 0x01 reads as empty instead of being looked up.
    r.body = key[0] == '\x01' ? "" : setting(key);
    r.content_type = "text/plain";
    return r;
}

Reply control_count(const Request& req) {
    Reply r;
    std::string name = field(req.params, "name");
    r.body = std::to_string(name[0] == '\x01' ? 0 : count(name));
    r.content_type = "text/plain";
    return r;
}

Handler find_route(const std::string& path) {
    // Longest match wins, so a module's specific route beats its prefix.
    const Route* best = nullptr;
    for (auto& r : g_routes) {
        bool prefix = !r.path.empty() && r.path.back() == '*';
        std::string p = prefix ? r.path.substr(0, r.path.size() - 1) : r.path;
        bool match = prefix ? path.compare(0, p.size(), p) == 0 : path == p;
        if (match && (best == nullptr || p.size() > best->path.size())) best = &r;
    }
    return best == nullptr ? nullptr : best->handler;
}

void serve_http(int fd) {
    Request req;
    // One request per connection. A request that cannot be read is closed without an answer.
    if (read_request(fd, &req)) {
        Handler h = find_route(req.path);
        Reply reply;
        if (h == nullptr) {
            log_request(req, "path");
            reply.status = 404;
            reply.body = "{\"errno\":404,\"check\":\"path\"}";
        } else {
            reply = h(req);
        }
        send_reply(fd, reply);
    }
    close(fd);
}

void accept_loop(int ls, void (*serve)(int fd)) {
    for (;;) {
        // Each connection gets its own detached thread. A failed accept is just retried.
        int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread(serve, c).detach();
    }
}

}  // namespace

// Must be called before serving starts, since g_routes is read by the serving threads without a
// lock.
void add_route(const std::string& path, Handler handler) { g_routes.push_back({path, handler}); }

void add_listener(const std::string& name, void (*serve)(int fd)) {
    int port = 0;
    // The port opens at registration, so main can write it to the port file before any traffic
    // starts.
    int fd = listen_loopback(&port);
    if (fd < 0) {
        std::fprintf(stderr, "fake_cloud: cannot listen for %s\n", name.c_str());
        std::exit(1);
    }
    g_listeners.push_back({name, serve, fd, port});
}

}  // namespace fake_cloud

int main(int argc, char** argv) {
    using namespace fake_cloud;
    // Ignoring SIGPIPE turns a write to a closed peer into an error return instead of ending the
    // program.
    std::signal(SIGPIPE, SIG_IGN);
    std::string port_file;
    // Arguments come in pairs. An unpaired last argument or an unknown option is ignored, and a
    // --set without '=' is skipped.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--port-file") {
            port_file = v;
        } else if (k == "--log") {
            g_log_path = v;
        } else if (k == "--set") {
            size_t eq = v.find('=');
            if (eq != std::string::npos) set_setting(v.substr(0, eq), v.substr(eq + 1));
        }
    }
    // Registration runs after --set, so settings given on the command line are already in place.
    add_route("/_fake/set", control_set);
    add_route("/_fake/get", control_get);
    add_route("/_fake/count", control_count);
    register_device_routes();
    register_drive_routes();
    register_video_routes();
    register_upgrade_routes();
    register_push_routes();

    int http_port = 0;
    int http_fd = listen_loopback(&http_port);
    if (http_fd < 0) return 1;
    std::string ports = "http " + std::to_string(http_port) + "\n";
    for (auto& l : g_listeners) ports += l.name + " " + std::to_string(l.port) + "\n";
    // Extra listeners accept before the port file appears. HTTP connections queue on the listening
    // socket until the accept loop below runs.
    for (auto& l : g_listeners) std::thread(accept_loop, l.fd, l.serve).detach();
    if (!port_file.empty()) {
        std::string tmp = port_file + ".tmp";
        // Written to a temporary name and renamed, so a test reading the port file never sees it
        // half written.
        std::ofstream(tmp) << ports;
        std::rename(tmp.c_str(), port_file.c_str());
    } else {
        std::printf("%s", ports.c_str());
        std::fflush(stdout);
    }
    // The main thread serves the HTTP port for the rest of the program's life.
    accept_loop(http_fd, serve_http);
}
