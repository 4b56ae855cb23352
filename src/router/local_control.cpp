/*
 * Serves the local control Unix socket on a thread of its own. local_thread sets up the sloop loop
 * and opens a server with LOCAL_SLOTS slots. Each accepted connection gets a read registration and
 * an idle timeout, both held in g_slots so that either can cancel the other. ctrl_handler reads
 * one request, parses it with local_parse_request, runs do_local_command, sends the reply and
 * closes the slot. do_local_command answers queries from ctx->conf under ctx->lock and turns
 * changes into FROM_LOCAL messages on ctx->queue; stop and unmount also wait on the completion
 * semaphore.
 */
#include "router/local_control.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cloud/device_service.h"
#include "core/link_context.h"
#include "core/settings.h"
#include "core/vn_message_queue.h"
#include "core/vn_util.h"
#include "router/sloop.h"
#include "router/susock.h"
#include "router/vn_config.h"

namespace {

constexpr const char* kTag = "do_local_command";

// Set by local_thread before the loop starts. The socket handlers read it because sloop passes
// them only the connection.
LinkContext* g_ctx;

// Per-slot registrations, so that the idle deadline and the request can cancel each other.
struct slot_state {
    susock_conn* slot;
    sloop_sock* reader;
    sloop_timeout* idle;
};
// Indexed by the accept position minus one; an entry whose slot is nullptr is free. local_thread
// clears every entry before serving.
slot_state g_slots[LOCAL_SLOTS];

// The zero is appended explicitly so that it is sent as part of the reply: "ok" becomes 3 bytes on
// the wire.
local_reply reply_text(const char* text) { return {true, std::string(text) + '\0'}; }
local_reply ok_or_failure(bool ok) { return reply_text(ok ? "ok" : "failure"); }

// Copies text up to the next double quote into dst (at most cap characters kept).
// Returns the position after the closing quote, or nullptr when there is none.
const char* take_quoted(const char* p, const char* end, char* dst, size_t cap, size_t* full_len) {
    // n counts every character up to the quote, even past cap, so the caller can see the
    // untruncated length. For example, "1000" with cap 3 leaves "100" in dst and sets *full_len to
    // 4. dst must hold cap + 1 bytes.
    size_t n = 0;
    while (p < end && *p != '"') {
        if (n < cap) dst[n] = *p;
        ++n;
        ++p;
    }
    dst[n < cap ? n : cap] = '\0';
    if (full_len != nullptr) *full_len = n;
    return p < end ? p + 1 : nullptr;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Puts the message; frees it when the queue refuses it. true when queued.
bool put(LinkContext* ctx, vn_message* msg) {
    // A null message from a failed allocation counts as not queued, so callers reply "failure".
    // When the put returns 1, the queue owns the message.
    if (msg == nullptr) return false;
    if (vn_messageQueue_put(ctx->queue, msg) == 1) return true;
    vn_message_destroy(msg);
    return false;
}

vn_message* new_message(int32_t type) {
    vn_message* msg = vn_message_malloc();
    if (msg == nullptr) return nullptr;
    msg->from = FROM_LOCAL;
    msg->type = type;
    return msg;
}

vn_message* disk_message(int32_t op, const char* disk, const char* dir, int32_t unmount_mode) {
    vn_message* msg = new_message(VN_DISK_CONTROL);
    if (msg == nullptr) return nullptr;
    msg->disk.op = op;
    msg->disk.unmount_mode = unmount_mode;
    // If either copy fails, the partly built message is destroyed so that the caller sees only
    // nullptr.
    if (disk != nullptr && (msg->disk.disk = vn_message_strdup(disk, VN_MSG_SHORT_SIZE)) == nullptr) {
        vn_message_destroy(msg);
        return nullptr;
    }
    if (dir != nullptr && (msg->disk.dir = vn_message_strdup(dir, VN_MSG_SHORT_SIZE)) == nullptr) {
        vn_message_destroy(msg);
        return nullptr;
    }
    return msg;
}

vn_message* control_message(int32_t op) {
    vn_message* msg = new_message(VN_DL_CONTROL);
    if (msg != nullptr) msg->control.op = op;
    return msg;
}

// Queues the message and waits until the main thread has acted on it. A stale post
// (for example one made at a stop requested by another channel) is drained first so
// that it cannot answer for this request.
bool put_and_wait(LinkContext* ctx, vn_message* msg) {
    // The drain is non-blocking and runs only once the semaphore is marked ready. Any post already
    // pending is consumed here, before the put.
    while (ctx->done_sem_ready && sem_trywait(&ctx->done_sem) == 0) {
    }
    if (!put(ctx, msg)) return false;
    // Only a zero result from the wait counts as acted on; anything else is answered "failure".
    return vn_completion_wait(ctx, -1) == 0;
}

// Speed parameter: a non-negative decimal number of KiB/s.
bool parse_speed(const char* text, int32_t* speed) {
    char* end = nullptr;
    errno = 0;
    // strtol skips leading whitespace and checks only that some digits were read, so text after
    // the digits is not examined. ERANGE from an overflowing value, and anything outside
    // 0..INT32_MAX, is rejected.
    long v = std::strtol(text, &end, 10);
    if (end == text || errno != 0 || v < 0 || v > INT32_MAX) return false;
    *speed = static_cast<int32_t>(v);
    return true;
}

local_reply bind_query(LinkContext* ctx, int command) {
    // Zero-filled so that both fields read as empty strings if the lookup writes nothing. The id
    // starts at offset 0 and the name at DEVICE_BIND_FIELD_SIZE.
    char info[DEVICE_BIND_INFO_SIZE] = {};
    int rv = get_device_bind_info(ctx->device_id, info);
    const char* id = info;
    const char* name = info + DEVICE_BIND_FIELD_SIZE;
    if (rv == 0) {
        VN_Log(3, "[%s]get_device_bind_info for deviceid[%s] success. tarsaid=%s, tarsaname=%s", kTag, ctx->device_id,
               id, name);
    } else {
        VN_Log(1, "[%s]get_device_bind_info for deviceid[%s] failed. rv = %d", kTag, ctx->device_id, rv);
    }
    // The fallback differs by query when the lookup fails: 501 answers "0", 502 answers "failure"
    // and 503 keeps "0\n0".
    if (command == TYPE_GET_BIND_TARSAID) return reply_text(rv == 0 ? id : "0");
    if (command == TYPE_GET_BIND_TARSANAME) return reply_text(rv == 0 ? name : "failure");
    char status[LOCAL_REPLY_MAX];
    std::snprintf(status, sizeof status, "0\n0");
    if (rv == 0) {
        // The +2 covers the newline and the terminator. With LOCAL_REPLY_MAX 256, a 10-character
        // id and a 244-character name fit exactly; one more character keeps the "0\n0" reply.
        if (std::strlen(id) + std::strlen(name) + 2 <= sizeof status) {
            std::snprintf(status, sizeof status, "%s\n%s", id, name);
        } else {
            VN_Log(1, "[%s]Filename too long", kTag);
        }
    }
    return reply_text(status);
}

// ---- Socket side --------------------------------------------------------------------

slot_state* state_of(susock_conn* slot) {
    // Linear search over the LOCAL_SLOTS entries; it returns nullptr for a connection that has no
    // slot.
    for (auto& s : g_slots)
        if (s.slot == slot) return &s;
    return nullptr;
}

// Only closes the connection and clears the entry. Callers must cancel any read or timeout
// registration first.
void release_slot(slot_state* st) {
    susock_close(st->slot);
    st->slot = nullptr;
    st->reader = nullptr;
    st->idle = nullptr;
}

int32_t ctrl_handler(int /*fd*/, void* data, void* /*user*/) {
    auto* slot = static_cast<susock_conn*>(data);
    slot_state* st = state_of(slot);
    // The timer is cancelled first so that it cannot fire later on a slot that is released or
    // already reused by the time it is due.
    if (st != nullptr && st->idle != nullptr) sloop_cancel_timeout(st->idle);
    if (st != nullptr) st->idle = nullptr;

    // One byte more than the longest request, so it is always terminated.
    char buf[LOCAL_REQUEST_MAX + 1] = {};
    // There is one non-blocking read per connection: whatever has arrived by now is treated as the
    // whole request, capped at LOCAL_REQUEST_MAX bytes.
    ssize_t n = susock_recv(slot, buf, LOCAL_REQUEST_MAX, MSG_DONTWAIT);
    if (n <= 0) {
        VN_Log(4, "[%s]susock_recv() return %d.", "ctrl_handler", static_cast<int>(n));
    } else {
        local_request req = local_parse_request(buf, static_cast<size_t>(n));
        VN_Log(4, "[%s]get type[%s] - local_message[%s]", kTag, req.type, req.param);
        // Counted until the reply is out: a stop or unmount may end the daemon, and the
        // shutdown lets this reply go first.
        vn_reply_begin(g_ctx);
        local_reply reply = do_local_command(g_ctx, req);
        // Replies with send false (commands 500 and 504) close the connection without writing
        // anything.
        if (reply.send) susock_send(slot, reply.text.data(), reply.text.size(), MSG_NOSIGNAL);
        vn_reply_end(g_ctx);
    }
    if (st != nullptr) {
        st->reader = nullptr;  // the loop drops the registration on the -1 below
        release_slot(st);
    } else {
        susock_close(slot);
    }
    // The handler always returns -1, so dispatch cancels the read registration. Each connection
    // therefore carries exactly one request.
    return -1;
}

// A client that connected and sent nothing in time loses its slot, so that idle
// clients cannot hold every slot.
void idle_expired(void* data, void* /*user*/) {
    auto* st = static_cast<slot_state*>(data);
    VN_Log(4, "[%s]idle connection closed", "ctrl_handler");
    // The loop unlinks a timeout before running its handler, so the pointer is cleared without a
    // cancel. The read registration still needs an explicit cancel.
    st->idle = nullptr;
    if (st->reader != nullptr) sloop_cancel_read_sock(st->reader);
    release_slot(st);
}

void on_accept(susock* /*server*/, susock_conn* slot, int position, int /*count*/) {
    // position is 1-based. Any value outside 1..LOCAL_SLOTS is closed straight away because it has
    // no g_slots entry.
    if (position < 1 || position > LOCAL_SLOTS) {
        susock_close(slot);
        return;
    }
    slot_state* st = &g_slots[position - 1];
    st->slot = slot;
    st->reader = sloop_register_read_sock(susock_fd(slot), ctrl_handler, slot);
    // Without a read registration, the connection could never be served, so it is closed at once.
    if (st->reader == nullptr) {
        release_slot(st);
        return;
    }
    // The value is clamped to at least 1 ms and split into seconds and microseconds: 5000 gives 5
    // s and 0 us, while 1500 gives 1 s and 500000 us. If the timeout cannot be registered,
    // st->idle stays null and the connection has no idle limit.
    long long ms = vn_setting_int("TARSA_LOCAL_IDLE_MS", 5000);
    if (ms < 1) ms = 1;
    st->idle = sloop_register_timeout(static_cast<unsigned>(ms / 1000), static_cast<unsigned>(ms % 1000) * 1000,
                                      idle_expired, st);
}

susock* g_server;
void relisten(void* data, void* user);

// The listening socket's handler: failures that pass (a signal, an aborted connection,
// descriptors or memory short for a moment) do not end local control.
int32_t server_handler(int fd, void* server, void* user) {
    // Returning 0 keeps the listening registration; a negative return makes dispatch drop it.
    int32_t r = susock_server_sloop_handler(fd, server, user);
    if (r >= 0) return 0;
    int e = errno;
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) return 0;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        VN_Log(2, "[%s]accept: %s, listening again in a second", "local_thread", std::strerror(e));
        // Pausing the registration keeps a still-pending connection from spinning the loop.
        if (sloop_register_timeout(1, 0, relisten, server) != nullptr) return -1;
        // When no timeout can be registered, listening continues rather than stopping for good.
        return 0;
    }
    VN_Log(1, "[%s]accept: %s", "local_thread", std::strerror(e));
    // Any other error drops the listening registration. Once no other registration remains,
    // sloop_run returns and local_thread closes the server.
    return r;
}

void relisten(void* data, void* /*user*/) {
    auto* server = static_cast<susock*>(data);
    // Runs from the one-second timeout and puts the listening descriptor back into the poll set.
    sloop_register_read_sock(susock_fd(server), server_handler, server);
}

unsigned socket_mode() {
    std::string text = vn_setting("TARSA_LOCAL_SOCKET_MODE", "0777");
    char* end = nullptr;
    // The setting is parsed in octal. "0660" gives 0660; "0778" stops at '8' and falls back to
    // SUSOCK_DEFAULT_MODE, and so does anything above 07777.
    unsigned long v = std::strtoul(text.c_str(), &end, 8);
    if (end == text.c_str() || *end != '\0' || v > 07777) return SUSOCK_DEFAULT_MODE;
    return static_cast<unsigned>(v);
}

}  // namespace

std::string local_socket_path() { return vn_setting("TARSA_LOCAL_SOCKET", "/var/tarsaevent.susock"); }

local_request local_parse_request(const char* data, size_t len) {
    local_request r{};
    if (data == nullptr || len < 1) return r;
    // A request of length 1 leaves p at end, so take_quoted returns nullptr and ok stays false.
    const char* p = data + 1;  // the opening quote, whatever it is
    const char* end = data + len;
    size_t type_len = 0;
    p = take_quoted(p, end, r.type, sizeof r.type - 1, &type_len);
    // The type text may be at most 3 characters; a longer number is outside the protocol.
    if (p == nullptr || type_len > 3) return r;
    // atoi reads only the leading digits, so non-numeric text yields 0. ok is still set, and
    // do_local_command's default case then answers "failure".
    r.command = std::atoi(r.type);
    r.ok = true;
    // Optional parameters: one whitespace character, an opening quote, text, a closing quote.
    char* params[2] = {r.param, r.param2};
    // Parsing stops without error at the first parameter that is not preceded by exactly one
    // whitespace character and a quote. For example, "\"200\" \"512\"" gives type "200" and param
    // "512". Each parameter keeps at most LOCAL_PARAM_MAX characters.
    for (char* dst : params) {
        if (end - p < 2 || !is_space(p[0]) || p[1] != '"') break;
        p = take_quoted(p + 2, end, dst, LOCAL_PARAM_MAX, nullptr);
        // An opened parameter with no closing quote makes the whole request invalid.
        if (p == nullptr) {
            r.ok = false;
            return r;
        }
    }
    return r;
}

local_reply do_local_command(LinkContext* ctx, const local_request& req) {
    if (!req.ok) {
        VN_Log(4, "[%s]invalid command", kTag);
        return reply_text("failure");
    }
    const char* param = req.param;
    switch (req.command) {
    case TYPE_SET_DISK:
        if (param[0] == '\0') {
            VN_Log(4, "[%s]set disk: param null", kTag);
            return reply_text("failure");
        }
        VN_Log(4, "[%s]set disk: %s", kTag, param);
        return ok_or_failure(put(ctx, disk_message(OP_CONTROL_SET_DISK, param, nullptr, 0)));
    case TYPE_SET_DIR: {
        if (param[0] == '\0') {
            VN_Log(2, "[%s]set directory: param null!", kTag);
            return reply_text("failure");
        }
        VN_Log(4, "[%s]set directory: %s", kTag, param);
        vn_message* msg = disk_message(OP_CONTROL_SET_DIR, nullptr, param, 0);
        if (msg != nullptr) VN_Log(4, "[%s]send type=%d, from=%d, disk=%s", kTag, msg->type, msg->from, msg->disk.dir);
        return ok_or_failure(put(ctx, msg));
    }
    case TYPE_GET_DISK:
    case TYPE_GET_DIR: {
        char value[64];
        {
            // The lock is held only while copying, so the log call and the reply are made outside
            // it.
            std::lock_guard<std::recursive_mutex> guard(ctx->lock);
            vn_copy(value, req.command == TYPE_GET_DISK ? ctx->conf->disk : ctx->conf->dir);
        }
        VN_Log(4, req.command == TYPE_GET_DISK ? "[%s]Get disk [%s]" : "[%s]Get directory [%s]", kTag, value);
        return reply_text(value);
    }
    case TYPE_SET_SPEED: {
        if (param[0] == '\0') {
            VN_Log(2, "[%s]set speed: param null!", kTag);
            return reply_text("failure");
        }
        VN_Log(4, "[%s]set speed: %s", kTag, param);
        int32_t speed = 0;
        // Text that parse_speed rejects is answered "failure" without queuing anything.
        if (!parse_speed(param, &speed)) return reply_text("failure");
        vn_message* msg = control_message(OP_CONTROL_SPEED_LIMIT);
        if (msg != nullptr) {
            msg->control.speed = speed;
            VN_Log(4, "[%s]send type=%d, from=%d, speed=%dkBytes", kTag, msg->type, msg->from, speed);
        }
        return ok_or_failure(put(ctx, msg));
    }
    case TYPE_STOP_DOWNLOAD: {
        VN_Log(4, "[%s]stop download", kTag);
        vn_message* msg = control_message(OP_CONTROL_STOP_DOWNLOAD);
        if (msg != nullptr) msg->control.stop = 1;
        // Replies "ok" only after the main thread signals completion, so the client's answer means
        // the downloads have stopped.
        if (!put_and_wait(ctx, msg)) return reply_text("failure");
        VN_Log(3, "[%s]Got sem!", kTag);
        return reply_text("ok");
    }
    case TYPE_GET_SPEED: {
        int32_t speed;
        {
            std::lock_guard<std::recursive_mutex> guard(ctx->lock);
            speed = ctx->conf->max_speed;
        }
        return reply_text(std::to_string(speed).c_str());
    }
    case TYPE_PASSWORD_UPDATE:
    case TYPE_NICKNAME_UPDATE:
    case TYPE_DLNANAME_UPDATE:
    case TYPE_DLNACACHE_UPDATE: {
        static const char* const logs[] = {"[%s]update password", "[%s]update device name", "[%s]update dlna name",
                                           "[%s]update dlna cache"};
        static const int32_t ops[] = {OP_CONTROL_PASSWORD_UPDATE, OP_CONTROL_NICKNAME_UPDATE,
                                      OP_CONTROL_DLNANAME_UPDATE, OP_CONTROL_DLNACACHE_UPDATE};
        // The index relies on the four update codes 300..303 being consecutive and in the same
        // order as logs, ops and flags.
        int i = req.command - TYPE_PASSWORD_UPDATE;
        VN_Log(4, logs[i], kTag);
        vn_message* msg = control_message(ops[i]);
        if (msg != nullptr) {
            // Only the flag matching the command is set to 1 on the message.
            int32_t* flags[] = {&msg->control.password_changed, &msg->control.nickname_changed,
                                &msg->control.dlnaname_changed, &msg->control.dlnacache_changed};
            *flags[i] = 1;
        }
        return ok_or_failure(put(ctx, msg));
    }
    case TYPE_GET_VERSION:
        VN_Log(4, "[%s]Vanto version: %s", kTag, ctx->version);
        return reply_text(ctx->version);
    case TYPE_GET_BIND_TARSAID:
        VN_Log(4, "[%s]get TYPE_GET_BIND_TARSAID", kTag);
        return bind_query(ctx, req.command);
    case TYPE_GET_BIND_TARSANAME:
        VN_Log(4, "[%s]get TYPE_GET_BIND_TARSANAME", kTag);
        return bind_query(ctx, req.command);
    case TYPE_GET_BIND_STATUS:
        VN_Log(4, "[%s]get TYPE_GET_BIND_STATUS", kTag);
        return bind_query(ctx, req.command);
    case TYPE_RESERVED_500:
    case TYPE_RESERVED_504:
        // The reserved codes get no reply; the connection is closed empty.
        return {false, {}};
    case TYPE_UNMOUNT_DISK: {
        VN_Log(4, "[%s]Disk Unmount", kTag);
        // Unmount uses unmount_mode 2. Like stop, it is answered only after the main thread has
        // acted.
        vn_message* msg = disk_message(OP_CONTROL_UNMOUNT_DISK, nullptr, nullptr, 2);
        VN_Log(4, "[%s]Send CMD_UNMOUNT_DISK", kTag);
        return ok_or_failure(put_and_wait(ctx, msg));
    }
    default:
        VN_Log(4, "[%s]invalid command", kTag);
        return reply_text("failure");
    }
}

void* local_thread(void* arg) {
    g_ctx = static_cast<LinkContext*>(arg);
    // Clears every slot so that stale entries from an earlier run cannot be matched by state_of.
    for (auto& s : g_slots) s = {};
    const std::string path = local_socket_path();
    // Passes no user data, so every sloop handler here receives nullptr as its user argument.
    if (sloop_init(nullptr) == 0) {
        struct stat st;
        // Removes a leftover file at the path so that the server can bind there. A directory at
        // the path is left in place, and the open then fails.
        if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(path.c_str());
        g_server = susock_server_open(path.c_str(), LOCAL_SLOTS, on_accept, socket_mode());
        if (g_server == nullptr) {
            VN_Log(0, "[%s]Unable to create unix socket [%s]!", "local_thread", path.c_str());
        } else {
            VN_Log(2, "Local thread working...");
            sloop_register_read_sock(susock_fd(g_server), server_handler, g_server);
            // Returns when local_thread_stop sets the terminate flag, or when no registration is
            // left.
            sloop_run();
            susock_close(g_server);
            g_server = nullptr;
            // The socket file is removed only after the server is closed, so clients now fail to
            // connect instead of hanging.
            unlink(path.c_str());
        }
    }
    VN_Log(2, "[%s]Local controller thread exit!", "local_thread");
    return nullptr;
}

// Sets the terminate flag and writes to the loop's wake pipe, so a blocked poll returns at once.
void local_thread_stop() { sloop_terminate_async(); }

int local_thread_start(LinkContext* ctx) {
    pthread_t t;
    if (pthread_create(&t, nullptr, local_thread, ctx) != 0) {
        VN_Log(1, "pthread_create local_thread failed.");
        return -1;
    }
    // The handle is stored before the detach; since the thread is detached, it cannot be joined.
    ctx->local_thread = t;
    pthread_detach(t);
    return 0;
}
