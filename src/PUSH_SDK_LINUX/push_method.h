// The push channel client: fetches the push applications and their keys, obtains and
// binds a channel token, then keeps one TCP connection to the push agent on a work
// thread, answering heartbeats and handing every push message to a callback. Replies to
// the phone go through the REST interface (push_rest.h).
//
// Threads:
//   - push_sdk_create_instance, push_sdk_set_push_msg_proc, push_sdk_start_work_thread,
//     push_sdk_terminal_work_thread, push_sdk_destroy_instance: one controlling thread
//     (the daemon's main thread).
//   - The work thread owns the agent connection, the applications map and the token
//     time while it runs; the callback runs on it. start_work_thread writes them only
//     while no work thread runs.
//   - The channel and bind records are read by the controlling thread while the work
//     thread may renew the token: copy them with push_sdk_channel/push_sdk_bind.
//   - connected, running: any thread.
//
// Settings (read once by push_sdk_create_instance):
//   TARSA_PUSH_AGENT_HOST        push agent host[:port], port 5287 when not given
//                                (default "push-agent.tarsa-cloud.net")
//   TARSA_PUSH_TOKEN_RENEW_S     age of a channel token that is renewed before the next
//                                connect, seconds (43201)
//   TARSA_PUSH_HEARTBEAT_S       a tiny heartbeat after this many idle seconds (15)
//   TARSA_PUSH_HEART_ANSWER_S    no answer to a tiny heartbeat within this many seconds
//                                renews the connection (10)
//   TARSA_PUSH_READ_MS           read limit of the agent connection; the terminate flag
//                                is checked at least this often (3000)
//   TARSA_PUSH_RETRY_PAUSE_MS    pause after a failed token renewal or connect (3000)
//   TARSA_PUSH_RECONNECT_PAUSE_MS  pause after a broken connection or refused handshake (2000)
//   TARSA_PUSH_APPS_REFRESH_S    the applications list is fetched again after this many
//                                seconds (86400)
//   TARSA_PUSH_MAX_BODY          largest frame body accepted from the agent, bytes; a
//                                larger one closes the connection (65536)
//   TARSA_PUSH_CONNECT_MS        connect limit of the agent connection (10000)
// The REST endpoints, keys and constants are listed in push_rest.h.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "PUSH_SDK_LINUX/push_rest.h"
#include "net/mem_pool.h"

// ---- Records ---------------------------------------------------------------------

// Timers of the work thread, from the settings above.
struct push_timing {
    int64_t token_renew_ms = 43201000;
    int64_t heartbeat_ms = 15000;
    int64_t heart_answer_ms = 10000;
    int read_ms = 3000;
    int retry_pause_ms = 3000;
    int reconnect_pause_ms = 2000;
    int64_t apps_refresh_ms = 86400000;
    uint32_t max_body = 65536;
    int connect_ms = 10000;
};

// Agent frame header, little-endian, 36 bytes.
constexpr size_t PUSH_HEADER_SIZE = 36;
constexpr uint32_t PUSH_MAGIC = 0xFB709394u;
constexpr const char* PUSH_APP_NAME = "TarsaApp";
// A push message body: 128 bytes, the 8-byte message id, 4 bytes, then the payload.
constexpr size_t PUSH_MSG_ID_OFFSET = 128;
constexpr size_t PUSH_PAYLOAD_OFFSET = 140;
constexpr size_t PUSH_ACK_SIZE = PUSH_HEADER_SIZE + 16;

enum : uint16_t {
    PUSH_MSG_HANDSHAKE = 1,
    PUSH_MSG_HEARTBEAT = 2,
    PUSH_MSG_PUSH = 3,
    PUSH_MSG_TINY_HEART = 5,
    PUSH_MSG_TINY_ANSWER = 6,
};

// Push message callback: the frame's pool, the received 36-byte header, the body, the
// payload (body + 140) and its length. Its result goes back in the acknowledgement.
using push_msg_proc = int (*)(mem_pool* pool, const unsigned char* header, const char* body, const char* payload,
                              size_t payload_len);

struct push_sdk_t {
    std::mutex records_lock;  // guards channel and bind
    push_channel_t channel;   // REQUIRES: records_lock when a work thread may run
    push_bind_t bind;         // REQUIRES: records_lock when a work thread may run
    int64_t token_time_ms = 0;
    std::atomic<int> heartbeat_now{0};
    int terminate = 0;  // read and written through std::atomic_ref
    std::atomic<int> connected{0};  // 1 from the first handshake sent until the thread ends
    std::atomic<int> running{0};    // 1 while a work thread has not returned
    push_msg_proc callback = nullptr;
    pthread_t work_thread{};
    bool thread_joinable = false;
    std::string api_key;
    std::string device_id;
    std::string device_name;
    push_app_map apps;
    int64_t apps_refresh_ms = 0;
    push_timing timing;
};

// ---- Instance --------------------------------------------------------------------

// A new instance with empty records and the timers of the settings; nullptr when an
// argument is missing or empty. Free with push_sdk_destroy_instance.
push_sdk_t* push_sdk_create_instance(const char* api_key, const char* device_id, const char* device_name);
// Ends the work thread (as push_sdk_terminal_work_thread) and frees the instance.
void push_sdk_destroy_instance(push_sdk_t* sdk);
void push_sdk_set_push_msg_proc(push_sdk_t* sdk, push_msg_proc callback);

// Result of push_sdk_start_work_thread beside 0 and the failing step's code: a work
// thread of an earlier start is still running (retrying its connection); nothing done.
constexpr int PUSH_SDK_ALREADY_RUNNING = 1;

// Applications, token, bind, then the work thread. 0 when the thread runs;
// PUSH_SDK_ALREADY_RUNNING; request_apps' code - 30000, request_token's - 10000,
// bind_channel's - 20000; -1 when a record is incomplete; -2 when the thread cannot be
// started; -3 without an instance. Blocks for the REST exchanges (10 s limit each).
int push_sdk_start_work_thread(push_sdk_t* sdk);
// Sets the terminate flag and waits for the thread (at most about one read limit or one
// pause). 0; -1 when there is no thread.
int push_sdk_terminal_work_thread(push_sdk_t* sdk);

// Copies of the records, taken under records_lock (any thread).
push_channel_t push_sdk_channel(push_sdk_t* sdk);
push_bind_t push_sdk_bind(push_sdk_t* sdk);

// ---- Agent frames (the work thread; exposed for tests) -----------------------------

// Our own header: type, 7, 0, the application name, the magic, 1, the body length.
void push_frame_header(unsigned char* out, uint16_t type, uint32_t body_len);
uint16_t push_le16(const unsigned char* p);
uint32_t push_le32(const unsigned char* p);

// The handshake body: cJSON's formatted print, keys in the agent's order.
std::string push_handshake_json(const push_channel_t& channel);
// Header type 1 and the JSON body in one send. 0, or -2 unless every byte was sent.
int send_handshake_msg(int fd, const push_channel_t& channel);
// 0 when the answer's "ret" is 0 or 5003; -1 otherwise (also not JSON, no "ret").
int recv_handshake_msg(const char* body, size_t len);
// tiny != 0: the two bytes 05 00; otherwise a full header of type 2 without body.
// 0, or -1 when not everything was sent.
int send_heartbeat_msg(int fd, int tiny);
// The acknowledgement of a push message: the received header with type 3 and length
// 16, then the 8-byte message id, the result and 0 (both 32-bit little-endian).
void push_ack_frame(unsigned char* out, const unsigned char* header, const unsigned char* msg_id, int32_t result);

// What one read on the agent connection saw.
enum class push_read { kIdle, kTiny, kFrame, kBroken, kTooLarge };
struct push_frame {
    unsigned char header[PUSH_HEADER_SIZE] = {};
    uint16_t type = 0;
    uint32_t body_len = 0;
    char* body = nullptr;  // in the pool, a zero byte after body_len bytes; nullptr without body
};
// Reads the 2-byte type (waiting at most timeout_ms), then for a full frame the rest of
// the header and the body (each within timeout_ms). kIdle: nothing arrived in time;
// kTiny: type 5 or 6 (only `type` set); kFrame: header and body read; kBroken: read
// error, peer closed, short read; kTooLarge: the body length is above max_body.
push_read push_read_frame(int fd, mem_pool* pool, int timeout_ms, uint32_t max_body, push_frame* out);

// Hands a push message to the callback and acknowledges it. A body shorter than the
// payload offset reaches no callback; when it still holds a message id it is
// acknowledged with -1, otherwise not at all. 0 when an acknowledgement was sent, -1
// otherwise (the caller does not retry).
int handle_push_msg(push_sdk_t* sdk, int fd, mem_pool* pool, const push_frame& frame);

// Heartbeat bookkeeping on the monotonic clock, in milliseconds.
struct push_beat {
    int64_t sent_ms = -1;     // last tiny heartbeat sent, -1 never
    int64_t pending_ms = -1;  // first tiny heartbeat sent since the last answer, -1 none
};
enum class push_idle { kNone, kSendTiny, kReconnect };
// What a read time-out asks for: kReconnect when the first heartbeat sent since the
// last answer is older than heart_answer_ms (counting from the first one, so that
// heartbeats more frequent than the answer limit cannot postpone it); kSendTiny when
// asked for at once or the last one is older than heartbeat_ms (or none was sent);
// kNone otherwise.
push_idle push_on_idle(const push_beat& beat, int64_t now_ms, bool heartbeat_now, const push_timing& timing);

// Milliseconds on the monotonic clock.
int64_t push_now_ms();

// The work thread's body: connects, handshakes and reads until terminated or the agent
// cannot be resolved (-3), a socket cannot be created (-1) or the handshake cannot be
// sent (code - 2000). Clears `connected` and `running` before it returns.
int push_connection_cycle(push_sdk_t* sdk);

// Looks up the application and sends through it (base64 != 0 encodes key and text
// first). send_push_msg's result; -1 an argument missing; -2 no instance map; -3 the
// application id is unknown (nothing sent). Work thread (reads the applications map).
int push_sdk_send_push_msg(push_sdk_t* sdk, const char* app_id, const char* user_id, const char* msg_key,
                           size_t msg_key_len, const char* msg, size_t msg_len, int base64);
