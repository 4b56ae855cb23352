// The push agent's frames byte for byte, the frame reader over a socket pair, the
// acknowledgement of short push messages and the heartbeat timing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PUSH_SDK_LINUX/push_method.h"
#include "core/unique_fd.h"

namespace {

using pool_ptr = std::unique_ptr<mem_pool, mem_pool_deleter>;
using bytes = std::vector<unsigned char>;

// Unlike the socket module's pair, this one is blocking, so read_all waits until the peer end is
// closed.
struct Pair {
    unique_fd a, b;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
    void write(const bytes& data) { ASSERT_EQ(::write(a.get(), data.data(), data.size()), (ssize_t)data.size()); }
    // Closes `a` first, so the reads on `b` return the buffered bytes and then end of stream.
    // Tests that wrote through `b` swap the ends first, so the end that is closed is the one that
    // was written.
    bytes read_all() {
        a.reset();
        bytes out;
        unsigned char buf[512];
        for (ssize_t n; (n = ::read(b.get(), buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
        return out;
    }
};

// A header of PUSH_HEADER_SIZE bytes, filled in by the code under test.
bytes header(uint16_t type, uint32_t len) {
    bytes h(PUSH_HEADER_SIZE);
    push_frame_header(h.data(), type, len);
    return h;
}

bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

TEST(PushFrame, HeaderLayout) {
    // The expected bytes pin every byte of the header, so any change to its layout fails here.
    const bytes want = {0x03, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 'T',  'a',  'r',  's',
                        'a',  'A',  'p',  'p',  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x94, 0x93, 0x70, 0xFB, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00};
    EXPECT_EQ(header(PUSH_MSG_PUSH, 0x102), want);
}

TEST(PushFrame, HeartbeatsOnTheWire) {
    Pair tiny;
    // The tiny form is two bytes only. The full form is a bare header with a body length of 0.
    ASSERT_EQ(send_heartbeat_msg(tiny.b.get(), 1), 0);
    std::swap(tiny.a, tiny.b);
    EXPECT_EQ(tiny.read_all(), (bytes{0x05, 0x00}));

    Pair full;
    ASSERT_EQ(send_heartbeat_msg(full.b.get(), 0), 0);
    std::swap(full.a, full.b);
    EXPECT_EQ(full.read_all(), header(PUSH_MSG_HEARTBEAT, 0));
}

TEST(PushFrame, HandshakeIsTheFormattedJsonAfterItsHeader) {
    push_channel_t ch{"12345", "tok-1", "x"};
    // The handshake is pretty-printed JSON with tabs and newlines, and the header's length counts
    // that whole text.
    const std::string json =
        "{\n\t\"channel_token\":\t\"tok-1\",\n\t\"channel_id\":\t\"12345\",\n\t\"period\":\t60,\n\t\"channel_type\":\t3,"
        "\n\t\"tinyheart\":\t1,\n\t\"connect_version\":\t2,\n\t\"tiny_msghead\":\t1,\n\t\"heart_reply\":\t1\n}";
    EXPECT_EQ(push_handshake_json(ch), json);
    Pair p;
    ASSERT_EQ(send_handshake_msg(p.b.get(), ch), 0);
    std::swap(p.a, p.b);
    EXPECT_EQ(p.read_all(), cat(header(PUSH_MSG_HANDSHAKE, static_cast<uint32_t>(json.size())), text(json)));
}

TEST(PushFrame, HandshakeAnswers) {
    const std::pair<const char*, int> cases[] = {
        {"{\"ret\":0}", 0}, {"{\"ret\":5003}", 0}, {"{\"ret\":2002}", -1}, {"{}", -1}, {"not json", -1}, {"", -1},
    };
    for (auto& [body, want] : cases) EXPECT_EQ(recv_handshake_msg(body, strlen(body)), want) << body;
}

TEST(PushFrame, ReaderOutcomes) {
    struct Case {
        const char* what;
        bytes wire;
        push_read want;
        uint16_t type;
        std::string body;
    };
    // A valid header for a 4-byte body, of which only the first 20 bytes are sent.
    const bytes short_head = header(3, 4);
    // The body limit passed below is 64: 64 bytes are read, while 65 bytes and the near-4 GiB
    // length are rejected as too large. A too-large frame still reports its type.
    const Case cases[] = {
        {"tiny heartbeat", {0x05, 0x00}, push_read::kTiny, 5, ""},
        {"tiny answer", {0x06, 0x00}, push_read::kTiny, 6, ""},
        {"full heartbeat", header(2, 0), push_read::kFrame, 2, ""},
        {"frame with body", cat(header(1, 5), text("hello")), push_read::kFrame, 1, "hello"},
        {"body at the limit", cat(header(3, 64), bytes(64, 'a')), push_read::kFrame, 3, std::string(64, 'a')},
        {"body above the limit", cat(header(3, 65), bytes(65, 'a')), push_read::kTooLarge, 3, ""},
        {"length near 4 GiB", header(3, 0xFFFFFFFFu), push_read::kTooLarge, 3, ""},
        {"one byte", {0x05}, push_read::kBroken, 0, ""},
        {"short header", bytes(short_head.begin(), short_head.begin() + 20), push_read::kBroken, 3, ""},
        {"short body", cat(header(3, 10), text("abc")), push_read::kBroken, 3, ""},
    };
    for (const Case& c : cases) {
        Pair p;
        p.write(c.wire);
        p.a.reset();  // the peer closes after its bytes
        pool_ptr pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
        push_frame f;
        // A 200 ms read limit and a body limit of 64 bytes.
        EXPECT_EQ(push_read_frame(p.b.get(), pool.get(), 200, 64, &f), c.want) << c.what;
        // A broken read promises no type, so the type listed for those cases is not checked.
        if (c.want == push_read::kBroken) continue;
        EXPECT_EQ(f.type, c.type) << c.what;
        if (c.want == push_read::kFrame) {
            EXPECT_EQ(f.body_len, c.body.size()) << c.what;
            // std::string(f.body) reads up to a terminator, so this also checks that the body the
            // reader returns ends with one.
            EXPECT_EQ(f.body != nullptr ? std::string(f.body) : "", c.body) << c.what;
        }
    }
    // Silence until the 50 ms limit is kIdle, which is not kBroken: the caller keeps the
    // connection.
    Pair quiet;  // nothing arrives: a time-out, the connection stays
    pool_ptr pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
    push_frame f;
    EXPECT_EQ(push_read_frame(quiet.b.get(), pool.get(), 50, 64, &f), push_read::kIdle);
}

// The callback records each run and its payload. Its return value 7 must reappear as the result in
// the acknowledgement.
int g_calls = 0;
std::string g_payload;
int record(mem_pool*, const unsigned char*, const char*, const char* payload, size_t len) {
    ++g_calls;
    g_payload.assign(payload, len);
    return 7;
}

// A push message body: `len` bytes, message id 0x0102030405060708 at offset 128.
std::string push_body(size_t len, const std::string& payload = "") {
    // Only the id bytes that fit within `len` are written, so a body of PUSH_MSG_ID_OFFSET + 7
    // bytes holds an incomplete id. The payload replaces everything from PUSH_PAYLOAD_OFFSET to
    // the end, and only when the body reaches that offset.
    std::string b(len, 'x');
    const unsigned char id[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    for (size_t i = 0; i < 8 && PUSH_MSG_ID_OFFSET + i < len; ++i) b[PUSH_MSG_ID_OFFSET + i] = static_cast<char>(id[i]);
    if (len >= PUSH_PAYLOAD_OFFSET) b.replace(PUSH_PAYLOAD_OFFSET, std::string::npos, payload);
    return b;
}

TEST(PushMessage, AcknowledgementCarriesTheIdAndTheCallbackResult) {
    struct Case {
        const char* what;
        std::string body;
        int calls;         // callback runs
        int32_t result;    // in the acknowledgement, when one is sent
        bool acknowledged;
    };
    // With a payload, the callback runs and its 7 is acknowledged. A body one byte short of the
    // payload offset gets no callback but an acknowledgement with result -1. A body without the
    // whole id gets no acknowledgement, and the call returns -1.
    const Case cases[] = {
        {"payload", push_body(PUSH_PAYLOAD_OFFSET + 4, "{}ab"), 1, 7, true},
        {"no payload, id present", push_body(PUSH_PAYLOAD_OFFSET - 1), 0, -1, true},
        {"no message id", push_body(PUSH_MSG_ID_OFFSET + 7), 0, 0, false},
    };
    std::unique_ptr<push_sdk_t, void (*)(push_sdk_t*)> sdk(push_sdk_create_instance("k", "d", "n"),
                                                            push_sdk_destroy_instance);
    push_sdk_set_push_msg_proc(sdk.get(), record);
    for (const Case& c : cases) {
        g_calls = 0;
        Pair p;
        push_frame f;
        std::memcpy(f.header, header(PUSH_MSG_PUSH, static_cast<uint32_t>(c.body.size())).data(), PUSH_HEADER_SIZE);
        f.header[4] = 0x55;  // the received header goes back as it came, type and length aside
        f.type = PUSH_MSG_PUSH;
        f.body_len = static_cast<uint32_t>(c.body.size());
        std::string body = c.body;
        f.body = body.data();
        pool_ptr pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
        EXPECT_EQ(handle_push_msg(sdk.get(), p.a.get(), pool.get(), f), c.acknowledged ? 0 : -1) << c.what;
        EXPECT_EQ(g_calls, c.calls) << c.what;
        bytes got = p.read_all();
        if (!c.acknowledged) {
            EXPECT_TRUE(got.empty()) << c.what;
            continue;
        }
        // The acknowledgement has a body length of 16 (8 + 4 + 4): the id as received, the result
        // low byte first, then four zero bytes. Result 7 is written as 07 00 00 00, and result -1
        // as FF FF FF FF.
        bytes want = header(PUSH_MSG_PUSH, 16);
        want[4] = 0x55;
        want = cat(want, {8, 7, 6, 5, 4, 3, 2, 1});
        for (int i = 0; i < 4; ++i) want.push_back(static_cast<unsigned char>(static_cast<uint32_t>(c.result) >> (8 * i)));
        want = cat(want, {0, 0, 0, 0});
        EXPECT_EQ(got, want) << c.what;
    }
    // Only the first case runs the callback, so this is its payload.
    EXPECT_EQ(g_payload, "{}ab");
}

TEST(PushBeat, IdleDecisions) {
    push_timing t;  // heartbeat 15 s, answer limit 10 s
    struct Case {
        const char* what;
        push_beat beat;
        int64_t now;
        bool now_flag;
        push_idle want;
    };
    // In a beat, the first value is when the last heartbeat was sent and the second is since when
    // one has gone unanswered, with -1 for none. Both limits are strict: unanswered from 1000, now
    // 11000 is exactly 10000 ms, which is kept, while 11001 reconnects. Answered at 1000, a new
    // heartbeat is due at 16001 and not at 16000. The flag asks for a heartbeat at once, but at
    // 12000 the 11000 ms without an answer already exceed the limit, so the decision is to
    // reconnect.
    const Case cases[] = {
        {"first idle read", {-1, -1}, 3000, false, push_idle::kSendTiny},
        {"sent recently", {1000, 1000}, 9000, false, push_idle::kNone},
        {"unanswered for 10 s exactly", {1000, 1000}, 11000, false, push_idle::kNone},
        {"unanswered for over 10 s", {1000, 1000}, 11001, false, push_idle::kReconnect},
        {"answered, then 15 s pass", {1000, -1}, 16001, false, push_idle::kSendTiny},
        {"answered, 15 s not over", {1000, -1}, 16000, false, push_idle::kNone},
        {"asked for at once", {1000, -1}, 2000, true, push_idle::kSendTiny},
        {"asked for, but unanswered too long", {1000, 1000}, 12000, true, push_idle::kReconnect},
        // Heartbeats more frequent than the answer limit do not postpone it.
        {"unanswered since an earlier heartbeat", {10500, 1000}, 11001, false, push_idle::kReconnect},
    };
    for (const Case& c : cases) EXPECT_EQ(push_on_idle(c.beat, c.now, c.now_flag, t), c.want) << c.what;
}

}  // namespace
