// The chunk decoder on arbitrary bytes, in both dialects: the outcome must not depend
// on how the bytes are cut into pieces (the first input byte chooses the cuts), the
// data never outgrows the input, and nothing is taken past the end of the body (what
// follows it belongs to the next reply on a kept connection).
#include <cstdint>
#include <cstring>
#include <string>

#include "net/chunked.h"

namespace {

struct outcome {
    std::string data;
    bool failed, last, done;
    size_t used;
};

outcome decode(const uint8_t* in, size_t n, bool extensions, size_t piece) {
    chunk_decoder_t d;
    chunk_decoder_init(&d, extensions, extensions ? chunk_decoder_t{}.max_size : 0x7fffffff);
    outcome o{};
    std::string buf;
    for (size_t off = 0; off < n; off += piece) {
        size_t len = n - off < piece ? n - off : piece;
        buf.assign(reinterpret_cast<const char*>(in) + off, len);
        size_t used = 0;
        size_t got = chunk_decode(&d, buf.data(), len, buf.data(), &used);  // in place, as the engine does
        if (got > used || used > len) __builtin_trap();
        o.data.append(buf.data(), got);
        o.used += used;
        if (used < len) break;
    }
    o.failed = d.failed;
    o.last = d.last;
    o.done = d.done;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = 1 + data[0] % 13;
    for (bool extensions : {true, false}) {
        outcome whole = decode(data + 1, size - 1, extensions, size);
        outcome cut = decode(data + 1, size - 1, extensions, piece);
        if (whole.data.size() > size - 1) __builtin_trap();
        if (whole.data != cut.data || whole.failed != cut.failed || whole.last != cut.last || whole.done != cut.done)
            __builtin_trap();
        // Where a malformed body is noticed may depend on the cuts; where a good one ends may not.
        if (!whole.failed && whole.used != cut.used) __builtin_trap();
        if (whole.done && whole.failed) __builtin_trap();
    }
    return 0;
}
