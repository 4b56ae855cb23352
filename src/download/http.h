// HTTP transfer: a minimal HTTP/1.1 client for file transfers (GET with byte ranges,
// reply heads, chunked detection). Used by the connection layer (conn.h); the
// daemon's cloud calls use their own request helper.
//
// Threads: every function touches only the http_conn_t it is given; one thread at a
// time per record (the download worker).
#pragma once

#include <cstddef>
#include <cstdint>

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
    // Cancellation and deadline of every wait: the wait gives up when *abort_flag
    // becomes non-zero or after `timeout` seconds without progress.
    const int* abort_flag = nullptr;
    int timeout = 45;
};

enum : int { PROTO_FTP = 1, PROTO_HTTP = 2 };

// Connects to host:port, or through `proxy` (a URL, may be null or empty) when given.
// 1 when connected; 0 with the error text in http->headers.
int core_http_connect(http_conn_t* http, int protocol, const char* proxy, const char* host, int port,
                      const char* user, const char* pass);
void http_disconnect(http_conn_t* http);
// Starts a new GET request for `path` (Range header from firstbyte/lastbyte).
void http_get(http_conn_t* http, const char* path);
// Appends one header line (at most 1020 characters) to the request.
void http_addheader(http_conn_t* http, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Sends the request and reads the reply head. 1 after a head was read; 0 with
// "Connection gone.\n" (or a timeout/abort text) in http->headers.
int http_exec(http_conn_t* http);
// The text just after `name` (with its colon, e.g. "Content-Length:") in the first
// matching header line of the reply head, or nullptr.
const char* http_header(const http_conn_t* http, const char* name);
// The Content-Length value, or -2 when there is none or it is not a number.
int64_t http_size(const http_conn_t* http);
// Decodes "%xx" escapes in place.
void http_decode(char* s);
// Replaces every space by "%20" in place; `size` is the buffer size.
void http_encode(char* s, size_t size);
