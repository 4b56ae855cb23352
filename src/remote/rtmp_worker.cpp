/*
 * Runs one RTMP connection to a message server on its own poll-loop thread, turning each invoke
 * the server sends into a command reply that is queued and written back on the same connection.
 * The main thread connects in RTMPWorker_start, then gives one end of a socket pair to the send
 * queue and the other to the loop. Queue puts write "m" and aborts write "x", so the loop's poll
 * wakes for outgoing replies or for a quit. The loop reconnects a lost link after randomized,
 * growing delays, and ends on give-up, a dead ping/pong timer, a poll failure or a quit, freeing
 * the connection and the socket pair on the way out. `state` and `link_up` are atomics read from
 * other threads, and the controller functions build the URL and the signed connect options from
 * settings and the LinkContext.
 */
#include "remote/rtmp_worker.h"

#include <fcntl.h>
#include <librtmp/log.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>

#include "core/link_context.h"
#include "core/settings.h"
#include "core/vn_util.h"
#include "net/encode.h"
#include "remote/cmd_process.h"

namespace {

// Upper bound of each poll wait, so the dead-connection check and the reconnect timing still run
// when no descriptor fires.
constexpr int kPollWaitMs = 500;
constexpr int kReceiveTimeoutS = 2;  // librtmp's read limit, also for the connect answer
constexpr const char* kApp = "vanto";
constexpr const char* kDefaultHost = "msg.tarsa-cloud.net";
constexpr const char* kDefaultSecret = "R7k2Qm9XvT4bN8cW1zH6pL3dF5sJ0yGa";

// Every value is clamped: connect 1..600000 ms, dead at least 1 ms, retries 0..1000000. The delay
// list keeps only positive entries, so "500,abc,2000" gives {500, 2000}. An empty or all-invalid
// list keeps the defaults, which keeps draw_retry_delay's last index and modulus valid.
RTMPWorkerTimers read_timers() {
    RTMPWorkerTimers t;
    t.connect_ms = static_cast<int>(std::clamp<long long>(vn_setting_int("TARSA_RTMP_CONNECT_MS", 2000), 1, 600000));
    t.dead_ms = std::max<long long>(vn_setting_int("TARSA_RTMP_DEAD_MS", 251000), 1);
    t.max_retries = static_cast<int>(std::clamp<long long>(vn_setting_int("TARSA_RTMP_MAX_RETRIES", 20), 0, 1000000));
    std::string list = vn_setting("TARSA_RTMP_RETRY_DELAYS_MS", "");
    std::vector<int64_t> delays;
    for (size_t pos = 0; pos < list.size();) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        long long v = atoll(list.substr(pos, comma - pos).c_str());
        if (v > 0) delays.push_back(v);
        pos = comma + 1;
    }
    if (!delays.empty()) t.retry_delays_ms = delays;
    return t;
}

// Clears link_up before freeing, so readers on other threads see the link down first; the null
// conn makes the next internal_start allocate a fresh one.
void close_connection(RTMPWorker* w) {
    w->link_up = false;
    rtmp_conn_free(w->conn);
    w->conn = nullptr;
}

// FAILED still counts as started for RTMPWorker_isStarted but makes RTMPWorker_isOK false, which
// stops RTMPWorker_sendResult from queueing replies.
void mark_down(RTMPWorker* w) {
    w->link_up = false;
    w->state = RTMPWORKER_FAILED;
}

// The stop flag is a plain int that another thread sets, so it is read through atomic_ref.
bool stop_requested(RTMPWorker* w) { return std::atomic_ref<int>(w->intr.stop).load() != 0; }

// Connects and waits for the server's answer to the connect command. Main thread at
// start, the loop thread when it reconnects.
int internal_start(RTMPWorker* w) {
    static const char* const kTag = "internal_start";
    if (w->conn == nullptr) {
        w->conn = rtmp_conn_new();
        if (w->conn == nullptr) {
            RTMP_Log(RTMP_LOGERROR, "malloc RTMP failed\n");
            mark_down(w);
            return -1;
        }
    }
    RTMPConn* conn = w->conn;
    // Runs on every attempt because a reconnect may be using a newly allocated conn that has not
    // yet been given the connect limit, listener and interrupt.
    RTMP_Extend_Init(conn, w->timers.connect_ms, &w->listener, &w->intr);

    // 32 spare bytes hold the " timeout=N" suffix after a url of up to the url field's size.
    char url[sizeof w->url + 32];
    // connect_text is only logged, but its length check also refuses an option set that would not
    // fit beside the url.
    int n = snprintf(w->connect_text, sizeof w->connect_text, "%s timeout=%d %s", w->url, kReceiveTimeoutS, w->options);
    snprintf(url, sizeof url, "%s timeout=%d", w->url, kReceiveTimeoutS);
    if (n < 0 || static_cast<size_t>(n) >= sizeof w->connect_text) {
        RTMP_Log(RTMP_LOGERROR, "url buffer too short!\n");
    } else {
        RTMP_Log(RTMP_LOGDEBUG, "%s ServerAdd:%s!\n", kTag, w->connect_text);
        if (rtmp_extend_setup(conn, url, w->options) != 0) {
            RTMP_Log(RTMP_LOGERROR, "RTMP_SetupURL failed!\n");
        } else {
            RTMP_EnableWrite(conn->r);
            if (RTMP_Extend_Connect(conn) != 0) {
                RTMP_Log(RTMP_LOGERROR, "RTMP_Connect failed!\n");
            } else {
                // Reads messages until the server answers the connect (connect_status leaves 0),
                // the link drops or a stop is requested.
                while (conn->connect_status == 0 && rtmp_conn_connected(conn) != 0 && !stop_requested(w))
                    RTMP_Extend_ProcessMessage(conn);
            }
        }
    }
    // Success needs status 1 and a live link; any other outcome, including a stop during the wait,
    // frees conn and leaves the state FAILED.
    if (conn->connect_status == 1 && rtmp_conn_connected(conn) != 0) {
        // Seeds the dead-connection timer from the moment of connecting.
        w->last_pingpong_ms = update_last_pingpong_time(conn);
        w->state = RTMPWORKER_RUNNING;
        w->link_up = true;
        return 0;
    }
    RTMP_Log(RTMP_LOGERROR, "Connect failed!\n");
    mark_down(w);
    close_connection(w);
    return -1;
}

// Milliseconds from the previous attempt to the next: a base delay by attempt number,
// drawn between one half and one and a half times it.
int64_t draw_retry_delay(RTMPWorker* w) {
    // With the default delays, attempts = 3 gives base 4000 and a result of 2000 + rand % 4000, so
    // 2000..5999 ms. Attempts 10 uses index min(10, 5) = 5, base 15000.
    const std::vector<int64_t>& d = w->timers.retry_delays_ms;
    int64_t base = d[std::min<size_t>(static_cast<size_t>(w->attempts), d.size() - 1)];
    unsigned seed = static_cast<unsigned>(rtmp_now_ms() * 1000 + w->attempts);
    return base / 2 + static_cast<int64_t>(rand_r(&seed) % static_cast<unsigned>(base));
}

enum class Retry { kWait, kConnected, kFailed, kGaveUp };

// Loop thread, the connection being down.
Retry reconnect(RTMPWorker* w) {
    // attempt_time_ms 0 marks the first call after a loss, which only schedules the first attempt.
    // Until the due time it returns kWait without blocking, so the loop keeps watching the queue
    // socket for "x". A failed attempt schedules the next one from that attempt's start. Once
    // attempts reaches max_retries the next call returns kGaveUp, so the default of 20 allows 20
    // attempts and 0 gives up at once.
    if (w->attempts >= w->timers.max_retries) return Retry::kGaveUp;
    int64_t now = rtmp_now_ms();
    if (w->attempt_time_ms == 0) {
        w->attempt_time_ms = now;
        w->attempt_due_ms = now + draw_retry_delay(w);
    }
    if (now < w->attempt_due_ms || stop_requested(w)) return Retry::kWait;
    w->attempt_time_ms = now;
    w->attempts++;
    close_connection(w);
    if (internal_start(w) == 0) {
        // After a success the counters reset, so the next loss starts again at base 1000
        // (500..1499 ms).
        w->attempts = 0;
        w->attempt_time_ms = 0;
        return Retry::kConnected;
    }
    if (w->attempts < w->timers.max_retries) w->attempt_due_ms = w->attempt_time_ms + draw_retry_delay(w);
    return Retry::kFailed;
}

enum class Notify { kNext, kQuit, kEnd };

// One byte from the queue's socket pair.
Notify serve_notify(RTMPWorker* w) {
    // The socket is non-blocking, so EAGAIN and EINTR only defer to the next round. A read of 0
    // means the queue's end was closed. Bytes other than "m" and "x" are ignored, and each "m"
    // sends exactly one queued message.
    char byte = 0;
    ssize_t n = read(w->poll_fd.get(), &byte, 1);
    if (n < 0) {
        if (errno == ECONNRESET) {
            RTMP_Log(RTMP_LOGERROR, "ECONNRESET! break\n");
            return Notify::kEnd;
        }
        if (errno != EAGAIN && errno != EINTR) RTMP_Log(RTMP_LOGWARNING, "read error, again!\n");
        return Notify::kNext;
    }
    if (n == 0) {
        RTMP_Log(RTMP_LOGERROR, "queue socket error, events = 0x%x\n", POLLHUP);
        return Notify::kEnd;
    }
    if (byte == 'x') {
        RTMP_Log(RTMP_LOGINFO, "QUIT_MSG recieved, break!\n");
        return Notify::kQuit;
    }
    if (byte != 'm') return Notify::kNext;
    RTMP_Log(RTMP_LOGDEBUG, "get a msg to write\n");
    QZRTMPMessage* msg = QZMessageQueue_get(w->queue, 0);
    if (msg == nullptr) {
        // An abort empties the queue's view before its "x" arrives: that is a quit.
        std::lock_guard<std::mutex> guard(w->queue->lock);
        // The abort flag is read under the queue's lock, the same lock QZMessageQueue_abort holds
        // while setting it.
        if (w->queue->abort) return Notify::kQuit;
        RTMP_Log(RTMP_LOGERROR, "QZMessageQueue_get failed! break\n");
        return Notify::kEnd;
    }
    // A message arriving while the link is not OK is freed, not requeued.
    if (RTMPWorker_isOK(w)) {
        int ret = RTMP_Extend_Write(w->conn, msg);
        if (ret != 0) {
            RTMP_Log(RTMP_LOGERROR, "RTMP_Extend_Write failed, ret = %d\n", ret);
            // A failed write only marks the worker down; the loop reconnects once the connection
            // reports itself closed.
            mark_down(w);
        }
    } else {
        RTMP_Log(RTMP_LOGWARNING, "RTMPWorkerState is not Running!\n");
    }
    QZRTMPMessage_free(msg);
    return Notify::kNext;
}

// The connection's socket woke the loop.
void serve_connection(RTMPWorker* w, short revents) {
    // Error bits drop the connection at once, and the next round of the loop sees it disconnected
    // and starts reconnecting.
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        RTMP_Log(RTMP_LOGERROR, "rtmp socket error, events = 0x%x\n", static_cast<unsigned>(revents));
        close_connection(w);
        mark_down(w);
        return;
    }
    if ((revents & POLLIN) == 0) return;
    // librtmp reads ahead: messages already in its buffer do not wake the poll again.
    do {
        RTMP_Extend_ProcessMessage(w->conn);
    } while (rtmp_conn_connected(w->conn) != 0 && rtmp_conn_buffered(w->conn) > 0);
    // Refreshed after every batch; this is the value the loop's dead check compares against.
    w->last_pingpong_ms = get_last_pingpong_time(w->conn);
    if (rtmp_conn_connected(w->conn) == 0) mark_down(w);
}

// The worker thread.
void RTMPWorker_PollHandler(RTMPWorker* w) {
    bool quit = false;
    for (;;) {
        if (rtmp_conn_connected(w->conn) == 0) {
            mark_down(w);
            if (reconnect(w) == Retry::kGaveUp) {
                RTMP_Log(RTMP_LOGERROR, "NO_MORE_RETRY! break\n");
                break;
            }
        }
        // Only a running, linked worker watches its connection; otherwise the slot holds -1, which
        // poll ignores, so only the queue socket can wake it.
        bool watch = RTMPWorker_isOK(w);
        // Messages that came with the connect answer (or any earlier read) are already
        // in librtmp's buffer: the socket will not report them.
        bool pending = watch && rtmp_conn_buffered(w->conn) > 0;
        int timeout = pending ? 0 : kPollWaitMs;
        // While down, the loop waits until the next attempt is due, clamped to 0..500 ms: due in
        // 120 ms gives 120, already due gives 0.
        if (!watch) timeout = static_cast<int>(std::clamp<int64_t>(w->attempt_due_ms - rtmp_now_ms(), 0, kPollWaitMs));
        struct pollfd fds[2] = {{w->poll_fd.get(), POLLIN, 0}, {watch ? rtmp_conn_socket(w->conn) : -1, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0) {
            if (errno == EINTR) continue;
            RTMP_Log(RTMP_LOGERROR, "poll failed! break\n");
            break;
        }
        // last_pingpong_ms is not refreshed while reconnecting, so with the default 251000 ms a
        // link that stays down that long ends the loop even with retries left.
        if (rtmp_now_ms() - w->last_pingpong_ms >= w->timers.dead_ms) {
            RTMP_Log(RTMP_LOGERROR, "DEAD CONNECTION TIMEOUT!\n");
            break;
        }
        // A quit or queue failure breaks before the connection is served in the same round.
        if ((fds[0].revents & POLLIN) != 0) {
            Notify next = serve_notify(w);
            if (next == Notify::kQuit) quit = true;
            if (next != Notify::kNext) break;
        } else if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            RTMP_Log(RTMP_LOGERROR, "queue socket error, events = 0x%x\n", static_cast<unsigned>(fds[0].revents));
            break;
        }
        // The buffered case is turned into a POLLIN so serve_connection drains messages that the
        // socket itself did not report.
        short revents = static_cast<short>(fds[1].revents | (pending ? POLLIN : 0));
        if (watch && revents != 0 && w->conn != nullptr) serve_connection(w, revents);
    }
    RTMP_Log(RTMP_LOGINFO, "RTMPWorker_PollHandler BREAK!\n");
    // After a quit the state is left for RTMPWorker_stop to set to STOPPED; every other exit
    // leaves it FAILED.
    if (!quit) mark_down(w);
    close_connection(w);
    w->poll_fd.reset();
    // With no notify fd, later puts append without writing, and the remaining items are dropped at
    // the next stop or free.
    QZMessageQueue_clear_notify_fd(w->queue);
}

void drop_message(QZRTMPMessage* msg) { QZRTMPMessage_free(msg); }

// A value inside the blank-separated options text: blanks and backslashes escaped.
std::string option_value(const char* text) {
    // "my router" becomes "my\20router", and a backslash becomes "\5c", so a value cannot split
    // into two options.
    std::string out;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p == ' ') out += "\\20";
        else if (*p == '\\') out += "\\5c";
        else out += *p;
    }
    return out;
}

}  // namespace

// ---- Send queue ----------------------------------------------------------------------

QZMessageQueue* QZMessageQueue_malloc() { return new (std::nothrow) QZMessageQueue(); }

// Appends and writes "m" under one lock, so the bytes arrive in the same order as the items. The
// pair is non-blocking, so a full socket fails with -EAGAIN, and the message is taken back out.
// With no notify fd the message is appended silently.
int QZMessageQueue_put(QZMessageQueue* q, QZRTMPMessage* msg) {
    if (q == nullptr || msg == nullptr) return -EINVAL;
    std::lock_guard<std::mutex> guard(q->lock);
    q->items.push_back(msg);
    if (q->notify_fd && write(q->notify_fd.get(), "m", 1) != 1) {
        int err = errno;
        fprintf(stderr, "write notify_fd failed! errno=%d\n", err);
        q->items.pop_back();
        return -err;
    }
    q->cond.notify_one();
    return 0;
}

QZRTMPMessage* QZMessageQueue_get(QZMessageQueue* q, int wait) {
    if (q == nullptr) return nullptr;
    std::unique_lock<std::mutex> guard(q->lock);
    // The predicate also ends the wait on abort, so a waiter cannot sleep through a stop.
    if (wait != 0) q->cond.wait(guard, [q] { return q->abort || !q->items.empty(); });
    // An abort wins even over queued items.
    if (q->abort || q->items.empty()) return nullptr;
    QZRTMPMessage* msg = q->items.front();
    q->items.pop_front();
    return msg;
}

// The "x" is written under the lock, after any "m" already written by a put.
void QZMessageQueue_abort(QZMessageQueue* q) {
    if (q == nullptr) return;
    std::lock_guard<std::mutex> guard(q->lock);
    q->abort = true;
    if (q->notify_fd && write(q->notify_fd.get(), "x", 1) != 1)
        fprintf(stderr, "write notify_fd failed! errno=%d\n", errno);
    q->cond.notify_all();
}

// Clearing the abort flag makes the queue usable again for the next start. A null drop only
// forgets the pointers.
void QZMessageQueue_flush(QZMessageQueue* q, void (*drop)(QZRTMPMessage*)) {
    if (q == nullptr) return;
    std::lock_guard<std::mutex> guard(q->lock);
    for (QZRTMPMessage* msg : q->items)
        if (drop != nullptr) drop(msg);
    q->items.clear();
    q->abort = false;
}

void QZMessageQueue_set_notify_fd(QZMessageQueue* q, int fd) {
    if (q == nullptr) return;
    std::lock_guard<std::mutex> guard(q->lock);
    q->notify_fd.reset(fd);
}

void QZMessageQueue_clear_notify_fd(QZMessageQueue* q) {
    if (q == nullptr) return;
    std::lock_guard<std::mutex> guard(q->lock);
    q->notify_fd.reset();
}

void QZMessageQueue_free(QZMessageQueue* q) {
    QZMessageQueue_flush(q, drop_message);
    delete q;
}

// ---- Worker ------------------------------------------------------------------------------

RTMPWorker* RTMPWorker_malloc() {
    // The log setup runs for every worker, and the level set here is later replaced by
    // RTMPWorker_set_log_level.
    rtmp_extend_log_init();
    RTMP_LogSetLevel(RTMP_LOGALL);
    auto* w = new (std::nothrow) RTMPWorker();
    if (w == nullptr) {
        RTMP_Log(RTMP_LOGERROR, "malloc RTMPWorker failed\n");
        return nullptr;
    }
    w->queue = QZMessageQueue_malloc();
    if (w->queue == nullptr) {
        RTMP_Log(RTMP_LOGERROR, "QZMessageQueue_malloc failed\n");
        delete w;
        return nullptr;
    }
    // Timers are read once, so a changed setting takes effect only for a new worker.
    w->timers = read_timers();
    return w;
}

void RTMPWorker_free(RTMPWorker* w) {
    if (w == nullptr) return;
    // Stops a worker that has a joinable thread or a started or failed state before freeing conn,
    // because the loop uses conn while it runs.
    if (w->thread.joinable() || (w->state != RTMPWORKER_NEW && w->state != RTMPWORKER_STOPPED)) RTMPWorker_stop(w);
    close_connection(w);
    QZMessageQueue_free(w->queue);
    delete w;
}

int RTMPWorker_registerListener(RTMPWorker* w, RTMPCallback_fn callback, void* user) {
    static const char* const kTag = "RTMPWorker_registerListener";
    if (w == nullptr) {
        RTMP_Log(RTMP_LOGERROR, "%s, RTMPWorker NULL!", kTag);
        return -1;
    }
    if (RTMPWorker_isStarted(w)) {
        RTMP_Log(RTMP_LOGERROR, "%s, RTMPWorker has started!", kTag);
        return -1;
    }
    // The worker pointer carried in the listener is how RTMP_Extend_Invoke_Msg finds the queue.
    // Registration is refused once started, because the connection is already set up with the old
    // listener.
    w->listener = RTMPListener{RTMP_Extend_Invoke_Msg, w, user, callback};
    return 0;
}

int RTMPWorker_start(RTMPWorker* w, const char* url, const char* options) {
    static const char* const kTag = "RTMPWorker_start";
    if (w == nullptr || url == nullptr) return -1;
    // RUNNING or FAILED returns 0 without connecting, and link_up is left unchanged, so
    // RTMPWorker_isOK still shows the real link.
    if (RTMPWorker_isStarted(w)) {
        w->state = RTMPWORKER_RUNNING;
        return 0;
    }
    if (w->thread.joinable()) w->thread.join();  // a loop that ended on its own
    // With 1024-byte fields, the url and the options may each have at most 1022 characters.
    if (strlen(url) > sizeof w->url - 2) {
        RTMP_Log(RTMP_LOGERROR, "%s url buffer too short!\n", kTag);
    } else if (options != nullptr && strlen(options) > sizeof w->options - 2) {
        RTMP_Log(RTMP_LOGERROR, "%s options buffer too short!\n", kTag);
    } else {
        vn_copy(w->url, url);
        vn_copy(w->options, options != nullptr ? options : "");
        rtmp_interrupt_reset(&w->intr);
        w->attempts = 0;
        w->attempt_time_ms = 0;
        // The connect happens on the calling thread before the socket pair and thread exist, so
        // the loop always starts with a live link.
        if (internal_start(w) == 0) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) {
                RTMP_Log(RTMP_LOGERROR, "error %d on socketpair\n", errno);
            } else {
                // sv[0] is the writing end for queue notifications; sv[1] is the loop's reading
                // end.
                QZMessageQueue_set_notify_fd(w->queue, sv[0]);
                w->poll_fd.reset(sv[1]);
                try {
                    w->thread = std::thread(RTMPWorker_PollHandler, w);
                    return 0;
                } catch (const std::system_error& e) {
                    RTMP_Log(RTMP_LOGERROR, "%s, thread failed: %s", kTag, e.what());
                }
            }
        }
    }
    // Failure leaves the state FAILED, which counts as started, so later start calls return at
    // once until a stop.
    w->poll_fd.reset();
    close_connection(w);
    QZMessageQueue_flush(w->queue, drop_message);
    QZMessageQueue_clear_notify_fd(w->queue);
    w->state = RTMPWORKER_FAILED;
    return -1;
}

// The abort wakes the poll with "x", the interrupt ends a blocking connect or read, and the join
// must finish before conn is freed. The flush then clears the abort flag so the queue can be
// reused.
void RTMPWorker_stop(RTMPWorker* w) {
    if (w == nullptr) return;
    QZMessageQueue_abort(w->queue);
    rtmp_interrupt_fire(&w->intr);
    if (w->thread.joinable()) w->thread.join();
    w->poll_fd.reset();
    close_connection(w);
    QZMessageQueue_flush(w->queue, drop_message);
    QZMessageQueue_clear_notify_fd(w->queue);
    w->state = RTMPWORKER_STOPPED;
}

void RTMPWorker_set_log_level(int level) {
    static const RTMP_LogLevel kLevels[] = {RTMP_LOGERROR, RTMP_LOGWARNING, RTMP_LOGINFO, RTMP_LOGDEBUG, RTMP_LOGALL};
    // 0 gives errors only and 4 gives everything; values outside 0..4 are ignored.
    if (level >= 0 && level <= 4) RTMP_LogSetLevel(kLevels[level]);
}

bool RTMPWorker_isStarted(const RTMPWorker* w) {
    if (w == nullptr) return false;
    int32_t s = w->state;
    return s == RTMPWORKER_RUNNING || s == RTMPWORKER_FAILED;
}

bool RTMPWorker_isOK(const RTMPWorker* w) { return w != nullptr && w->state == RTMPWORKER_RUNNING && w->link_up; }

bool RTMPWorker_isError(const RTMPWorker* w) { return !RTMPWorker_isOK(w); }

// Every failure frees msg, so the caller gives up ownership in all cases.
int RTMPWorker_sendResult(RTMPWorker* w, QZRTMPMessage* msg) {
    static const char* const kTag = "RTMPWorker_sendResult";
    if (msg == nullptr) {
        RTMP_Log(RTMP_LOGERROR, "%s, QZRTMPMessage_alloc failed", kTag);
        return -1;
    }
    if (!RTMPWorker_isOK(w)) {
        RTMP_Log(RTMP_LOGERROR, "%s, RTMPWorker is not normal, give up send result", kTag);
        QZRTMPMessage_free(msg);
        return -1;
    }
    if (QZMessageQueue_put(w->queue, msg) != 0) {
        RTMP_Log(RTMP_LOGERROR, "%s, QZMessageQueue_put failed", kTag);
        QZRTMPMessage_free(msg);
        return -1;
    }
    return 0;
}

QZRTMPMessage* rtmp_run_command(AMFObject* invoke, RTMPCallback_fn callback, void* user) {
    static const char* const kTag = "RTMP_Extend_Invoke_Msg";
    if (invoke == nullptr || callback == nullptr) return nullptr;
    qz_user_msg* msg = qz_user_msg_alloc();
    if (msg == nullptr) return nullptr;
    double txn = 0;
    if (rtmp_extend_read_command(invoke, msg, &txn) != 0) {
        qz_user_msg_free(msg);
        return nullptr;
    }
    QZRTMPMessage* reply = QZRTMPMessage_alloc();
    if (reply == nullptr) {
        RTMP_Log(RTMP_LOGERROR, "%s, user data of res malloc failed", kTag);
        qz_user_msg_free(msg);
        return nullptr;
    }
    // The reply's status depends only on the callback's return value, and the last byte of data is
    // forced to a terminator whatever the callback wrote.
    reply->status = callback(user, msg, reply->data, static_cast<int>(RTMP_EXTEND_DATA_SIZE)) == 0 ? 0 : -1;
    reply->data[RTMP_EXTEND_DATA_SIZE - 1] = '\0';
    vn_copy(reply->method, msg->method);
    reply->trans_id = vn_reply_int32(txn);
    qz_user_msg_free(msg);
    return reply;
}

void RTMP_Extend_Invoke_Msg(RTMPConn* conn, AMFObject* invoke) {
    if (conn == nullptr) return;
    QZRTMPMessage* reply = rtmp_run_command(invoke, conn->listener.callback, conn->listener.user);
    // A reply made while the worker is not OK is freed by RTMPWorker_sendResult instead of queued.
    if (reply != nullptr) RTMPWorker_sendResult(static_cast<RTMPWorker*>(conn->listener.worker), reply);
}

// Returns 0 even when vn_cmd_process gives null or a reply that does not fit, leaving res
// untouched. The fit test leaves room for the terminator: with res_size 4096, up to 4095
// characters are copied.
int RTMPCallback(void* user, qz_user_msg* msg, char* res, int res_size) {
    static const char* const kTag = "RTMPCallback";
    if (user == nullptr || msg == nullptr || msg->user_data == nullptr || res == nullptr || res_size <= 0) return 0;
    auto* ctx = static_cast<LinkContext*>(user);
    // A login command carries the cloud cookie: the log shows the text without it.
    VN_Log(4, "[%s]Got rtmp message[%d]: \n    %s", kTag, static_cast<int>(strlen(msg->user_data)),
           vn_cmd_loggable(msg->user_data).c_str());
    char* reply = vn_cmd_process(ctx, msg->user_data);
    if (reply == nullptr) {
        VN_Log(1, "vn_cmd_process return null");
        return 0;
    }
    size_t len = strlen(reply);
    if (len < static_cast<size_t>(res_size)) {
        memcpy(res, reply, len + 1);
        VN_Log(4, "[%s]Send rtmp message[%d]: \n    %s", kTag, static_cast<int>(len), vn_cmd_loggable(reply).c_str());
    } else {
        VN_Log(1, "vn_cmd_process result len > max_res_len");
    }
    free(reply);
    return 0;
}

// ---- Controller ----------------------------------------------------------------------

std::string rtmpworker_server_url() {
    std::string host = vn_setting("TARSA_RTMP_HOST", kDefaultHost);
    if (host.find(':') == std::string::npos) host += ":1935";
    return "rtmp://" + host + "/" + kApp;
}

// The sign is md5_string of "devid:random:secret", written into a 33-byte buffer. The device id,
// name and firmware text go through option_value; random and the daemon version are inserted
// unescaped.
std::string rtmpworker_connect_options(const LinkContext* ctx, long random) {
    std::string secret = vn_setting("TARSA_RTMP_SECRET", kDefaultSecret);
    std::string signed_text = std::string(ctx->device_id) + ":" + std::to_string(random) + ":" + secret;
    char sign[33];
    md5_string(signed_text.data(), signed_text.size(), sign);
    return "conn=NS:devid:" + option_value(ctx->device_id) + " conn=NS:random:" + std::to_string(random) +
           " conn=NS:sign:" + sign + " conn=NS:router_branch:" + option_value(ctx->device_name) +
           " conn=NS:fw_version:" + option_value(ctx->fw_version) + " conn=NS:daemon_version:" + VN_DAEMON_VERSION;
}

int rtmpworker_controller_init(LinkContext* ctx) {
    static const char* const kTag = "rtmpworker_controller_init";
    VN_Log(4, "[%s]rtmpworker_controller_init start", kTag);
    if (ctx == nullptr) return -1;
    RTMPWorker* w = RTMPWorker_malloc();
    if (w == nullptr) return -1;
    ctx->rtmp_worker = w;
    // The listener is registered here, before any start, because RTMPWorker_registerListener
    // refuses a started worker.
    RTMPWorker_registerListener(w, RTMPCallback, ctx);
    RTMPWorker_set_log_level(2);
    VN_Log(4, "[%s]rtmpworker_controller_init success", kTag);
    return 0;
}

int rtmpworker_controller_start(LinkContext* ctx) {
    static const char* const kTag = "rtmpworker_controller_start";
    VN_Log(4, "[%s]rtmpworker_controller_start start", kTag);
    if (ctx == nullptr || ctx->rtmp_worker == nullptr) return -1;
    RTMPWorker* w = ctx->rtmp_worker;
    if (RTMPWorker_isStarted(w)) {
        VN_Log(2, "RTMPWorker already started");
        return 0;
    }
    // The seconds clock feeds the sign, so each start sends a new random value and a new sign.
    long random = static_cast<long>(time(nullptr));
    std::string options = rtmpworker_connect_options(ctx, random);
    std::string url = rtmpworker_server_url();
    VN_Log(4, "RTMPWorker_start opt:%s", options.c_str());
    int ret = RTMPWorker_start(w, url.c_str(), options.c_str());
    if (ret == 0)
        VN_Log(4, "RTMPWorker_start[%s] success!, ret = %d", url.c_str(), ret);
    else
        VN_Log(1, "RTMPWorker_start[%s] failed!, ret = %d", url.c_str(), ret);
    return ret;
}

int rtmpworker_controller_isalive(LinkContext* ctx) {
    static const char* const kTag = "rtmpworker_controller_isalive";
    if (ctx == nullptr || ctx->rtmp_worker == nullptr) return 0;
    // Because RTMPWorker_isError is the negation of RTMPWorker_isOK, and RUNNING is itself a
    // started state, this amounts to RTMPWorker_isOK.
    if (RTMPWorker_isStarted(ctx->rtmp_worker) && !RTMPWorker_isError(ctx->rtmp_worker)) {
        VN_Log(4, "[%s]rtmpworker controller is alive", kTag);
        return 1;
    }
    return 0;
}

int rtmpworker_controller_reset(LinkContext* ctx) {
    static const char* const kTag = "rtmpworker_controller_reset";
    VN_Log(4, "[%s]rtmpworker_controller_reset start", kTag);
    if (ctx == nullptr || ctx->rtmp_worker == nullptr) return -1;
    if (RTMPWorker_isStarted(ctx->rtmp_worker)) {
        VN_Log(4, "[%s]rtmpworker_controller_reset worker started, stop it first", kTag);
        // STOPPED is not a started state, so the next controller start connects again.
        RTMPWorker_stop(ctx->rtmp_worker);
    }
    VN_Log(4, "[%s]rtmpworker_controller_reset success", kTag);
    return 0;
}

int rtmpworker_controller_uninit(LinkContext* ctx) {
    static const char* const kTag = "rtmpworker_controller_uninit";
    VN_Log(4, "[%s]rtmpworker_controller_uninit start", kTag);
    if (ctx == nullptr || ctx->rtmp_worker == nullptr) return -1;
    RTMPWorker* w = ctx->rtmp_worker;
    // The pointer in ctx is cleared before the worker is freed.
    ctx->rtmp_worker = nullptr;
    RTMPWorker_free(w);  // stops it first when started
    VN_Log(4, "[%s]rtmpworker_controller_uninit success", kTag);
    return 0;
}
