// The RTMP message worker: one long-lived connection to the message server, which sends
// commands as RTMP invokes. Each command's JSON text goes to vn_cmd_process; the reply
// is queued and sent back on the same connection by the worker's poll loop.
//
// Pieces: the controller (rtmpworker_controller_*, called by start-up, the event loop's
// 60-second check and shutdown), the worker record with its poll-loop thread, and the
// send queue whose puts and aborts wake the loop through a socket pair ("m": a message
// is queued, "x": quit).
//
// States: 0 never started, 1 running and connected, 2 stopped, -1 failed. A lost
// connection is reconnected inside the loop with growing delays; after the last
// attempt, a dead connection or a poll failure the loop ends and the worker stays
// "started" but not OK until the controller resets and starts it again.
//
// Threads: the controller, RTMPWorker_malloc/_free/_registerListener/_start/_stop run
// on the main thread, never with ctx->lock held (the loop's commands take it, and a
// start is a network exchange). RTMPWorker_isStarted/_isOK/_isError read atomics and
// may be called from any thread. RTMPWorker_sendResult and the queue puts and gets run
// on the loop thread; the queue's abort and flush take its mutex and may be called from
// any thread.
//
// Settings (README, "RTMP message channel"):
//   TARSA_RTMP_HOST              "msg.tarsa-cloud.net"  message server host[:port] (port 1935)
//   TARSA_RTMP_SECRET            32 letters and digits   app secret key of the connect sign
//   TARSA_RTMP_CONNECT_MS        2000     limit of the TCP connect
//   TARSA_RTMP_DEAD_MS           251000   no ping/pong (or connect) for this long: connection dead
//   TARSA_RTMP_RETRY_DELAYS_MS   "1000,1000,2000,4000,8000,15000"  base delay of each
//                                reconnect attempt; the last one repeats
//   TARSA_RTMP_MAX_RETRIES       20       reconnect attempts before the loop gives up
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "remote/rtmp_extend.h"

struct LinkContext;

// ---- Send queue ------------------------------------------------------------------------

struct QZMessageQueue {
    std::deque<QZRTMPMessage*> items;  // owned
    bool abort = false;
    unique_fd notify_fd;  // written "m" on put, "x" on abort
    std::mutex lock;
    std::condition_variable cond;
};

QZMessageQueue* QZMessageQueue_malloc();
// Appends `msg` (the queue owns it on success) and writes "m". 0; the negative errno
// when the notification could not be written (the message stays the caller's).
int QZMessageQueue_put(QZMessageQueue* q, QZRTMPMessage* msg);
// The oldest message (the caller owns it); null once aborted, or when empty and `wait`
// is 0. With `wait` it blocks until a message or an abort.
QZRTMPMessage* QZMessageQueue_get(QZMessageQueue* q, int wait);
// Sets the abort flag, writes "x" and wakes a waiter.
void QZMessageQueue_abort(QZMessageQueue* q);
// Applies `drop` to every queued message, empties the queue and clears the abort flag.
void QZMessageQueue_flush(QZMessageQueue* q, void (*drop)(QZRTMPMessage*));
// The queue takes ownership of fd (non-blocking writes).
void QZMessageQueue_set_notify_fd(QZMessageQueue* q, int fd);
void QZMessageQueue_clear_notify_fd(QZMessageQueue* q);
void QZMessageQueue_free(QZMessageQueue* q);

// ---- Worker ------------------------------------------------------------------------------

enum : int32_t { RTMPWORKER_NEW = 0, RTMPWORKER_RUNNING = 1, RTMPWORKER_STOPPED = 2, RTMPWORKER_FAILED = -1 };

// Timers, read from the settings when the worker is made.
struct RTMPWorkerTimers {
    int connect_ms = 2000;
    int64_t dead_ms = 251000;
    int max_retries = 20;
    std::vector<int64_t> retry_delays_ms{1000, 1000, 2000, 4000, 8000, 15000};
};

struct RTMPWorker {
    RTMPConn* conn = nullptr;  // loop thread while it runs, else the main thread
    RTMPListener listener{};
    char connect_text[1024]{};
    char url[1024]{};
    char options[1024]{};
    std::thread thread;
    std::atomic<int32_t> state{RTMPWORKER_NEW};
    std::atomic<bool> link_up{false};  // the connection is up (mirrors the loop's view)
    QZMessageQueue* queue = nullptr;
    int32_t attempts = 0;
    int64_t attempt_time_ms = 0;   // monotonic; 0: none recorded
    int64_t attempt_due_ms = 0;    // monotonic; when the next attempt may start
    int64_t last_pingpong_ms = 0;  // monotonic
    unique_fd poll_fd;             // the loop's end of the socket pair
    rtmp_interrupt intr;
    RTMPWorkerTimers timers;
};

RTMPWorker* RTMPWorker_malloc();
void RTMPWorker_free(RTMPWorker* w);
// 0; -1 when the worker is missing or started.
int RTMPWorker_registerListener(RTMPWorker* w, RTMPCallback_fn callback, void* user);
// Connects (on the calling thread) and starts the poll loop. 0 or -1 (state -1).
int RTMPWorker_start(RTMPWorker* w, const char* url, const char* options);
// Ends the loop through "x" (and any blocking connect or read at once), waits for it,
// drops queued replies. State 2.
void RTMPWorker_stop(RTMPWorker* w);
// 0..4: librtmp log level 1, 2, 3, 4 or 6.
void RTMPWorker_set_log_level(int level);
bool RTMPWorker_isStarted(const RTMPWorker* w);
bool RTMPWorker_isOK(const RTMPWorker* w);
bool RTMPWorker_isError(const RTMPWorker* w);
// Queues a reply (the worker owns msg in every case). Loop thread. 0 or -1.
int RTMPWorker_sendResult(RTMPWorker* w, QZRTMPMessage* msg);

// The listener's invoke handler: runs the user callback and queues the reply.
void RTMP_Extend_Invoke_Msg(RTMPConn* conn, AMFObject* invoke);
// The command of a decoded invoke through `callback`: the reply record (status and data
// set, method and transaction number copied), or null when the command is dropped.
QZRTMPMessage* rtmp_run_command(AMFObject* invoke, RTMPCallback_fn callback, void* user);

// The daemon's user callback: `user` is the LinkContext; the command goes through
// vn_cmd_process and its reply is copied into res when it fits. Always 0.
int RTMPCallback(void* user, qz_user_msg* msg, char* res, int res_size);

// ---- Controller (main thread, ctx->lock not held) --------------------------------------

int rtmpworker_controller_init(LinkContext* ctx);
int rtmpworker_controller_start(LinkContext* ctx);
int rtmpworker_controller_isalive(LinkContext* ctx);
int rtmpworker_controller_reset(LinkContext* ctx);
int rtmpworker_controller_uninit(LinkContext* ctx);

// "rtmp://<TARSA_RTMP_HOST>/vanto" with port 1935 added when the host names none.
std::string rtmpworker_server_url();
// The connect options: "conn=NS:devid:..." ... with the sign md5(devid:random:secret).
std::string rtmpworker_connect_options(const LinkContext* ctx, long random);
