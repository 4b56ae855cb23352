/*
 * Public-key RSA with PKCS#1 v1.5 padding over OpenSSL's EVP interface, used both to encrypt data
 * for the service and to recover data the service signed with its private key. Both entry points
 * share one routine that parses the PEM text again on each call, sizes a pool buffer from the key
 * and leaves the result zero-terminated. decrypt_rsa_str puts base64 decoding in front of
 * recovery, and push_read_key_file loads the PEM files named by the settings.
 */
#include "PUSH_SDK_LINUX/push_rsa.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "core/unique_fd.h"
#include "net/encode.h"

namespace {

struct pkey_deleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct pkey_ctx_deleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_deleter>;

// Missing or empty PEM text gives no key, which rsa_public reports as PUSH_RSA_BAD_KEY. Length -1
// makes the BIO read up to the terminating zero.
pkey_ptr read_public_key(const char* pem) {
    if (pem == nullptr || pem[0] == '\0') return nullptr;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem, -1), BIO_free);
    if (!bio) return nullptr;
    return pkey_ptr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

enum class rsa_op { kEncrypt, kRecover };

int rsa_public(rsa_op op, mem_pool* pool, const char* pem, const unsigned char* in, size_t len, unsigned char** out,
               size_t* out_len) {
    if (pool == nullptr || in == nullptr || out == nullptr || out_len == nullptr) return PUSH_RSA_FAILED;
    pkey_ptr key = read_public_key(pem);
    if (!key) return PUSH_RSA_BAD_KEY;
    int size = EVP_PKEY_get_size(key.get());
    if (size <= 0) return PUSH_RSA_BAD_SIZE;
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx) return PUSH_RSA_FAILED;
    // One byte past the key size (257 for a 2048-bit key) holds the zero written after the data,
    // so recovered text works as a C string.
    auto* buf = static_cast<unsigned char*>(mem_pcalloc(pool, static_cast<size_t>(size) + 1));
    if (buf == nullptr) return PUSH_RSA_FAILED;
    size_t n = static_cast<size_t>(size);
    int ok = 0;
    if (op == rsa_op::kEncrypt) {
        ok = EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_encrypt(ctx.get(), buf, &n, in, len) == 1;
    } else {
        ok = EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_verify_recover(ctx.get(), buf, &n, in, len) == 1;
    }
    // OpenSSL lowers n to the real output length. Checking it against size keeps the zero write
    // inside the size + 1 buffer.
    if (!ok || n > static_cast<size_t>(size)) return PUSH_RSA_FAILED;
    buf[n] = 0;
    *out = buf;
    *out_len = n;
    return 0;
}

}  // namespace

int rsa_encrypt_public(mem_pool* pool, const char* pem, const unsigned char* in, size_t len, unsigned char** out,
                       size_t* out_len) {
    return rsa_public(rsa_op::kEncrypt, pool, pem, in, len, out, out_len);
}

int rsa_decrypt_public(mem_pool* pool, const char* pem, const unsigned char* in, size_t len, unsigned char** out,
                       size_t* out_len) {
    return rsa_public(rsa_op::kRecover, pool, pem, in, len, out, out_len);
}

int decrypt_rsa_str(mem_pool* pool, const char* b64, const char* pem, char** out) {
    if (pool == nullptr || b64 == nullptr || out == nullptr) return -2;
    size_t len = strlen(b64);
    if (len == 0) return -2;
    // Every 4 base64 characters decode to at most 3 bytes, rounded up, plus one. For example, 344
    // characters (one 256-byte block) get 259 bytes.
    auto* raw = static_cast<unsigned char*>(mem_palloc(pool, 3 * ((len + 3) / 4) + 1));
    size_t raw_len = 0;
    if (raw == nullptr || decode_base64(b64, len, raw, &raw_len) != 0) return -2;
    unsigned char* plain = nullptr;
    size_t plain_len = 0;
    int r = rsa_decrypt_public(pool, pem, raw, raw_len, &plain, &plain_len);
    // Moves the RSA codes away from -2: PUSH_RSA_BAD_KEY becomes -12 and PUSH_RSA_FAILED becomes
    // -14.
    if (r != 0) return r - 10;
    *out = reinterpret_cast<char*>(plain);  // zero-terminated by rsa_public
    return 0;
}

std::string push_read_key_file(const std::string& path) {
    // Plain reads: the streams would bring the locale machinery into a daemon that
    // counts its resident memory.
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    char buf[1024];
    // Reading stops at end of file, on a read error, or once 64 KiB are collected; the last chunk
    // may overshoot by up to 1 KiB. A file that cannot be opened gives "".
    for (ssize_t n; fd && (n = read(fd.get(), buf, sizeof buf)) > 0 && text.size() < 65536;)
        text.append(buf, static_cast<size_t>(n));
    return text;
}
