// HTTP request helper and socket operations for every cloud call: a name/value list
// for headers, query parameters and form fields, a form encoder, a request generator,
// a bounded response parser (Content-Length and chunked bodies), a URL splitter with
// name resolution, a blocking exchange with deadlines, and thin socket operations with
// millisecond timeouts.
//
// Everything returned lives in the caller's memory pool and is released when the
// caller destroys the pool. No state is kept between calls and no lock is held; every
// function may be called from any thread, each with its own pool.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "net/mem_pool.h"

// Settings read by http_connect:
//   TARSA_HTTP_MAX_RESPONSE   largest raw response accepted, bytes (default 1048576)
//   TARSA_HTTP_EXCHANGE_MS    overall deadline of one exchange after connecting (default 30000)

// One element of a name/value list. Adding puts an element at the front, so a list is
// walked (and sent) in the reverse order of addition.
struct http_header_elem {
    const char* name;   // not owned; compared without regard to case
    const char* value;  // not owned
    http_header_elem* next;
};

// Failure codes of http_connect beyond the socket-derived ones.
constexpr int HTTP_ERR_TOO_LARGE = -320;  // response or announced body above TARSA_HTTP_MAX_RESPONSE
constexpr int HTTP_ERR_BAD_LENGTH = -321; // Content-Length or a chunk size line not a sane number

// Prepends (name, value), or, when the name is present (case-insensitive), gives that
// element the new name and value in place. 0, or -1 when an argument is missing.
int http_header_list_add_elem(mem_pool* pool, http_header_elem** list, const char* name, const char* value);
// Unlinks the first element named `name`. 0 whether or not one was removed; -1 when an argument is missing.
int http_header_list_del_elem(mem_pool* pool, http_header_elem** list, const char* name);
// Finds the first element named `name` (case-insensitive); nullptr when absent.
http_header_elem* http_header_list_find(http_header_elem* list, const char* name);

// "name=value&..." in list order, names and values escaped with the query-argument set.
// 0, or -1 for an empty list or a missing argument.
int http_encode_post_data(mem_pool* pool, http_header_elem* fields, char** body, size_t* body_len);

// Builds "METHOD path[?params] HTTP/1.1\r\n" + "name:value\r\n"... + "\r\n" + body, zero-terminated
// (the zero is not counted). 0; -1 for a missing argument, an empty header list, or CR/LF in
// the path, a parameter, a header name or value; -2 for a method other than "POST", "GET", "PUT".
int generate_http_request(mem_pool* pool, const char* method, const char* path, http_header_elem* headers,
                          http_header_elem* params, const char* body, size_t body_len, char** request,
                          size_t* request_len);

// Parses a raw response. `data` must hold a zero byte after `len` bytes (pool copies do);
// chunk decoding rewrites the body in place. 0 once the status line was found; -1 for missing
// data, len < 1 or no status output; -2 when there is no line feed at all.
int parse_http_response(mem_pool* pool, char* data, size_t len, int* status, char** version,
                        http_header_elem** headers, char** body, size_t* body_len, int decode_chunked);

// Splits "http://host[:port]/path". Outputs (all optional but host for address and port):
// host part as written, dotted IPv4 address (left untouched when the lookup fails), port
// (80 by default), path ("/" when absent). 0, or -1 for a missing pool or an empty URL.
int resolve_url(mem_pool* pool, const char* url, char** host, char** addr, int* port, char** path);

// One exchange: connect (timeout_ms), send the request, read until the peer closes or the
// response is complete; each read waits at most timeout_ms, the whole exchange at most
// TARSA_HTTP_EXCHANGE_MS. 0 with the raw response copied into the pool (zero byte after);
// -1 for a missing argument; c-100 for a socket_connect result c (-99 timeout); s-200 for a
// failed send; r-300 for a failed socket_recv (-303 timeout, also for the overall deadline);
// HTTP_ERR_TOO_LARGE, HTTP_ERR_BAD_LENGTH.
int http_connect(mem_pool* pool, const char* addr, int port, const char* request, size_t request_len,
                 char** response, size_t* response_len, int timeout_ms);

// Makes every http_connect of the calling thread end early, reported as a time-out,
// once *flag is not 0 (read atomically every 250 ms), so that a thread told to stop is
// not held by a silent server; nullptr removes it. The caller keeps the flag alive
// while it is set. Affects the calling thread only.
void http_set_thread_abort(const int* flag);

// ---- Sockets (also used directly by the push channel client) ----------------
// A close-on-exec socket (protocol 0), or negative.
int socket_create(int family, int type);
// Non-blocking connect to dotted IPv4 `addr`:`port`; the descriptor stays non-blocking.
// 0 connected; 1 timed out; -2 refused at once or bad address; -3 wait failed; -4 the pending
// error could not be read; e-100 for a pending error e.
int socket_connect(int fd, const char* addr, int port, int timeout_ms);
// The one "connect with a deadline" of the daemon, under socket_connect and the download
// engine's connections: starts a connect of the non-blocking `fd` to `sa` and waits for it at
// most timeout_ms. `abort_flag`, when given, is read every 250 ms and ends the wait early
// (counted as a time-out). Results as socket_connect.
int socket_connect_addr(int fd, const struct sockaddr* sa, socklen_t sa_len, int timeout_ms,
                        const int* abort_flag);
// One send (SIGPIPE suppressed); the count sent or negative.
ssize_t socket_send(int fd, const void* data, size_t len, int flags);
// Waits once (resuming after EINTR with the time left), reads once. The count (0 = peer
// closed); -2 wait failed; -3 timeout (also for timeout_ms <= 0 with nothing ready);
// -4 woken without data; r-10 for a failed receive r.
ssize_t socket_recv(int fd, void* buf, size_t cap, int timeout_ms);
// Reads until `want` bytes arrived: want; the count so far when the time ran out after a
// successful receive; -3 when a wait timed out; r-10 for a receive r <= 0 (-10 peer closed);
// 0 at once for timeout_ms == 0.
ssize_t socket_recv2(int fd, void* buf, size_t want, int timeout_ms);
int socket_close(int fd);

// ---- Chunked bodies ------------------------------------------------------------
// The size on a chunk-size line ("hex CR LF", leading blanks allowed, no extensions) and
// *data just past its CR LF; -1 with *data = nullptr when incomplete, malformed or above 2^31-1.
long get_chunk_size(const char* p, size_t avail, const char** data);
// Decodes a chunked body in place; the decoded length (0 for a missing or empty body).
size_t get_chunk_page(char* body, size_t len);
// 1 when the chunked body received so far is complete, else 0.
int check_chunk_page_end(const char* body, size_t len);

// Removes trailing blanks, tabs, CR and LF (writing a zero byte) and skips one leading one.
char* trim(char* text, size_t len);
