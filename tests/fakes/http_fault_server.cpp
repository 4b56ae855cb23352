// A scripted HTTP server for the faults a real server will not produce on demand.
//   http_fault_server --port P --file F --mode MODE [--k K] [--skip S] [--times T] [--log L]
// Serves file F for every path (with Range support unless the mode says otherwise).
// Requests are numbered from 0; requests S .. S+T-1 (default 1 .. 1, so the size probe
// stays clean) get the fault of MODE:
//   ok                 no fault
//   reset              send the head and K body bytes, then reset the connection
//   silence_headers    send the head, then say nothing more
//   silence_body       send the head and K body bytes, then say nothing more
//   short              send the head and K body bytes, then close normally
//   silence_accept     (every request) read the request and never answer
//   lying_length       (every request) announce K as Content-Length, send the file, close
//   endless_headers    (every request) a status line followed by header lines forever
//   redirect_loop      (every request) 302 to the same path
//   redirect_chain     (every request) /r/N redirects to N-1 (absolute, host-relative and
//                      relative Location values in turn); /r/0 serves the file
//   range_ignored      (every request) 200 with the whole file, Range ignored
//   bad_range          range requests get 206 whose Content-Range starts one byte late
//   chunked            (every request) chunked body, header names in odd case, chunk
//                      extensions, chunks written in small pieces so headers split
//   no_length          (every request) 200 without Content-Length, close at the end
//   status             (every request) reply with status K
//   trickle_head       send the reply head one byte every K milliseconds, then the body
//   trickle_body       send the head and K body bytes, then 4 body bytes a second
//   keepalive_drop     (every request) no "Connection: close" (so HTTP/1.1 keeps the
//                      connection), but close it after the response all the same
// --log L appends "<request line> | <Range value>" per request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string g_mode = "ok";
std::string g_body;
long long g_k = 0;
int g_skip = 1, g_times = 1;
std::atomic<int> g_requests{0};
std::string g_log;
std::mutex g_log_mutex;

bool send_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

void hold(int fd) {
    // Keep the connection open and silent until the client goes away (or a minute).
    char c;
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (recv(fd, &c, 1, 0) > 0) {
    }
}

void reset(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

std::string read_head(int fd) {
    std::string head;
    char c;
    while (head.size() < 65536 && recv(fd, &c, 1, 0) == 1) {
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    return head;
}

std::string header_value(const std::string& head, const std::string& name) {
    std::istringstream in(head);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':') {
            std::string v = line.substr(name.size() + 1);
            while (!v.empty() && (v[0] == ' ')) v.erase(0, 1);
            while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
            return v;
        }
    }
    return "";
}

void serve_file(int fd, const std::string& head, bool faulty) {
    long long size = static_cast<long long>(g_body.size());
    long long start = 0, end = size - 1;
    std::string range = header_value(head, "Range");
    bool partial = false;
    if (!range.empty() && g_mode != "range_ignored" && sscanf(range.c_str(), "bytes=%lld-", &start) == 1) {
        const char* dash = strchr(range.c_str(), '-');
        if (dash != nullptr && dash[1] != '\0') end = atoll(dash + 1);
        if (end >= size) end = size - 1;
        partial = true;
    }
    if (partial && start > end) {
        send_all(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    long long len = end - start + 1;
    std::ostringstream h;
    if (g_mode == "status") {
        h << "HTTP/1.1 " << g_k << " Scripted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send_all(fd, h.str());
        return;
    }
    if (partial) {
        long long shown = g_mode == "bad_range" ? start + 1 : start;
        h << "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " << shown << "-" << end << "/" << size << "\r\n";
    } else {
        h << "HTTP/1.1 200 OK\r\n";
    }
    if (g_mode == "chunked") {
        h << "transfer-encoding: Chunked\r\nConnection: close\r\n\r\n";
        send_all(fd, h.str());
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        long long pos = 0;
        unsigned step = 0;
        while (pos < size) {
            long long n = 1 + (step * 977) % 3000;
            if (n > size - pos) n = size - pos;
            char hdr[64];
            snprintf(hdr, sizeof hdr, step % 3 == 0 ? "%llx;ext=\"a b\"\r\n" : "%llX\r\n", n);
            std::string piece = std::string(hdr) + g_body.substr(static_cast<size_t>(pos), static_cast<size_t>(n)) + "\r\n";
            // Cut the piece so that chunk headers fall across reads.
            size_t cut = piece.size() > 3 ? 1 + step % (piece.size() - 2) : piece.size();
            if (!send_all(fd, piece.substr(0, cut))) return;
            if (step % 7 == 0) usleep(2000);
            if (!send_all(fd, piece.substr(cut))) return;
            pos += n;
            ++step;
        }
        send_all(fd, "0\r\nX-Trailer: y\r\n\r\n");
        return;
    }
    if (g_mode == "lying_length") h << "Content-Length: " << g_k << "\r\n";
    else if (g_mode != "no_length") h << "Content-Length: " << len << "\r\n";
    h << (g_mode == "keepalive_drop" ? "\r\n" : "Connection: close\r\n\r\n");
    if (faulty && g_mode == "trickle_head") {
        for (char c : h.str()) {
            if (!send_all(fd, std::string(1, c))) return;
            usleep(static_cast<useconds_t>(g_k * 1000));
        }
    } else if (!send_all(fd, h.str())) {
        return;
    }
    if (faulty && g_mode == "silence_headers") return hold(fd);
    std::string body = g_body.substr(static_cast<size_t>(start), static_cast<size_t>(len));
    if (faulty && g_mode == "trickle_body") {
        size_t fast = static_cast<size_t>(std::min<long long>(g_k, len));
        if (!send_all(fd, body.substr(0, fast))) return;
        for (size_t i = fast; i < body.size(); i += 4) {
            usleep(1000000);
            if (!send_all(fd, body.substr(i, 4))) return;
        }
        return;
    }
    if (faulty && (g_mode == "reset" || g_mode == "silence_body" || g_mode == "short")) {
        send_all(fd, body.substr(0, static_cast<size_t>(std::min<long long>(g_k, len))));
        if (g_mode == "reset") return reset(fd);
        if (g_mode == "silence_body") return hold(fd);
        return;
    }
    send_all(fd, body);
}

void handle(int fd, int port) {
    std::string head = read_head(fd);
    if (head.empty()) {
        close(fd);
        return;
    }
    int idx = g_requests.fetch_add(1);
    std::string line = head.substr(0, head.find("\r\n"));
    if (!g_log.empty()) {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        std::ofstream(g_log, std::ios::app) << line << " | " << header_value(head, "Range") << "\n";
    }
    bool faulty = idx >= g_skip && idx < g_skip + g_times;
    std::string path;
    {
        std::istringstream in(line);
        std::string method;
        in >> method >> path;
    }
    if (g_mode == "silence_accept") {
        hold(fd);
    } else if (g_mode == "endless_headers") {
        send_all(fd, "HTTP/1.1 200 OK\r\n");
        for (int i = 0; i < 10000000; ++i)
            if (!send_all(fd, "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n")) break;
    } else if (g_mode == "redirect_loop") {
        send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + path + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (g_mode == "redirect_chain" && path.rfind("/r/", 0) == 0 && atoi(path.c_str() + 3) > 0) {
        int n = atoi(path.c_str() + 3);
        std::string loc;
        switch (n % 3) {
            case 0: loc = "http://127.0.0.1:" + std::to_string(port) + "/r/" + std::to_string(n - 1); break;
            case 1: loc = "/r/" + std::to_string(n - 1); break;
            default: loc = std::to_string(n - 1); break;
        }
        send_all(fd, "HTTP/1.1 302 Found\r\nlocation: " + loc + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
        serve_file(fd, head, faulty);
    }
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    int port = 0;
    std::string file;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--port") port = atoi(v.c_str());
        else if (a == "--file") file = v;
        else if (a == "--mode") g_mode = v;
        else if (a == "--k") g_k = atoll(v.c_str());
        else if (a == "--skip") g_skip = atoi(v.c_str());
        else if (a == "--times") g_times = atoi(v.c_str());
        else if (a == "--log") g_log = v;
    }
    if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        g_body = s.str();
    }
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 64) != 0) {
        perror("bind");
        return 1;
    }
    for (;;) {
        int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread(handle, fd, port).detach();
    }
}
