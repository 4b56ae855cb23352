// Connection layer: one connection record per byte range of a download, for HTTP and
// FTP alike. Parses URLs, chooses the proxy, connects without blocking (every wait has
// a deadline and can be abandoned through the abort flag), prepares and starts the
// transfer, and probes size and resume support following redirects.
//
// Threads: a connection belongs to the thread that drives its download (the download
// worker). conn_url's result lives in a per-thread buffer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "download/ftp.h"
#include "download/http.h"

struct segdl_conf_t;

constexpr int64_t CONN_NO_SIZE = INT64_MAX;  // size when the server gave none

struct connection_t {
    const segdl_conf_t* conf = nullptr;
    int proto = 0;              // PROTO_FTP or PROTO_HTTP
    int port = 0;
    int proxy = 0;              // 1 when going through the HTTP proxy
    char host[1024] = {};
    char dir[1024] = {};        // begins and ends with "/"
    char file[1024] = {};       // last path component including any query
    char user[1024] = {};
    char pass[1024] = {};
    ftp_conn_t ftp;
    http_conn_t http;
    int64_t size = 0;
    int64_t currentbyte = 0;    // next byte of the range to fetch
    int64_t lastbyte = 0;       // last byte of the range
    int fd = -1;                // data socket read by the transfer loop
    int enabled = 0;
    int supported = 0;          // 1 when the server resumes at an offset
    int restarted = 0;          // set by conn_exec: the server answered a range with the
                                // whole body, which now arrives from byte 0
    int fatal = 0;              // set by conn_exec: retrying cannot help (bad Content-Range)
    long last_transfer = 0;     // monotonic seconds of the last activity
    const char* message = "";   // last error or reply text
    const char* local_if = "";
    const int* abort_flag = nullptr;  // give up waits when it becomes non-zero
};

// Parses `url` into the connection. 1, or 0 for an unknown scheme, a port of 0 or
// less, a control character (below 0x20, 0x7f) or a part too long for its field.
int conn_set(connection_t* conn, const char* url);
// The connection's URL rebuilt as text (per-thread buffer, valid until the next call).
const char* conn_url(const connection_t* conn);
// Connects (HTTP: to the server or proxy; FTP: logged in and in the directory). 1 or 0.
int conn_init(connection_t* conn);
// Prepares the transfer from currentbyte to lastbyte (connects first when needed). 1 or 0.
int conn_setup(connection_t* conn);
// Starts the transfer: 1 when data follows (HTTP 2xx with a matching range, FTP 1xx).
int conn_exec(connection_t* conn);
// Size and resume probe, following redirects. 1, or 0 with the message set.
int conn_info(connection_t* conn);
void conn_disconnect(connection_t* conn);

// A connected TCP socket (non-blocking, close-on-exec) to host:port, bound to
// `local_if` when it is not empty; -1 on failure. Gives up after the service's connect
// timeout or when *abort_flag becomes non-zero.
int tcp_connect(const char* host, int port, const char* local_if, const int* abort_flag);

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT). 1 ready; 0 after
// timeout_ms; -1 when *abort_flag became non-zero. Polls in slices so that an abort is
// seen within a quarter second.
int conn_wait_fd(int fd, short events, int timeout_ms, const int* abort_flag);
// Reads/writes on a non-blocking socket with a deadline (seconds without progress).
// read: bytes read, 0 at end of stream, -1 on error/timeout/abort.
long conn_read(int fd, void* buf, size_t len, int timeout_s, const int* abort_flag);
// write: 1 when all was written, 0 otherwise. Never raises SIGPIPE.
int conn_write_all(int fd, const void* buf, size_t len, int timeout_s, const int* abort_flag);
// Formats one protocol line (an FTP command or an HTTP header) into line[size], size >= 4,
// leaving room for the CR LF the caller appends. Line breaks inside the text become spaces,
// so that a value can never start a second command or header.
void conn_format_line(char* line, size_t size, const char* fmt, va_list ap);

// `url` as log lines show it (vn_url_for_log: no password, no query).
std::string url_redact(const char* url);
// Monotonic clock in seconds.
double conn_now();

// Fetches `url` (HTTP or FTP, following redirects, through the proxy of the
// environment) into `out`, at most `max_bytes`. 1 when complete; 0 on failure.
// For small files such as playlists; any thread; `abort_flag` may be null.
int conn_fetch(const char* url, std::string* out, size_t max_bytes, const int* abort_flag);
