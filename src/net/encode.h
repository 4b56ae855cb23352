// Encoders shared by the cloud calls: base64, two percent-encoders, a decimal
// formatter and the lower-case hexadecimal MD5 digest used by every signature and
// task key. None of them allocates: each writes into a buffer the caller sized.
// All functions are stateless and may be called from any thread without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

// Base64 of `len` bytes (standard alphabet, "=" padding) into `dst`, which needs
// 4 * ceil(len / 3) bytes. No terminating zero is written. Returns the encoded
// length and also stores it in *out_len when out_len is given.
size_t encode_base64(const unsigned char* src, size_t len, char* dst, size_t* out_len);

// Decodes `len` characters of base64 (up to the first "=") into `dst`, which needs
// 3 * ceil(len / 4) bytes. Line breaks are not skipped. Returns 0 and stores the
// decoded length in *out_len; -1 for a character outside the alphabet or a count of
// alphabet characters that leaves 1 when divided by 4. No terminating zero.
int decode_base64(const char* src, size_t len, unsigned char* dst, size_t* out_len);

// Escaping sets for escape_uri; the query-argument set is the only one used.
enum : unsigned { ESCAPE_ARGS = 0 };

// Percent-escapes the query-argument set (controls, space, # % & + / : = ? \, DEL and
// bytes from 128) as "%XX" with upper-case digits. With `dst`: writes the result and
// returns the address just after the last byte written (no terminator). With
// dst == nullptr: returns the number of source bytes that need escaping.
uintptr_t escape_uri(unsigned char* dst, const unsigned char* src, size_t size, unsigned type);

// Form-style encoding: letters, digits, "-", "_", "." copied, space -> "+", every other
// byte "%XX". With `dst`: returns the address just after the last byte written (no
// terminator). With dst == nullptr: returns the number of bytes that become "%XX".
uintptr_t url_encode(unsigned char* dst, const unsigned char* src, size_t size);

// `value` in decimal ("%d", cut to `size`) in `buf`; nullptr when buf is missing or size 0.
char* i2s(int value, char* buf, size_t size);

// MD5 of `len` bytes as 32 lower-case hexadecimal digits plus a zero byte in `buf`
// (at least 33 bytes). Returns buf.
char* md5_string(const void* data, size_t len, char* buf);
