/*
 * Drives a librtmp client connection with its own connect, read and reply steps.
 * RTMP_Extend_Connect resolves the host and connects a non-blocking socket within a time limit
 * that rtmp_interrupt can cut short, then lets librtmp run its handshake.
 * RTMP_Extend_ProcessMessage reads one whole packet, and dispatch routes it. On extended
 * connections, invokes and control messages are handled here and the rest go to RTMP_ClientPacket.
 * Invoke bodies must pass an AMF0 walk before librtmp decodes them. Connect answers, status codes
 * and close are settled here, other invokes go to the listener, and replies are encoded by
 * rtmp_extend_encode_result and sent on chunk stream 3.
 */
#include "remote/rtmp_extend.h"

#include <fcntl.h>
#include <librtmp/log.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "core/unique_fd.h"
#include "core/vn_util.h"
#include "net/http_request.h"

namespace {

// Used when the URL gives no port.
constexpr int kRtmpDefaultPort = 1935;
// The chunk stream id of the invokes sent by RTMP_Extend_SendResult.
constexpr int kChunkStreamInvoke = 3;

// A null or empty AVal gives an empty view; the text is not copied and need not end in a zero
// byte.
std::string_view view(const AVal& v) {
    return v.av_val != nullptr && v.av_len > 0 ? std::string_view(v.av_val, static_cast<size_t>(v.av_len))
                                               : std::string_view();
}

// Points at text without copying it, so text must outlive the AVal and must not be written through
// despite the const_cast.
AVal aval(const char* text) { return AVal{const_cast<char*>(text), static_cast<int>(strlen(text))}; }

bool is_string(AMFObjectProperty* p) {
    return p->p_type == AMF_STRING || p->p_type == AMF_LONG_STRING;
}

// Properties that are not strings read as empty.
std::string_view prop_string(AMFObjectProperty* p) { return is_string(p) ? view(p->p_vu.p_aval) : std::string_view(); }

// librtmp's logger, sent to the daemon's log. Levels beyond debug carry hex dumps of
// whole packets, which may hold a login cookie: they are never written.
void log_to_daemon(int level, const char* fmt, va_list args) {
    if (level >= RTMP_LOGDEBUG2) return;
    // Longer messages are cut at 2047 characters.
    char text[2048];
    vsnprintf(text, sizeof text, fmt, args);
    // Trailing line breaks of librtmp's text are stripped before the line goes to VN_Log.
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
    // Error and anything below it map to error, warning to warn and info to info; what is left
    // below the debug-2 cut (debug) maps to debug.
    unsigned vn_level = level <= RTMP_LOGERROR ? VN_LOG_ERROR
                        : level == RTMP_LOGWARNING ? VN_LOG_WARN
                        : level == RTMP_LOGINFO    ? VN_LOG_INFO
                                                   : VN_LOG_DEBUG;
    VN_Log(vn_level, "%s", text);
}

// ---- TCP connect ----------------------------------------------------------------

// The text for an immediate connect error.
const char* connect_error_text(int err) {
    switch (err) {
    case EADDRNOTAVAIL: return "The specified address is not available on this machine.";
    case ENOTSOCK: return "The arguments is a descriptor for a file, not a socket. ";
    case EBADF: return "The arguments is not a valid descriptor.";
    case EFAULT: return "The name parameter specifies an area outside the process address space.";
    case EAFNOSUPPORT: return "Addresses in the specified address family cannot be used with this socket.";
    case EADDRINUSE: return "The address is already in use.";
    case ETIMEDOUT: return "Connection establishment timed out without establishing  a  connection.";
    case ECONNREFUSED: return "The attempt to connect was forcefully rejected.";
    case EHOSTUNREACH: return "The destination host is not reachable from this host.";
    case ENETUNREACH: return "The network is not reachable from this host.";
    // Other errors use the system's text.
    default: return strerror(err);
    }
}

// Connects the non-blocking `fd` within the limit. Empty on success, else the reason.
std::string tcp_connect(int fd, const addrinfo* ai, int timeout_ms, const int* stop) {
    char text[256];
    // As read here: 0 means connected, -2 means connect itself failed (errno), 1 means the limit
    // ran out, and the other results are described below.
    int rc = socket_connect_addr(fd, ai->ai_addr, ai->ai_addrlen, timeout_ms, stop);
    if (rc == 0) return {};
    if (rc == -2) {
        int err = errno;
        // EISCONN counts as success, since the socket is already connected.
        if (err == EISCONN) {
            RTMP_Log(RTMP_LOGDEBUG, "[%d][%d] The socket is already connected.", -1, err);
            return {};
        }
        snprintf(text, sizeof text, "[%d][%d] %s", -1, err, connect_error_text(err));
        return text;
    }
    if (rc == 1) return "connect TIMEOUT.";
    // -3 and -4: the wait or the pending-error query failed (errno); else error - 100.
    int err = rc == -3 || rc == -4 ? errno : rc + 100;
    snprintf(text, sizeof text, "[%d] %s.", err, strerror(err));
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes "\HH" escapes in place (a blank inside a value is written "\20").
void unescape(char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0'; in++) {
        int hi = 0, lo = 0;
        // hex_digit rejects the terminating zero, so in[2] is read only after in[1] proved to be a
        // digit and the text is never overrun.
        if (in[0] == '\\' && (hi = hex_digit(in[1])) >= 0 && (lo = hex_digit(in[2])) >= 0) {
            *out++ = static_cast<char>(hi * 16 + lo);
            in += 2;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
}

// Returns fcntl's result: -1 with errno set on failure.
int set_blocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags);
}

void set_socket_options(int fd, int timeout_s) {
    // SO_RCVTIMEO takes the link's timeout in seconds, so a blocking read by librtmp fails after
    // that long without data.
    struct timeval tv {timeout_s, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        RTMP_Log(RTMP_LOGERROR, "%s, Setting socket timeout to %ds failed!", "RTMP_Connect0", timeout_s);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A router behind NAT loses idle connections silently: probe early and give up fast.
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // After 10 idle seconds, 2 probes go out 3 seconds apart, so a dead peer is noticed about 16
    // seconds after the last traffic.
    int idle = 10, interval = 3, count = 2;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Keeps a duplicate of the socket so that rtmp_interrupt_fire can shut the connection down from
// another thread. shutdown acts on the socket, so it reaches the connection through the duplicate.
// A duplicate from an earlier connection is closed first.
void interrupt_attach(rtmp_interrupt* intr, int fd) {
    if (intr == nullptr) return;
    std::lock_guard<std::mutex> guard(intr->lock);
    if (intr->fd >= 0) close(intr->fd);
    // F_DUPFD_CLOEXEC keeps the duplicate out of executed child programs; on failure fd becomes
    // -1.
    intr->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void interrupt_detach(rtmp_interrupt* intr) {
    if (intr == nullptr) return;
    std::lock_guard<std::mutex> guard(intr->lock);
    if (intr->fd >= 0) close(intr->fd);
    intr->fd = -1;
}

// atomic_ref lets the plain int stop be read atomically while another thread stores it.
bool interrupted(rtmp_interrupt* intr) {
    return intr != nullptr && std::atomic_ref<int>(intr->stop).load() != 0;
}

// ---- AMF0 check ---------------------------------------------------------------------

// librtmp's decoder leaks what it decoded of a nested object when a later part of it is
// malformed, and recurses without limit. Bodies are walked here first, with the same
// reading of each value, and only well-formed ones up to kMaxAmfDepth deep reach it.
constexpr int kMaxAmfDepth = 16;

// A cursor over the unread bytes. take advances only when enough bytes are left; the peek helpers
// read big-endian values, and the caller must check left before using them.
struct AmfReader {
    const unsigned char* p;
    size_t left;
    bool take(size_t n) {
        if (left < n) return false;
        p += n;
        left -= n;
        return true;
    }
    uint32_t peek_u16() const { return (uint32_t(p[0]) << 8) | p[1]; }
    uint32_t peek_u32() const { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
    // An object end is an empty name (two zero bytes) followed by the end marker.
    bool at_object_end() const { return left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == AMF_OBJECT_END; }
};

bool amf_values(AmfReader& r, bool named, int depth);

// Inside an object, each value is preceded by a two-byte name length and the name, which are
// skipped first.
bool amf_value(AmfReader& r, bool named, int depth) {
    if (named) {
        if (r.left < 4) return false;
        uint32_t name = r.peek_u16();
        if (!r.take(2) || !r.take(name)) return false;
    }
    if (r.left == 0) return false;
    unsigned char type = *r.p;
    // left > 0 was checked above, so taking the type byte cannot fail.
    r.take(1);
    switch (type) {
    case AMF_NUMBER: return r.take(8);
    case AMF_BOOLEAN: return r.take(1);
    // Example: 02 00 03 'a' 'b' 'c' is the type, a length of 3 and the text, 6 bytes in all with
    // the type byte.
    case AMF_STRING: return r.left >= 2 && r.take(2 + r.peek_u16());
    case AMF_LONG_STRING: return r.left >= 4 && r.take(4 + size_t(r.peek_u32()));
    // A date is an 8-byte number followed by a 2-byte time zone.
    case AMF_DATE: return r.take(10);
    case AMF_NULL:
    case AMF_UNDEFINED: return true;
    // Each object or array level adds one to depth, and a body nested past kMaxAmfDepth is
    // refused. An ECMA array first carries a four-byte count, which is skipped because its entries
    // run to the object end.
    case AMF_OBJECT: return depth < kMaxAmfDepth && amf_values(r, true, depth + 1);
    case AMF_ECMA_ARRAY: return depth < kMaxAmfDepth && r.take(4) && amf_values(r, true, depth + 1);
    default: return false;  // references, AMF3 and the rest: not part of the channel
    }
}

// A run of values up to an object end (consumed) or the end of the body.
bool amf_values(AmfReader& r, bool named, int depth) {
    // An object's values end at its end marker, which is consumed; top-level values run to the end
    // of the body.
    while (r.left > 0) {
        if (r.at_object_end()) return r.take(3);
        if (!amf_value(r, named, depth)) return false;
    }
    return true;
}

// 1 when librtmp decodes the body whole.
bool amf_body_ok(const char* body, size_t size) {
    // Top-level values are unnamed; only object members carry names.
    AmfReader r{reinterpret_cast<const unsigned char*>(body), size};
    return amf_values(r, false, 0);
}

// ---- Dispatch -----------------------------------------------------------------------

// Invokes that librtmp's own handling answers.
constexpr std::string_view kLibraryInvokes[] = {"onBWDone", "onFCSubscribe", "onFCUnsubscribe", "ping",
                                                 "_onbwcheck", "_onbwdone", "playlist_ready"};

// onStatus codes after which the connection is closed here.
constexpr std::string_view kClosingCodes[] = {"NetStream.Failed", "NetStream.Play.Failed",
                                               "NetStream.Play.StreamNotFound", "NetConnection.Connect.InvalidApp",
                                               "NetConnection.Connect.Duplicate"};

// The answer to our connect command: settles the connect status and sends nothing,
// where librtmp would go on with createStream. False when `txn` is not the connect's.
bool take_connect_answer(RTMPConn* c, bool accepted, double txn) {
    RTMP* r = c->r;
    // librtmp keeps the calls it sent with their transaction numbers. A match drops that entry, so
    // librtmp does not answer it again.
    for (int i = 0; i < r->m_numCalls; i++) {
        // The transaction number is compared as an int, so 1.0 matches call number 1.
        if (view(r->m_methodCalls[i].name) == "connect" && r->m_methodCalls[i].num == static_cast<int>(txn)) {
            RTMP_DropRequest(r, i, TRUE);
            // 1 for accepted and -1 for rejected; RTMP_Extend_Init set it to 0.
            c->connect_status = accepted ? 1 : -1;
            RTMP_Log(accepted ? RTMP_LOGDEBUG : RTMP_LOGERROR, "%s, connect %s", "RTMP_Extend_ProcessMessage",
                     accepted ? "accepted" : "rejected");
            return true;
        }
    }
    return false;
}

void handle_status(RTMPConn* c, AMFObject* invoke) {
    // The status object is the fourth value, after the name, the transaction number and a null;
    // anything that is not an object ends here.
    AMFObjectProperty* info = AMF_GetProp(invoke, nullptr, 3);
    if (info->p_type != AMF_OBJECT) return;
    AVal code_name = aval("code");
    // A missing or non-string code compares as empty and closes nothing.
    std::string code(prop_string(AMF_GetProp(&info->p_vu.p_object, &code_name, -1)));
    for (std::string_view closing : kClosingCodes) {
        if (code == closing) {
            RTMP_Log(RTMP_LOGERROR, "Closing connection: %s", code.c_str());
            // Only the socket is closed; the RTMPConn stays allocated until rtmp_conn_free.
            rtmp_conn_close(c);
            return;
        }
    }
    RTMP_Log(RTMP_LOGDEBUG, "%s, onStatus %s", "RTMP_Extend_ProcessMessage", code.c_str());
}

void handle_invoke(RTMPConn* c, RTMPPacket* p) {
    // The body must start with a string marker for the method name, and this is checked before the
    // AMF walk.
    if (p->m_nBodySize < 1 || p->m_body[0] != AMF_STRING) {
        RTMP_Log(RTMP_LOGWARNING, "%s, invoke without a method name dropped", "RTMP_Extend_ProcessMessage");
        return;
    }
    AMFObject invoke{};
    // A malformed or too deeply nested body is dropped with nothing sent; decoding resets invoke
    // on failure.
    if (rtmp_extend_decode(p->m_body, p->m_nBodySize, &invoke) != 0) {
        RTMP_Log(RTMP_LOGERROR, "%s, error decoding invoke packet", "RTMP_Extend_Invoke_Msg");
        return;
    }
    std::string method(prop_string(AMF_GetProp(&invoke, nullptr, 0)));
    AMFObjectProperty* num = AMF_GetProp(&invoke, nullptr, 1);
    // A missing or non-number transaction reads as 0.
    double txn = num->p_type == AMF_NUMBER ? num->p_vu.p_number : 0.0;

    bool to_library = false;
    if (method == "_result" || method == "_error") {
        // A _result or _error that does not answer the connect goes on to librtmp.
        to_library = !take_connect_answer(c, method == "_result", txn);
    } else if (method == "onStatus") {
        handle_status(c, &invoke);
    } else if (method == "close") {
        RTMP_Log(RTMP_LOGERROR, "Closing connection: %s", "close");
        rtmp_conn_close(c);
    } else {
        // Names in kLibraryInvokes go to librtmp. Any other invoke reaches the listener only when
        // both its handler and callback are set; otherwise it is dropped.
        for (std::string_view name : kLibraryInvokes) to_library = to_library || method == name;
        if (!to_library && c->listener.handler != nullptr && c->listener.callback != nullptr)
            c->listener.handler(c, &invoke);
    }
    // invoke is freed before librtmp sees the packet, because librtmp decodes the body again
    // itself.
    AMF_Reset(&invoke);
    if (to_library) RTMP_ClientPacket(c->r, p);
}

void handle_control(RTMPConn* c, RTMPPacket* p) {
    // A control body is a two-byte type followed by a four-byte value; a body too short for the
    // value uses 0.
    if (p->m_nBodySize < 2) return;
    int type = AMF_DecodeInt16(p->m_body);
    unsigned value = p->m_nBodySize >= 6 ? AMF_DecodeInt32(p->m_body + 2) : 0;
    // Type 5 only refreshes the ping time.
    if (type == 5) {
        RTMP_Log(RTMP_LOGDEBUG, "%s, Ctrl Type 05 %d", "RTMP_Extend_ProcessMessage", static_cast<int>(value));
        update_last_pingpong_time(c);
    } else if (type == 6) {  // ping request: the server is alive; answer with a pong
        update_last_pingpong_time(c);
        // The pong echoes the ping's value.
        RTMP_SendCtrl(c->r, 0x07, value, 0);
    } else {
        // All other control types go to librtmp.
        RTMP_ClientPacket(c->r, p);
    }
}

// Connections never set up by RTMP_Extend_Init (extended 0) leave invokes and control messages to
// librtmp; AMF3 invokes are dropped either way.
void dispatch(RTMPConn* c, RTMPPacket* p) {
    switch (p->m_packetType) {
    case RTMP_PACKET_TYPE_INVOKE:
        if (c->extended != 0) {
            handle_invoke(c, p);
            return;
        }
        break;
    case RTMP_PACKET_TYPE_CONTROL:
        if (c->extended != 0) {
            handle_control(c, p);
            return;
        }
        break;
    case RTMP_PACKET_TYPE_FLEX_MESSAGE:
        // AMF3 invokes are not part of the channel; librtmp would treat them as its own.
        RTMP_Log(RTMP_LOGDEBUG, "%s, AMF3 invoke dropped", "RTMP_Extend_ProcessMessage");
        return;
    default: break;
    }
    RTMP_ClientPacket(c->r, p);
}

}  // namespace

// ---- Records --------------------------------------------------------------------------

qz_user_msg* qz_user_msg_alloc() { return static_cast<qz_user_msg*>(calloc(1, sizeof(qz_user_msg))); }

// Replaces each field with a fresh copy and frees the old one. A null method becomes "userCmd",
// and a null devtype or devid clears that field. Every field is set even when an earlier copy
// fails; the result is then -1.
int qz_user_msg_set(qz_user_msg* msg, const char* method, const char* user_data, const char* devtype,
                    const char* devid) {
    if (msg == nullptr || user_data == nullptr) return -1;
    auto dup = [](char** field, const char* text) {
        free(*field);
        *field = text != nullptr ? strdup(text) : nullptr;
        // A null text is not a failure; a failed strdup of a non-null text is.
        return text == nullptr || *field != nullptr;
    };
    bool ok = dup(&msg->method, method != nullptr ? method : "userCmd");
    ok = dup(&msg->user_data, user_data) && ok;
    ok = dup(&msg->devtype, devtype) && ok;
    ok = dup(&msg->devid, devid) && ok;
    return ok ? 0 : -1;
}

void qz_user_msg_free(qz_user_msg* msg) {
    if (msg == nullptr) return;
    free(msg->method);
    free(msg->user_data);
    free(msg->devtype);
    free(msg->devid);
    free(msg);
}

QZRTMPMessage* QZRTMPMessage_alloc() {
    // Both allocations are zeroed, so data starts as an empty text and error as null.
    auto* msg = static_cast<QZRTMPMessage*>(calloc(1, sizeof(QZRTMPMessage)));
    if (msg == nullptr) return nullptr;
    msg->data = static_cast<char*>(calloc(1, RTMP_EXTEND_DATA_SIZE));
    if (msg->data == nullptr) {
        free(msg);
        return nullptr;
    }
    return msg;
}

void QZRTMPMessage_free(QZRTMPMessage* msg) {
    if (msg == nullptr) return;
    free(msg->data);
    free(msg->error);
    free(msg);
}

// ---- Interrupt ----------------------------------------------------------------------------

void rtmp_interrupt_fire(rtmp_interrupt* intr) {
    // stop is stored before the shutdown, so a connect or read woken by the shutdown already sees
    // it set. The shutdown goes through the duplicate kept by interrupt_attach and ends a blocking
    // read on the connection.
    if (intr == nullptr) return;
    std::atomic_ref<int>(intr->stop).store(1);
    std::lock_guard<std::mutex> guard(intr->lock);
    if (intr->fd >= 0) shutdown(intr->fd, SHUT_RDWR);
}

void rtmp_interrupt_reset(rtmp_interrupt* intr) {
    // Clears stop for the next connection; the duplicated descriptor is left as it is.
    if (intr != nullptr) std::atomic_ref<int>(intr->stop).store(0);
}

// ---- Connection ---------------------------------------------------------------------------

void rtmp_extend_log_init() {
    // The callback is installed once per process, however many connections are made.
    static std::once_flag once;
    std::call_once(once, [] { RTMP_LogSetCallback(log_to_daemon); });
}

RTMPConn* rtmp_conn_new() {
    rtmp_extend_log_init();
    // Returns null on allocation failure instead of throwing.
    auto* c = new (std::nothrow) RTMPConn{};
    if (c == nullptr) return nullptr;
    c->r = RTMP_Alloc();
    if (c->r == nullptr) {
        delete c;
        return nullptr;
    }
    RTMP_Init(c->r);
    return c;
}

void rtmp_conn_close(RTMPConn* c) {
    if (c == nullptr) return;
    RTMP_Close(c->r);
    // Dropping the duplicate means a later fire no longer shuts this socket.
    interrupt_detach(c->intr);
}

void rtmp_conn_free(RTMPConn* c) {
    if (c == nullptr) return;
    rtmp_conn_close(c);
    AMF_Reset(&c->r->Link.extras);  // librtmp's close leaves the extras to their owner
    RTMP_Free(c->r);
    delete c;
}

int rtmp_conn_connected(RTMPConn* c) { return c != nullptr && RTMP_IsConnected(c->r) ? 1 : 0; }
int rtmp_conn_socket(RTMPConn* c) { return rtmp_conn_connected(c) != 0 ? RTMP_Socket(c->r) : -1; }
// The bytes librtmp has read from the socket but not yet parsed.
int rtmp_conn_buffered(RTMPConn* c) { return rtmp_conn_connected(c) != 0 ? c->r->m_sb.sb_size : 0; }

// Must run before connecting and reading. It marks the connection as extended, so dispatch handles
// invokes and control messages here. A null listener leaves both handler and callback null. intr
// is kept by pointer and must outlive the connection.
void RTMP_Extend_Init(RTMPConn* c, int connect_timeout_ms, const RTMPListener* listener, rtmp_interrupt* intr) {
    if (c == nullptr) return;
    c->extended = 1;
    c->connect_timeout_ms = connect_timeout_ms;
    c->listener = listener != nullptr ? *listener : RTMPListener{};
    c->intr = intr;
    c->connect_status = 0;
}

int rtmp_extend_setup(RTMPConn* c, const char* url, const char* options) {
    if (c == nullptr || url == nullptr) return -1;
    // A vn_copy result at or above the buffer size means the URL was cut, so it is refused.
    // librtmp's link refers into c->url, which lasts as long as the connection.
    if (vn_copy(c->url, url) >= sizeof c->url) return -1;
    if (RTMP_SetupURL(c->r, c->url) == FALSE) return -1;
    if (vn_copy(c->extras, options != nullptr ? options : "") >= sizeof c->extras) return -1;

    // Each "conn=NS:name:value" becomes a named string; the texts stay in c->extras.
    static constexpr std::string_view kPrefix = "conn=NS:";
    // The options are cut in place at blanks. Each token must be conn=NS:name:value; e.g.
    // "conn=NS:devid:a\20b" adds the string devid with the value "a b". Any other token fails the
    // setup with -1, and the options before it stay added.
    char* p = c->extras;
    while (*p != '\0') {
        while (*p == ' ') p++;
        if (*p == '\0') break;
        char* end = p + strcspn(p, " ");
        if (*end != '\0') *end++ = '\0';
        std::string_view token(p);
        // The search starts after the prefix, so this finds the colon between the name and the
        // value.
        size_t colon = token.find(':', kPrefix.size());
        if (token.substr(0, kPrefix.size()) != kPrefix || colon == std::string_view::npos) {
            RTMP_Log(RTMP_LOGERROR, "%s, unknown connect option %s", "rtmp_extend_setup", p);
            return -1;
        }
        p[colon] = '\0';
        unescape(p + colon + 1);
        AMFObjectProperty prop{};
        prop.p_name = aval(p + kPrefix.size());
        prop.p_type = AMF_STRING;
        prop.p_vu.p_aval = aval(p + colon + 1);
        // The property refers to text in c->extras without copying it, which is why the texts must
        // stay in c->extras.
        AMF_AddProp(&c->r->Link.extras, &prop);
        p = end;
    }
    return 0;
}

int RTMP_Extend_Connect(RTMPConn* c) {
    if (c == nullptr) return -1;
    RTMP* r = c->r;
    std::string host(view(r->Link.hostname));
    // A port of 0 from the URL means the default 1935.
    std::string port = std::to_string(r->Link.port != 0 ? r->Link.port : kRtmpDefaultPort);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Only the first address found is tried.
    if (host.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        RTMP_Log(RTMP_LOGERROR, "%s, failed to connect socket. errmsg: (no address for %s)", "RTMP_Connect0",
                 host.c_str());
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> ai(found, freeaddrinfo);

    unique_fd fd(socket_create(ai->ai_family, SOCK_STREAM));
    // Non-blocking, so that the connect can be bounded by connect_timeout_ms and by the stop flag.
    if (!fd || set_blocking(fd.get(), false) != 0) {
        RTMP_Log(RTMP_LOGERROR, "%s, failed to create socket. errmsg: (%s)", "RTMP_Connect0", strerror(errno));
        return -1;
    }
    // Attached before connecting, so a fire during the connect shuts down this socket.
    interrupt_attach(c->intr, fd.get());
    std::string failure = tcp_connect(fd.get(), ai.get(), c->connect_timeout_ms,
                                      c->intr != nullptr ? &c->intr->stop : nullptr);
    // Once connected, the socket goes back to blocking for librtmp's reads, which SO_RCVTIMEO then
    // bounds.
    if (failure.empty() && set_blocking(fd.get(), true) != 0) failure = strerror(errno);
    if (!failure.empty()) {
        RTMP_Log(RTMP_LOGERROR, "%s, failed to connect socket. errmsg: (%s)", "RTMP_Connect0", failure.c_str());
        // fd still owns the socket and closes it on return.
        interrupt_detach(c->intr);
        return -1;
    }
    set_socket_options(fd.get(), r->Link.timeout);

    // librtmp owns the socket from here on; rtmp_conn_close closes it.
    r->m_sb.sb_socket = fd.release();
    r->m_sb.sb_timedout = FALSE;
    // A stop fired between the connect and the handshake ends the connection here; RTMP_Connect1
    // runs the handshake and sends the connect command.
    if (interrupted(c->intr) || RTMP_Connect1(r, nullptr) == FALSE) {
        rtmp_conn_close(c);
        return -1;
    }
    // The ping time starts at the connect.
    update_last_pingpong_time(c);
    return 0;
}

int RTMP_Extend_ProcessMessage(RTMPConn* c) {
    static const char* const kTag = "RTMP_Extend_ProcessMessage";
    // Returns 0 when not connected, after a failed read (which also closes the connection), or
    // when no whole packet arrived; returns 1 once a packet was dispatched.
    if (rtmp_conn_connected(c) == 0) {
        RTMP_Log(RTMP_LOGDEBUG, "[%s] RTMP_IsConnected failed.", kTag);
        return 0;
    }
    RTMPPacket packet{};
    bool ready = false;
    // Packets arrive chunk by chunk, so reading repeats until one is complete.
    while (!ready && RTMP_IsConnected(c->r)) {
        if (RTMP_ReadPacket(c->r, &packet) == FALSE) {
            RTMP_Log(RTMP_LOGDEBUG, "[%s] RTMP_ReadPacket failed.", kTag);
            RTMPPacket_Free(&packet);
            // librtmp keeps a connection whose read timed out; the stream position is
            // unknown after a partial read, so it ends here.
            rtmp_conn_close(c);
            return 0;
        }
        ready = RTMPPacket_IsReady(&packet);
    }
    if (!ready) {
        RTMP_Log(RTMP_LOGDEBUG, "[%s] RTMPPacket Is NOT Ready.", kTag);
        RTMPPacket_Free(&packet);
        return 0;
    }
    RTMP_Log(RTMP_LOGDEBUG, "[%s] RTMP_ReadPacket Done.", kTag);
    // A packet without a body is freed without being dispatched.
    if (packet.m_body != nullptr) dispatch(c, &packet);
    RTMPPacket_Free(&packet);
    return 1;
}

int RTMP_Extend_SendResult(RTMPConn* c, const QZRTMPMessage* msg) {
    static const char* const kTag = "RTMP_Extend_SendResult";
    if (c == nullptr || msg == nullptr) return -1;
    // librtmp writes chunk headers in front of the body: room for the largest one.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[RTMP_MAX_HEADER_SIZE + RTMP_EXTEND_BODY_SIZE]);
    if (!buf) {
        RTMP_Log(RTMP_LOGERROR, "%s:%d:  malloc for message failed!", kTag, __LINE__);
        return -1;
    }
    RTMPPacket packet{};
    packet.m_nChannel = kChunkStreamInvoke;
    packet.m_headerType = RTMP_PACKET_SIZE_LARGE;
    packet.m_packetType = RTMP_PACKET_TYPE_INVOKE;
    packet.m_nTimeStamp = 0;
    packet.m_nInfoField2 = 0;
    packet.m_hasAbsTimestamp = 0;
    packet.m_body = buf.get() + RTMP_MAX_HEADER_SIZE;
    int len = rtmp_extend_encode_result(msg, packet.m_body, RTMP_EXTEND_BODY_SIZE);
    // buf frees the buffer on every return path.
    if (len < 0) return -1;
    packet.m_nBodySize = static_cast<uint32_t>(len);
    // FALSE keeps the packet out of librtmp's list of calls awaiting an answer.
    return RTMP_SendPacket(c->r, &packet, FALSE) != FALSE ? 0 : -1;
}

int RTMP_Extend_Write(RTMPConn* c, const QZRTMPMessage* msg) {
    int ret = RTMP_Extend_SendResult(c, msg);
    // A send on a connection that is no longer up reports -1, even when the packet was written.
    return rtmp_conn_connected(c) != 0 ? ret : -1;
}

int64_t rtmp_now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Monotonic, so changes to the wall clock do not move ping times. Example: 12 s and 345678901
    // ns give 12345 ms.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A null connection gives 0.
int64_t get_last_pingpong_time(const RTMPConn* c) { return c != nullptr ? c->last_pingpong : 0; }

int64_t update_last_pingpong_time(RTMPConn* c) {
    if (c == nullptr) return 0;
    c->last_pingpong = rtmp_now_ms();
    return c->last_pingpong;
}

// ---- Coding ---------------------------------------------------------------------------------

int rtmp_extend_decode(const char* body, size_t size, AMFObject* out) {
    // Sizes over 2^31-1 are refused because AMF_Decode takes an int; bodies that fail the walk
    // never reach it.
    if (body == nullptr || out == nullptr || size > 0x7fffffff || !amf_body_ok(body, size)) return -1;
    // FALSE decodes the body as unnamed top-level values.
    if (AMF_Decode(out, body, static_cast<int>(size), FALSE) < 0) {
        AMF_Reset(out);
        return -1;
    }
    return 0;
}

int rtmp_extend_read_command(AMFObject* invoke, qz_user_msg* msg, double* txn) {
    static const char* const kTag = "RTMP_Extend_Invoke_Msg";
    if (invoke == nullptr || msg == nullptr) return -1;
    AMFObjectProperty* num = AMF_GetProp(invoke, nullptr, 1);
    // txn is set before the options are checked, so it is filled even when -1 is returned.
    if (txn != nullptr) *txn = num->p_type == AMF_NUMBER ? num->p_vu.p_number : 0.0;
    AMFObjectProperty* options = AMF_GetProp(invoke, nullptr, 3);
    // The options are the fourth value, and they must be an object holding a string userData.
    if (options->p_type != AMF_OBJECT) {
        RTMP_Log(RTMP_LOGERROR, "%s, Get invoke options failed", kTag);
        return -1;
    }
    AMFObject* object = &options->p_vu.p_object;
    AVal user_data_name = aval("userData");
    AMFObjectProperty* user_data = AMF_GetProp(object, &user_data_name, -1);
    if (!is_string(user_data)) {
        RTMP_Log(RTMP_LOGERROR, "%s, AMF_GetProp for userData failed", kTag);
        return -1;
    }
    AVal devtype_name = aval("devtype"), devid_name = aval("devid");
    AMFObjectProperty* devtype = AMF_GetProp(object, &devtype_name, -1);
    AMFObjectProperty* devid = AMF_GetProp(object, &devid_name, -1);
    AMFObjectProperty* method = AMF_GetProp(invoke, nullptr, 0);
    // The texts are copied into std::string so each ends in a zero byte for qz_user_msg_set; AMF
    // strings do not.
    std::string method_text(prop_string(method)), data(prop_string(user_data));
    std::string devtype_text(prop_string(devtype)), devid_text(prop_string(devid));
    // A missing or non-string method, devtype or devid is passed as null, so the method becomes
    // "userCmd" and the other two fields are cleared.
    if (qz_user_msg_set(msg, is_string(method) ? method_text.c_str() : nullptr, data.c_str(),
                        is_string(devtype) ? devtype_text.c_str() : nullptr,
                        is_string(devid) ? devid_text.c_str() : nullptr) != 0) {
        RTMP_Log(RTMP_LOGERROR, "%s, user data strdup failed", kTag);
        return -1;
    }
    return 0;
}

int rtmp_extend_encode_result(const QZRTMPMessage* msg, char* buf, size_t cap) {
    static const char* const kTag = "RTMP_Extend_SendResult";
    if (msg == nullptr || buf == nullptr) return -1;
    char* end = buf + cap;
    // Status 0 sends _result; any other status sends _error.
    AVal method = aval(msg->status == 0 ? "_result" : "_error");
    AVal name = aval("userData");
    // The data is read up to RTMP_EXTEND_DATA_SIZE - 1 bytes, so a text with no zero byte in its
    // buffer is cut there.
    AVal value{msg->data, msg->data != nullptr ? static_cast<int>(strnlen(msg->data, RTMP_EXTEND_DATA_SIZE - 1)) : 0};
    char* enc = AMF_EncodeString(buf, end, &method);
    if (enc != nullptr) enc = AMF_EncodeNumber(enc, end, msg->trans_id);
    // Leaves room for the two type bytes written next.
    if (enc == nullptr || end - enc < 2) {
        RTMP_Log(RTMP_LOGERROR, "%s:%d:  buffer to short!", kTag, __LINE__);
        return -1;
    }
    *enc++ = AMF_NULL;
    *enc++ = AMF_OBJECT;
    enc = AMF_EncodeNamedString(enc, end, &name, &value);
    if (enc == nullptr) {
        RTMP_Log(RTMP_LOGERROR, "%s:%d:  AMF_EncodeNamedString failed!", kTag, __LINE__);
        return -1;
    }
    // The object end marker, written as a 24-bit value.
    enc = AMF_EncodeInt24(enc, end, AMF_OBJECT_END);
    if (enc == nullptr) {
        RTMP_Log(RTMP_LOGERROR, "%s:%d:  buffer to short!", kTag, __LINE__);
        return -1;
    }
    // The encoded size: the name, the transaction number, a null and a one-member object.
    return static_cast<int>(enc - buf);
}
