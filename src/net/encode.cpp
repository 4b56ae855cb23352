// The low-level MD5 needs no algorithm provider: OpenSSL 3 builds its provider tables
// (more than 2 MiB resident) on the first EVP digest, which the daemon's task keys and
// signatures would otherwise pay for at start-up. It is marked deprecated, not going away.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "net/encode.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool base64_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The query-argument set of escape_uri.
bool escape_arg_byte(unsigned char c) {
    if (c < 32 || c >= 127) return true;
    switch (c) {
        case ' ': case '#': case '%': case '&': case '+': case '/':
        case ':': case '=': case '?': case '\\':
            return true;
        default:
            return false;
    }
}

bool form_plain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

}  // namespace

size_t encode_base64(const unsigned char* src, size_t len, char* dst, size_t* out_len) {
    size_t n = 0;
    if (len > 0) {
        // EVP_EncodeBlock writes a terminating zero, which the caller did not size for,
        // so whole groups go straight to dst and the last group through a small buffer.
        size_t whole = (len / 3) * 3;
        if (len % 3 == 0) whole -= 3;
        if (whole > 0) n = static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(dst), src, static_cast<int>(whole)));
        unsigned char tail[5];
        int t = EVP_EncodeBlock(tail, src + whole, static_cast<int>(len - whole));
        std::memcpy(dst + n, tail, static_cast<size_t>(t));
        n += static_cast<size_t>(t);
    }
    if (out_len != nullptr) *out_len = n;
    return n;
}

int decode_base64(const char* src, size_t len, unsigned char* dst, size_t* out_len) {
    size_t n = 0;
    while (n < len && src[n] != '=') {
        if (!base64_char(static_cast<unsigned char>(src[n]))) return -1;
        ++n;
    }
    if (n % 4 == 1) return -1;
    // Whole groups are decoded in place; a short final group is padded in a small
    // buffer, since the decoder wants multiples of four characters.
    size_t whole = (n / 4) * 4;
    size_t out = 0;
    if (whole > 0) {
        if (EVP_DecodeBlock(dst, reinterpret_cast<const unsigned char*>(src), static_cast<int>(whole)) < 0) return -1;
        out = whole / 4 * 3;
    }
    size_t rest = n - whole;
    if (rest >= 2) {
        unsigned char group[4] = {'A', 'A', 'A', 'A'};
        std::memcpy(group, src + whole, rest);
        unsigned char bytes[3];
        if (EVP_DecodeBlock(bytes, group, 4) < 0) return -1;
        std::memcpy(dst + out, bytes, rest - 1);
        out += rest - 1;
    }
    if (out_len != nullptr) *out_len = out;
    return 0;
}

uintptr_t escape_uri(unsigned char* dst, const unsigned char* src, size_t size, unsigned /*type*/) {
    if (dst == nullptr) {
        uintptr_t count = 0;
        for (size_t i = 0; i < size; ++i) count += escape_arg_byte(src[i]) ? 1 : 0;
        return count;
    }
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = src[i];
        if (escape_arg_byte(c)) {
            *dst++ = '%';
            *dst++ = static_cast<unsigned char>(kHex[c >> 4]);
            *dst++ = static_cast<unsigned char>(kHex[c & 15]);
        } else {
            *dst++ = c;
        }
    }
    return reinterpret_cast<uintptr_t>(dst);
}

uintptr_t url_encode(unsigned char* dst, const unsigned char* src, size_t size) {
    if (dst == nullptr) {
        uintptr_t count = 0;
        for (size_t i = 0; i < size; ++i) count += (form_plain(src[i]) || src[i] == ' ') ? 0 : 1;
        return count;
    }
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = src[i];
        if (form_plain(c)) {
            *dst++ = c;
        } else if (c == ' ') {
            *dst++ = '+';
        } else {
            *dst++ = '%';
            *dst++ = static_cast<unsigned char>(kHex[c >> 4]);
            *dst++ = static_cast<unsigned char>(kHex[c & 15]);
        }
    }
    return reinterpret_cast<uintptr_t>(dst);
}

char* i2s(int value, char* buf, size_t size) {
    if (buf == nullptr || size == 0) return nullptr;
    std::snprintf(buf, size, "%d", value);
    return buf;
}

char* md5_string(const void* data, size_t len, char* buf) {
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5(static_cast<const unsigned char*>(data != nullptr ? data : ""), data != nullptr ? len : 0, digest);
    static constexpr char lower[] = "0123456789abcdef";
    for (unsigned i = 0; i < 16; ++i) {
        unsigned char b = digest[i];
        buf[2 * i] = lower[b >> 4];
        buf[2 * i + 1] = lower[b & 15];
    }
    buf[32] = '\0';
    return buf;
}
