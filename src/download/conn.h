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
#include "download/proto_text.h"

struct segdl_conf_t;
struct dl_session_t;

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
    int unreachable = 0;        // set by conn_init: the server (or proxy) could not be reached
    int probe_open = 0;         // set by conn_info: the probe's reply (from byte 0, length
                                // known, connection kept) is still open and may carry the transfer
    long last_transfer = 0;     // monotonic seconds of the last activity
    int64_t setup_deadline = 0; // monotonic ms that bounds the current set-up; 0 for none
    const char* message = "";   // last error or reply text
    const char* local_if = "";
    const int* abort_flag = nullptr;  // give up waits when it becomes non-zero
    dl_session_t* session = nullptr;  // idle keep-alive connections come from and go to it (may be null)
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
// The deadline of a set-up starting now: the settings' reconnect delay from now
// (monotonic ms). Connect, request and reply head must be done by then.
int64_t conn_setup_deadline(const connection_t* conn);

// Takes up to `len` bytes of the transfer: first what arrived with a reply head, then
// from the data socket without waiting. The count, 0 at the end of the stream, -1 with
// errno (EAGAIN: nothing yet).
long conn_take(connection_t* conn, char* buf, size_t len);
// Ends the connection's use by this transfer. An HTTP connection whose reply was read
// to its end (`body_done`) and that the server keeps open goes to the session for the
// next request to the same server; anything else is closed.
void conn_release(connection_t* conn, bool body_done);
// Monotonic clock in seconds.
double conn_now();
