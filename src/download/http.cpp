/*
 * Speaks HTTP/1.1 GET for the download engine over a socket that core_http_connect dials or
 * http_adopt takes over. http_get and http_addheader build the request in http->request. http_exec
 * sends it, reads the reply head into http->headers, and sets status, chunked coding,
 * Content-Range start, keep-alive and body length from it. Bytes read past the head stay in
 * `pending`, and http_take hands them out before reading the socket without blocking. Every wait
 * is bounded by wait_deadline and can be ended through abort_flag.
 */
#include "download/http.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/vn_util.h"
#include "download/proto_text.h"
#include "net/vn_socket.h"

namespace {

// A reply head longer than this is refused: a server that sends endless header lines
// must not keep the downloader reading forever.
constexpr size_t kMaxHeadBytes = 65536;

void append(char* dst, size_t cap, const char* src) {
    size_t len = strlen(dst);
    // Returns without appending when dst already fills all but its last byte.
    if (len + 1 >= cap) return;
    vn_strncpy(dst + len, src, cap - len);
}

// The line of `head` that starts at `line` (up to its line feed), name part compared
// case-insensitively with `name` (no colon).
bool line_has_name(const char* line, const char* name) {
    size_t n = strlen(name);
    // The name must be followed by ":" or a space: "content-length: 5" matches "Content-Length".
    return vn_strncasecmp(line, name, n) == 0 && (line[n] == ':' || line[n] == ' ');
}

bool contains_nocase(const char* b, const char* e, const char* word) {
    size_t n = strlen(word);
    // Finds the word anywhere in [b, e): "Keep-Alive, close" holds both "close" and "keep-alive".
    for (const char* p = b; p + n <= e; ++p)
        if (vn_strncasecmp(p, word, n) == 0) return true;
    return false;
}

// The deadline of one wait: `seconds` from now, never past the set-up deadline.
int64_t wait_deadline(const http_conn_t* http, int seconds) {
    int64_t d = vn_sock_deadline(static_cast<int64_t>(seconds) * 1000);
    // A deadline of 0 or less means none was set; otherwise the earlier of the two wins.
    return http->deadline > 0 && http->deadline < d ? http->deadline : d;
}

// Where the reply head ends in `head` (just past its empty line), searching from
// `from`; 0 when it has not ended yet.
size_t head_end(const std::string& head, size_t from) {
    for (size_t i = from; i < head.size(); ++i) {
        if (head[i] != '\n') continue;
        if (i >= 1 && head[i - 1] == '\n') return i + 1;
        // Both "\n\n" and "\r\n\r\n" end the head; in "HTTP/1.1 200 OK\r\n\r\nabc" the result
        // points at "abc", the body's first bytes.
        if (i >= 2 && head[i - 1] == '\r' && head[i - 2] == '\n') return i + 1;
    }
    return 0;
}

// Copies the head into http->headers as LF-ended lines without CRs (cut to the field).
void store_head(http_conn_t* http, const char* p, size_t n) {
    size_t len = 0;
    bool line_empty = true;
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        if (c == '\r') continue;
        if (c == '\n') {
            // Copying stops at the first empty line, so only head lines are kept.
            if (line_empty) break;
            line_empty = true;
        } else {
            line_empty = false;
        }
        if (len < sizeof http->headers - 1) http->headers[len++] = c;
    }
    http->headers[len] = '\0';
}

void set_auth(http_conn_t* http, const char* user, const char* pass) {
    // Cleared first, so credentials of an earlier connection never go out when no user is given.
    http->auth[0] = '\0';
    if (user != nullptr && user[0] != '\0') {
        char plain[1024];
        int n = snprintf(plain, sizeof plain, "%s:%s", user, pass != nullptr ? pass : "");
        // snprintf returns the length it wanted, which can exceed what `plain` holds.
        if (n < 0) n = 0;
        if (n > 1023) n = 1023;
        // 1023 input bytes encode to 1364 characters: encode what fits the field.
        int max_in = (static_cast<int>(sizeof http->auth) - 1) / 4 * 3;
        if (n > max_in) n = max_in;
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(http->auth), reinterpret_cast<unsigned char*>(plain), n);
        // Wipes the plain user and password from the stack.
        OPENSSL_cleanse(plain, sizeof plain);
    }
}

}  // namespace

void http_adopt(http_conn_t* http, int fd, int protocol, bool proxied, const char* host, int port, const char* user,
                const char* pass) {
    http->fd = fd;
    // Marks the connection as one kept from an earlier request.
    http->reused = 1;
    http->protocol = protocol;
    http->proxy = proxied ? 1 : 0;
    http->pending.clear();
    http->pending_pos = 0;
    // Through a proxy, host becomes "host:port", which http_get puts in the absolute request URL.
    if (proxied) snprintf(http->host, sizeof http->host, "%s:%i", host, port);
    else vn_copy(http->host, host);
    set_auth(http, user, pass);
}

int core_http_connect(http_conn_t* http, int protocol, const char* proxy_host, int proxy_port, const char* host,
                      int port, const char* user, const char* pass, int* unreachable) {
    vn_copy(http->host, host);
    http->protocol = protocol;
    // Cleared so that error text from an earlier connection is not left behind.
    http->headers[0] = '\0';
    const char* dial_host = host;
    int dial_port = port;
    if (proxy_host != nullptr && proxy_host[0] != '\0') {
        // Through a proxy the proxy is dialed, and the target's "host:port" is kept for the
        // request line.
        snprintf(http->host, sizeof http->host, "%s:%i", host, port);
        dial_host = proxy_host;
        dial_port = proxy_port;
        http->proxy = 1;
    } else {
        http->proxy = 0;
    }
    http->reused = 0;
    http->pending.clear();
    http->pending_pos = 0;
    // The dial is bounded by connect_timeout and the set-up deadline, and abort_flag can end it
    // early.
    http->fd = vn_sock_dial(dial_host, dial_port, http->local_if, wait_deadline(http, http->connect_timeout),
                            http->abort_flag);
    if (http->fd < 0) {
        http->fd = -1;
        // The failure text is left in headers; unreachable is set only on this path, and 0 means
        // failure.
        snprintf(http->headers, sizeof http->headers, "Unable to connect to server %s:%i\n", dial_host, dial_port);
        if (unreachable != nullptr) *unreachable = 1;
        return 0;
    }
    set_auth(http, user, pass);
    return 1;
}

void http_disconnect(http_conn_t* http) {
    if (http->fd >= 0) close(http->fd);
    http->fd = -1;
    // keep_alive and pending are dropped, so no bytes of a closed connection are read as a new
    // reply.
    http->keep_alive = 0;
    http->pending.clear();
    http->pending_pos = 0;
}

void http_get(http_conn_t* http, const char* path) {
    http->request[0] = '\0';
    if (http->proxy) {
        // Through a proxy the request line carries the absolute URL and no Host header is sent.
        http_addheader(http, "GET %s://%s%s HTTP/1.1", http->protocol == PROTO_FTP ? "ftp" : "http", http->host, path);
    } else {
        http_addheader(http, "GET %s HTTP/1.1", path);
        http_addheader(http, "Host: %s", http->host);
    }
    if (http->auth[0] != '\0') http_addheader(http, "Authorization: Basic %s", http->auth);
    // firstbyte 0 asks for the whole file; lastbyte 0 leaves the range open: firstbyte 100 gives
    // "bytes=100-".
    if (http->firstbyte != 0) {
        if (http->lastbyte != 0)
            http_addheader(http, "Range: bytes=%lld-%lld", static_cast<long long>(http->firstbyte),
                           static_cast<long long>(http->lastbyte));
        else
            http_addheader(http, "Range: bytes=%lld-", static_cast<long long>(http->firstbyte));
    }
}

void http_addheader(http_conn_t* http, const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    proto_format_line(line, sizeof line, fmt, ap);
    va_end(ap);
    size_t len = strlen(http->request);
    // A line that does not fit with its CRLF is dropped whole, never cut.
    if (len + strlen(line) + 2 >= sizeof http->request) return;
    append(http->request, sizeof http->request, line);
    append(http->request, sizeof http->request, "\r\n");
}

int http_exec(http_conn_t* http, int* nothing_back) {
    // Every reply field is reset so nothing of the previous reply survives a failure.
    http->status = 0;
    http->chunked = 0;
    http->keep_alive = 0;
    http->body_left = -1;
    http->content_range_start = -1;
    http->headers[0] = '\0';
    http->pending.clear();
    http->pending_pos = 0;
    if (nothing_back != nullptr) *nothing_back = 0;
    // The empty line ends the request head.
    std::string request = std::string(http->request) + "\r\n";
    if (vn_sock_write_all(http->fd, request.data(), request.size(), wait_deadline(http, http->timeout),
                          http->abort_flag) != 0) {
        vn_copy(http->headers, "Connection gone.\n");
        if (nothing_back != nullptr) *nothing_back = 1;
        return 0;
    }
    // The head is read in blocks; what follows it is the body's beginning and stays
    // in `pending` for the transfer.
    std::string head;
    size_t end = 0;
    char block[4096];
    while (end == 0) {
        ssize_t n = vn_sock_read(http->fd, block, sizeof block, wait_deadline(http, http->timeout), http->abort_flag);
        if (n <= 0 || head.size() > kMaxHeadBytes) {
            vn_copy(http->headers, n <= 0 ? "Connection gone.\n" : "Reply head too long.\n");
            // nothing_back is 1 only when not a byte of the reply arrived.
            if (nothing_back != nullptr) *nothing_back = head.empty() ? 1 : 0;
            return 0;
        }
        // Searching restarts two bytes back, so an end split across blocks ("\n" then "\r\n") is
        // still found.
        size_t from = head.size() > 2 ? head.size() - 2 : 0;
        head.append(block, static_cast<size_t>(n));
        end = head_end(head, from);
        if (end > kMaxHeadBytes) {
            vn_copy(http->headers, "Reply head too long.\n");
            return 0;
        }
    }
    // Bytes after the head are the body's start and stay for http_take.
    http->pending.assign(head, end, std::string::npos);
    store_head(http, head.data(), end);
    // Header lines: chunked coding, Content-Range and Connection (names in any letter case).
    bool connection_close = false, connection_keep = false;
    // Starts after the status line and stops at the end of the stored lines.
    for (const char* line = strchr(http->headers, '\n'); line != nullptr && line[1] != '\0';
         line = strchr(line + 1, '\n')) {
        const char* l = line + 1;
        const char* end = strchr(l, '\n');
        if (end == nullptr) end = l + strlen(l);
        if (line_has_name(l, "Transfer-Encoding") && contains_nocase(l, end, "chunked")) http->chunked = 1;
        if (line_has_name(l, "Connection") && contains_nocase(l, end, "close")) connection_close = true;
        if (line_has_name(l, "Connection") && contains_nocase(l, end, "keep-alive")) connection_keep = true;
        if (line_has_name(l, "Content-Range")) {
            const char* v = strchr(l, ':');
            if (v != nullptr && v < end) {
                ++v;
                while (*v == ' ' || *v == '\t') ++v;
                if (vn_strncasecmp(v, "bytes", 5) == 0) {
                    v += 5;
                    while (*v == ' ') ++v;
                    char* e = nullptr;
                    long long start = strtoll(v, &e, 10);
                    // Only "bytes <start>-" with a non-negative start is kept: "bytes
                    // 100-199/1000" gives 100.
                    if (e != v && *e == '-' && start >= 0) http->content_range_start = start;
                }
            }
        }
    }
    // The status is the second word, at most three digits: "HTTP/1.1 206 Partial" gives 206, and
    // no number gives 0.
    if (sscanf(http->headers, "%*s %3i", &http->status) != 1) http->status = 0;
    // HTTP/1.1 keeps the connection unless told otherwise; 1.0 only when asked to.
    bool v11 = vn_strncasecmp(http->headers, "HTTP/1.1", 8) == 0;
    // HTTP/1.0 with "Connection: keep-alive" keeps the connection; HTTP/1.1 with "Connection:
    // close" does not.
    http->keep_alive = !connection_close && (v11 || connection_keep) ? 1 : 0;
    // A chunked body, or one without a valid Content-Length, leaves body_left at -1.
    if (!http->chunked) http->body_left = http_size(http) >= 0 ? http_size(http) : -1;
    const char* lf = strchr(http->headers, '\n');
    size_t first = lf != nullptr ? static_cast<size_t>(lf - http->headers) : strlen(http->headers);
    if (first >= sizeof http->request) first = sizeof http->request - 1;
    // request is overwritten with the reply's status line, cut to the field.
    memcpy(http->request, http->headers, first);
    http->request[first] = '\0';
    return 1;
}

long http_take(http_conn_t* http, char* buf, size_t len) {
    // Pending bytes are handed out first, and a call never mixes them with socket reads.
    if (http->pending_pos < http->pending.size()) {
        size_t n = http->pending.size() - http->pending_pos;
        if (n > len) n = len;
        memcpy(buf, http->pending.data() + http->pending_pos, n);
        http->pending_pos += n;
        if (http->pending_pos == http->pending.size()) {
            http->pending.clear();
            http->pending_pos = 0;
        }
        return static_cast<long>(n);
    }
    for (;;) {
        // MSG_DONTWAIT makes recv return -1 with EAGAIN when nothing is waiting, and 0 when the
        // peer has closed.
        ssize_t n = recv(http->fd, buf, len, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

int http_has_pending(const http_conn_t* http) { return http->pending_pos < http->pending.size() ? 1 : 0; }

const char* http_header(const http_conn_t* http, const char* name) {
    for (const char* line = strchr(http->headers, '\n'); line != nullptr; line = strchr(line + 1, '\n')) {
        const char* l = line + 1;
        char word[32];
        size_t i = 0;
        // The first word of each line, up to 31 characters, is compared with name, which must
        // include its colon ("Content-Length:"); the status line is skipped.
        while (i < sizeof word - 1 && l[i] != '\0' && l[i] != ' ' && l[i] != '\t' && l[i] != '\n') {
            word[i] = l[i];
            ++i;
        }
        word[i] = '\0';
        // Points just past the name, at the value with its leading spaces.
        if (vn_strcasecmp(word, name) == 0) return l + strlen(name);
    }
    return nullptr;
}

int64_t http_size(const http_conn_t* http) {
    const char* v = http_header(http, "Content-Length:");
    if (v == nullptr) return -2;
    while (*v == ' ' || *v == '\t') ++v;
    if (!isdigit(static_cast<unsigned char>(*v))) return -2;
    char* end = nullptr;
    errno = 0;
    long long size = strtoll(v, &end, 10);
    // A number followed by other text, or out of range, counts as missing: "12abc" gives -2, "12"
    // gives 12.
    if (errno != 0 || (*end != '\0' && *end != '\n' && *end != ' ' && *end != '\t')) return -2;
    return size;
}

void http_decode(char* s) {
    char* out = s;
    for (const char* p = s; *p != '\0'; ++p) {
        // Decodes in place, since the output never grows; "%20" becomes a space, and "%zz" is kept
        // as it is.
        if (p[0] == '%' && isxdigit(static_cast<unsigned char>(p[1])) && isxdigit(static_cast<unsigned char>(p[2]))) {
            char hex[3] = {p[1], p[2], '\0'};
            *out++ = static_cast<char>(strtol(hex, nullptr, 16));
            p += 2;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
}

void http_encode(char* s, size_t size) {
    if (size == 0) return;
    std::string out;
    for (const char* p = s; *p != '\0'; ++p) {
        // Only spaces are encoded, and the result stops at 1023 characters before it is copied
        // back into s.
        if (*p == ' ') out += "%20";
        else out += *p;
        if (out.size() >= 1023) break;
    }
    vn_strncpy(s, out.c_str(), size);
}
