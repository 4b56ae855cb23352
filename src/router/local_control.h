// The local control socket: the router's web interface and scripts send one quoted
// request per connection ("\"100\" \"sda1\"") and get one zero-terminated reply.
// Queries are answered from the context; changes become messages (from FROM_LOCAL) on
// the central queue. Stop (201) and unmount (600) answer only after the main thread
// has acted.
//
// Settings:
//   TARSA_LOCAL_SOCKET       socket path (default "/var/tarsaevent.susock")
//   TARSA_LOCAL_SOCKET_MODE  socket file mode, octal (default "0777")
//   TARSA_LOCAL_IDLE_MS      a connection that sends nothing for this long is closed (default 5000)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct LinkContext;

constexpr size_t LOCAL_REQUEST_MAX = 512;  // bytes read from one request
constexpr size_t LOCAL_PARAM_MAX = 64;     // characters kept of a parameter
constexpr size_t LOCAL_REPLY_MAX = 256;
constexpr int LOCAL_SLOTS = 4;

enum : int {
    TYPE_SET_DISK = 100,
    TYPE_SET_DIR = 101,
    TYPE_GET_DISK = 102,
    TYPE_GET_DIR = 103,
    TYPE_SET_SPEED = 200,
    TYPE_STOP_DOWNLOAD = 201,
    TYPE_GET_SPEED = 202,
    TYPE_PASSWORD_UPDATE = 300,
    TYPE_NICKNAME_UPDATE = 301,
    TYPE_DLNANAME_UPDATE = 302,
    TYPE_DLNACACHE_UPDATE = 303,
    TYPE_GET_VERSION = 400,
    TYPE_RESERVED_500 = 500,
    TYPE_GET_BIND_TARSAID = 501,
    TYPE_GET_BIND_TARSANAME = 502,
    TYPE_GET_BIND_STATUS = 503,
    TYPE_RESERVED_504 = 504,
    TYPE_UNMOUNT_DISK = 600,
};

// One parsed request. `ok` is false when the request is outside the protocol (no closing
// quote after the number or a parameter, or a number text longer than 3 characters);
// such a request is answered "failure".
struct local_request {
    bool ok;
    int command;                       // leading digits of the number text, else 0
    char type[4];                      // the number text
    char param[LOCAL_PARAM_MAX + 1];   // first parameter, "" when absent
    char param2[LOCAL_PARAM_MAX + 1];  // second parameter (parsed, unused)
};

// Parses `len` bytes (the first byte is skipped whatever it is). Any thread.
local_request local_parse_request(const char* data, size_t len);

// The reply of one request: `send` false means the connection is closed without one.
// `text` holds the reply bytes including the terminating zero.
struct local_reply {
    bool send;
    std::string text;
};

// Executes one request against the context: queries read it under ctx->lock, changes
// are queued; 201 and 600 wait on the completion semaphore after a successful put.
// Local control thread (or a test standing in for it); takes ctx->lock briefly.
local_reply do_local_command(LinkContext* ctx, const local_request& req);

// The local control thread: serves the socket until its listening registration ends.
// `arg` is the LinkContext. Returns nullptr ("0").
void* local_thread(void* arg);

// Ends local_thread's loop from another thread (tests and shutdown); the thread then
// closes the server and removes the socket file. Any thread.
void local_thread_stop();

// Starts local_thread detached. 0, or -1 (logged "pthread_create local_thread failed.").
// Main thread, at start-up.
int local_thread_start(LinkContext* ctx);

// The socket path setting. Any thread.
std::string local_socket_path();
