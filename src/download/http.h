// HTTP transfer: a minimal HTTP/1.1 client for file transfers (GET with byte ranges,
// reply heads, chunked detection). Used by the connection layer (conn.h); the
// daemon's cloud calls use their own request helper.
//
// Threads: every function touches only the http_conn_t it is given; one thread at a
// time per record (the download worker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct http_conn_t {
    char host[1024] = {};      // Host value; "host:port" when a proxy is used
    char auth[1024] = {};      // base64 of "user:password"; empty without a user
    char request[2048] = {};   // request being built; after a reply, its status line
    char headers[2048] = {};   // reply head, "\n"-terminated lines; also connect errors
    int protocol = 0;          // of the target URL: 1 FTP (through the proxy), 2 HTTP
    int proxy = 0;             // 1 when connected to a proxy
    int64_t firstbyte = 0;     // requested range
    int64_t lastbyte = 0;
    int status = 0;            // status code of the last reply
    int fd = -1;               // socket (non-blocking, close-on-exec), -1 when closed
    const char* local_if = nullptr;  // local address to bind to (empty: none)
    int chunked = 0;           // 1 when the last reply uses chunked transfer coding
    int64_t content_range_start = -1;  // first byte of a 206 reply's Content-Range, -1 none
    int keep_alive = 0;        // 1 when the server lets the connection serve another request
    int64_t body_left = -1;    // body bytes of the last reply not yet read; -1 unknown
    int reused = 0;            // 1 when the connection already served an earlier request
    std::string pending;       // bytes read past the reply head, not yet taken (pending_pos on)
    size_t pending_pos = 0;
    // Cancellation and deadline of every wait: the wait gives up when *abort_flag
    // becomes non-zero, after `timeout` seconds without progress, or at `deadline`
    // (monotonic milliseconds, 0 for none) that bounds a whole connection set-up.
    const int* abort_flag = nullptr;
    int timeout = 45;
    int connect_timeout = 30;  // seconds one connect may take
    int64_t deadline = 0;
};

enum : int { PROTO_FTP = 1, PROTO_HTTP = 2 };

// Connects to host:port, or through the proxy at proxy_host:proxy_port when proxy_host
// is not null or empty.
// 1 when connected; 0 with the error text in http->headers ("Unable to connect to
// server ..." when the server or proxy could not be reached: *unreachable is then 1).
int core_http_connect(http_conn_t* http, int protocol, const char* proxy_host, int proxy_port, const char* host,
                      int port, const char* user, const char* pass, int* unreachable = nullptr);
void http_disconnect(http_conn_t* http);
// Takes over `fd`, an idle connection that reached host:port (through a proxy when
// `proxied`) for an earlier request, as if core_http_connect had just connected it.
void http_adopt(http_conn_t* http, int fd, int protocol, bool proxied, const char* host, int port, const char* user,
                const char* pass);
// Starts a new GET request for `path` (Range header from firstbyte/lastbyte).
void http_get(http_conn_t* http, const char* path);
// Appends one header line (at most 1020 characters) to the request.
void http_addheader(http_conn_t* http, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Sends the request and reads the reply head (bytes after it stay in `pending`). 1
// after a head was read; 0 with "Connection gone.\n" (or "Reply head too long.\n") in
// http->headers, and *nothing_back (when given) 1 when the peer answered with nothing.
int http_exec(http_conn_t* http, int* nothing_back = nullptr);
// Takes up to `len` body bytes: first what came with the head, then from the socket
// without waiting. The count, 0 at the end of the stream, -1 with errno (EAGAIN: none yet).
long http_take(http_conn_t* http, char* buf, size_t len);
// 1 when bytes that came with the head wait to be taken.
int http_has_pending(const http_conn_t* http);
// The text just after `name` (with its colon, e.g. "Content-Length:") in the first
// matching header line of the reply head, or nullptr.
const char* http_header(const http_conn_t* http, const char* name);
// The Content-Length value, or -2 when there is none or it is not a number.
int64_t http_size(const http_conn_t* http);
// Decodes "%xx" escapes in place.
void http_decode(char* s);
// Replaces every space by "%20" in place; `size` is the buffer size.
void http_encode(char* s, size_t size);
