// RSA for the push channel: the device id is encrypted with the service's public token
// key, and the service's answers (channel token, application keys) are opened with the
// public keys, PKCS#1 v1.5 padding, through OpenSSL's EVP interface. Keys arrive as PEM
// text (SubjectPublicKeyInfo). Stateless: any thread, no lock.
#pragma once

#include <cstddef>
#include <string>

#include "net/mem_pool.h"

// Results of the two RSA operations beside 0.
enum : int { PUSH_RSA_BAD_KEY = -2, PUSH_RSA_BAD_SIZE = -3, PUSH_RSA_FAILED = -4 };

// Public-key encryption of `len` bytes. 0 with *out (in the pool, key size + 1 bytes,
// zero after the data) and *out_len; PUSH_RSA_BAD_KEY when the PEM cannot be read;
// PUSH_RSA_BAD_SIZE when its size is not positive; PUSH_RSA_FAILED when the
// operation fails (input too long for the key, no memory).
int rsa_encrypt_public(mem_pool* pool, const char* pem, const unsigned char* in, size_t len, unsigned char** out,
                       size_t* out_len);
// Recovers data the service produced with its private key. Results as above.
int rsa_decrypt_public(mem_pool* pool, const char* pem, const unsigned char* in, size_t len, unsigned char** out,
                       size_t* out_len);

// Base64 text -> RSA recovery -> zero-terminated text in the pool. 0 with *out; -2 when
// the base64 text is invalid (or empty); the RSA result minus 10 otherwise.
int decrypt_rsa_str(mem_pool* pool, const char* b64, const char* pem, char** out);

// The whole file at `path` ("" when it cannot be read): how the PEM settings are loaded.
std::string push_read_key_file(const std::string& path);
