// Stand-in for the device service on 127.0.0.1. It checks every request (path, method,
// headers, form fields and their signatures, computed here with OpenSSL on its own) and
// answers according to its mode:
//   ok        registration {"errno":0}; bind query {"errno":0,"tarsaid":ID,"tarsaname":NAME}
//   numeric   as ok, "tarsaid" as the number 42
//   noname    as ok, without "tarsaname"
//   chunked   as ok, body sent chunked
//   errno     {"errno":7}
//   noerrno   {"result":"none"}
//   garbage   a body that is not JSON
//   silent    reads the request and never answers
//   close     reads the request and closes without a byte
// A request that fails a check is answered {"errno":9001,"check":"<what>"}.
// Usage: fake_device_service --port-file F [--mode M] [--salt S] [--password P]
//        [--tarsaid ID] [--tarsaname NAME] [--log F]
// The log gets one line per request: "<path> <check result> <field>=<value>&...".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_mode = "ok", g_salt = "TARSA-7F3K-29QX-B8MZ1", g_password = "admin", g_id = "1001",
            g_name = "alice", g_log;

// Returns the 16-byte MD5 digest as 32 lowercase hex characters; the 33-byte buffer leaves room
// for the terminating NUL that each snprintf of two digits writes.
std::string md5_hex(const std::string& s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    char out[33];
    for (unsigned i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    return std::string(out, 32);
}

// Turns each "%XY" into the byte with hex value XY, e.g. "a%3Db" becomes "a=b"; a '%' without two
// characters after it is copied as is, and '+' is not turned into a space.
std::string percent_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct Request {
    std::string method, path, body;
    std::map<std::string, std::string> headers;  // lower-case names
    std::vector<std::pair<std::string, std::string>> fields;  // wire order
};

// Buffers until the blank line ending the headers, giving up once over 64 KiB have gathered
// without it, then reads the body up to Content-Length and splits it into form fields.
bool read_request(int fd, Request* req) {
    std::string data;
    char buf[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || data.size() > 65536) return false;
        data.append(buf, static_cast<size_t>(n));
    }
    // The method and path are the text before the first space and between the first and second
    // spaces of the request line.
    size_t sp1 = data.find(' '), sp2 = data.find(' ', sp1 + 1);
    req->method = data.substr(0, sp1);
    req->path = data.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = data.find("\r\n") + 2;
    while (pos < head_end) {
        size_t eol = data.find("\r\n", pos);
        std::string line = data.substr(pos, eol - pos);
        size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Header values keep everything after the colon untrimmed, so check compares them byte for
        // byte; a repeated header keeps its last value.
        req->headers[name] = colon == std::string::npos ? "" : line.substr(colon + 1);
        pos = eol + 2;
    }
    // A missing Content-Length reads as 0, so only body bytes that arrived with the headers are
    // kept.
    size_t want = std::strtoul(req->headers["content-length"].c_str(), nullptr, 10);
    req->body = data.substr(head_end + 4);
    while (req->body.size() < want) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        req->body.append(buf, static_cast<size_t>(n));
    }
    // Splits on '&' in order: "a&b=1" gives ("a","") and ("b","1"); an empty body gives no fields.
    size_t start = 0;
    while (start < req->body.size()) {
        size_t amp = req->body.find('&', start);
        if (amp == std::string::npos) amp = req->body.size();
        std::string pair = req->body.substr(start, amp - start);
        size_t eq = pair.find('=');
        req->fields.emplace_back(percent_decode(pair.substr(0, eq)),
                                 eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1)));
        start = amp + 1;
    }
    return true;
}

// The first field of that name wins; a missing one yields a value starting with byte 1, which
// callers tell apart from an empty value.
std::string field(const Request& r, const char* name) {
    for (auto& f : r.fields)
        if (f.first == name) return f.second;
    return "\x01missing";
}

// "" when the request is sound, else what is wrong with it.
std::string check(const Request& r) {
    if (r.method != "POST") return "method";
    // A copy, so operator[] can read absent headers as empty strings from a const request.
    auto h = r.headers;
    if (h["content-type"] != "application/x-www-form-urlencoded") return "content-type";
    if (h["user-agent"] != "VANTO-DEVICE") return "user-agent";
    if (h["connection"] != "close") return "connection";
    if (h["host"].empty()) return "host";
    if (std::to_string(r.body.size()) != h["content-length"]) return "content-length";
    std::string d = field(r, "deviceid");
    if (d.empty() || d[0] == '\x01') return "deviceid";
    if (r.path == "/vanto/RegisterDevice") {
        // Fields go on the wire in the reverse order of their addition.
        const char* order[] = {"di", "bindPasswd", "swVersion", "deviceVersion", "deviceSysVersion", "deviceName",
                               "deviceHardwareName", "cloudPushId", "deviceid"};
        // Exactly nine fields in this order, so a duplicate or extra field fails here.
        if (r.fields.size() != 9) return "field count";
        for (size_t i = 0; i < 9; ++i)
            if (r.fields[i].first != order[i]) return std::string("order ") + order[i];
        if (field(r, "deviceVersion") != "0") return "deviceVersion";
        // bindPasswd is md5(deviceid + password + salt); di then hashes deviceid, cloudPushId, the
        // "0" required for deviceVersion, bindPasswd and salt, in that order.
        std::string bp = md5_hex(d + g_password + g_salt);
        if (field(r, "bindPasswd") != bp) return "bindPasswd";
        if (field(r, "di") != md5_hex(d + field(r, "cloudPushId") + "0" + bp + g_salt)) return "di";
        return "";
    }
    if (r.path == "/vanto/GetDeviceBindInfo") {
        // The third field's name is not checked here; deviceid was already required to be present.
        if (r.fields.size() != 3 || r.fields[0].first != "di" || r.fields[1].first != "time") return "order";
        long long t = std::atoll(field(r, "time").c_str());
        // The time must be within 300 seconds of this host's clock either way; a non-numeric value
        // parses as 0 and fails.
        if (std::llabs(t - static_cast<long long>(std::time(nullptr))) > 300) return "time";
        if (field(r, "di") != md5_hex(d + field(r, "time") + g_salt)) return "di";
        return "";
    }
    return "path";
}

// Stops quietly on any send error; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void send_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Runs on its own detached thread for one connection, reading the global settings only.
void serve(int fd) {
    Request req;
    if (!read_request(fd, &req)) {
        close(fd);
        return;
    }
    std::string problem = check(req);
    // Logging happens before the mode is applied, so silent and close requests are still recorded.
    if (!g_log.empty()) {
        std::ofstream log(g_log, std::ios::app);
        log << req.path << " " << (problem.empty() ? "ok" : problem) << " ";
        for (auto& f : req.fields) log << f.first << "=" << f.second << "&";
        log << "\n";
    }
    if (g_mode == "silent") {
        char c;
        // Holds the connection until the client gives up and closes its side.
        while (recv(fd, &c, 1, 0) > 0) {
        }
        close(fd);
        return;
    }
    if (g_mode == "close") {
        close(fd);
        return;
    }
    std::string body;
    bool bind = req.path == "/vanto/GetDeviceBindInfo";
    // A failed check outranks every mode; errno, noerrno and garbage apply to both paths, while
    // numeric and noname only change the bind reply.
    if (!problem.empty()) {
        body = "{\"errno\":9001,\"check\":\"" + problem + "\"}";
    } else if (g_mode == "errno") {
        body = "{\"errno\":7}";
    } else if (g_mode == "noerrno") {
        body = "{\"result\":\"none\"}";
    } else if (g_mode == "garbage") {
        body = "<html>not json";
    } else if (!bind) {
        body = "{\"errno\":0}";
    } else if (g_mode == "numeric") {
        body = "{\"errno\":0,\"tarsaid\":42,\"tarsaname\":\"" + g_name + "\"}";
    } else if (g_mode == "noname") {
        body = "{\"errno\":0,\"tarsaid\":\"" + g_id + "\"}";
    } else {
        body = "{\"errno\":0,\"tarsaid\":\"" + g_id + "\",\"tarsaname\":\"" + g_name + "\"}";
    }
    std::string reply;
    if (g_mode == "chunked") {
        // Splits the body into two chunks with hex sizes: the 11-byte {"errno":0} goes as chunks
        // "5" and "6", then the zero-length last chunk.
        size_t half = body.size() / 2;
        char a[24], b[24];
        std::snprintf(a, sizeof a, "%zx", half);
        std::snprintf(b, sizeof b, "%zx", body.size() - half);
        reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(a) + "\r\n" + body.substr(0, half) +
                "\r\n" + b + "\r\n" + body.substr(half) + "\r\n0\r\n\r\n";
    } else {
        reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
    }
    send_all(fd, reply);
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string port_file;
    // Options are read in pairs; unknown keys and a lone trailing argument are ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--port-file") port_file = v;
        else if (k == "--mode") g_mode = v;
        else if (k == "--salt") g_salt = v;
        else if (k == "--password") g_password = v;
        else if (k == "--tarsaid") g_id = v;
        else if (k == "--tarsaname") g_name = v;
        else if (k == "--log") g_log = v;
    }
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left 0, so the kernel picks a free loopback port, read back by getsockname.
    if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 16) != 0) return 1;
    socklen_t len = sizeof sa;
    getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
    if (!port_file.empty()) {
        // Writing to a temporary name and renaming means a reader polling the port file never sees
        // it half-written.
        std::string tmp = port_file + ".tmp";
        std::ofstream(tmp) << ntohs(sa.sin_port) << "\n";
        std::rename(tmp.c_str(), port_file.c_str());
    } else {
        std::printf("%d\n", ntohs(sa.sin_port));
        std::fflush(stdout);
    }
    for (;;) {
        int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Each connection gets a detached thread, so a silent one does not block later requests.
        std::thread(serve, c).detach();
    }
}
