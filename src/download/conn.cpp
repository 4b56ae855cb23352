#include "download/conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/vn_util.h"
#include "download/download_service.h"
#include "download/segdl_args.h"
#include "net/http_request.h"

namespace {

constexpr int kMaxRedirects = 25;

int flag_set(const int* flag) {
    return flag != nullptr && std::atomic_ref<int>(*const_cast<int*>(flag)).load(std::memory_order_relaxed) != 0;
}

bool has_control_char(const char* s) {
    for (; *s != '\0'; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Copies [b, e) into dst; false when it does not fit.
template <size_t N>
bool copy_range(char (&dst)[N], const char* b, const char* e) {
    size_t n = static_cast<size_t>(e - b);
    if (n >= N) return false;
    memcpy(dst, b, n);
    dst[n] = '\0';
    return true;
}

// Removes "." and ".." segments from an absolute path (query left alone).
std::string normalise_path(const std::string& path) {
    size_t q = path.find('?');
    std::string p = path.substr(0, q), query = q == std::string::npos ? "" : path.substr(q);
    std::vector<std::string> parts;
    size_t i = 1;
    bool trailing = false;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string seg = p.substr(i, j - i);
        trailing = j == p.size() ? false : true;
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
            trailing = true;
        } else if (seg == ".") {
            trailing = true;
        } else if (!seg.empty() || j == p.size()) {
            parts.push_back(seg);
            trailing = false;
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& s : parts) out += "/" + s;
    if (out.empty() || (trailing && out.back() != '/')) out += "/";
    return out + query;
}

// Resolves a Location value against the current URL as a browser would: absolute,
// scheme-relative ("//host/..."), host-relative ("/...") or relative to the directory.
std::string resolve_location(const connection_t* conn, const char* loc) {
    if (strstr(loc, "://") != nullptr) return loc;
    const char* scheme = conn->proto == PROTO_FTP ? "ftp" : "http";
    if (loc[0] == '/' && loc[1] == '/') return std::string(scheme) + ":" + loc;
    std::string origin = std::string(scheme) + "://";
    if (conn->user[0] != '\0' && strcmp(conn->user, "anonymous") != 0)
        origin += std::string(conn->user) + ":" + conn->pass + "@";
    origin += std::string(conn->host) + ":" + std::to_string(conn->port);
    if (loc[0] == '/') return origin + normalise_path(loc);
    std::string file = conn->file;
    if (loc[0] == '?') return origin + conn->dir + file.substr(0, file.find('?')) + loc;
    return origin + normalise_path(std::string(conn->dir) + loc);
}

int connect_timeout_ms() { return download_service_connect_timeout() * 1000; }

const segdl_conf_t& default_conf() {
    static const segdl_conf_t conf = [] {
        segdl_conf_t c;
        conf_init(&c);
        return c;
    }();
    return conf;
}

bool use_proxy(const connection_t* conn) {
    if (conn->conf == nullptr || conn->conf->http_proxy[0] == '\0') return false;
    for (const char* e = conn->conf->no_proxy; *e != '\0'; e += strlen(e) + 1)
        if (strstr(conn->host, e) != nullptr) return false;
    return true;
}

}  // namespace

double conn_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string url_redact(const char* url) { return vn_url_for_log(url); }

int conn_wait_fd(int fd, short events, int timeout_ms, const int* abort_flag) {
    auto deadline = conn_now() + timeout_ms / 1000.0;
    for (;;) {
        if (flag_set(abort_flag)) return -1;
        double left = deadline - conn_now();
        if (left <= 0) return 0;
        int slice = static_cast<int>(left * 1000) + 1;
        if (slice > 250) slice = 250;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, slice);
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return 1;  // let the caller's read/write report it
    }
}

long conn_read(int fd, void* buf, size_t len, int timeout_s, const int* abort_flag) {
    for (;;) {
        ssize_t n = read(fd, buf, len);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (conn_wait_fd(fd, POLLIN, timeout_s * 1000, abort_flag) != 1) return -1;
    }
}

int conn_write_all(int fd, const void* buf, size_t len, int timeout_s, const int* abort_flag) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (conn_wait_fd(fd, POLLOUT, timeout_s * 1000, abort_flag) != 1) return 0;
            continue;
        }
        return 0;
    }
    return 1;
}

int tcp_connect(const char* host, int port, const char* local_if, const int* abort_flag) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    if (host == nullptr || host[0] == '\0' || getaddrinfo(host, service, &hints, &res) != 0 || res == nullptr)
        return -1;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (local_if != nullptr && local_if[0] != '\0') {
        addrinfo* la = nullptr;
        hints.ai_flags = AI_PASSIVE;
        if (getaddrinfo(local_if, "0", &hints, &la) != 0 || la == nullptr) {
            close(fd);
            return -1;
        }
        int b = bind(fd, la->ai_addr, la->ai_addrlen);
        freeaddrinfo(la);
        if (b != 0) {
            close(fd);
            return -1;
        }
    }
    if (socket_connect_addr(fd, res->ai_addr, res->ai_addrlen, connect_timeout_ms(), abort_flag) == 0) return fd;
    close(fd);
    return -1;
}

void conn_format_line(char* line, size_t size, const char* fmt, va_list ap) {
    vsnprintf(line, size - 3, fmt, ap);
    for (char* p = line; *p != '\0'; ++p)
        if (*p == '\r' || *p == '\n') *p = ' ';
}

int conn_set(connection_t* conn, const char* url) {
    if (url == nullptr || has_control_char(url)) return 0;
    const char* p = strstr(url, "://");
    if (p != nullptr) {
        if (url[0] == 'f' || url[0] == 'F') conn->proto = PROTO_FTP;
        else if (url[0] == 'h' || url[0] == 'H') conn->proto = PROTO_HTTP;
        else return 0;
        p += 3;
    } else {
        conn->proto = PROTO_FTP;
        p = url;
    }
    const char* slash = strchr(p, '/');
    const char* host_end = slash != nullptr ? slash : p + strlen(p);
    char hostpart[1024];
    if (!copy_range(hostpart, p, host_end)) return 0;
    // Directory and file.
    char path[1024];
    if (slash == nullptr) {
        vn_copy(path, "/");
    } else if (!copy_range(path, slash, slash + strlen(slash))) {
        return 0;
    }
    if (conn->proto == PROTO_HTTP) {
        http_encode(path, sizeof path);
        if (strlen(path) >= sizeof path - 1 && strchr(path, ' ') != nullptr) return 0;
    }
    char* q = strchr(path, '?');
    char* last = path;
    for (char* s = path; *s != '\0' && (q == nullptr || s < q); ++s)
        if (*s == '/') last = s;
    vn_copy(conn->file, last + 1);
    last[1] = '\0';
    vn_copy(conn->dir, path);
    // Credentials.
    char* at = strrchr(hostpart, '@');
    char* h = hostpart;
    conn->user[0] = conn->pass[0] = '\0';
    if (at != nullptr) {
        *at = '\0';
        h = at + 1;
        char* colon = strchr(hostpart, ':');
        if (colon != nullptr) {
            *colon = '\0';
            vn_copy(conn->pass, colon + 1);
        }
        vn_copy(conn->user, hostpart);
    } else if (conn->proto == PROTO_FTP) {
        vn_copy(conn->user, "anonymous");
        vn_copy(conn->pass, conn->conf != nullptr ? conn->conf->ftp_anon_pass : default_conf().ftp_anon_pass);
    }
    // Host and port.
    char* colon = strrchr(h, ':');
    if (h[0] == '[') {  // IPv6 literal
        char* close_br = strchr(h, ']');
        if (close_br == nullptr) return 0;
        colon = close_br[1] == ':' ? close_br + 1 : nullptr;
        *close_br = '\0';
        ++h;
    }
    if (colon != nullptr) {
        *colon = '\0';
        char* end = nullptr;
        long port = strtol(colon + 1, &end, 10);
        conn->port = (end == colon + 1 || port > 65535) ? 0 : static_cast<int>(port);
    } else {
        conn->port = conn->proto == PROTO_FTP ? 21 : 80;
    }
    vn_copy(conn->host, h);
    return conn->port > 0 && conn->host[0] != '\0' ? 1 : 0;
}

const char* conn_url(const connection_t* conn) {
    thread_local std::string text;
    text = conn->proto == PROTO_FTP ? "ftp://" : "http://";
    if (conn->user[0] != '\0' && strcmp(conn->user, "anonymous") != 0)
        text.append(conn->user).append(":").append(conn->pass).append("@");
    bool v6 = strchr(conn->host, ':') != nullptr;
    if (v6) text.append("[");
    text.append(conn->host);
    if (v6) text.append("]");
    text.append(":").append(std::to_string(conn->port)).append(conn->dir).append(conn->file);
    return text.c_str();
}

namespace {

void prepare_records(connection_t* conn) {
    int timeout = conn->conf != nullptr ? conn->conf->connection_timeout : 45;
    conn->http.abort_flag = conn->ftp.abort_flag = conn->abort_flag;
    conn->http.timeout = conn->ftp.timeout = timeout;
    conn->http.local_if = conn->ftp.local_if = conn->local_if;
}

}  // namespace

int conn_init(connection_t* conn) {
    prepare_records(conn);
    conn->proxy = use_proxy(conn) ? 1 : 0;
    conn->fd = -1;
    if (conn->proto == PROTO_FTP && conn->proxy == 0) {
        int ok = ftp_connect(&conn->ftp, conn->host, conn->port, conn->user, conn->pass) &&
                 ftp_cwd(&conn->ftp, conn->dir);
        conn->message = conn->ftp.message.c_str();
        if (!ok) {
            ftp_disconnect(&conn->ftp);
            return 0;
        }
        return 1;
    }
    int ok = core_http_connect(&conn->http, conn->proto, conn->proxy ? conn->conf->http_proxy : "", conn->host,
                               conn->port, conn->user, conn->pass);
    conn->message = conn->http.headers;
    if (!ok) {
        http_disconnect(&conn->http);
        return 0;
    }
    conn->fd = conn->http.fd;
    return 1;
}

int conn_setup(connection_t* conn) {
    prepare_records(conn);
    conn->restarted = 0;
    conn->fatal = 0;
    if (conn->proto == PROTO_FTP && use_proxy(conn) == false) {
        if (conn->ftp.fd < 0 && !conn_init(conn)) return 0;
        if (!ftp_data(&conn->ftp)) {
            conn->message = conn->ftp.message.c_str();
            return 0;
        }
        conn->fd = conn->ftp.data_fd;
        if (conn->currentbyte > 0) {
            ftp_command(&conn->ftp, "REST %lld", static_cast<long long>(conn->currentbyte));
            int st = ftp_wait(&conn->ftp);
            conn->message = conn->ftp.message.c_str();
            if (st / 100 != 3 && conn->ftp.status / 100 != 2) return 0;
        }
        return 1;
    }
    if (conn->http.fd < 0 && !conn_init(conn)) return 0;
    conn->http.firstbyte = conn->currentbyte;
    conn->http.lastbyte = conn->lastbyte >= CONN_NO_SIZE - 1 ? 0 : conn->lastbyte;
    char path[2048];
    snprintf(path, sizeof path, "%s%s", conn->dir, conn->file);
    http_get(&conn->http, path);
    if (conn->conf != nullptr) {
        http_addheader(&conn->http, "User-Agent: %s", conn->conf->user_agent);
        for (int i = 0; i < conn->conf->add_header_count && i < SEGDL_MAX_HEADERS; ++i)
            http_addheader(&conn->http, "%s", conn->conf->add_header[i]);
    }
    return 1;
}

int conn_exec(connection_t* conn) {
    if (conn->proto == PROTO_FTP && use_proxy(conn) == false) {
        int ok = ftp_command(&conn->ftp, "RETR %s", conn->file) && ftp_wait(&conn->ftp) / 100 == 1;
        conn->message = conn->ftp.message.c_str();
        return ok ? 1 : 0;
    }
    conn->message = conn->http.headers;
    if (!http_exec(&conn->http)) return 0;
    conn->fd = conn->http.fd;
    int st = conn->http.status;
    if (st / 100 != 2) return 0;
    if (conn->http.firstbyte > 0) {
        if (st == 206) {
            // Only a part that starts exactly where we resume may continue the file.
            if (conn->http.content_range_start != conn->http.firstbyte) {
                vn_copy(conn->http.headers, "Content-Range does not match the requested range.\n");
                conn->fatal = 1;
                return 0;
            }
        } else {
            // The server ignored the range: the whole body follows, from byte 0.
            conn->restarted = 1;
            conn->currentbyte = 0;
        }
    }
    return 1;
}

int conn_info(connection_t* conn) {
    if (conn->proto == PROTO_FTP && use_proxy(conn) == false) {
        prepare_records(conn);
        if (conn->ftp.fd < 0 && !conn_init(conn)) return 0;
        ftp_command(&conn->ftp, "REST %lld", 1LL);
        int st = ftp_wait(&conn->ftp);
        if (st / 100 == 3 || conn->ftp.status / 100 == 2) {
            conn->supported = 1;
            ftp_command(&conn->ftp, "REST %lld", 0LL);
            ftp_wait(&conn->ftp);
        } else {
            conn->supported = 0;
        }
        if (!ftp_cwd(&conn->ftp, conn->dir)) {
            conn->message = conn->ftp.message.c_str();
            return 0;
        }
        int64_t size = ftp_size(&conn->ftp, conn->file, sizeof conn->file, kMaxRedirects);
        conn->message = conn->ftp.message.c_str();
        if (size < 0) conn->supported = 0;
        if (size == -1) return 0;
        conn->size = size == -2 ? CONN_NO_SIZE : size;
        return 1;
    }
    for (int redirects = 0;;) {
        conn->currentbyte = 0;
        if (!conn_setup(conn)) return 0;
        conn_exec(conn);
        conn_disconnect(conn);
        conn->message = conn->http.headers;
        int st = conn->http.status;
        if (st / 100 == 3) {
            const char* loc = http_header(&conn->http, "location:");
            if (loc == nullptr) return 0;
            char value[1001] = {};
            if (sscanf(loc, "%1000s", value) != 1) return 0;
            if (++redirects >= kMaxRedirects) {
                vn_copy(conn->http.headers, "Too many redirects.\n");
                return 0;
            }
            std::string next = resolve_location(conn, value);
            if (!conn_set(conn, next.c_str())) {
                vn_copy(conn->http.headers, "Invalid redirect location.\n");
                return 0;
            }
            continue;
        }
        int64_t size = http_size(&conn->http);
        if ((st == 200 || st == 206) && size >= 0 && !conn->http.chunked) {
            conn->supported = 1;
            conn->size = size;
        } else if (st == 200 || st == 206) {
            conn->supported = 0;
            conn->size = CONN_NO_SIZE;
        } else {
            char* lf = strchr(conn->http.headers, '\n');
            if (lf != nullptr) *lf = '\0';
            else vn_copy(conn->http.headers, "Unknown HTTP error.\n");
            return 0;
        }
        return 1;
    }
}

void conn_disconnect(connection_t* conn) {
    if (conn->proto == PROTO_FTP && conn->proxy == 0) ftp_disconnect(&conn->ftp);
    else http_disconnect(&conn->http);
    conn->fd = -1;
}

int conn_fetch(const char* url, std::string* out, size_t max_bytes, const int* abort_flag) {
    if (out == nullptr) return 0;
    out->clear();
    auto conf = std::make_unique<segdl_conf_t>();
    conf_init(conf.get());
    auto conn = std::make_unique<connection_t>();
    conn->conf = conf.get();
    conn->abort_flag = abort_flag;
    conn->local_if = "";
    if (!conn_set(conn.get(), url) || !conn_info(conn.get())) return 0;
    if (conn->size != CONN_NO_SIZE && static_cast<uint64_t>(conn->size) > max_bytes) return 0;
    conn->currentbyte = 0;
    conn->lastbyte = conn->size == CONN_NO_SIZE ? CONN_NO_SIZE - 1 : conn->size - 1;
    int ok = conn_setup(conn.get()) && conn_exec(conn.get());
    if (ok) {
        char buf[16384];
        long n;
        while ((n = conn_read(conn->fd, buf, sizeof buf, conf->connection_timeout, abort_flag)) > 0) {
            out->append(buf, static_cast<size_t>(n));
            if (out->size() > max_bytes + 65536) break;
            if (conn->size != CONN_NO_SIZE && !conn->http.chunked && static_cast<int64_t>(out->size()) >= conn->size)
                break;
        }
        if (n < 0) ok = 0;
    }
    bool chunked = conn->proto == PROTO_HTTP || conn->proxy ? conn->http.chunked != 0 : false;
    conn_disconnect(conn.get());
    if (conn->proto == PROTO_FTP && !conn->proxy) ftp_disconnect(&conn->ftp);
    if (!ok) return 0;
    if (chunked) {
        // Decode the whole body: "<hex>[;ext]\r\n<data>\r\n" ... "0\r\n".
        std::string body;
        size_t pos = 0;
        for (;;) {
            size_t eol = out->find("\r\n", pos);
            if (eol == std::string::npos) return 0;
            unsigned long long len = strtoull(out->c_str() + pos, nullptr, 16);
            if (len == 0) break;
            if (eol + 2 + len > out->size() || body.size() + len > max_bytes) return 0;
            body.append(*out, eol + 2, len);
            pos = eol + 2 + len + 2;
        }
        *out = std::move(body);
    } else if (conn->size != CONN_NO_SIZE) {
        if (static_cast<int64_t>(out->size()) < conn->size) return 0;
        out->resize(static_cast<size_t>(conn->size));
    }
    return out->size() <= max_bytes ? 1 : 0;
}
