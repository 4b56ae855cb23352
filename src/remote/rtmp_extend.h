// The message layer on top of librtmp: the message server uses RTMP as a channel for
// commands, not for media. librtmp supplies URL parsing, the handshake, chunking, AMF0
// coding and packet reading and writing; this module adds around it:
//   - the TCP connect (non-blocking, a time limit, the error texts, keep-alive options),
//     after which the connected socket is handed to librtmp for the handshake and the
//     connect command;
//   - the named strings that follow the connect command's object (the device's signed
//     identity), added to librtmp's extras because its option parser refuses them;
//   - packet reading and dispatch: the answer to the connect command, commands from the
//     server, the closing status codes and the ping/pong events are handled here, so
//     librtmp never sends createStream or play; everything else goes to librtmp's own
//     client packet handling;
//   - the reply encoding ("_result"/"_error", transaction number, null, {userData}).
//
// Threads: a connection (RTMPConn) belongs to one thread at a time (the RTMP worker's
// loop, or the main thread while it starts the worker). rtmp_interrupt_fire may be
// called from any thread. The other functions are pure.
#pragma once

#include <librtmp/rtmp.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

// ---- Records ------------------------------------------------------------------

// An incoming command. Texts are heap copies owned by the record.
struct qz_user_msg {
    char* method;
    char* user_data;  // the JSON request text, required
    char* devtype;    // optional, unused
    char* devid;      // optional, unused
    int64_t send_time;   // milliseconds
    int64_t time_limit;  // milliseconds
};

// A zeroed record, or null.
qz_user_msg* qz_user_msg_alloc();
// Copies the four texts (a missing method becomes "userCmd"). 0; -1 when user_data is
// missing or a copy failed.
int qz_user_msg_set(qz_user_msg* msg, const char* method, const char* user_data, const char* devtype,
                    const char* devid);
void qz_user_msg_free(qz_user_msg* msg);

// The reply to a server command, queued by the worker and sent by its loop.
constexpr size_t RTMP_EXTEND_DATA_SIZE = 65536;  // reply text at most 65535 characters
struct QZRTMPMessage {
    int status;        // 0 success ("_result"), -1 failure ("_error")
    char* data;        // reply text, RTMP_EXTEND_DATA_SIZE bytes, owned
    char* error;       // unused here, owned when set
    char method[32];
    char devid[64];
    char devtype[32];
    int32_t trans_id;  // the command's transaction number, truncated
};

// A record with an empty data text of RTMP_EXTEND_DATA_SIZE bytes, or null.
QZRTMPMessage* QZRTMPMessage_alloc();
void QZRTMPMessage_free(QZRTMPMessage* msg);

// The body of an encoded reply: the data text plus the AMF0 around it (method, number,
// null, object with one named string, object end), so a 65535-character text fits.
constexpr size_t RTMP_EXTEND_BODY_SIZE = RTMP_EXTEND_DATA_SIZE + 64;

// ---- Listener -------------------------------------------------------------------

struct RTMPConn;

// The user callback: user value, the command, a reply buffer and its size. The reply
// text written there is sent back; 0 means success ("_result").
using RTMPCallback_fn = int (*)(void* user, qz_user_msg* msg, char* res, int res_size);
// Called for each command invoke with its decoded body (AMF0 values, unnamed).
using RTMPInvoke_fn = void (*)(RTMPConn* conn, AMFObject* invoke);

struct RTMPListener {
    RTMPInvoke_fn handler;
    void* worker;
    void* user;
    RTMPCallback_fn callback;
};

// Lets another thread end a blocking connect or read early: the connect wait watches
// `stop`; rtmp_interrupt_fire shuts down the socket of the current connection (a
// duplicate kept here, so the descriptor number is never reused under the caller).
struct rtmp_interrupt {
    std::mutex lock;
    int fd = -1;   // REQUIRES: lock held
    int stop = 0;  // read and written through std::atomic_ref
};
// Any thread.
void rtmp_interrupt_fire(rtmp_interrupt* intr);
// Clears `stop` before a new start. Only while no connection uses the record.
void rtmp_interrupt_reset(rtmp_interrupt* intr);

// ---- Connection ------------------------------------------------------------------

// Sends librtmp's log lines to the daemon's log (once per process; any thread before
// the first connection). Packet dumps are never written: they may hold a login cookie.
void rtmp_extend_log_init();

// A librtmp connection and what this layer adds to it.
struct RTMPConn {
    RTMP* r;
    int connect_status;      // 0 pending, 1 accepted ("_result"), -1 rejected ("_error")
    int64_t last_pingpong;   // monotonic milliseconds: set at connect and by ping events
    int extended;            // 1 once RTMP_Extend_Init ran
    RTMPListener listener;
    int connect_timeout_ms;  // limit of the TCP connect
    rtmp_interrupt* intr;    // may be null
    // librtmp keeps pointers into these texts for the connection's life.
    char url[1024];
    char extras[1024];
};

// A closed connection, or null when memory ran out.
RTMPConn* rtmp_conn_new();
// Closes and frees (null is ignored).
void rtmp_conn_free(RTMPConn* conn);
// Closes the connection; the record may be set up and connected again.
void rtmp_conn_close(RTMPConn* conn);
int rtmp_conn_connected(RTMPConn* conn);  // 1 or 0
int rtmp_conn_socket(RTMPConn* conn);     // -1 when closed
// Bytes librtmp has read from the socket but not yet processed.
int rtmp_conn_buffered(RTMPConn* conn);

// Stores the listener, the TCP connect limit and the interrupt record.
void RTMP_Extend_Init(RTMPConn* conn, int connect_timeout_ms, const RTMPListener* listener, rtmp_interrupt* intr);
// Parses `url` (librtmp's URL with its options, such as "timeout=2") and adds every
// "conn=NS:name:value" of `options` (blank-separated; "\HH" in a value stands for the
// byte HH, as in librtmp's option syntax) as a named string after the connect command's
// object. Once per connection record. 0; -1 when librtmp refuses the URL, an option is
// not of that form, or a text does not fit.
int rtmp_extend_setup(RTMPConn* conn, const char* url, const char* options);
// TCP connect within the limit, socket options, then librtmp's handshake and connect
// command. 0; -1 (logged; the connection is closed).
int RTMP_Extend_Connect(RTMPConn* conn);

// Reads until one whole message has arrived and dispatches it. 1; 0 when not
// connected or a read failed (librtmp then closes the connection).
int RTMP_Extend_ProcessMessage(RTMPConn* conn);
// Sends a queued reply. The send result (0 sent); -1 when the connection is no longer
// connected afterwards.
int RTMP_Extend_Write(RTMPConn* conn, const QZRTMPMessage* msg);
// Sends a reply: invoke on chunk stream 3, timestamp 0, message stream 0. 0 or -1.
int RTMP_Extend_SendResult(RTMPConn* conn, const QZRTMPMessage* msg);

int64_t get_last_pingpong_time(const RTMPConn* conn);
// Stores now (monotonic milliseconds) and returns it.
int64_t update_last_pingpong_time(RTMPConn* conn);
// Monotonic milliseconds.
int64_t rtmp_now_ms();

// ---- Coding (pure) ------------------------------------------------------------------

// Decodes an invoke body (AMF0 values, unnamed) into `out` (AMF_Reset frees it). Bodies
// that are malformed, use references or AMF3, or nest objects more than 16 deep are
// refused before librtmp sees them. 0 or -1 (out stays empty).
int rtmp_extend_decode(const char* body, size_t size, AMFObject* out);
// The command of a decoded invoke (method, transaction number, null, object with
// "userData", optional "devtype"/"devid"): fills `msg` and `txn`. 0; -1 (logged) when
// the object or its "userData" string is missing or a copy failed.
int rtmp_extend_read_command(AMFObject* invoke, qz_user_msg* msg, double* txn);
// Encodes the reply body into buf. Its length; -1 when it does not fit.
int rtmp_extend_encode_result(const QZRTMPMessage* msg, char* buf, size_t cap);
