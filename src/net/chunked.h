// The chunked transfer coding of HTTP/1.1 bodies, decoded as a stream: bytes go in as
// they arrive, in pieces of any size; data comes out, and the decoder remembers where
// it stands between pieces. Every HTTP body of the daemon goes through it: the download
// engine's transfers and small fetches, and the request helper's chunk functions.
//
// Two dialects: `extensions` accepts blanks after the size and ";name=value" chunk
// extensions and a bare LF for CR LF (what file servers send); without it a size line
// is exactly "hex CR LF" (what the cloud services send, and nothing else is accepted).
//
// A decoder belongs to one body at a time; no locking, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct chunk_decoder_t {
    bool extensions = true;      // see above (a default decoder is ready for a new body)
    int64_t max_size = 0x0fffffffffffffffLL;  // largest chunk accepted (15 hex digits)
    int stage = 0;               // where in the coding the next byte falls (chunked.cpp)
    int64_t remain = 0;          // data bytes of the current chunk still to come
    std::string line;            // size or trailer line held between pieces (bounded)
    bool last = false;           // the last (zero-size) chunk was seen
    int trailer_lines = 0;       // trailer lines after the last chunk
    bool done = false;           // the empty line after the last chunk was seen: the body ended
    bool failed = false;         // malformed: nothing further is decoded
};

// Resets `d` for a new body.
void chunk_decoder_init(chunk_decoder_t* d, bool extensions, int64_t max_size);

// Decodes in[0, n) and writes the data to `out` (which may be `in` itself: output never
// overtakes input), or only counts it when out is null. The number of data bytes; on a
// malformed piece d->failed is set and the data before it is still counted. *used (when
// given) receives the input bytes taken: fewer than n only once the body has ended or failed.
size_t chunk_decode(chunk_decoder_t* d, const char* in, size_t n, char* out, size_t* used = nullptr);

// Parses one size line [b, e) without its line end: leading blanks, hex digits, and with
// `extensions` trailing blanks and ";..." too. The size, or -1 when it is not a size line
// or the size is above max_size.
int64_t chunk_parse_size_line(const char* b, const char* e, bool extensions, int64_t max_size);
