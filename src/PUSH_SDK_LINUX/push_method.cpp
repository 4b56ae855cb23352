/*
 * Keeps a device linked to a push agent and exchanges framed messages with it. An instance holds
 * the credentials, timing read from settings, and the channel and bind records. Starting the work
 * thread first fetches the app list, a channel token and a binding over REST; the thread then
 * resolves the agent, renews an old token, connects, sends a handshake and reads frames until a
 * broken link, an oversized frame or an unanswered heartbeat sends it back to reconnect. The
 * terminate flag ends the thread's pauses, connects and REST exchanges, and records_lock guards
 * channel and bind, which other threads read.
 */
#include "PUSH_SDK_LINUX/push_method.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "PUSH_SDK_LINUX/push_rest.h"
#include "core/settings.h"
#include "core/unique_fd.h"
#include "core/vn_util.h"
#include "net/encode.h"
#include "net/http_request.h"

namespace {

constexpr const char* kTag = "push_connection_cycle";
constexpr int kAgentPort = 5287;

using pool_ptr = std::unique_ptr<mem_pool, mem_pool_deleter>;

// Low byte first; 0x1234 is written as 34 12.
void put_le16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Same order for 32 bits; 1 is written as 01 00 00 00.
void put_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// terminate is a plain int also handed to socket_connect_addr and the HTTP abort hook, so it is
// read through atomic_ref; the acquire load pairs with the release stores in start and terminal.
bool terminated(push_sdk_t* sdk) { return std::atomic_ref<int>(sdk->terminate).load(std::memory_order_acquire) != 0; }

// A pause that ends early when the thread is asked to stop.
void pause_ms(push_sdk_t* sdk, int ms) {
    // The remaining time is computed from a fixed deadline and slept in slices of at most 100 ms,
    // so a stop ends the pause within about 100 ms; 250 ms sleeps 100, 100, then 50.
    const int64_t until = push_now_ms() + ms;
    for (int64_t left = ms; left > 0 && !terminated(sdk); left = until - push_now_ms()) {
        struct timespec ts {0, static_cast<long>((left < 100 ? left : 100) * 1000000)};
        nanosleep(&ts, nullptr);
    }
}

push_timing timing_from_settings() {
    push_timing t;
    // Settings given in seconds become milliseconds; the default heartbeat of 15 s becomes 15000.
    auto ms = [](const char* name, long long def_s) { return vn_setting_int(name, def_s) * 1000; };
    t.token_renew_ms = ms("TARSA_PUSH_TOKEN_RENEW_S", 43201);
    t.heartbeat_ms = ms("TARSA_PUSH_HEARTBEAT_S", 15);
    t.heart_answer_ms = ms("TARSA_PUSH_HEART_ANSWER_S", 10);
    t.apps_refresh_ms = ms("TARSA_PUSH_APPS_REFRESH_S", 86400);
    t.read_ms = static_cast<int>(vn_setting_int("TARSA_PUSH_READ_MS", 3000));
    t.retry_pause_ms = static_cast<int>(vn_setting_int("TARSA_PUSH_RETRY_PAUSE_MS", 3000));
    t.reconnect_pause_ms = static_cast<int>(vn_setting_int("TARSA_PUSH_RECONNECT_PAUSE_MS", 2000));
    t.connect_ms = static_cast<int>(vn_setting_int("TARSA_PUSH_CONNECT_MS", 10000));
    long long max_body = vn_setting_int("TARSA_PUSH_MAX_BODY", 65536);
    // A body limit of zero, below zero or at least 2^30 falls back to 65536.
    t.max_body = max_body > 0 && max_body < (1LL << 30) ? static_cast<uint32_t>(max_body) : 65536u;
    if (t.read_ms <= 0) t.read_ms = 3000;
    return t;
}

// The agent's IPv4 address from TARSA_PUSH_AGENT_HOST, resolved anew for every
// connect so that a moved agent is found again. False without an address.
bool resolve_agent(sockaddr_in* sa) {
    std::string host = vn_setting("TARSA_PUSH_AGENT_HOST", "push-agent.tarsa-cloud.net");
    // A host without a colon gets the default port appended, so "host" becomes "host:5287".
    if (host.find(':') == std::string::npos) host += ":" + std::to_string(kAgentPort);
    pool_ptr pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
    if (!pool) return false;
    char* part = nullptr;
    char* addr = nullptr;
    int port = 0;
    // The host is wrapped in a URL only so resolve_url can split it; its results live in the pool,
    // so the address is converted before the pool is freed on return.
    resolve_url(pool.get(), ("http://" + host + "/").c_str(), &part, &addr, &port, nullptr);
    if (addr == nullptr || port <= 0 || port > 65535) return false;
    *sa = sockaddr_in{};
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    // Only a dotted IPv4 result is accepted; anything else gives false.
    return inet_pton(AF_INET, addr, &sa->sin_addr) == 1;
}

// A token older than the renewal age is renewed before the next connect. False when
// the renewal failed.
bool renew_token_if_old(push_sdk_t* sdk) {
    // token_time_ms is set when start fetches the token and on each renewal.
    if (push_now_ms() - sdk->token_time_ms < sdk->timing.token_renew_ms) return true;
    pool_ptr pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
    push_channel_t fresh;
    int r = pool ? request_token(pool.get(), sdk->device_id.c_str(), sdk->device_name.c_str(), &fresh) : -1;
    // The old token stays in place; run_cycle pauses retry_pause_ms and tries again.
    if (r != 0) {
        VN_Log(VN_LOG_WARN, "[%s]channel token renewal failed, rv = %d", kTag, r);
        return false;
    }
    {
        // Only id and token are replaced, under the lock because push_sdk_channel copies them from
        // other threads.
        std::lock_guard<std::mutex> guard(sdk->records_lock);
        sdk->channel.channel_id = fresh.channel_id;
        sdk->channel.channel_token = fresh.channel_token;
    }
    sdk->token_time_ms = push_now_ms();
    VN_Log(VN_LOG_INFO, "[%s]channel token renewed", kTag);
    return true;
}

void refresh_apps_if_due(push_sdk_t* sdk, int64_t now) {
    // The stamp advances even when the request fails, so a failing refresh is retried only after
    // another full period, not on every idle read.
    if (now - sdk->apps_refresh_ms <= sdk->timing.apps_refresh_ms) return;
    pool_ptr pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
    int r = pool ? request_apps(pool.get(), &sdk->apps) : -1;
    if (r != 0) VN_Log(VN_LOG_WARN, "update app list failed. rv = %d", r);
    sdk->apps_refresh_ms = now;
}

enum class cycle_end { kTerminated, kReconnect };

// Reads the agent connection until it must be renewed or the thread is stopped.
cycle_end receive_loop(push_sdk_t* sdk, int fd) {
    // A new beat for each connection, so heartbeat timing restarts with every connect.
    push_beat beat;
    for (;;) {
        if (terminated(sdk)) return cycle_end::kTerminated;
        // A fresh pool per frame frees each body and whatever the callback allocated before the
        // next read.
        pool_ptr pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
        if (!pool) return cycle_end::kReconnect;
        push_frame frame;
        push_read got = push_read_frame(fd, pool.get(), sdk->timing.read_ms, sdk->timing.max_body, &frame);
        const int64_t now = push_now_ms();
        switch (got) {
        case push_read::kIdle:
            switch (push_on_idle(beat, now, sdk->heartbeat_now.load() != 0, sdk->timing)) {
            case push_idle::kReconnect:
                VN_Log(VN_LOG_WARN, "[%s]no answer to the heartbeat, renewing the connection", kTag);
                return cycle_end::kReconnect;
            case push_idle::kSendTiny:
                send_heartbeat_msg(fd, 1);  // a dead peer shows on the next read
                beat.sent_ms = now;
                // pending_ms keeps the time of the first unanswered heartbeat, so repeated
                // heartbeats never push the answer deadline back.
                if (beat.pending_ms < 0) beat.pending_ms = now;
                sdk->heartbeat_now.store(0);
                break;
            case push_idle::kNone: break;
            }
            // The app list is refreshed only while the link is quiet.
            refresh_apps_if_due(sdk, now);
            break;
        case push_read::kBroken:
            VN_Log(VN_LOG_WARN, "[%s]agent connection broken", kTag);
            return cycle_end::kReconnect;
        case push_read::kTooLarge:
            VN_Log(VN_LOG_WARN, "[%s]agent frame of %u bytes refused (limit %u)", kTag, frame.body_len,
                   sdk->timing.max_body);
            return cycle_end::kReconnect;
        // Any tiny frame, heart or answer, clears the pending heartbeat.
        case push_read::kTiny: beat.pending_ms = -1; break;  // answered
        case push_read::kFrame:
            if (frame.type == PUSH_MSG_HANDSHAKE) {
                if (recv_handshake_msg(frame.body, frame.body_len) != 0) return cycle_end::kReconnect;
            } else if (frame.type == PUSH_MSG_HEARTBEAT) {
                // A full heartbeat from the agent is answered with a full heartbeat frame.
                send_heartbeat_msg(fd, 0);
            } else if (frame.type == PUSH_MSG_PUSH) {
                // The result is not checked; a failed acknowledgement shows up as a broken read
                // later.
                handle_push_msg(sdk, fd, pool.get(), frame);
            }
            break;
        }
    }
}

// Steps 2 to 6 of the work thread; see push_connection_cycle.
int run_cycle(push_sdk_t* sdk) {
    // One pass per connection. Returns 0 when stopped, -3 without an agent address, -1 without a
    // socket, and a handshake send failure minus 2000.
    for (;;) {
        if (terminated(sdk)) return 0;
        sockaddr_in sa{};
        if (!resolve_agent(&sa)) {
            VN_Log(VN_LOG_ERROR, "[%s]push agent has no address", kTag);
            // An unresolvable agent ends the thread instead of retrying.
            return -3;
        }
        if (!renew_token_if_old(sdk)) {
            pause_ms(sdk, sdk->timing.retry_pause_ms);
            continue;
        }
        // The socket is made non-blocking so socket_connect_addr can give up after connect_ms and
        // watch terminate.
        unique_fd fd(socket_create(AF_INET, SOCK_STREAM));
        if (!fd) return -1;
        int flags = fcntl(fd.get(), F_GETFL, 0);
        // A failed fcntl counts as a failed connect (-2) and is retried after a pause.
        int c = flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0
                    ? -2
                    : socket_connect_addr(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa,
                                          sdk->timing.connect_ms, &sdk->terminate);
        if (c != 0) {
            // A connect cut short by a stop returns 0 without a warning.
            if (terminated(sdk)) return 0;
            VN_Log(VN_LOG_WARN, "[%s]connect to the push agent failed, rv = %d", kTag, c);
            fd.reset();
            pause_ms(sdk, sdk->timing.retry_pause_ms);
            continue;
        }
        int h = send_handshake_msg(fd.get(), push_sdk_channel(sdk));
        // send_handshake_msg returns only 0 or -2, so this ends the thread with -2002.
        if (h != 0) return h - 2000;
        // Set once the handshake is sent, before the agent's answer arrives.
        sdk->connected.store(1);
        VN_Log(VN_LOG_INFO, "[%s]push agent connected", kTag);
        if (receive_loop(sdk, fd.get()) == cycle_end::kTerminated) return 0;
        fd.reset();
        // Every other end closes the socket, waits reconnect_pause_ms and resolves the agent
        // again.
        pause_ms(sdk, sdk->timing.reconnect_pause_ms);
    }
}

void* work_thread_main(void* arg) {
    // The thread's return value is only logged.
    int r = push_connection_cycle(static_cast<push_sdk_t*>(arg));
    VN_Log(r == 0 ? VN_LOG_INFO : VN_LOG_ERROR, "[%s]push work thread ended, rv = %d", kTag, r);
    return nullptr;
}

}  // namespace

// ---- Instance --------------------------------------------------------------------

push_sdk_t* push_sdk_create_instance(const char* api_key, const char* device_id, const char* device_name) {
    if (api_key == nullptr || device_id == nullptr || device_name == nullptr) return nullptr;
    // Each of the three strings must be non-empty.
    if (api_key[0] == '\0' || device_id[0] == '\0' || device_name[0] == '\0') return nullptr;
    auto* sdk = new (std::nothrow) push_sdk_t();
    if (sdk == nullptr) return nullptr;
    sdk->api_key = api_key;
    sdk->device_id = device_id;
    sdk->device_name = device_name;
    // Timing is read once; later setting changes do not reach this instance.
    sdk->timing = timing_from_settings();
    return sdk;
}

void push_sdk_destroy_instance(push_sdk_t* sdk) {
    if (sdk == nullptr) return;
    // The thread uses sdk, so it is joined before the delete.
    push_sdk_terminal_work_thread(sdk);
    delete sdk;
}

void push_sdk_set_push_msg_proc(push_sdk_t* sdk, push_msg_proc callback) {
    if (sdk != nullptr) sdk->callback = callback;
}

// Error codes: -3 for null, -1 for no pool or an empty record, the REST result minus 30000 for
// apps, minus 10000 for the token, minus 20000 for the bind, -2 for pthread; a token failure of -5
// gives -10005.
int push_sdk_start_work_thread(push_sdk_t* sdk) {
    if (sdk == nullptr) return -3;
    // The connected flag is 0 until a thread's first handshake: a thread still
    // retrying its first connect must not get a twin.
    if (sdk->running.load() != 0) return PUSH_SDK_ALREADY_RUNNING;
    // A thread that ended by itself is joined so work_thread can be reused.
    if (sdk->thread_joinable) push_sdk_terminal_work_thread(sdk);  // one that has returned

    pool_ptr pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
    if (!pool) return -1;
    int r = request_apps(pool.get(), &sdk->apps);
    if (r != 0) return r - 30000;
    sdk->apps_refresh_ms = push_now_ms();

    push_channel_t channel;
    r = request_token(pool.get(), sdk->device_id.c_str(), sdk->device_name.c_str(), &channel);
    if (r != 0) return r - 10000;
    {
        std::lock_guard<std::mutex> guard(sdk->records_lock);
        sdk->channel = channel;
    }
    sdk->token_time_ms = push_now_ms();

    push_bind_t bind;
    r = bind_channel(pool.get(), channel, sdk->api_key.c_str(), sdk->device_name.c_str(), 0, &bind);
    if (r != 0) return r - 20000;
    {
        std::lock_guard<std::mutex> guard(sdk->records_lock);
        sdk->bind = bind;
    }
    // The records have already been stored when this check rejects them.
    if (channel.channel_id.empty() || channel.channel_token.empty() || bind.app_id.empty() || bind.user_id.empty())
        return -1;

    std::atomic_ref<int>(sdk->terminate).store(0, std::memory_order_release);
    // running is raised before the thread exists so a second call is refused at once; it drops
    // back if creation fails.
    sdk->running.store(1);
    if (pthread_create(&sdk->work_thread, nullptr, work_thread_main, sdk) != 0) {
        sdk->running.store(0);
        return -2;
    }
    sdk->thread_joinable = true;
    pthread_setname_np(sdk->work_thread, "tarsa_push");  // tells it apart in /proc and debuggers
    return 0;
}

int push_sdk_terminal_work_thread(push_sdk_t* sdk) {
    // Returns -1 when no thread was started; otherwise blocks until the thread notices the flag,
    // which can take up to a read timeout or a REST exchange.
    if (sdk == nullptr || !sdk->thread_joinable) return -1;
    std::atomic_ref<int>(sdk->terminate).store(1, std::memory_order_release);
    pthread_join(sdk->work_thread, nullptr);
    sdk->thread_joinable = false;
    return 0;
}

push_channel_t push_sdk_channel(push_sdk_t* sdk) {
    // The copy is taken under the lock so id and token always belong together.
    std::lock_guard<std::mutex> guard(sdk->records_lock);
    return sdk->channel;
}

push_bind_t push_sdk_bind(push_sdk_t* sdk) {
    std::lock_guard<std::mutex> guard(sdk->records_lock);
    return sdk->bind;
}

// ---- Frames ----------------------------------------------------------------------

uint16_t push_le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t push_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Layout: type at 0, 7 at 2, zero at 4, the app name from 8, magic at 24, 1 at 28, body length at
// 32; the memset leaves the name's unused bytes zero.
void push_frame_header(unsigned char* out, uint16_t type, uint32_t body_len) {
    std::memset(out, 0, PUSH_HEADER_SIZE);
    put_le16(out, type);
    put_le16(out + 2, 7);
    put_le32(out + 4, 0);
    // The name must fit the 16 bytes before offset 24 or it overwrites the magic.
    std::memcpy(out + 8, PUSH_APP_NAME, std::strlen(PUSH_APP_NAME));
    put_le32(out + 24, PUSH_MAGIC);
    put_le32(out + 28, 1);
    put_le32(out + 32, body_len);
}

std::string push_handshake_json(const push_channel_t& channel) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> o(cJSON_CreateObject(), cJSON_Delete);
    // An empty string marks failure; send_handshake_msg refuses an empty body.
    if (!o) return "";
    cJSON_AddStringToObject(o.get(), "channel_token", channel.channel_token.c_str());
    cJSON_AddStringToObject(o.get(), "channel_id", channel.channel_id.c_str());
    cJSON_AddNumberToObject(o.get(), "period", 60);
    cJSON_AddNumberToObject(o.get(), "channel_type", 3);
    cJSON_AddNumberToObject(o.get(), "tinyheart", 1);
    cJSON_AddNumberToObject(o.get(), "connect_version", 2);
    cJSON_AddNumberToObject(o.get(), "tiny_msghead", 1);
    cJSON_AddNumberToObject(o.get(), "heart_reply", 1);
    std::unique_ptr<char, decltype(&free)> text(cJSON_Print(o.get()), free);
    return text ? text.get() : "";
}

int send_handshake_msg(int fd, const push_channel_t& channel) {
    std::string body = push_handshake_json(channel);
    if (body.empty()) return -2;
    std::string frame(PUSH_HEADER_SIZE, '\0');
    push_frame_header(reinterpret_cast<unsigned char*>(frame.data()), PUSH_MSG_HANDSHAKE,
                      static_cast<uint32_t>(body.size()));
    // The header carries the length, so no terminating zero is sent.
    frame += body;  // not terminated
    ssize_t n = socket_send(fd, frame.data(), frame.size(), 0);
    return n == static_cast<ssize_t>(frame.size()) ? 0 : -2;
}

int recv_handshake_msg(const char* body, size_t len) {
    if (body == nullptr || len == 0) return -1;
    // A body that fails to parse gives a null object, which the lookup below treats as a missing
    // "ret".
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> o(cJSON_ParseWithLength(body, len), cJSON_Delete);
    const cJSON* ret = cJSON_GetObjectItemCaseSensitive(o.get(), "ret");
    if (!cJSON_IsNumber(ret)) {
        VN_Log(VN_LOG_WARN, "[%s]handshake answer without \"ret\"", "recv_handshake_msg");
        return -1;
    }
    // Both 0 and 5003 count as accepted.
    if (ret->valuedouble == 0 || ret->valuedouble == 5003) return 0;
    VN_Log(VN_LOG_WARN, "[%s]handshake refused, ret = %.0f", "recv_handshake_msg", ret->valuedouble);
    return -1;
}

int send_heartbeat_msg(int fd, int tiny) {
    unsigned char frame[PUSH_HEADER_SIZE];
    size_t len = 2;
    // A tiny heartbeat is just the two type bytes; a full one is a header with an empty body.
    if (tiny != 0) {
        put_le16(frame, PUSH_MSG_TINY_HEART);
    } else {
        push_frame_header(frame, PUSH_MSG_HEARTBEAT, 0);
        len = PUSH_HEADER_SIZE;
    }
    return socket_send(fd, frame, len, 0) == static_cast<ssize_t>(len) ? 0 : -1;
}

// The acknowledgement reuses the received header with type PUSH and a body of 16 bytes: the 8-byte
// message id, the result and a zero; out must hold PUSH_ACK_SIZE bytes.
void push_ack_frame(unsigned char* out, const unsigned char* header, const unsigned char* msg_id, int32_t result) {
    std::memcpy(out, header, PUSH_HEADER_SIZE);
    put_le16(out, PUSH_MSG_PUSH);
    put_le32(out + 32, 16);
    std::memcpy(out + PUSH_HEADER_SIZE, msg_id, 8);
    put_le32(out + PUSH_HEADER_SIZE + 8, static_cast<uint32_t>(result));
    put_le32(out + PUSH_HEADER_SIZE + 12, 0);
}

push_read push_read_frame(int fd, mem_pool* pool, int timeout_ms, uint32_t max_body, push_frame* out) {
    // Two bytes first, since tiny frames carry only their type; only a timeout here (-3) counts as
    // idle, while a short read later is a broken link.
    ssize_t n = socket_recv2(fd, out->header, 2, timeout_ms);
    if (n == -3) return push_read::kIdle;
    if (n != 2) return push_read::kBroken;
    out->type = push_le16(out->header);
    if (out->type == PUSH_MSG_TINY_HEART || out->type == PUSH_MSG_TINY_ANSWER) return push_read::kTiny;
    n = socket_recv2(fd, out->header + 2, PUSH_HEADER_SIZE - 2, timeout_ms);
    if (n != static_cast<ssize_t>(PUSH_HEADER_SIZE - 2)) return push_read::kBroken;
    out->body_len = push_le32(out->header + 32);
    // The length is checked before allocating; the unread body is left on the socket, and the
    // caller reconnects.
    if (out->body_len > max_body) return push_read::kTooLarge;
    if (out->body_len == 0) return push_read::kFrame;
    // One extra byte holds the terminating zero so the body can be parsed as text.
    auto* body = static_cast<char*>(mem_palloc(pool, static_cast<size_t>(out->body_len) + 1));
    if (body == nullptr) return push_read::kBroken;
    n = socket_recv2(fd, body, out->body_len, timeout_ms);
    if (n != static_cast<ssize_t>(out->body_len)) return push_read::kBroken;
    body[out->body_len] = '\0';
    out->body = body;
    return push_read::kFrame;
}

int handle_push_msg(push_sdk_t* sdk, int fd, mem_pool* pool, const push_frame& frame) {
    if (frame.body == nullptr || frame.body_len < 1) return -1;
    // Without a message id no acknowledgement can be built, so the message is dropped unanswered;
    // a missing payload is acknowledged with -1, and no callback means result 0.
    if (frame.body_len < PUSH_MSG_ID_OFFSET + 8) {
        VN_Log(VN_LOG_WARN, "[%s]push message of %u bytes has no message id: dropped", "handle_push_msg",
               frame.body_len);
        return -1;
    }
    int32_t result = 0;
    if (frame.body_len < PUSH_PAYLOAD_OFFSET) {
        VN_Log(VN_LOG_WARN, "[%s]push message of %u bytes has no payload: acknowledged with -1", "handle_push_msg",
               frame.body_len);
        result = -1;
    } else if (sdk != nullptr && sdk->callback != nullptr) {
        // The callback gets the frame's pool, the header, the whole body and the payload after
        // PUSH_PAYLOAD_OFFSET.
        result = sdk->callback(pool, frame.header, frame.body, frame.body + PUSH_PAYLOAD_OFFSET,
                               frame.body_len - PUSH_PAYLOAD_OFFSET);
    }
    unsigned char ack[PUSH_ACK_SIZE];
    push_ack_frame(ack, frame.header, reinterpret_cast<const unsigned char*>(frame.body) + PUSH_MSG_ID_OFFSET,
                   result);
    return socket_send(fd, ack, sizeof ack, 0) == static_cast<ssize_t>(sizeof ack) ? 0 : -1;
}

push_idle push_on_idle(const push_beat& beat, int64_t now_ms, bool heartbeat_now, const push_timing& timing) {
    // The answer deadline is checked first: with heart_answer_ms 10000 and pending_ms 1000, now
    // 11001 gives kReconnect; otherwise a heartbeat goes out when asked for, when none was sent,
    // or when heartbeat_ms has passed.
    if (beat.pending_ms >= 0 && now_ms - beat.pending_ms > timing.heart_answer_ms) return push_idle::kReconnect;
    if (heartbeat_now || beat.sent_ms < 0 || now_ms - beat.sent_ms > timing.heartbeat_ms) return push_idle::kSendTiny;
    return push_idle::kNone;
}

int64_t push_now_ms() {
    struct timespec ts {};
    // The monotonic clock keeps every timer clear of wall-clock changes.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int push_connection_cycle(push_sdk_t* sdk) {
    if (sdk == nullptr) return -1;
    // The REST exchanges of this thread (token renewal, replies) end too when it is told
    // to stop, so a silent push service cannot hold the daemon's exit.
    http_set_thread_abort(&sdk->terminate);
    int r = run_cycle(sdk);
    http_set_thread_abort(nullptr);
    sdk->connected.store(0);
    // running is cleared last, so a later start sees the thread as ended and joins it.
    sdk->running.store(0);
    return r;
}

int push_sdk_send_push_msg(push_sdk_t* sdk, const char* app_id, const char* user_id, const char* msg_key,
                           size_t msg_key_len, const char* msg, size_t msg_len, int base64) {
    // Returns -1 for bad arguments or no pool, -2 without an app list, -3 for an unknown app_id,
    // otherwise the result of send_push_msg.
    if (sdk == nullptr || app_id == nullptr || user_id == nullptr || msg_key == nullptr || msg == nullptr) return -1;
    if (sdk->apps.empty()) return -2;
    auto it = sdk->apps.find(app_id);
    if (it == sdk->apps.end()) return -3;
    std::unique_ptr<mem_pool, mem_pool_deleter> pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
    if (!pool) return -1;
    std::string key(msg_key, msg_key_len);
    std::string text(msg, msg_len);
    if (base64 != 0) {
        auto encode = [](const std::string& s) {
            // Room for 4 characters per started group of 3 bytes, so 5 bytes need 8; the string is
            // cut to the length encode_base64 returns.
            std::string out(4 * ((s.size() + 2) / 3), '\0');
            out.resize(encode_base64(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data(), nullptr));
            return out;
        };
        key = encode(key);
        text = encode(text);
    }
    return send_push_msg(pool.get(), it->second.api_key.c_str(), it->second.secret_key.c_str(), user_id, key.c_str(),
                         text.c_str());
}
