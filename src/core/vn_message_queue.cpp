/*
 * Carries vn_message records from producer threads to a single consumer through a singly linked
 * FIFO of heap nodes. The queue's pthread mutex guards the list, and its condition is signalled
 * once per put so that a blocked get can wake. Producers build a message with vn_message_malloc
 * and vn_message_strdup, then hand it over with vn_messageQueue_put; the consumer frees it with
 * vn_message_destroy. vn_queue_new_version is one such producer. The LinkContext functions pair a
 * completion semaphore with a count of pending replies, which vn_completion_close drains at
 * shutdown.
 */
#include "core/vn_message_queue.h"

#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/link_context.h"
#include "core/vn_util.h"
#include "net/encode.h"

// A node wraps one message. Popping or flushing frees the node; popping hands the message back to
// the caller without freeing it.
struct vn_queue_node {
    vn_message* msg;
    vn_queue_node* next;
};

namespace {

// Locks a pthread mutex for a scope.
class QueueLock {
public:
    // Because the destructor unlocks, every return inside a locked scope releases the mutex,
    // including the early returns in get.
    explicit QueueLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~QueueLock() { pthread_mutex_unlock(m_); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

private:
    pthread_mutex_t* m_;
};

// Unlinks the head; REQUIRES: queue mutex held and a head present.
vn_message* pop_head(vn_messageQueue* q) {
    vn_queue_node* node = q->head;
    q->head = node->next;
    // Clearing tail with the last node keeps head and tail both null when the queue is empty,
    // which put relies on to choose between linking after tail and setting head.
    if (q->head == nullptr) q->tail = nullptr;
    q->count--;
    vn_message* msg = node->msg;
    free(node);
    return msg;
}

}  // namespace

vn_message* vn_message_malloc() { return static_cast<vn_message*>(calloc(1, sizeof(vn_message))); }

void vn_message_free(vn_message* msg) { free(msg); }

void vn_message_destroy(vn_message* msg) {
    if (msg == nullptr) return;
    switch (msg->type) {
    case VN_VIDEOOPERATION:
        // This list must name every string field of the video payload; a field left out here is
        // never freed.
        for (char* s : {msg->video.md5, msg->video.url, msg->video.name, msg->video.resource_type, msg->video.id,
                        msg->video.refer, msg->video.path})
            free(s);
        break;
    case VN_DISK_CONTROL:
        free(msg->disk.disk);
        free(msg->disk.dir);
        break;
    case VN_UPGRADE:
        for (char* s : {msg->upgrade.url, msg->upgrade.md5, msg->upgrade.dir, msg->upgrade.name}) free(s);
        break;
    default:
        break;
    }
    vn_message_free(msg);
}

char* vn_message_strdup(const char* src, size_t size) {
    // A size of 0 yields nullptr just like a missing source, so callers that test the result treat
    // both as failure.
    if (src == nullptr || size == 0) return nullptr;
    char* s = static_cast<char*>(calloc(1, size));
    if (s != nullptr) vn_strncpy(s, src, size);
    return s;
}

vn_messageQueue* vn_messageQueue_malloc() {
    auto* q = static_cast<vn_messageQueue*>(calloc(1, sizeof(vn_messageQueue)));
    if (q == nullptr) return nullptr;
    // Each failed step undoes the earlier ones in reverse order, so a nullptr return leaves
    // nothing allocated.
    if (pthread_mutex_init(&q->mutex, nullptr) != 0) {
        free(q);
        return nullptr;
    }
    if (vn_cond_init(&q->cond) != 0) {
        pthread_mutex_destroy(&q->mutex);
        free(q);
        return nullptr;
    }
    return q;
}

void vn_messageQueue_destroy(vn_messageQueue* queue) {
    if (queue == nullptr) return;
    // Flushing locks and unlocks the mutex, so it must run before the mutex is destroyed.
    vn_messageQueue_flush(queue);
    pthread_cond_destroy(&queue->cond);
    pthread_mutex_destroy(&queue->mutex);
    free(queue);
}

int vn_messageQueue_put(vn_messageQueue* queue, vn_message* msg) {
    if (queue == nullptr || msg == nullptr) return -1;
    // The node is allocated before locking so that malloc never runs under the mutex; on failure
    // the message is untouched.
    auto* node = static_cast<vn_queue_node*>(malloc(sizeof(vn_queue_node)));
    if (node == nullptr) return -1;
    node->msg = msg;
    node->next = nullptr;
    QueueLock lock(&queue->mutex);
    if (queue->tail != nullptr)
        queue->tail->next = node;
    else
        queue->head = node;
    queue->tail = node;
    queue->count++;
    // Signalling under the lock wakes at most one waiter per put.
    pthread_cond_signal(&queue->cond);
    return 1;
}

vn_message* vn_messageQueue_get(vn_messageQueue* queue, int block, unsigned timeout_ms) {
    if (queue == nullptr) return nullptr;
    QueueLock lock(&queue->mutex);
    bool waited = false;
    for (;;) {
        if (queue->head != nullptr) return pop_head(queue);
        // One wait at most: a wake-up whose message another taker already removed
        // yields none rather than a second wait.
        if (block == 0 || waited) return nullptr;
        waited = true;
        // A non-zero result (timeout or error) ends the call; zero loops back for one more look at
        // head.
        if (vn_wait_signal(&queue->cond, &queue->mutex, timeout_ms) != 0) return nullptr;
    }
}

void vn_messageQueue_flush(vn_messageQueue* queue) {
    if (queue == nullptr) return;
    QueueLock lock(&queue->mutex);
    vn_queue_node* node = queue->head;
    while (node != nullptr) {
        vn_queue_node* next = node->next;
        vn_message_free(node->msg);
        free(node);
        node = next;
    }
    queue->head = queue->tail = nullptr;
    queue->count = 0;
}

int32_t vn_messageQueue_count(vn_messageQueue* queue) {
    if (queue == nullptr) return 0;
    QueueLock lock(&queue->mutex);
    return queue->count;
}

int vn_queue_new_version(vn_messageQueue* queue, const char* version, const char* url, int32_t length,
                         const char* md5, const char* path) {
    static const char* const tag = "on_download_new_version_cb";
    VN_Log(2, "find new version %s", version != nullptr ? version : "");
    VN_Log(3, "url\t: %s", url != nullptr ? url : "");
    VN_Log(3, "size\t: %d", length);
    VN_Log(3, "md5\t: %s", md5 != nullptr ? md5 : "");
    VN_Log(3, "download_file_path: %s", path != nullptr ? path : "");
    if (url == nullptr || path == nullptr) return -1;
    // The last slash splits the path: "/tmp/a/b.bin" gives directory "/tmp/a" and name "b.bin".
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        VN_Log(1, "[%s]Can't parse url[%s]", tag, url);
        return -1;
    }
    // A cut URL or directory would fetch another address or write somewhere else.
    if (strlen(url) >= VN_MSG_URL_SIZE || static_cast<size_t>(slash - path) >= VN_MSG_SHORT_SIZE ||
        strlen(slash + 1) >= VN_MSG_NAME_SIZE) {
        VN_Log(1, "[%s]url or path too long for the upgrade message", tag);
        return -1;
    }
    vn_message* msg = vn_message_malloc();
    if (msg == nullptr) return -1;
    msg->from = FROM_UPGRADE;
    msg->type = VN_UPGRADE;
    msg->upgrade.url = vn_message_strdup(url, VN_MSG_URL_SIZE);
    // The directory is copied into a std::string to get a terminated prefix of the const path.
    std::string dir(path, static_cast<size_t>(slash - path));
    msg->upgrade.dir = vn_message_strdup(dir.c_str(), VN_MSG_SHORT_SIZE);
    msg->upgrade.name = vn_message_strdup(slash + 1, VN_MSG_NAME_SIZE);
    msg->upgrade.md5 = static_cast<char*>(calloc(1, VN_MSG_MD5_SIZE));
    // Any allocation that failed leaves its field null, and destroy frees only the others.
    if (msg->upgrade.url == nullptr || msg->upgrade.dir == nullptr || msg->upgrade.name == nullptr ||
        msg->upgrade.md5 == nullptr) {
        vn_message_destroy(msg);
        return -1;
    }
    // The md5 field holds the digest of the URL text, not the md5 argument, which is only logged.
    md5_string(msg->upgrade.url, strlen(msg->upgrade.url), msg->upgrade.md5);
    VN_Log(4, "[%s]Send VN_UPGRADE url[%s]", tag, msg->upgrade.url);
    VN_Log(4, "[%s]Send VN_UPGRADE name[%s] path[%s]", tag, msg->upgrade.name, msg->upgrade.dir);
    // A failed put leaves the message with this function, so it frees it here.
    if (vn_messageQueue_put(queue, msg) != 1) {
        vn_message_destroy(msg);
        return -1;
    }
    return 0;
}

void vn_completion_post(LinkContext* ctx) {
    if (ctx != nullptr && ctx->done_sem_ready) sem_post(&ctx->done_sem);
}

int vn_completion_wait(LinkContext* ctx, int timeout_ms) {
    if (ctx == nullptr || !ctx->done_sem_ready) return -1;
    // Once closed, a waiter returns at once without taking a post.
    if (ctx->done_closed.load()) return 0;
    if (timeout_ms < 0) {
        // Only EINTR retries; any other failure, including a timeout, gives -1.
        while (sem_wait(&ctx->done_sem) != 0) {
            if (errno != EINTR) return -1;
        }
    } else {
        // sem_clockwait measures on the monotonic clock.
        struct timespec ts = vn_monotonic_deadline(static_cast<unsigned>(timeout_ms));
        while (sem_clockwait(&ctx->done_sem, CLOCK_MONOTONIC, &ts) != 0) {
            if (errno != EINTR) return -1;
        }
    }
    // The closing post wakes one waiter; it passes the wake on to the next.
    if (ctx->done_closed.load()) sem_post(&ctx->done_sem);
    return 0;
}

void vn_reply_begin(LinkContext* ctx) {
    if (ctx != nullptr) ctx->replies_pending.fetch_add(1);
}

void vn_reply_end(LinkContext* ctx) {
    if (ctx != nullptr) ctx->replies_pending.fetch_sub(1);
}

int vn_completion_close(LinkContext* ctx, int timeout_ms) {
    if (ctx == nullptr) return 0;
    // exchange lets only the first close post, so a second call adds no extra wake.
    if (ctx->done_sem_ready && !ctx->done_closed.exchange(true)) sem_post(&ctx->done_sem);
    // A released client needs a moment to send its reply; a reply that takes longer
    // (a tool still running for a command port client) is given up at the bound.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        int pending = ctx->replies_pending.load();
        if (pending <= 0) return 0;
        if (std::chrono::steady_clock::now() >= deadline) return pending;
        // Polls every 2 ms until no reply is pending or the deadline passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
