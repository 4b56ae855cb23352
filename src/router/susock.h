// Unix-domain stream socket objects that plug into sloop: a listening server with a
// fixed table of connection slots, and a connected client. Every operation checks the
// magic in the first word of the object or slot it is given.
//
// A server and its slots belong to the thread that runs its sloop (the local control
// thread in the daemon); a client object belongs to the thread that opened it.
#pragma once

#include <sys/types.h>

#include <cstdint>

constexpr uint32_t SUSOCK_MAGIC = 0x5C50C3E7;
constexpr uint32_t SUSOCK_CONN_MAGIC = 0x5C5C71E7;
// The mode given to the socket file by susock_server_open.
constexpr unsigned SUSOCK_DEFAULT_MODE = 0777;

struct susock;

struct susock_conn {
    uint32_t magic;
    int fd;  // -1 when the slot is free
    susock* owner;
};

// Called for each accepted connection with its slot, the slot's position counted from 1
// and the slot count. The callback owns the slot until it calls susock_close on it.
using susock_accept_cb = void (*)(susock* server, susock_conn* slot, int position, int count);

struct susock {
    uint32_t magic;
    int fd;
    int backlog;          // slot count and listen backlog
    susock_conn* slots;   // nullptr for a client
    susock_accept_cb accept_cb;
};

// A listening server at `path` with `backlog` slots, or nullptr. Refuses a missing path,
// a path longer than a socket address holds, and a path where anything already exists.
// The socket file appears at `path` already with `mode` (bound and set in a private
// folder, then linked into place), so it never has any other mode. Errors go to stderr.
susock* susock_server_open(const char* path, int backlog, susock_accept_cb cb, unsigned mode = SUSOCK_DEFAULT_MODE);

// The sloop reader handler of the listening socket (data = the server): accepts one
// connection and hands it to the accept callback, or closes it when every slot is busy.
// 0, or the negative result of a failed accept (errno tells why).
int32_t susock_server_sloop_handler(int fd, void* server, void* user);

// A connected, close-on-exec client object, or nullptr.
susock* susock_client_open(const char* path);

// Object or slot: its fd / send / recv result; -1 when the magic is wrong.
int susock_fd(void* obj);
ssize_t susock_send(void* obj, const void* buf, size_t len, int flags);
ssize_t susock_recv(void* obj, void* buf, size_t len, int flags);
// Slot: closes its fd and frees the slot. Object: closes every slot in use, its own fd
// and frees it (the socket file stays). 0, or -1 when the magic is wrong.
int susock_close(void* obj);
