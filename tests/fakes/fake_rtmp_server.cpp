// A stand-in for the message server, on librtmp's server side: its handshake, packet
// reading and writing and AMF0 coding. It listens on a loopback port, checks the
// device's connect command (the six named strings after the command object and the
// sign, recomputed here with OpenSSL), sends commands and pings, and records what the
// device answers.
//
//   fake_rtmp_server --secret KEY
// prints "port N" once listening, then takes one command a line on standard input and
// answers each with one line on standard output (the end of input ends the program):
//   mode M            how new connections are served (answers "ok"):
//                       accept   handshake, connect answered "_result" (or "_error" when
//                                the named strings or the sign are wrong)
//                       error    handshake, connect answered "_error"
//                       silent   handshake, connect never answered
//                       noshake  the connection is held without a byte
//                       reset    the connection is reset at once
//   ping_every MS     sends a ping request every MS ms on an accepted session (0: never)
//   ping              one ping request now ("ok", or "none" without a session)
//   send METHOD TXN JSON   a command invoke: METHOD, TXN, null, {userData: JSON}
//   send_bare METHOD TXN   the same without "userData"
//   status            "accepts A connects C bad B pongs P replies R session S"
//   accept_times      milliseconds since start of every accepted connection
//   last_connect      "name=value" of the last connect's named strings, blank-separated
//   reply I           the I-th reply (from 0): "reply METHOD TXN LEN", then LEN bytes of
//                     its userData text and a line feed; "none" when there is none yet
//   drop              closes the session
// FAKE_RTMP_DEBUG set in the environment shows librtmp's debug lines on standard error.
#include <fcntl.h>
#include <librtmp/log.h>
#include <librtmp/rtmp.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point g_start = Clock::now();

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_start).count();
}

struct Reply {
    std::string method;
    std::string txn;
    std::string user_data;
};

struct Server {
    std::string secret;
    std::string mode = "accept";
    int listen_fd = -1;
    RTMP* session = nullptr;  // accepted and shaken hands
    std::vector<int> held;    // noshake connections
    bool connected = false;   // the session's connect was accepted
    long long ping_every = 0;
    long long last_ping = 0;
    unsigned ping_value = 0;
    std::vector<long long> accept_times;
    int connects = 0, bad = 0, pongs = 0;
    std::string last_connect;
    std::vector<Reply> replies;
};

std::string_view view(const AVal& v) {
    return v.av_val != nullptr ? std::string_view(v.av_val, static_cast<size_t>(v.av_len)) : std::string_view();
}
AVal aval(const char* text) { return AVal{const_cast<char*>(text), static_cast<int>(strlen(text))}; }

void out(const std::string& line) {
    std::string text = line + "\n";
    for (size_t off = 0; off < text.size();) {
        ssize_t n = write(STDOUT_FILENO, text.data() + off, text.size() - off);
        if (n <= 0) {
            if (getenv("FAKE_RTMP_DEBUG") != nullptr) fprintf(stderr, "fake: output failed (%s)\n", strerror(errno));
            exit(0);
        }
        off += static_cast<size_t>(n);
    }
}

std::string md5_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < len; i++) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

void close_session(Server& s) {
    if (s.session != nullptr) {
        RTMP_Close(s.session);
        RTMP_Free(s.session);
    }
    s.session = nullptr;
    s.connected = false;
}

bool send_invoke(Server& s, const std::vector<char>& body) {
    if (s.session == nullptr) return false;
    std::vector<char> buf(RTMP_MAX_HEADER_SIZE + body.size());
    memcpy(buf.data() + RTMP_MAX_HEADER_SIZE, body.data(), body.size());
    RTMPPacket p{};
    p.m_nChannel = 3;
    p.m_headerType = RTMP_PACKET_SIZE_LARGE;
    p.m_packetType = RTMP_PACKET_TYPE_INVOKE;
    p.m_body = buf.data() + RTMP_MAX_HEADER_SIZE;
    p.m_nBodySize = static_cast<uint32_t>(body.size());
    return RTMP_SendPacket(s.session, &p, FALSE) != FALSE;
}

// AMF0 writer over a growing buffer.
struct Amf {
    std::vector<char> b = std::vector<char>(1 << 20);
    char* p = b.data();
    char* end() { return b.data() + b.size(); }
    Amf& str(const std::string& t) {
        AVal v{const_cast<char*>(t.data()), static_cast<int>(t.size())};
        p = AMF_EncodeString(p, end(), &v);
        return *this;
    }
    Amf& num(double d) {
        p = AMF_EncodeNumber(p, end(), d);
        return *this;
    }
    Amf& null() {
        *p++ = AMF_NULL;
        return *this;
    }
    Amf& begin() {
        *p++ = AMF_OBJECT;
        return *this;
    }
    Amf& named(const char* name, const std::string& t) {
        AVal n = aval(name);
        AVal v{const_cast<char*>(t.data()), static_cast<int>(t.size())};
        p = AMF_EncodeNamedString(p, end(), &n, &v);
        return *this;
    }
    Amf& named_num(const char* name, double d) {
        AVal n = aval(name);
        p = AMF_EncodeNamedNumber(p, end(), &n, d);
        return *this;
    }
    Amf& finish() {
        p = AMF_EncodeInt24(p, end(), AMF_OBJECT_END);
        return *this;
    }
    std::vector<char> body() const { return std::vector<char>(b.data(), static_cast<const char*>(p)); }
};

void answer_connect(Server& s, double txn, bool accept) {
    if (!accept) {
        send_invoke(s, Amf().str("_error").num(txn).null().begin()
                           .named("level", "error").named("code", "NetConnection.Connect.Rejected")
                           .named("description", "Connection failed.").finish().body());
        return;
    }
    // A larger chunk size first, as servers do: the device must follow it.
    RTMPPacket p{};
    char buf[RTMP_MAX_HEADER_SIZE + 4];
    p.m_nChannel = 2;
    p.m_headerType = RTMP_PACKET_SIZE_LARGE;
    p.m_packetType = RTMP_PACKET_TYPE_CHUNK_SIZE;
    p.m_body = buf + RTMP_MAX_HEADER_SIZE;
    p.m_nBodySize = 4;
    AMF_EncodeInt32(p.m_body, p.m_body + 4, 4096);
    RTMP_SendPacket(s.session, &p, FALSE);
    s.session->m_outChunkSize = 4096;
    send_invoke(s, Amf().str("_result").num(txn).begin().named("fmsVer", "FMS/3,0,1,123")
                       .named_num("capabilities", 31).finish().begin().named("level", "status")
                       .named("code", "NetConnection.Connect.Success")
                       .named("description", "Connection succeeded.").finish().body());
    send_invoke(s, Amf().str("onBWDone").num(0).null().body());
    s.connected = true;
    s.last_ping = now_ms();
}

// The connect command: "connect", txn, {object}, then the named strings.
void on_connect(Server& s, const RTMPPacket& p, double txn) {
    const char* at = p.m_body;
    int left = static_cast<int>(p.m_nBodySize);
    std::vector<std::pair<std::string, std::string>> named;
    for (int i = 0; left > 0; i++) {
        AMFObjectProperty prop{};
        int used = AMFProp_Decode(&prop, at, left, i >= 3 ? TRUE : FALSE);
        if (used <= 0) break;
        if (i >= 3) named.emplace_back(std::string(view(prop.p_name)), std::string(view(prop.p_vu.p_aval)));
        AMFProp_Reset(&prop);
        at += used;
        left -= used;
    }
    static const char* const kNames[] = {"devid", "random", "sign", "router_branch", "fw_version", "daemon_version"};
    bool ok = named.size() == 6;
    s.last_connect.clear();
    for (size_t i = 0; i < named.size(); i++) {
        s.last_connect += (i > 0 ? " " : "") + named[i].first + "=" + named[i].second;
        if (i < 6 && named[i].first != kNames[i]) ok = false;
    }
    if (ok) ok = md5_hex(named[0].second + ":" + named[1].second + ":" + s.secret) == named[2].second;
    s.last_connect += ok ? " sign_ok=1" : " sign_ok=0";
    if (ok) s.connects++; else s.bad++;
    if (s.mode == "silent") return;
    answer_connect(s, txn, ok && s.mode == "accept");
}

void on_invoke(Server& s, const RTMPPacket& p) {
    // The connect command's named strings do not decode as plain values: look at the
    // method first.
    AMFObjectProperty first{}, second{};
    int used = AMFProp_Decode(&first, p.m_body, static_cast<int>(p.m_nBodySize), FALSE);
    if (used > 0 && view(first.p_vu.p_aval) == "connect" &&
        AMFProp_Decode(&second, p.m_body + used, static_cast<int>(p.m_nBodySize) - used, FALSE) > 0) {
        on_connect(s, p, second.p_vu.p_number);
        return;
    }
    AMFObject obj{};
    if (AMF_Decode(&obj, p.m_body, static_cast<int>(p.m_nBodySize), FALSE) < 0) {
        AMF_Reset(&obj);
        return;
    }
    AVal method{};
    AMFProp_GetString(AMF_GetProp(&obj, nullptr, 0), &method);
    double txn = AMFProp_GetNumber(AMF_GetProp(&obj, nullptr, 1));
    std::string name(view(method));
    if (name == "_result" || name == "_error") {
        Reply r;
        r.method = name;
        char num[64];
        snprintf(num, sizeof num, "%.17g", txn);
        r.txn = num;
        AMFObjectProperty* o = AMF_GetProp(&obj, nullptr, 3);
        if (o->p_type == AMF_OBJECT) {
            AVal key = aval("userData");
            AMFObjectProperty* ud = AMF_GetProp(&o->p_vu.p_object, &key, -1);
            if (ud->p_type == AMF_STRING || ud->p_type == AMF_LONG_STRING) r.user_data = std::string(view(ud->p_vu.p_aval));
        }
        if (AMF_GetProp(&obj, nullptr, 2)->p_type != AMF_NULL) r.method += ":no-null";
        s.replies.push_back(r);
    }
    AMF_Reset(&obj);
}

void serve_packet(Server& s) {
    RTMPPacket p{};
    bool ready = false;
    while (!ready && RTMP_IsConnected(s.session)) {
        if (RTMP_ReadPacket(s.session, &p) == FALSE) break;
        ready = RTMPPacket_IsReady(&p);
    }
    if (!ready) {
        RTMPPacket_Free(&p);
        close_session(s);
        return;
    }
    if (p.m_packetType == RTMP_PACKET_TYPE_INVOKE && p.m_body != nullptr) {
        on_invoke(s, p);
    } else if (p.m_packetType == RTMP_PACKET_TYPE_CONTROL && p.m_nBodySize >= 6) {
        if (AMF_DecodeInt16(p.m_body) == 7 && AMF_DecodeInt32(p.m_body + 2) == s.ping_value) s.pongs++;
    } else if (p.m_packetType == RTMP_PACKET_TYPE_CHUNK_SIZE && p.m_nBodySize >= 4) {
        s.session->m_inChunkSize = static_cast<int>(AMF_DecodeInt32(p.m_body));
    }
    RTMPPacket_Free(&p);
}

void accept_one(Server& s) {
    int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    s.accept_times.push_back(now_ms());
    if (s.mode == "reset") {
        struct linger lg {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(fd);
        return;
    }
    if (s.mode == "noshake") {
        s.held.push_back(fd);
        return;
    }
    close_session(s);
    struct timeval tv {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    RTMP* r = RTMP_Alloc();
    RTMP_Init(r);
    r->m_sb.sb_socket = fd;
    if (RTMP_Serve(r) == FALSE) {
        RTMP_Close(r);
        RTMP_Free(r);
        return;
    }
    s.session = r;
}

void send_ping(Server& s) {
    s.ping_value = static_cast<unsigned>(now_ms());
    RTMP_SendCtrl(s.session, 6, s.ping_value, 0);
    s.last_ping = now_ms();
}

void command(Server& s, const std::string& line) {
    size_t sp = line.find(' ');
    std::string verb = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (verb == "mode") {
        s.mode = rest;
        out("ok");
    } else if (verb == "ping_every") {
        s.ping_every = atoll(rest.c_str());
        out("ok");
    } else if (verb == "ping") {
        if (s.session == nullptr) return out("none");
        send_ping(s);
        out("ok");
    } else if (verb == "send" || verb == "send_bare") {
        size_t a = rest.find(' ');
        size_t b = a == std::string::npos ? std::string::npos : rest.find(' ', a + 1);
        std::string method = rest.substr(0, a);
        double txn = a == std::string::npos ? 0 : atof(rest.substr(a + 1, b - a - 1).c_str());
        std::string json = b == std::string::npos ? "" : rest.substr(b + 1);
        Amf body;
        body.str(method).num(txn).null().begin();
        if (verb == "send") body.named("userData", json).named("devtype", "app").named("devid", "phone-1");
        out(send_invoke(s, body.finish().body()) ? "ok" : "none");
    } else if (verb == "status") {
        out("accepts " + std::to_string(s.accept_times.size()) + " connects " + std::to_string(s.connects) + " bad " +
            std::to_string(s.bad) + " pongs " + std::to_string(s.pongs) + " replies " +
            std::to_string(s.replies.size()) + " session " + (s.connected ? "1" : "0"));
    } else if (verb == "accept_times") {
        std::string t;
        for (long long v : s.accept_times) t += (t.empty() ? "" : " ") + std::to_string(v);
        out(t);
    } else if (verb == "last_connect") {
        out(s.last_connect);
    } else if (verb == "reply") {
        size_t i = static_cast<size_t>(atoll(rest.c_str()));
        if (i >= s.replies.size()) return out("none");
        const Reply& r = s.replies[i];
        out("reply " + r.method + " " + r.txn + " " + std::to_string(r.user_data.size()));
        out(r.user_data);
    } else if (verb == "drop") {
        close_session(s);
        for (int fd : s.held) close(fd);
        s.held.clear();
        out("ok");
    } else {
        out("unknown");
    }
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);  // librtmp writes to peers that may be gone
    Server s;
    for (int i = 1; i + 1 < argc; i += 2)
        if (strcmp(argv[i], "--secret") == 0) s.secret = argv[i + 1];
    RTMP_LogSetLevel(getenv("FAKE_RTMP_DEBUG") != nullptr ? RTMP_LOGDEBUG : RTMP_LOGCRIT);

    s.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(s.listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s.listen_fd, 16) != 0 ||
        getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        perror("fake_rtmp_server");
        return 1;
    }
    out("port " + std::to_string(ntohs(sa.sin_port)));

    std::string input;
    for (;;) {
        if (s.session != nullptr && s.session->m_sb.sb_size > 0) {
            serve_packet(s);
            continue;
        }
        if (s.session != nullptr && s.connected && s.ping_every > 0 && now_ms() - s.last_ping >= s.ping_every)
            send_ping(s);
        struct pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0},
                                {s.listen_fd, POLLIN, 0},
                                {s.session != nullptr ? RTMP_Socket(s.session) : -1, POLLIN, 0}};
        if (poll(fds, 3, 20) < 0) continue;
        if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            char buf[65536];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                if (getenv("FAKE_RTMP_DEBUG") != nullptr) fprintf(stderr, "fake: input ended (%zd, %s)\n", n, strerror(errno));
                break;
            }
            input.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = input.find('\n')) != std::string::npos;) {
                std::string line = input.substr(0, nl);
                input.erase(0, nl + 1);
                command(s, line);
            }
        }
        // A command or an accept may have replaced the session polled above.
        if (s.session != nullptr && fds[2].fd == RTMP_Socket(s.session) &&
            (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            serve_packet(s);
        if ((fds[1].revents & POLLIN) != 0) accept_one(s);
    }
    close_session(s);
    return 0;
}
