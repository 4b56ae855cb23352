/*
 * Builds HTTP/1.1 requests in a caller's pool, sends them over non-blocking IPv4 sockets and reads
 * the response until it is known to be complete. Callers fill http_header_elem lists,
 * generate_http_request measures and then fills one buffer, and http_connect connects through
 * socket_connect_addr, writes with vn_sock_write_all and reads into a malloc buffer. After each
 * read it reparses the bytes on a scratch pool and checks them against Content-Length or
 * chunk_body_state. The only shared state is the thread_local abort flag set by
 * http_set_thread_abort, which http_connect passes to its connect and read waits.
 */
#include "net/http_request.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/settings.h"
#include "core/unique_fd.h"
#include "core/vn_util.h"
#include "net/chunked.h"
#include "net/encode.h"
#include "net/vn_socket.h"

namespace {

// Each status-line token buffer holds 16 bytes, so a zero terminator always fits; longer tokens
// are cut to 15 characters.
constexpr size_t kStatusTokenMax = 15;
// Header names longer than 63 bytes are cut to 63 before trimming.
constexpr size_t kHeaderNameMax = 63;
// Header values longer than 1023 bytes are cut to 1023 before trimming.
constexpr size_t kHeaderValueMax = 1023;
// First receive capacity; http_connect doubles it (1024, 2048, 4096, ...) while the doubled size
// stays within max_response().
constexpr size_t kRecvStart = 1024;
// Largest chunk size the chunk decoder accepts, 2^31-1, which fits a 32-bit long.
constexpr long kChunkSizeMax = 0x7fffffffL;

// A null string counts as having no line break.
bool has_crlf(const char* s) { return s != nullptr && std::strpbrk(s, "\r\n") != nullptr; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char* find_bytes(const char* hay, size_t len, const char* needle, size_t nlen) {
    // An empty needle or a haystack shorter than the needle finds nothing, without calling memmem.
    if (nlen == 0 || len < nlen) return nullptr;
    const void* p = memmem(hay, len, needle, nlen);
    return static_cast<const char*>(p);
}

char* pool_copy(mem_pool* pool, const char* s, size_t n) {
    // Copies exactly n bytes, embedded zeros included, and always adds a terminator, so the source
    // needs no zero of its own.
    auto* p = static_cast<char*>(mem_palloc(pool, n + 1));
    if (p == nullptr) return nullptr;
    std::memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

// Parses a non-negative decimal number without overflow; -1 when it is not one.
long long parse_length(const char* s) {
    while (*s == ' ' || *s == '\t') ++s;
    // At least one digit must follow the leading blanks, so "" or "  " gives -1.
    if (*s < '0' || *s > '9') return -1;
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        // v is at most (INT64_MAX-9)/10 here, so v*10 plus any digit cannot overflow; larger
        // values are rejected.
        if (v > (INT64_MAX - 9) / 10) return -1;
        v = v * 10 + (*s - '0');
    }
    while (*s == ' ' || *s == '\t') ++s;
    // Only blanks may follow the digits: "12 " gives 12, "12abc" gives -1.
    return *s == '\0' ? v : -1;
}

size_t max_response() {
    long long v = vn_setting_int("TARSA_HTTP_MAX_RESPONSE", 1048576);
    // A zero or negative setting falls back to 1 MiB.
    return v > 0 ? static_cast<size_t>(v) : 1048576;
}

// Matches the malloc/realloc of http_connect's receive buffer.
struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};

}  // namespace

// ---- Lists -----------------------------------------------------------------------

http_header_elem* http_header_list_find(http_header_elem* list, const char* name) {
    // Elements with a null name are passed over, never matched.
    if (name == nullptr) return nullptr;
    for (; list != nullptr; list = list->next)
        if (list->name != nullptr && vn_strcasecmp(list->name, name) == 0) return list;
    return nullptr;
}

int http_header_list_add_elem(mem_pool* pool, http_header_elem** list, const char* name, const char* value) {
    if (pool == nullptr || list == nullptr || name == nullptr || value == nullptr) return -1;
    // Replacing keeps the element's place in the list and also takes the new name pointer, so the
    // stored spelling becomes the caller's.
    if (http_header_elem* e = http_header_list_find(*list, name)) {
        e->name = name;
        e->value = value;
        return 0;
    }
    // New elements go to the front: adding a then b yields b, a.
    auto* e = static_cast<http_header_elem*>(mem_palloc(pool, sizeof(http_header_elem)));
    if (e == nullptr) return -1;
    e->name = name;
    e->value = value;
    e->next = *list;
    *list = e;
    return 0;
}

int http_header_list_del_elem(mem_pool* pool, http_header_elem** list, const char* name) {
    if (pool == nullptr || list == nullptr || name == nullptr) return -1;
    // Walking pointers to the links lets the head be unlinked without a special case; the element
    // stays in the pool until the pool is destroyed.
    for (http_header_elem** p = list; *p != nullptr; p = &(*p)->next) {
        if ((*p)->name != nullptr && vn_strcasecmp((*p)->name, name) == 0) {
            *p = (*p)->next;
            break;
        }
    }
    return 0;
}

// ---- Request ---------------------------------------------------------------------

int http_encode_post_data(mem_pool* pool, http_header_elem* fields, char** body, size_t* body_len) {
    if (pool == nullptr || fields == nullptr || body == nullptr) return -1;
    // One byte for the terminator; each element then adds one for its '&' separator, even elements
    // skipped below, so the total can only exceed what is written.
    size_t size = 1;
    for (http_header_elem* e = fields; e != nullptr; e = e->next) {
        size += 1;
        if (e->name == nullptr || e->value == nullptr) continue;
        size_t nl = std::strlen(e->name), vl = std::strlen(e->value);
        auto* n = reinterpret_cast<const unsigned char*>(e->name);
        auto* v = reinterpret_cast<const unsigned char*>(e->value);
        // Each escaped byte grows from one to three, hence two extra per counted byte. Example:
        // name "a b", value "x" gives 3 + 1 + 1 + 2 = 7, exactly "a%20b=x".
        size += nl + vl + 1 + 2 * (escape_uri(nullptr, n, nl, ESCAPE_ARGS) + escape_uri(nullptr, v, vl, ESCAPE_ARGS));
    }
    auto* buf = static_cast<unsigned char*>(mem_palloc(pool, size));
    if (buf == nullptr) return -1;
    unsigned char* out = buf;
    bool first = true;
    for (http_header_elem* e = fields; e != nullptr; e = e->next) {
        // Pairs with a null name or value are skipped, so '&' only appears between written pairs.
        if (e->name == nullptr || e->value == nullptr) continue;
        if (!first) *out++ = '&';
        first = false;
        out = reinterpret_cast<unsigned char*>(escape_uri(out, reinterpret_cast<const unsigned char*>(e->name), std::strlen(e->name), ESCAPE_ARGS));
        *out++ = '=';
        out = reinterpret_cast<unsigned char*>(escape_uri(out, reinterpret_cast<const unsigned char*>(e->value), std::strlen(e->value), ESCAPE_ARGS));
    }
    *out = '\0';
    *body = reinterpret_cast<char*>(buf);
    // The length excludes the terminator.
    if (body_len != nullptr) *body_len = static_cast<size_t>(out - buf);
    return 0;
}

int generate_http_request(mem_pool* pool, const char* method, const char* path, http_header_elem* headers,
                          http_header_elem* params, const char* body, size_t body_len, char** request,
                          size_t* request_len) {
    if (pool == nullptr || method == nullptr || path == nullptr || headers == nullptr || request == nullptr ||
        request_len == nullptr)
        return -1;
    // Method names are compared case-sensitively: "get" gives -2.
    if (std::strcmp(method, "POST") != 0 && std::strcmp(method, "GET") != 0 && std::strcmp(method, "PUT") != 0)
        return -2;
    // A CR or LF from a caller's text would let it write its own header lines or requests.
    if (has_crlf(path)) return -1;
    // 64 covers " ", " HTTP/1.1\r\n", the final "\r\n" and the terminator (15 bytes) with room to
    // spare; parameter and header bytes are added below.
    size_t size = std::strlen(method) + std::strlen(path) + 64 + (body != nullptr ? body_len : 0);
    for (http_header_elem* e = params; e != nullptr; e = e->next) {
        if (e->name == nullptr || e->value == nullptr) continue;
        if (has_crlf(e->name) || has_crlf(e->value)) return -1;
        // Two extra bytes for the '?' or '&' and the '='; parameters are copied as given, with no
        // escaping here.
        size += std::strlen(e->name) + std::strlen(e->value) + 2;
    }
    for (http_header_elem* e = headers; e != nullptr; e = e->next) {
        if (e->name == nullptr || e->value == nullptr) continue;
        if (has_crlf(e->name) || has_crlf(e->value)) return -1;
        // Three extra bytes for ':' and CR LF.
        size += std::strlen(e->name) + std::strlen(e->value) + 3;
    }
    auto* buf = static_cast<char*>(mem_palloc(pool, size));
    if (buf == nullptr) return -1;
    size_t n = 0;
    auto put = [&](const char* s, size_t len) {
        // No bounds check: the buffer is only large enough because the size loop above counts the
        // same pairs this writer emits.
        std::memcpy(buf + n, s, len);
        n += len;
    };
    auto puts = [&](const char* s) { put(s, std::strlen(s)); };
    puts(method);
    puts(" ");
    puts(path);
    bool first = true;
    for (http_header_elem* e = params; e != nullptr; e = e->next) {
        if (e->name == nullptr || e->value == nullptr) continue;
        puts(first ? "?" : "&");
        first = false;
        puts(e->name);
        puts("=");
        puts(e->value);
    }
    puts(" HTTP/1.1\r\n");
    for (http_header_elem* e = headers; e != nullptr; e = e->next) {
        if (e->name == nullptr || e->value == nullptr) continue;
        puts(e->name);
        puts(":");
        puts(e->value);
        puts("\r\n");
    }
    puts("\r\n");
    // A null body adds nothing, whatever body_len says, matching the size computed above.
    if (body != nullptr && body_len != 0) put(body, body_len);
    // The terminator is written but not counted in request_len.
    buf[n] = '\0';
    *request = buf;
    *request_len = n;
    return 0;
}

// ---- Response --------------------------------------------------------------------

char* trim(char* text, size_t len) {
    if (text == nullptr) return nullptr;
    while (len > 0 && is_blank(text[len - 1])) --len;
    // text[len] is written, so the caller's buffer must have room one past len.
    text[len] = '\0';
    // Only one leading blank is skipped: "  x" becomes " x".
    if (len > 0 && is_blank(text[0])) ++text;
    return text;
}

int parse_http_response(mem_pool* pool, char* data, size_t len, int* status, char** version,
                        http_header_elem** headers, char** body, size_t* body_len, int decode_chunked) {
    if (data == nullptr || len < 1 || status == nullptr) return -1;
    // The status line ends at the first CR LF in the data; only when there is none is the first
    // bare LF used.
    const char* line_end = find_bytes(data, len, "\r\n", 2);
    size_t eol_len = 2;
    if (line_end == nullptr) {
        line_end = static_cast<const char*>(std::memchr(data, '\n', len));
        eol_len = 1;
    }
    if (line_end == nullptr) return -2;
    // Without a blank line the headers are scanned to the end of the data and the body outputs
    // stay untouched.
    const char* header_end = find_bytes(data, len, "\r\n\r\n", 4);

    // Status line: three blank-separated tokens of at most 15 characters each.
    char tokens[3][kStatusTokenMax + 1] = {};
    {
        // Tokens split on spaces and tabs only, so a reason phrase "Not Found" leaves "Not" in the
        // third token.
        const char* p = data;
        for (int t = 0; t < 3; ++t) {
            while (p < line_end && (*p == ' ' || *p == '\t')) ++p;
            size_t k = 0;
            while (p < line_end && *p != ' ' && *p != '\t') {
                // Characters past 15 are dropped but still consumed, so the next token starts at
                // the right place.
                if (k < kStatusTokenMax) tokens[t][k++] = *p;
                ++p;
            }
        }
    }
    // The code is clamped: 200 stays 200, 1234567 becomes 999999, a missing, non-numeric or
    // negative code becomes 0.
    long code = std::strtol(tokens[1], nullptr, 10);  // at most 15 digits: no overflow of long long
    *status = code > 0 && code < 1000000 ? static_cast<int>(code) : (code > 0 ? 999999 : 0);
    if (version != nullptr && pool != nullptr) *version = mem_pool_dup_str(pool, tokens[0]);

    const char* limit = header_end != nullptr ? header_end + 4 : data + len;
    // The body is not copied: it points into data just after the blank line and runs to the end of
    // what was received.
    if (header_end != nullptr && body != nullptr && body_len != nullptr) {
        *body = const_cast<char*>(header_end + 4);
        *body_len = len - static_cast<size_t>(header_end + 4 - data);
    }

    bool chunked = false;
    const char* p = line_end + eol_len;
    // With no pool no header is parsed and chunked stays false; at least three bytes must remain
    // before the limit to hold a header line.
    while (pool != nullptr && limit - p >= 3) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(limit - p)));
        if (lf == nullptr) break;
        const char* end = (lf > p && lf[-1] == '\r') ? lf - 1 : lf;
        // The colon search runs to the end of the data, not the line; a colon past this line means
        // the line has none and it is skipped below.
        const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(data + len - p)));
        if (colon == nullptr) break;
        if (colon >= end) {
            p = lf + 1;
            continue;
        }
        size_t nl = static_cast<size_t>(colon - p);
        size_t vl = static_cast<size_t>(end - colon - 1);
        char* name = pool_copy(pool, p, nl < kHeaderNameMax ? nl : kHeaderNameMax);
        char* value = pool_copy(pool, colon + 1, vl < kHeaderValueMax ? vl : kHeaderValueMax);
        if (name == nullptr || value == nullptr) break;
        name = trim(name, std::strlen(name));
        value = trim(value, std::strlen(value));
        // For a repeated header name, add_elem replaces the earlier element, so the last
        // occurrence wins.
        if (headers != nullptr) http_header_list_add_elem(pool, headers, name, value);
        // Only a value equal to "chunked" (any case) counts; "gzip, chunked" does not.
        if (vn_strcasecmp(name, "Transfer-Encoding") == 0 && vn_strcasecmp(value, "chunked") == 0) chunked = true;
        p = lf + 1;
    }

    // http_connect passes decode_chunked 0, so its buffer keeps the raw chunked bytes.
    if (decode_chunked && chunked && body != nullptr && body_len != nullptr && *body != nullptr && *body_len >= 1) {
        size_t n = get_chunk_page(*body, *body_len);
        *body_len = n;
        // The decoded length never exceeds the original, so this zero lands inside data or on the
        // zero byte required after it.
        if (n > 0) (*body)[n] = '\0';
    }
    return 0;
}

// ---- Chunks ------------------------------------------------------------------------

long get_chunk_size(const char* p, size_t avail, const char** data) {
    if (data != nullptr) *data = nullptr;
    if (p == nullptr || avail < 2) return -1;
    const char* crlf = find_bytes(p, avail, "\r\n", 2);
    if (crlf == nullptr) return -1;
    // The line between p and its CR LF is parsed with the same 2^31-1 cap as the body decoder.
    int64_t size = chunk_parse_size_line(p, crlf, false, kChunkSizeMax);
    if (size < 0) return -1;
    if (data != nullptr) *data = crlf + 2;
    return static_cast<long>(size);
}

size_t get_chunk_page(char* body, size_t len) {
    if (body == nullptr || len == 0) return 0;
    chunk_decoder_t d;
    chunk_decoder_init(&d, false, kChunkSizeMax);
    // Output is written over the input, which works because decoded bytes never run ahead of the
    // bytes still to be read.
    return chunk_decode(&d, body, len, body);
}

namespace {

// 1 complete (the empty line or a first trailer line after the last chunk), 0 not yet,
// -1 malformed or absurd (more data cannot mend it, so the exchange fails instead of
// reading on).
int chunk_body_state(const char* body, size_t len) {
    // A body not yet located counts as not complete, so the caller reads on.
    if (body == nullptr) return 0;
    chunk_decoder_t d;
    chunk_decoder_init(&d, false, kChunkSizeMax);
    // A null output buffer makes the decoder only track state, leaving the received bytes
    // untouched.
    chunk_decode(&d, body, len, nullptr);
    if (d.failed) return -1;
    return d.done || d.trailer_lines > 0 ? 1 : 0;
}

}  // namespace

// A malformed body reports 0, the same as incomplete; only http_connect sees the -1.
int check_chunk_page_end(const char* body, size_t len) { return chunk_body_state(body, len) == 1 ? 1 : 0; }

// ---- URL -------------------------------------------------------------------------------

int resolve_url(mem_pool* pool, const char* url, char** host, char** addr, int* port, char** path) {
    if (pool == nullptr || url == nullptr || url[0] == '\0') return -1;
    const char* s = url;
    if (std::strncmp(s, "http://", 7) == 0) s += 7;
    const char* slash = std::strchr(s, '/');
    // Without a slash the whole rest of the URL is the host part and the path becomes "/".
    size_t host_len = slash != nullptr ? static_cast<size_t>(slash - s) : std::strlen(s);
    char* host_part = pool_copy(pool, s, host_len);
    if (host_part == nullptr) return -1;
    if (host != nullptr) *host = host_part;
    if (path != nullptr) *path = slash != nullptr ? mem_pool_dup_str(pool, slash) : mem_pool_dup_str(pool, "/");
    // Resolution runs only when the host output is given and an address or port is wanted.
    if ((addr == nullptr && port == nullptr) || host == nullptr) return 0;

    char name[256];
    const char* colon = std::strchr(host_part, ':');
    int p = 80;
    if (colon != nullptr) {
        // The name copy is limited to the 256-byte buffer; a port that is not a number gives 0
        // from atoi.
        vn_strncpy(name, host_part, std::min(sizeof name, static_cast<size_t>(colon - host_part) + 1));
        p = std::atoi(colon + 1);
    } else {
        vn_strncpy(name, host_part, sizeof name);
    }
    if (port != nullptr) *port = p;

    addrinfo hints{};
    hints.ai_family = AF_INET;  // socket_connect takes dotted IPv4 only
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // A failed lookup still returns 0, with the port already stored and addr left as it was.
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return 0;
    // Frees the lookup result on every return below.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
    if (addr != nullptr && res->ai_family == AF_INET) {
        // 32 bytes exceed the 16 an IPv4 dotted address needs with its terminator.
        auto* text = static_cast<char*>(mem_pcalloc(pool, 32));
        if (text == nullptr) return 0;
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, 32);
        *addr = text;
    }
    return 0;
}

// ---- Sockets -----------------------------------------------------------------------------

int socket_create(int family, int type) { return socket(family, type | SOCK_CLOEXEC, 0); }

int socket_connect(int fd, const char* addr, int port, int timeout_ms) {
    int flags = fcntl(fd, F_GETFL, 0);
    // The descriptor is made non-blocking before the address is checked, so it stays non-blocking
    // even when -2 follows.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -2;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (addr == nullptr || port <= 0 || port > 65535 || inet_pton(AF_INET, addr, &sa.sin_addr) != 1) return -2;
    return socket_connect_addr(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, timeout_ms, nullptr);
}

int socket_connect_addr(int fd, const sockaddr* sa, socklen_t sa_len, int timeout_ms, const int* abort_flag) {
    int rc = vn_sock_connect_addr(fd, sa, sa_len, vn_sock_deadline(timeout_ms), abort_flag);
    switch (rc) {
        case 0: return 0;
        case VN_SOCK_TIMEOUT:
        case VN_SOCK_ABORTED: return 1;
        case VN_SOCK_FAILED: return -2;
        case VN_SOCK_WAIT_FAILED: return -3;
        // The pending error is read from errno, so nothing between vn_sock_connect_addr and this
        // line may change it.
        case VN_SOCK_CONNECT_FAILED: return errno - 100;
        default: return -4;
    }
}

// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
ssize_t socket_send(int fd, const void* data, size_t len, int flags) { return send(fd, data, len, flags | MSG_NOSIGNAL); }

ssize_t socket_recv(int fd, void* buf, size_t cap, int timeout_ms) {
    short rev = 0;
    int rc = vn_sock_wait(fd, POLLIN | POLLPRI, vn_sock_deadline(timeout_ms), nullptr, &rev);
    if (rc == VN_SOCK_TIMEOUT) return -3;
    if (rc < 0) return -2;
    // The wait succeeded but reported neither data nor hang-up or error, giving -4.
    if ((rev & (POLLIN | POLLPRI | POLLHUP | POLLERR)) == 0) return -4;
    ssize_t n = recv(fd, buf, cap, MSG_DONTWAIT);
    // A failing recv returns -1, so the caller sees -11.
    return n < 0 ? n - 10 : n;
}

ssize_t socket_recv2(int fd, void* buf, size_t want, int timeout_ms) {
    // A zero timeout returns 0 without reading, the same value as nothing received.
    if (timeout_ms == 0) return 0;
    int64_t deadline = vn_sock_deadline(timeout_ms);
    size_t got = 0;
    while (got < want) {
        // The deadline is checked before each wait, so bytes already read are returned as a short
        // count instead of an error.
        if (deadline - vn_sock_now_ms() <= 0) return static_cast<ssize_t>(got);
        int rc = vn_sock_wait(fd, POLLIN | POLLPRI, deadline, nullptr);
        if (rc == VN_SOCK_TIMEOUT) return -3;
        if (rc < 0) return -2;
        ssize_t n = recv(fd, static_cast<char*>(buf) + got, want - got, MSG_DONTWAIT);
        // Spurious wake-ups and interrupted receives retry until the deadline.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // A closed peer gives -10 and a failed receive -11, even after some bytes arrived.
        if (n <= 0) return n - 10;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

int socket_close(int fd) { return close(fd); }

namespace {
// Per thread and not owned; the pointer set by http_set_thread_abort is read by recv_abortable and
// passed to connects in http_connect.
thread_local const int* t_abort_flag = nullptr;

// socket_recv's wait that also ends, as a time-out, when the thread's abort flag rises.
ssize_t recv_abortable(int fd, void* buf, size_t cap, int timeout_ms) {
    // With no flag set this is exactly socket_recv.
    if (t_abort_flag == nullptr) return socket_recv(fd, buf, cap, timeout_ms);
    short rev = 0;
    int rc = vn_sock_wait(fd, POLLIN | POLLPRI, vn_sock_deadline(timeout_ms), t_abort_flag, &rev);
    // An abort is reported as a time-out, so http_connect returns -303 for it.
    if (rc == VN_SOCK_TIMEOUT || rc == VN_SOCK_ABORTED) return -3;
    if (rc < 0) return -2;
    if ((rev & (POLLIN | POLLPRI | POLLHUP | POLLERR)) == 0) return -4;
    ssize_t n = recv(fd, buf, cap, MSG_DONTWAIT);
    return n < 0 ? n - 10 : n;
}
}  // namespace

void http_set_thread_abort(const int* flag) { t_abort_flag = flag; }

// ---- Exchange ---------------------------------------------------------------------------

int http_connect(mem_pool* pool, const char* addr, int port, const char* request, size_t request_len,
                 char** response, size_t* response_len, int timeout_ms) {
    if (pool == nullptr || request == nullptr || request_len == 0 || response == nullptr || response_len == nullptr)
        return -1;
    const size_t max_size = max_response();
    unique_fd fd(socket_create(AF_INET, SOCK_STREAM));
    // Socket creation failure or a missing address gives -102.
    if (!fd) return -2 - 100;
    if (addr == nullptr) return -2 - 100;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    int flags = fcntl(fd.get(), F_GETFL, 0);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return -2 - 100;
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, addr, &sa.sin_addr) != 1) return -2 - 100;
    int c = socket_connect_addr(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa, timeout_ms, t_abort_flag);
    // Connect results are shifted by 100: a time-out (1) gives -99, a refusal (-2) gives -102.
    if (c != 0) return c - 100;

    // A server that trickles bytes cannot hold the thread past the overall deadline.
    const int64_t deadline = vn_sock_deadline(vn_setting_int("TARSA_HTTP_EXCHANGE_MS", 30000));
    // Any failed write is reported as -201.
    if (vn_sock_write_all(fd.get(), request, request_len, deadline, t_abort_flag) != 0) return -1 - 200;

    size_t cap = kRecvStart;
    // One byte beyond the capacity keeps room for the zero that parse_http_response needs after
    // the data.
    std::unique_ptr<char, free_deleter> buf(static_cast<char*>(std::malloc(cap + 1)));
    if (!buf) return -2 - 300;
    size_t len = 0;
    buf.get()[0] = '\0';
    for (;;) {
        int64_t left = deadline - vn_sock_now_ms();
        if (left <= 0) return -3 - 300;
        // Each read waits the shorter of timeout_ms and the time left to the overall deadline.
        int wait = static_cast<int>(left < timeout_ms ? left : timeout_ms);
        ssize_t r = recv_abortable(fd.get(), buf.get() + len, cap - len, wait);
        // Read failures are shifted by 300: a time-out (-3) gives -303, a failed receive (-11)
        // gives -311.
        if (r < 0) return static_cast<int>(r) - 300;
        // The peer closed: whatever arrived is returned, complete or not.
        if (r == 0) break;
        len += static_cast<size_t>(r);
        buf.get()[len] = '\0';
        if (len == cap) {
            // With the default 1 MiB limit the buffer grows up to 1 MiB; filling that buffer fails
            // the exchange even when the response would end there.
            if (cap * 2 > max_size) return HTTP_ERR_TOO_LARGE;
            char* grown = static_cast<char*>(std::realloc(buf.get(), cap * 2 + 1));
            if (grown == nullptr) return -2 - 300;
            (void)buf.release();
            buf.reset(grown);
            cap *= 2;
            // A full buffer is grown before any parse; the next read fills the new space.
            continue;
        }
        // Until the blank line after the headers arrives there is nothing to judge.
        if (find_bytes(buf.get(), len, "\r\n\r\n", 4) == nullptr) continue;

        // Parse a scratch copy so the received bytes stay as they came.
        std::unique_ptr<mem_pool, mem_pool_deleter> scratch(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
        if (!scratch) return -2 - 300;
        int status = 0;
        http_header_elem* headers = nullptr;
        char* body = nullptr;
        size_t body_len = 0;
        // The whole buffer is reparsed from the start after each read; decode_chunked 0 keeps buf
        // unchanged, and a parse failure returns what arrived.
        if (parse_http_response(scratch.get(), buf.get(), len, &status, nullptr, &headers, &body, &body_len, 0) != 0)
            break;
        http_header_elem* cl = http_header_list_find(headers, "Content-Length");
        http_header_elem* te = http_header_list_find(headers, "Transfer-Encoding");
        if (cl != nullptr) {
            // An empty Content-Length ends reading and returns what arrived.
            if (cl->value[0] == '\0') break;
            long long want = parse_length(cl->value);
            if (want < 0) return HTTP_ERR_BAD_LENGTH;
            if (static_cast<unsigned long long>(want) > max_size) return HTTP_ERR_TOO_LARGE;
            // Example: Content-Length 500 with 200 body bytes received keeps reading.
            if (static_cast<long long>(body_len) < want) continue;
            break;
        }
        // Content-Length is checked first, so it takes precedence over a chunked
        // Transfer-Encoding.
        if (te != nullptr && vn_strcasecmp(te->value, "chunked") == 0) {
            int state = chunk_body_state(body, body_len);
            if (state < 0) return HTTP_ERR_BAD_LENGTH;
            if (state > 0) break;
            continue;
        }
        // With neither header the response is returned as soon as the headers are complete,
        // without waiting for the peer to close.
        break;
    }
    // The pool copy outlives the malloc buffer, which is freed on return.
    char* copy = static_cast<char*>(mem_palloc(pool, len + 1));
    if (copy == nullptr) return -2 - 300;
    std::memcpy(copy, buf.get(), len);
    copy[len] = '\0';
    *response = copy;
    *response_len = len;
    return 0;
}
