/*
 * Turns a URL into a connection_t (protocol, host, port, credentials, directory, file), opens FTP
 * or HTTP connections for it, and drives requests for byte ranges. conn_info probes size and range
 * support and follows HTTP redirects; conn_setup then conn_exec start a transfer; conn_take reads
 * data; conn_release or conn_disconnect ends it. prepare_records copies timeouts, deadline, abort
 * flag and local interface into the HTTP and FTP records before each use. A dl_session_t shared by
 * connections keeps at most one idle keep-alive socket, which conn_release parks and adopt_idle
 * takes back when the host, port and proxy all match.
 */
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
#include "download/dl_record.h"
#include "download/segdl_args.h"
#include "net/chunked.h"
#include "net/vn_socket.h"

namespace {

// Used both as the HTTP redirect limit and as an argument to ftp_size.
constexpr int kMaxRedirects = 25;

bool has_control_char(const char* s) {
    for (; *s != '\0'; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        // Rejecting control bytes keeps CR or LF out of request lines built from the URL.
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Copies [b, e) into dst; false when it does not fit.
template <size_t N>
bool copy_range(char (&dst)[N], const char* b, const char* e) {
    size_t n = static_cast<size_t>(e - b);
    // n equal to N is refused too, because the terminator also needs room.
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
    // Scanning starts after the leading slash, so the path must be absolute. For example,
    // "/a/b/../c" becomes "/a/c", "/a/.." becomes "/", and "/a/b/../c/./" becomes "/a/c/".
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
    // The scheme is always "ftp" or "http", taken from the connection's protocol.
    if (strstr(loc, "://") != nullptr) return loc;
    const char* scheme = conn->proto == PROTO_FTP ? "ftp" : "http";
    if (loc[0] == '/' && loc[1] == '/') return std::string(scheme) + ":" + loc;
    std::string origin = std::string(scheme) + "://";
    // Credentials are carried over unless the user is the FTP anonymous login.
    if (conn->user[0] != '\0' && strcmp(conn->user, "anonymous") != 0)
        origin += std::string(conn->user) + ":" + conn->pass + "@";
    origin += std::string(conn->host) + ":" + std::to_string(conn->port);
    if (loc[0] == '/') return origin + normalise_path(loc);
    std::string file = conn->file;
    // With dir "/a/", file "x?y" and loc "?z", the result is origin + "/a/x?z": the old query is
    // replaced.
    if (loc[0] == '?') return origin + conn->dir + file.substr(0, file.find('?')) + loc;
    return origin + normalise_path(std::string(conn->dir) + loc);
}

// Reply bodies up to this size are read to their end so that the connection can serve
// the next request (redirects, a probe whose body the transfer cannot use).
constexpr int64_t kDrainMax = 65536;

const segdl_conf_t& default_conf() {
    // Built once, on first use, and used wherever a connection has no settings of its own.
    static const segdl_conf_t conf = [] {
        segdl_conf_t c;
        conf_init(&c);
        return c;
    }();
    return conf;
}

bool use_proxy(const connection_t* conn) {
    if (conn->conf == nullptr || conn->conf->http_proxy[0] == '\0') return false;
    // no_proxy is a run of NUL-terminated entries ending with an empty one; a host containing any
    // entry as a substring, such as "db.local" containing "local", is reached directly.
    for (const char* e = conn->conf->no_proxy; *e != '\0'; e += strlen(e) + 1)
        if (strstr(conn->host, e) != nullptr) return false;
    return true;
}

}  // namespace

// Seconds on the steady clock, so a change of wall-clock time does not affect intervals.
double conn_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int conn_set(connection_t* conn, const char* url) {
    if (url == nullptr || has_control_char(url)) return 0;
    // Without "://" the URL is taken as FTP; with it, only the first letter of the scheme decides
    // the protocol.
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
        // A path that fills the buffer while still holding a space is rejected.
        if (strlen(path) >= sizeof path - 1 && strchr(path, ' ') != nullptr) return 0;
    }
    char* q = strchr(path, '?');
    char* last = path;
    // Only slashes before the '?' count, so "/a/b/c.ts?x=/y" gives dir "/a/b/" and file
    // "c.ts?x=/y".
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
        // For a bracketed literal, only a ':' directly after ']' introduces a port; colons inside
        // the brackets belong to the address.
        colon = close_br[1] == ':' ? close_br + 1 : nullptr;
        *close_br = '\0';
        ++h;
    }
    if (colon != nullptr) {
        *colon = '\0';
        char* end = nullptr;
        long port = strtol(colon + 1, &end, 10);
        // A missing number or one above 65535 gives port 0; this, a negative port or an empty host
        // makes the call return 0. Fields set earlier in the call keep their new values.
        conn->port = (end == colon + 1 || port > 65535) ? 0 : static_cast<int>(port);
    } else {
        conn->port = conn->proto == PROTO_FTP ? 21 : 80;
    }
    vn_copy(conn->host, h);
    return conn->port > 0 && conn->host[0] != '\0' ? 1 : 0;
}

const char* conn_url(const connection_t* conn) {
    // The returned text lives in a per-thread buffer and is valid until that thread's next call.
    thread_local std::string text;
    text = conn->proto == PROTO_FTP ? "ftp://" : "http://";
    if (conn->user[0] != '\0' && strcmp(conn->user, "anonymous") != 0)
        text.append(conn->user).append(":").append(conn->pass).append("@");
    // A host containing ':' is an IPv6 address and is bracketed again so the port stays
    // unambiguous.
    bool v6 = strchr(conn->host, ':') != nullptr;
    if (v6) text.append("[");
    text.append(conn->host);
    if (v6) text.append("]");
    text.append(":").append(std::to_string(conn->port)).append(conn->dir).append(conn->file);
    return text.c_str();
}

namespace {

void prepare_records(connection_t* conn) {
    // Without settings, the defaults are 45 s per operation and 30 s to connect; a non-positive
    // connect_timeout also falls back to 30.
    int timeout = conn->conf != nullptr ? conn->conf->connection_timeout : 45;
    int connect_timeout = conn->conf != nullptr && conn->conf->connect_timeout > 0 ? conn->conf->connect_timeout : 30;
    conn->http.abort_flag = conn->ftp.abort_flag = conn->abort_flag;
    conn->http.timeout = conn->ftp.timeout = timeout;
    conn->http.connect_timeout = conn->ftp.connect_timeout = connect_timeout;
    conn->http.deadline = conn->ftp.deadline = conn->setup_deadline;
    conn->http.local_if = conn->ftp.local_if = conn->local_if;
}

// FTP through a proxy travels over the HTTP record too.
bool is_http(const connection_t* conn) { return conn->proto == PROTO_HTTP || conn->proxy; }

// Connects the HTTP record directly or through the settings' proxy.
int http_dial(connection_t* conn) {
    char proxy_host[1024] = {};
    int proxy_port = 0;
    if (conn->proxy) {
        // The proxy string is parsed with conn_set into a separate connection so that this
        // connection's fields stay untouched.
        auto scratch = std::make_unique<connection_t>();
        if (!conn_set(scratch.get(), conn->conf->http_proxy)) {
            snprintf(conn->http.headers, sizeof conn->http.headers, "Invalid proxy string: %s\n",
                     url_redact(conn->conf->http_proxy).c_str());
            return 0;
        }
        vn_copy(proxy_host, scratch->host);
        proxy_port = scratch->port;
    }
    return core_http_connect(&conn->http, conn->proto, proxy_host, proxy_port, conn->host, conn->port, conn->user,
                             conn->pass, &conn->unreachable);
}

const char* proxy_of(const connection_t* conn) { return conn->proxy ? conn->conf->http_proxy : ""; }

// Takes the session's idle connection when it leads to the same server the same way.
bool adopt_idle(connection_t* conn) {
    dl_session_t* s = conn->session;
    if (s == nullptr || s->fd < 0) return false;
    // A mismatch closes the idle socket, because the session keeps only one and it is of no use to
    // this connection.
    if (s->host != conn->host || s->port != conn->port || s->proxy != proxy_of(conn)) {
        s->close_idle();
        return false;
    }
    http_adopt(&conn->http, s->fd, conn->proto, conn->proxy != 0, conn->host, conn->port, conn->user, conn->pass);
    // The socket now belongs to the HTTP record; clearing fd keeps the session from closing it.
    s->fd = -1;
    return true;
}

// Reads the rest of a small reply body so that the connection is free for the next
// request. true when the body is complete and the connection may be reused.
bool drain_body(connection_t* conn) {
    http_conn_t& h = conn->http;
    // Only a non-chunked body of known length up to kDrainMax on a keep-alive connection is
    // drained; anything else gives up on reuse.
    if (!h.keep_alive || h.chunked || h.body_left < 0 || h.body_left > kDrainMax) return false;
    char buf[4096];
    while (h.body_left > 0) {
        size_t want = h.body_left < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(h.body_left) : sizeof buf;
        long n = http_take(&h, buf, want);
        if (n < 0 && errno == EAGAIN) {
            // When nothing is ready, it waits up to the operation timeout; a time-out, abort or
            // error gives up.
            if (vn_sock_wait(h.fd, POLLIN, vn_sock_deadline(h.timeout * 1000LL), conn->abort_flag) != 1) return false;
            continue;
        }
        if (n <= 0) return false;
        h.body_left -= n;
    }
    // Bytes beyond the body would corrupt the next reply, so their presence forbids reuse.
    return !http_has_pending(&h);
}

}  // namespace

int conn_init(connection_t* conn) {
    prepare_records(conn);
    conn->proxy = use_proxy(conn) ? 1 : 0;
    conn->fd = -1;
    conn->unreachable = 0;
    conn->probe_open = 0;
    if (conn->proto == PROTO_FTP && conn->proxy == 0) {
        int ok = ftp_connect(&conn->ftp, conn->host, conn->port, conn->user, conn->pass, &conn->unreachable) &&
                 ftp_cwd(&conn->ftp, conn->dir);
        // message points into the record, so it stays valid only while the record's text is
        // unchanged.
        conn->message = conn->ftp.message.c_str();
        if (!ok) {
            ftp_disconnect(&conn->ftp);
            return 0;
        }
        return 1;
    }
    // An idle session socket is tried first; a new connection is dialled only when none fits.
    int ok = adopt_idle(conn) || http_dial(conn);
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
        // The control connection is opened only when none exists yet.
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
            // A 3xx reply to REST, or a 2xx status, counts as accepted.
            if (st / 100 != 3 && conn->ftp.status / 100 != 2) return 0;
        }
        return 1;
    }
    if (conn->http.fd < 0 && !conn_init(conn)) return 0;
    conn->http.firstbyte = conn->currentbyte;
    // An end at or near CONN_NO_SIZE is passed as 0 instead of a real end byte.
    conn->http.lastbyte = conn->lastbyte >= CONN_NO_SIZE - 1 ? 0 : conn->lastbyte;
    char path[2048];
    snprintf(path, sizeof path, "%s%s", conn->dir, conn->file);
    // This only builds the request; conn_exec sends it.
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
        // RETR must be answered with a 1xx preliminary reply, meaning the data transfer has begun.
        int ok = ftp_command(&conn->ftp, "RETR %s", conn->file) && ftp_wait(&conn->ftp) / 100 == 1;
        conn->message = conn->ftp.message.c_str();
        return ok ? 1 : 0;
    }
    conn->message = conn->http.headers;
    int nothing_back = 0;
    if (!http_exec(&conn->http, &nothing_back)) {
        // A kept connection may have been closed by the server just before the request
        // went out: that is no failure of the server, so ask once more on a new one.
        if (!conn->http.reused || !nothing_back || conn->fd < 0) return 0;
        // The request text is copied before disconnecting and put into the redialled record.
        std::string request = conn->http.request;
        http_disconnect(&conn->http);
        if (!http_dial(conn)) {
            conn->fd = -1;
            return 0;
        }
        vn_copy(conn->http.request, request.c_str());
        if (!http_exec(&conn->http)) return 0;
    }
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
    // Each request of the probe is one set-up, bounded like any other; the bound ends
    // with the probe so that a reply kept open for the transfer is not cut by it.
    struct setup_bound {
        connection_t* c;
        // The destructor runs on every return path, so no deadline outlives the probe.
        ~setup_bound() { c->setup_deadline = c->http.deadline = c->ftp.deadline = 0; }
    } bound{conn};
    conn->setup_deadline = conn_setup_deadline(conn);
    if (conn->proto == PROTO_FTP && use_proxy(conn) == false) {
        prepare_records(conn);
        if (conn->ftp.fd < 0 && !conn_init(conn)) return 0;
        // REST 1 is only a probe of whether resuming is supported; REST 0 afterwards undoes the
        // offset.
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
        // ftp_size returns -1 on failure and -2 when the size is unknown; in both cases resuming
        // is marked unsupported.
        if (size == -1) return 0;
        conn->size = size == -2 ? CONN_NO_SIZE : size;
        return 1;
    }
    for (int redirects = 0;;) {
        conn->currentbyte = 0;
        // Each redirect hop gets its own fresh set-up deadline and starts again from byte 0.
        conn->setup_deadline = conn_setup_deadline(conn);
        if (!conn_setup(conn)) return 0;
        int answered = conn_exec(conn);
        conn->message = conn->http.headers;
        int st = conn->http.status;
        // A reply of known length on a connection the server keeps stays open: the
        // transfer from byte 0 continues on it without a second request.
        bool keep = answered && (st == 200 || st == 206) && conn->session != nullptr && conn->http.keep_alive &&
                    !conn->http.chunked && conn->http.body_left >= 0 && conn->http.content_range_start <= 0;
        if (keep) conn->probe_open = 1;
        else conn_release(conn, answered && conn->session != nullptr && drain_body(conn));
        if (st / 100 == 3) {
            const char* loc = http_header(&conn->http, "location:");
            if (loc == nullptr) return 0;
            char value[1001] = {};
            // Only the first token of the header value is used, at most 1000 characters.
            if (sscanf(loc, "%1000s", value) != 1) return 0;
            // The check comes before following, so the 25th redirect is refused and at most 24 are
            // followed.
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
        // Range support is assumed only when the length is known and the body is not chunked.
        if ((st == 200 || st == 206) && size >= 0 && !conn->http.chunked) {
            conn->supported = 1;
            conn->size = size;
        } else if (st == 200 || st == 206) {
            conn->supported = 0;
            conn->size = CONN_NO_SIZE;
        } else {
            char* lf = strchr(conn->http.headers, '\n');
            // Only the status line is kept as the error message.
            if (lf != nullptr) *lf = '\0';
            else vn_copy(conn->http.headers, "Unknown HTTP error.\n");
            return 0;
        }
        return 1;
    }
}

int64_t conn_setup_deadline(const connection_t* conn) {
    int seconds = conn->conf != nullptr ? conn->conf->reconnect_delay : 20;
    // Uses reconnect_delay (20 s without settings), with a floor of 1 s.
    return vn_sock_deadline(static_cast<int64_t>(seconds > 0 ? seconds : 1) * 1000);
}

void conn_disconnect(connection_t* conn) {
    if (conn->proto == PROTO_FTP && conn->proxy == 0) ftp_disconnect(&conn->ftp);
    else http_disconnect(&conn->http);
    conn->fd = -1;
    // probe_open is cleared, so a reply kept open by conn_info is no longer counted on.
    conn->probe_open = 0;
}

long conn_take(connection_t* conn, char* buf, size_t len) {
    // http_take may return bytes already buffered by the HTTP record before it reads the socket.
    if (is_http(conn)) return http_take(&conn->http, buf, len);
    for (;;) {
        // A non-blocking read: -1 with EAGAIN means no data yet, 0 means the server closed the
        // data connection.
        ssize_t n = recv(conn->fd, buf, len, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

void conn_release(connection_t* conn, bool body_done) {
    http_conn_t& h = conn->http;
    // The socket is parked only when its whole known-length, non-chunked body has been read and
    // nothing extra is pending.
    bool reusable = body_done && conn->session != nullptr && is_http(conn) && h.fd >= 0 && h.keep_alive &&
                    !h.chunked && h.body_left == 0 && !http_has_pending(&h);
    if (reusable) {
        dl_session_t* s = conn->session;
        s->close_idle();
        s->fd = h.fd;
        s->host = conn->host;
        s->port = conn->port;
        s->proxy = proxy_of(conn);
        // Clearing the record's fd hands the socket to the session, so the conn_disconnect below
        // does not close it.
        h.fd = -1;
    }
    conn_disconnect(conn);
}

void dl_session_t::close_idle() {
    if (fd >= 0) close(fd);
    fd = -1;
}

dl_session_t& dl_session_t::operator=(dl_session_t&& o) noexcept {
    if (this != &o) {
        close_idle();
        // The idle socket moves here and the source is left at -1, so exactly one object closes
        // it.
        fd = std::exchange(o.fd, -1);
        host = std::move(o.host);
        port = o.port;
        proxy = std::move(o.proxy);
        space_dir = std::move(o.space_dir);
        space_free = o.space_free;
        space_taken = o.space_taken;
    }
    return *this;
}

dl_session_t::~dl_session_t() { close_idle(); }
