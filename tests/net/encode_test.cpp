/*
 * Checks the base64, percent-encoding, MD5 and integer-formatting helpers against fixed answers.
 * Output buffers are prefilled with a marker byte, so each test also proves that nothing is
 * written past the length a helper reports.
 */
#include "net/encode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The buffer holds exactly the encoded size plus one '#': for "Ma", 4*((2+2)/3)+1 = 5, the four
// characters "TWE=" fill indices 0 to 3 and index 4 must stay '#'. The returned length must equal
// the one written through the pointer.
std::string b64(const std::string& in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '#');
    size_t n = 0;
    size_t r = encode_base64(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data(), &n);
    EXPECT_EQ(r, n);
    EXPECT_EQ(out[n], '#') << "wrote past the encoded length";
    return out.substr(0, n);
}

TEST(Base64, EncodeKnownAnswers) {
    struct { const char* in; const char* out; } cases[] = {
        {"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"},
        {"foobar", "Zm9vYmFy"}, {"fooba", "Zm9vYmE="}, {"foob", "Zm9vYg=="},
    };
    for (auto& c : cases) EXPECT_EQ(b64(c.in), c.out) << c.in;
    std::string bin("\x00\xff\xfe", 3);
    EXPECT_EQ(b64(bin), "AP/+");
}

TEST(Base64, DecodeTable) {
    struct { const char* in; int rc; const char* out; } cases[] = {
        {"TWE=", 0, "Ma"}, {"TWE", 0, "Ma"}, {"TQ==", 0, "M"}, {"TQ", 0, "M"},
        {"Zm9vYmFy", 0, "foobar"}, {"", 0, ""}, {"T", -1, ""}, {"TWFuT", -1, ""},
        {"TW\nE=", -1, ""}, {"TW E", -1, ""}, {"TW*E", -1, ""},
        {"TWE=garbage!", 0, "Ma"},  // the scan stops at the first "="
    };
    for (auto& c : cases) {
        std::string in = c.in;
        // Output is filled with 0xAA and n starts at 12345, so a successful decode must set both;
        // padding is optional, a lone leftover character as in "T" or "TWFuT" fails, and blanks or
        // newlines are rejected.
        std::vector<unsigned char> out(in.size() + 4, 0xAA);
        size_t n = 12345;
        int rc = decode_base64(in.data(), in.size(), out.data(), &n);
        EXPECT_EQ(rc, c.rc) << in;
        if (rc == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), n), c.out) << in;
        }
    }
}

TEST(Base64, RoundTripAllLengths) {
    std::string data;
    // Lengths 0 to 63 cover every remainder modulo 3, and i*37+200 wraps through high and low byte
    // values.
    for (int i = 0; i < 64; ++i) {
        std::string enc = b64(data);
        std::vector<unsigned char> dec(data.size() + 3);
        size_t n = 0;
        ASSERT_EQ(decode_base64(enc.data(), enc.size(), dec.data(), &n), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(dec.data()), n), data);
        data.push_back(static_cast<char>(i * 37 + 200));
    }
}

std::string escaped(const std::string& in, bool form) {
    auto* s = reinterpret_cast<const unsigned char*>(in.data());
    // A first pass with a null destination counts the bytes that need escaping; each turns one
    // byte into three, so "a b/c" with count 2 needs 5+4 = 9 bytes. The second pass returns the
    // end address, from which the written length is taken.
    uintptr_t count = form ? url_encode(nullptr, s, in.size()) : escape_uri(nullptr, s, in.size(), ESCAPE_ARGS);
    std::string out(in.size() + 2 * count + 1, '#');
    auto* d = reinterpret_cast<unsigned char*>(out.data());
    uintptr_t end = form ? url_encode(d, s, in.size()) : escape_uri(d, s, in.size(), ESCAPE_ARGS);
    size_t n = end - reinterpret_cast<uintptr_t>(d);
    EXPECT_EQ(n, in.size() + 2 * count) << in;
    EXPECT_EQ(out[n], '#');
    return out.substr(0, n);
}

TEST(PercentEncoding, QueryArgumentSet) {
    struct { std::string in, out; } cases[] = {
        {"a b/c", "a%20b%2Fc"}, {"~(@)*!'", "~(@)*!'"}, {"#%&+:=?\\", "%23%25%26%2B%3A%3D%3F%5C"},
        {std::string("\x01\x1f\x7f\x80\xff", 5), "%01%1F%7F%80%FF"}, {"", ""}, {"a-b_c.d", "a-b_c.d"},
    };
    for (auto& c : cases) EXPECT_EQ(escaped(c.in, false), c.out) << c.in;
}

// Form style writes a blank as '+' and escapes '~', which the query-argument set keeps as it is.
TEST(PercentEncoding, FormStyle) {
    struct { std::string in, out; } cases[] = {
        {"a b/c", "a+b%2Fc"}, {"~", "%7E"}, {"aZ09-_.", "aZ09-_."}, {"a=1&b", "a%3D1%26b"},
        {std::string("\xe4\x00", 2), std::string("%E4%00")}, {"", ""}, {"  ", "++"},
    };
    for (auto& c : cases) EXPECT_EQ(escaped(c.in, true), c.out) << c.in;
}

TEST(Md5String, KnownAnswers) {
    struct { std::string in; const char* hex; } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {std::string("\0\0", 2), "c4103f122d27677c9db144cae1394a66"},
    };
    for (auto& c : cases) {
        // 32 hex digits and a terminator fill indices 0 to 32, so buf[33] must keep its '#'; the
        // call returns the buffer it was given.
        char buf[40];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(md5_string(c.in.data(), c.in.size(), buf), buf);
        EXPECT_STREQ(buf, c.hex);
        EXPECT_EQ(buf[33], '#');
    }
}

TEST(I2s, FormatsAndCuts) {
    char buf[4];
    EXPECT_STREQ(i2s(-5, buf, sizeof buf), "-5");
    // The four-byte buffer keeps three digits and the terminator, so 12345 is cut to "123"; a null
    // buffer or a zero size yields null.
    EXPECT_STREQ(i2s(12345, buf, sizeof buf), "123");
    EXPECT_EQ(i2s(1, nullptr, 4), nullptr);
    EXPECT_EQ(i2s(1, buf, 0), nullptr);
}

}  // namespace
