// The message layer's coding: reply bodies, commands read from decoded invokes, and the
// connect options that become named strings.
#include "remote/rtmp_extend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Tests the message layer's AMF coding with no network involved. invoke_body builds raw invoke
// bodies with librtmp's encoders; these are decoded by AMF_Decode or rtmp_extend_decode and handed
// to rtmp_extend_read_command. Reply bodies made by rtmp_extend_encode_result are decoded again
// and checked field by field. rtmp_extend_setup is checked for how conn= options become
// Link.extras. aval points into the string's own buffer, so the string must outlive the AVal. text
// copies exactly av_len bytes, so no terminator is needed. Every decoded AMFObject is released
// with AMF_Reset.
AVal aval(const std::string& s) { return AVal{const_cast<char*>(s.data()), static_cast<int>(s.size())}; }
std::string text(const AVal& v) { return std::string(v.av_val, static_cast<size_t>(v.av_len)); }

// An invoke body: method, number, null, then an object of named strings (or none).
std::vector<char> invoke_body(const std::string& method, double txn,
                              const std::vector<std::pair<std::string, std::string>>* object) {
    // 1 << 18 is 262144 bytes, far more than the small bodies here need; the vector is cut down to
    // the written length before it is returned.
    std::vector<char> buf(1 << 18);
    char* end = buf.data() + buf.size();
    AVal m = aval(method);
    char* p = AMF_EncodeString(buf.data(), end, &m);
    p = AMF_EncodeNumber(p, end, txn);
    *p++ = AMF_NULL;
    if (object != nullptr) {
        *p++ = AMF_OBJECT;
        for (auto& [name, value] : *object) {
            AVal n = aval(name), v = aval(value);
            p = AMF_EncodeNamedString(p, end, &n, &v);
        }
        // As a 24-bit value the object end is the bytes 00 00 09: an empty name followed by the
        // end marker. These are the three bytes that the malformed-body test strips off.
        p = AMF_EncodeInt24(p, end, AMF_OBJECT_END);
    }
    buf.resize(static_cast<size_t>(p - buf.data()));
    return buf;
}

// Both overloads live in one deleter type, so each unique_ptr below names the same deleter
// whichever message it holds.
struct MsgDeleter {
    void operator()(qz_user_msg* m) const { qz_user_msg_free(m); }
    void operator()(QZRTMPMessage* m) const { QZRTMPMessage_free(m); }
};

// The expected length is 30 + strlen(method) + data_len. For "_result" with no data: the method
// string takes 1+2+7 = 10 bytes, the number 9, the null 1, and the object 17 (marker 1, name
// "userData" 2+8, empty string value 3, end 3), giving 37 = 30 + 7. A data length of 65535 is the
// largest that the 16-bit length of a short AMF string holds.
TEST(RtmpExtendTest, ReplyBodiesCarryStatusNumberNullAndUserData) {
    struct Case {
        int status;
        int32_t txn;
        size_t data_len;
        const char* method;
    } cases[] = {
        {0, 7, 0, "_result"},
        {-1, -3, 20, "_error"},
        {0, 2147483647, 65535, "_result"},  // the longest reply text fits whole
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.data_len);
        std::unique_ptr<QZRTMPMessage, MsgDeleter> msg(QZRTMPMessage_alloc());
        msg->status = k.status;
        msg->trans_id = k.txn;
        // data is filled with 'a' and ended with a zero byte as a C string; the third case needs
        // room for 65536 bytes here.
        memset(msg->data, 'a', k.data_len);
        msg->data[k.data_len] = '\0';
        // The third case needs 30 + 7 + 65535 = 65572 bytes of this buffer.
        std::vector<char> body(RTMP_EXTEND_BODY_SIZE);
        int len = rtmp_extend_encode_result(msg.get(), body.data(), body.size());
        ASSERT_EQ(len, static_cast<int>(30 + strlen(k.method) + k.data_len));

        AMFObject obj{};
        // The decoder must use up exactly len bytes, so nothing stray follows the four values.
        ASSERT_EQ(AMF_Decode(&obj, body.data(), len, FALSE), len);
        ASSERT_EQ(obj.o_num, 4);
        EXPECT_EQ(text(obj.o_props[0].p_vu.p_aval), k.method);
        // The negative number -3 must come back unchanged, so the sign is kept.
        EXPECT_EQ(obj.o_props[1].p_vu.p_number, k.txn);
        EXPECT_EQ(obj.o_props[2].p_type, AMF_NULL);
        ASSERT_EQ(obj.o_props[3].p_type, AMF_OBJECT);
        AMFObject* o = &obj.o_props[3].p_vu.p_object;
        ASSERT_EQ(o->o_num, 1);
        EXPECT_EQ(text(o->o_props[0].p_name), "userData");
        EXPECT_EQ(text(o->o_props[0].p_vu.p_aval), std::string(k.data_len, 'a'));
        AMF_Reset(&obj);

        // One byte short of room: refused, never written past the end.
        EXPECT_EQ(rtmp_extend_encode_result(msg.get(), body.data(), static_cast<size_t>(len) - 1), -1);
    }
}

// read_command only reads the object in the fourth value. userData is required. devid is optional
// and stays null when absent. The method name is not checked, as "other" is read like "userCmd". A
// body with no object at all is refused.
TEST(RtmpExtendTest, CommandsAreReadFromTheFourthValue) {
    using Object = std::vector<std::pair<std::string, std::string>>;
    const Object full = {{"userData", "{\"a\":1}"}, {"devtype", "app"}, {"devid", "p1"}};
    const Object bare = {{"userData", "x"}};
    const Object no_data = {{"devid", "p1"}};
    struct Case {
        const char* what;
        std::vector<char> body;
        int result;
        const char* user_data;
        const char* devid;
    } cases[] = {
        {"full", invoke_body("userCmd", 7.9, &full), 0, "{\"a\":1}", "p1"},
        {"only userData", invoke_body("other", 1, &bare), 0, "x", nullptr},
        {"no userData", invoke_body("userCmd", 1, &no_data), -1, nullptr, nullptr},
        {"no object", invoke_body("userCmd", 1, nullptr), -1, nullptr, nullptr},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.what);
        AMFObject obj{};
        ASSERT_GT(AMF_Decode(&obj, k.body.data(), static_cast<int>(k.body.size()), FALSE), 0);
        std::unique_ptr<qz_user_msg, MsgDeleter> msg(qz_user_msg_alloc());
        double txn = 0;
        EXPECT_EQ(rtmp_extend_read_command(&obj, msg.get(), &txn), k.result);
        if (k.result == 0) {
            EXPECT_STREQ(msg->user_data, k.user_data);
            if (k.devid != nullptr) EXPECT_STREQ(msg->devid, k.devid);
            else EXPECT_EQ(msg->devid, nullptr);
        }
        AMF_Reset(&obj);
    }
}

// with drops the three-byte object end, so the tail it appends lands inside the still-open outer
// object. An object that just runs to the end of the body is accepted. Refused are: a nested
// string whose length claims more bytes than remain, a reference value, and nesting that goes too
// deep.
TEST(RtmpExtendTest, MalformedBodiesAreRefusedBeforeLibrtmpDecodesThem) {
    using Object = std::vector<std::pair<std::string, std::string>>;
    const Object one = {{"userData", "x"}};
    std::vector<char> good = invoke_body("userCmd", 1, &one);
    auto with = [&](std::string tail) {
        std::vector<char> b(good.begin(), good.end() - 3);  // without the object end
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    std::string deep;
    // Each 4-byte piece is a one-letter name followed by an object marker, so 17 pieces open 17
    // objects inside the outer one.
    for (int i = 0; i < 17; i++) deep += std::string("\x00\x01k\x03", 4);
    struct Case {
        const char* what;
        std::vector<char> body;
        int result;
    } cases[] = {
        {"well formed", good, 0},
        {"unterminated object at the end", with(""), 0},
        {"nested object cut inside a string", with(std::string("\x00\x01n\x03\x00\x01s\x02\x00\x09" "ab", 11)), -1},
        {"reference", with(std::string("\x00\x01r\x07\x00\x01", 6)), -1},
        {"17 objects deep", with(deep), -1},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.what);
        AMFObject obj{};
        EXPECT_EQ(rtmp_extend_decode(k.body.data(), k.body.size(), &obj), k.result);
        // A refused body must leave obj empty, and an accepted one must have at least one value.
        EXPECT_EQ(obj.o_num > 0, k.result == 0);
        AMF_Reset(&obj);  // with ASan: nothing half-decoded is left behind
    }
}

// Each NS:name:value option becomes a named string in Link.extras, in the order given. The escapes
// \20 and \5c turn into a space and a backslash. The timeout and port come from the URL string.
// The loop shows that a plain S: value, a name with no value, and a timeout placed among the
// options instead of in the URL each make setup fail.
TEST(RtmpExtendTest, ConnectOptionsBecomeNamedStrings) {
    std::unique_ptr<RTMPConn, decltype(&rtmp_conn_free)> c(rtmp_conn_new(), rtmp_conn_free);
    ASSERT_EQ(rtmp_extend_setup(c.get(), "rtmp://127.0.0.1:1935/vanto timeout=2",
                                "conn=NS:devid:AB conn=NS:router_branch:My\\20Router\\5c conn=NS:sign:a:b"),
              0);
    AMFObject* extras = &c->r->Link.extras;
    ASSERT_EQ(extras->o_num, 3);
    EXPECT_EQ(text(extras->o_props[0].p_name), "devid");
    EXPECT_EQ(text(extras->o_props[0].p_vu.p_aval), "AB");
    EXPECT_EQ(text(extras->o_props[1].p_vu.p_aval), "My Router\\");
    EXPECT_EQ(text(extras->o_props[2].p_vu.p_aval), "a:b");  // the first colon ends the name
    EXPECT_EQ(c->r->Link.timeout, 2);
    EXPECT_EQ(c->r->Link.port, 1935);

    for (const char* bad : {"conn=S:devid", "conn=NS:novalue", "timeout=3"}) {
        SCOPED_TRACE(bad);
        std::unique_ptr<RTMPConn, decltype(&rtmp_conn_free)> d(rtmp_conn_new(), rtmp_conn_free);
        EXPECT_EQ(rtmp_extend_setup(d.get(), "rtmp://h/vanto", bad), -1);
    }
}

}  // namespace
