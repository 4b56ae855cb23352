// The central message queue: every command that changes the task list, the download
// settings or the download disk reaches the main thread as a `vn_message` on the one
// `vn_messageQueue` of the `LinkContext`. Many producers (push, command port, RTMP
// worker, local control, upgrade check), one consumer (the event loop).
//
// Ownership: the producer allocates the message (vn_message_malloc) and each string in
// it (vn_message_strdup, a heap block of the field's size). Once vn_messageQueue_put
// returns 1 the message and its strings belong to the consumer, which frees them with
// vn_message_destroy. When put fails the message still belongs to the producer.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Sender identifiers (logged only).
enum : int32_t { FROM_PUSH = 100, FROM_LOCAL = 200, FROM_UPGRADE = 300, FROM_COMMAND = 400 };

// Message types.
enum : int32_t { VN_VIDEOOPERATION = 100, VN_DISK_CONTROL = 200, VN_DL_CONTROL = 300, VN_UPGRADE = 400 };

// Operation codes; each is valid only in the type named beside it.
enum : int32_t {
    OP_START_TASK = 1,                 // 100
    OP_CREATE_TASK = 2,                // 100
    OP_STOP_TASK = 3,                  // 100
    OP_DELETE_TASK = 4,                // 100
    OP_DELETE_FILE = 5,                // 100
    OP_CONTROL_SET_DISK = 6,           // 200
    OP_CONTROL_SET_DIR = 7,            // 200
    OP_CONTROL_SPEED_LIMIT = 8,        // 300
    OP_CONTROL_STOP_DOWNLOAD = 9,      // 300
    OP_CONTROL_PASSWORD_UPDATE = 10,   // 300
    OP_CONTROL_NICKNAME_UPDATE = 11,   // 300
    OP_CONTROL_DLNANAME_UPDATE = 12,   // 300
    OP_CONTROL_DLNACACHE_UPDATE = 13,  // 300
    OP_CONTROL_UNMOUNT_DISK = 14,      // 200
    OP_UPDATE_DOWNLOAD_URL = 15,       // 100
};

// Buffer sizes of the string fields (each string is a heap block of this size).
constexpr size_t VN_MSG_MD5_SIZE = 33;
constexpr size_t VN_MSG_URL_SIZE = 1024;
constexpr size_t VN_MSG_NAME_SIZE = 256;
constexpr size_t VN_MSG_SHORT_SIZE = 64;   // resource_type, id, disk, dir
constexpr size_t VN_MSG_PATH_SIZE = 1024;  // refer, path

// Type 100. The task operations receive a pointer to this record; the order is fixed.
struct vn_video_payload {
    char* md5;            // 33: the task key, 32 hexadecimal digits
    char* url;            // 1024: download address; the new one for OP_UPDATE_DOWNLOAD_URL
    char* name;           // 256
    char* resource_type;  // 64
    char* id;             // 64
    char* refer;          // 1024
    char* path;           // 1024
    int32_t total_size;   // announced size, 0 when unknown
    int32_t op;           // 1 to 5 or 15
};

// Type 200.
struct vn_disk_payload {
    char* disk;            // 64, for OP_CONTROL_SET_DISK
    char* dir;             // 64, for OP_CONTROL_SET_DIR
    int32_t unmount_mode;  // 1: stop, save, unmount; 2: stop and save only
    int32_t op;            // 6, 7 or 14
};

// Type 300. The flags are non-zero when set.
struct vn_control_payload {
    int32_t stop;
    int32_t password_changed;
    int32_t dlnaname_changed;
    int32_t dlnacache_changed;  // also honoured with OP_CONTROL_DLNANAME_UPDATE
    int32_t nickname_changed;
    int32_t speed;              // KiB/s, 0 = unlimited
    int32_t op;                 // 8 to 13
};

// Type 400.
struct vn_upgrade_payload {
    char* url;   // 1024
    char* md5;   // 33: MD5 of the URL text, lower case
    char* dir;   // 64, no trailing slash
    char* name;  // 256
};

struct vn_message {
    int32_t from;
    int32_t type;
    union {
        vn_video_payload video;
        vn_disk_payload disk;
        vn_control_payload control;
        vn_upgrade_payload upgrade;
    };
};

struct vn_queue_node;

struct vn_messageQueue {
    vn_queue_node* head;
    vn_queue_node* tail;
    int32_t count;
    pthread_mutex_t mutex;
    pthread_cond_t cond;  // monotonic clock (vn_cond_init); signalled once per put
};

// A zero-filled message, or nullptr. Any thread.
vn_message* vn_message_malloc();
// Frees the record only, not the strings it points to. Accepts nullptr. Any thread.
void vn_message_free(vn_message* msg);
// Frees the strings the message's type owns, then the record. Accepts nullptr.
// Unknown types free the record only. Any thread.
void vn_message_destroy(vn_message* msg);
// A heap block of `size` bytes holding `src` cut to size - 1 characters (free()).
// nullptr when src is nullptr or memory is exhausted. Any thread.
char* vn_message_strdup(const char* src, size_t size);

// A zero-filled queue with its mutex and condition ready, or nullptr. Any thread.
vn_messageQueue* vn_messageQueue_malloc();
// Flushes the queue and frees it with its mutex and condition; accepts nullptr.
// Only when no other thread can reach the queue any more.
void vn_messageQueue_destroy(vn_messageQueue* queue);
// 1 when queued (the message now belongs to the consumer); -1 when no node could be
// allocated (the message still belongs to the caller). Any thread.
int vn_messageQueue_put(vn_messageQueue* queue, vn_message* msg);
// The oldest message, or nullptr. With block != 0 and an empty queue it waits once, at
// most timeout_ms, for a put; it never waits a second time. Any thread.
vn_message* vn_messageQueue_get(vn_messageQueue* queue, int block, unsigned timeout_ms);
// Drops every queued message: nodes and records are freed, strings are not. Any thread.
void vn_messageQueue_flush(vn_messageQueue* queue);
// Number of queued messages. Any thread.
int32_t vn_messageQueue_count(vn_messageQueue* queue);

// The new-version notice of the self-upgrade check: queues a VN_UPGRADE message (from
// 300) for the image `url` to be stored at `path` (directory "/" name). 0 when queued;
// -1 when url or path is missing, the path has no "/", the URL, directory or name does
// not fit its field, or the message cannot be built.
// The upgrade module's `on_download_new_version_cb` passes its offer on to this.
// Main thread (inside the upgrade check).
int vn_queue_new_version(vn_messageQueue* queue, const char* version, const char* url,
                         int32_t length, const char* md5, const char* path);

// Completion semaphore of the LinkContext (see link_context.h). Any thread.
void vn_completion_post(struct LinkContext* ctx);
// Waits for one post; 0 when posted or closed, -1 on timeout (timeout_ms < 0 waits
// without limit). Any thread except the main thread (which is the one that posts).
int vn_completion_wait(struct LinkContext* ctx, int timeout_ms);

// Replies in flight. A command surface calls vn_reply_begin when it takes a request
// that it will answer (before queuing anything for it) and vn_reply_end once the reply
// is sent or can no longer be sent. Any thread.
void vn_reply_begin(struct LinkContext* ctx);
void vn_reply_end(struct LinkContext* ctx);

// Shutdown, after the last message was handled: releases every waiter of the
// completion semaphore, now and later, then waits up to timeout_ms until every reply
// in flight is out, so that no client that was promised an answer loses it to the
// process exit. Returns the number of replies still pending (0 when all went out).
// Main thread.
int vn_completion_close(struct LinkContext* ctx, int timeout_ms);
