#include "download/http.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/vn_util.h"
#include "download/conn.h"

namespace {

// A reply head longer than this is refused: a server that sends endless header lines
// must not keep the downloader reading forever.
constexpr size_t kMaxHeadBytes = 65536;

void append(char* dst, size_t cap, const char* src) {
    size_t len = strlen(dst);
    if (len + 1 >= cap) return;
    vn_strncpy(dst + len, src, cap - len);
}

// The line of `head` that starts at `line` (up to its line feed), name part compared
// case-insensitively with `name` (no colon).
bool line_has_name(const char* line, const char* name) {
    size_t n = strlen(name);
    return vn_strncasecmp(line, name, n) == 0 && (line[n] == ':' || line[n] == ' ');
}

bool contains_nocase(const char* b, const char* e, const char* word) {
    size_t n = strlen(word);
    for (const char* p = b; p + n <= e; ++p)
        if (vn_strncasecmp(p, word, n) == 0) return true;
    return false;
}

}  // namespace

int core_http_connect(http_conn_t* http, int protocol, const char* proxy, const char* host, int port,
                      const char* user, const char* pass) {
    vn_copy(http->host, host);
    http->protocol = protocol;
    http->headers[0] = '\0';
    const char* dial_host = host;
    int dial_port = port;
    auto scratch = std::make_unique<connection_t>();
    if (proxy != nullptr && proxy[0] != '\0') {
        snprintf(http->host, sizeof http->host, "%s:%i", host, port);
        if (!conn_set(scratch.get(), proxy)) {
            snprintf(http->headers, sizeof http->headers, "Invalid proxy string: %s\n", url_redact(proxy).c_str());
            return 0;
        }
        dial_host = scratch->host;
        dial_port = scratch->port;
        http->proxy = 1;
    } else {
        http->proxy = 0;
    }
    http->fd = tcp_connect(dial_host, dial_port, http->local_if, http->abort_flag);
    if (http->fd < 0) {
        snprintf(http->headers, sizeof http->headers, "Unable to connect to server %s:%i\n", dial_host, dial_port);
        return 0;
    }
    http->auth[0] = '\0';
    if (user != nullptr && user[0] != '\0') {
        char plain[1024];
        int n = snprintf(plain, sizeof plain, "%s:%s", user, pass != nullptr ? pass : "");
        if (n < 0) n = 0;
        if (n > 1023) n = 1023;
        // 1023 input bytes encode to 1364 characters: encode what fits the field.
        int max_in = (static_cast<int>(sizeof http->auth) - 1) / 4 * 3;
        if (n > max_in) n = max_in;
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(http->auth), reinterpret_cast<unsigned char*>(plain), n);
        OPENSSL_cleanse(plain, sizeof plain);
    }
    return 1;
}

void http_disconnect(http_conn_t* http) {
    if (http->fd > 0) close(http->fd);
    http->fd = -1;
}

void http_get(http_conn_t* http, const char* path) {
    http->request[0] = '\0';
    if (http->proxy) {
        http_addheader(http, "GET %s://%s%s HTTP/1.1", http->protocol == PROTO_FTP ? "ftp" : "http", http->host, path);
    } else {
        http_addheader(http, "GET %s HTTP/1.1", path);
        http_addheader(http, "Host: %s", http->host);
    }
    if (http->auth[0] != '\0') http_addheader(http, "Authorization: Basic %s", http->auth);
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
    conn_format_line(line, sizeof line, fmt, ap);
    va_end(ap);
    size_t len = strlen(http->request);
    if (len + strlen(line) + 2 >= sizeof http->request) return;
    append(http->request, sizeof http->request, line);
    append(http->request, sizeof http->request, "\r\n");
}

int http_exec(http_conn_t* http) {
    append(http->request, sizeof http->request, "\r\n");
    http->status = 0;
    http->chunked = 0;
    http->content_range_start = -1;
    http->headers[0] = '\0';
    if (!conn_write_all(http->fd, http->request, strlen(http->request), http->timeout, http->abort_flag)) {
        vn_copy(http->headers, "Connection gone.\n");
        return 0;
    }
    size_t len = 0, total = 0;
    bool line_empty = true;
    for (;;) {
        char c;
        long n = conn_read(http->fd, &c, 1, http->timeout, http->abort_flag);
        if (n <= 0 || ++total > kMaxHeadBytes) {
            vn_copy(http->headers, n <= 0 ? "Connection gone.\n" : "Reply head too long.\n");
            return 0;
        }
        if (c == '\r') continue;
        if (c == '\n') {
            if (line_empty) break;
            line_empty = true;
        } else {
            line_empty = false;
        }
        if (len < sizeof http->headers - 1) {
            http->headers[len++] = c;
            http->headers[len] = '\0';
        }
    }
    // Header lines: chunked coding and Content-Range (names in any letter case).
    for (const char* line = strchr(http->headers, '\n'); line != nullptr && line[1] != '\0';
         line = strchr(line + 1, '\n')) {
        const char* l = line + 1;
        const char* end = strchr(l, '\n');
        if (end == nullptr) end = l + strlen(l);
        if (line_has_name(l, "Transfer-Encoding") && contains_nocase(l, end, "chunked")) http->chunked = 1;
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
                    if (e != v && *e == '-' && start >= 0) http->content_range_start = start;
                }
            }
        }
    }
    if (sscanf(http->headers, "%*s %3i", &http->status) != 1) http->status = 0;
    const char* lf = strchr(http->headers, '\n');
    size_t first = lf != nullptr ? static_cast<size_t>(lf - http->headers) : strlen(http->headers);
    if (first >= sizeof http->request) first = sizeof http->request - 1;
    memcpy(http->request, http->headers, first);
    http->request[first] = '\0';
    return 1;
}

const char* http_header(const http_conn_t* http, const char* name) {
    for (const char* line = strchr(http->headers, '\n'); line != nullptr; line = strchr(line + 1, '\n')) {
        const char* l = line + 1;
        char word[32];
        size_t i = 0;
        while (i < sizeof word - 1 && l[i] != '\0' && l[i] != ' ' && l[i] != '\t' && l[i] != '\n') {
            word[i] = l[i];
            ++i;
        }
        word[i] = '\0';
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
    if (errno != 0 || (*end != '\0' && *end != '\n' && *end != ' ' && *end != '\t')) return -2;
    return size;
}

void http_decode(char* s) {
    char* out = s;
    for (const char* p = s; *p != '\0'; ++p) {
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
        if (*p == ' ') out += "%20";
        else out += *p;
        if (out.size() >= 1023) break;
    }
    vn_strncpy(s, out.c_str(), size);
}
