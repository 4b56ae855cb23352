// The daemon's one context record, created at start-up and published in `cur_link`
// before any other thread starts. The event loop and the threads started at start-up
// receive it as their argument.
//
// Locking: `lock` guards the task list, the downloaded-file list, the login record and
// the configuration (including `conf->download_dir`). Every function that reads or
// writes one of those says "REQUIRES: ctx->lock held" in its header; the lock is
// recursive so that a holder may call such functions freely. The identity and hardware
// fields are written before the first thread starts and only read afterwards, except
// `password` and `dlna_name`, which the main thread re-reads from the router: access
// those two under `lock` as well. The queue has its own lock; `exit_flag` is atomic.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

struct vn_messageQueue;  // core/vn_message_queue.h
struct TaskList;         // tasks: the task list
struct FileList;         // tasks: the downloaded-file list
struct AuthRecord;       // tasks: the cloud login record
struct LinkConf;         // router/vn_config.h
struct RTMPWorker;       // remote: the RTMP message worker

constexpr const char* VN_DAEMON_VERSION = "1.1.0";

struct LinkContext {
    vn_messageQueue* queue;
    pthread_t local_thread;  // local control thread, 0 until started
    pthread_t tcp_thread;    // command port server thread, 0 until started

    TaskList* task_list;     // REQUIRES: lock held
    FileList* file_list;     // REQUIRES: lock held
    AuthRecord* auth;        // REQUIRES: lock held
    LinkConf* conf;          // owned by the context; REQUIRES: lock held

    // Wall-clock time stamps, all set to the start time; only the main thread uses them.
    struct timeval last_push_check;
    struct timeval last_stop_check;
    struct timeval last_status_check;
    struct timeval last_rtmp_check;
    struct timeval start_time;  // never moved: the daily restart counts from here
    struct timeval last_dlna_check;

    char device_id[64];
    char dlna_name[64];    // re-read at run time: REQUIRES: lock held after start-up
    char device_name[64];
    char password[64];     // never logged; re-read at run time: REQUIRES: lock held
    char fw_version[64];
    char cpu_type[64];
    int32_t cpu_number;
    int32_t cpu_speed;
    char cpu_vendor[64];

    // Completion semaphore: posted by the event loop after stop-download and unmount
    // messages; the local control thread waits on it. At shutdown it is closed: every
    // waiter, present or later, is released (vn_completion_close).
    sem_t done_sem;
    bool done_sem_ready;
    std::atomic<bool> done_closed;
    // Requests taken by a command surface whose reply is not sent yet; shutdown waits
    // (briefly) until they are out (vn_reply_begin, vn_reply_end).
    std::atomic<int32_t> replies_pending;

    char version[64];
    std::atomic<int32_t> exit_flag;  // the event loop ends when it is non-zero
    RTMPWorker* rtmp_worker;

    std::recursive_mutex lock;
};

// Written once at start-up before any thread starts; read by every thread afterwards.
extern LinkContext* cur_link;

// Gives the context lock up for one scope and takes it back at the end: for a network
// exchange of the main thread, which must not hold the command threads up. REQUIRES:
// the calling thread holds ctx->lock once (the event loop's depth); a deeper hold keeps
// it held. Copy what the exchange needs before, apply its result after.
class vn_lock_release {
public:
    explicit vn_lock_release(LinkContext* ctx) : lock_(ctx->lock) { lock_.unlock(); }
    ~vn_lock_release() { lock_.lock(); }
    vn_lock_release(const vn_lock_release&) = delete;
    vn_lock_release& operator=(const vn_lock_release&) = delete;

private:
    std::recursive_mutex& lock_;
};

// Non-zero when the event loop must end: the exit flag is set or SIGTERM/SIGINT arrived.
// Any thread.
int vn_exit_requested(const LinkContext* ctx);
// Installs the SIGTERM/SIGINT handlers (they only set a flag that vn_exit_requested
// reports) and ignores SIGPIPE. Main thread, at start-up.
void vn_install_signal_handlers();
