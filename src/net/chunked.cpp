#include "net/chunked.h"

#include <cstring>

namespace {

enum : int { kSizeLine, kData, kDataEnd, kDataEndLf, kTrailer, kDone };

// Size and trailer lines longer than this are refused: a peer that never ends a line
// must not make the decoder hold its bytes for ever.
constexpr size_t kMaxLine = 1024;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The line held in d->line is complete (its LF taken). false when it is malformed.
bool end_line(chunk_decoder_t* d) {
    std::string& l = d->line;
    if (!l.empty() && l.back() == '\r') {
        l.pop_back();
    } else if (!d->extensions) {
        return false;  // the strict dialect ends every line with CR LF
    }
    if (d->stage == kTrailer) {
        if (l.empty()) {
            d->stage = kDone;
            d->done = true;
        } else {
            ++d->trailer_lines;
        }
        l.clear();
        return true;
    }
    int64_t size = chunk_parse_size_line(l.data(), l.data() + l.size(), d->extensions, d->max_size);
    l.clear();
    if (size < 0) return false;
    d->remain = size;
    if (size == 0) {
        d->last = true;
        d->stage = kTrailer;
    } else {
        d->stage = kData;
    }
    return true;
}

}  // namespace

void chunk_decoder_init(chunk_decoder_t* d, bool extensions, int64_t max_size) {
    *d = chunk_decoder_t{};
    d->extensions = extensions;
    d->max_size = max_size;
    d->stage = kSizeLine;
}

int64_t chunk_parse_size_line(const char* b, const char* e, bool extensions, int64_t max_size) {
    const char* p = b;
    while (p < e && (*p == ' ' || *p == '\t')) ++p;
    if (p == e || hex_value(*p) < 0) return -1;
    int64_t size = 0;
    for (int d; p < e && (d = hex_value(*p)) >= 0; ++p) {
        // A size that would not fit is malformed, not a request for memory.
        if (size > (max_size - d) / 16) return -1;
        size = size * 16 + d;
    }
    if (p == e) return size;
    if (!extensions) return -1;
    while (p < e && (*p == ' ' || *p == '\t')) ++p;
    return p == e || *p == ';' ? size : -1;
}

size_t chunk_decode(chunk_decoder_t* d, const char* in, size_t n, char* out, size_t* used) {
    size_t i = 0, written = 0;
    while (i < n && !d->failed && d->stage != kDone) {
        switch (d->stage) {
            case kData: {
                size_t take = n - i;
                if (static_cast<int64_t>(take) > d->remain) take = static_cast<size_t>(d->remain);
                if (out != nullptr) memmove(out + written, in + i, take);
                written += take;
                i += take;
                d->remain -= static_cast<int64_t>(take);
                if (d->remain == 0) d->stage = kDataEnd;
                break;
            }
            case kDataEnd:  // the line break that ends a chunk's data
            case kDataEndLf: {
                char c = in[i++];
                if (c == '\r' && d->stage == kDataEnd) d->stage = kDataEndLf;
                else if (c == '\n' && (d->stage == kDataEndLf || d->extensions)) d->stage = kSizeLine;
                else d->failed = true;
                break;
            }
            default: {  // a size or trailer line
                const char* lf = static_cast<const char*>(memchr(in + i, '\n', n - i));
                size_t len = (lf != nullptr ? static_cast<size_t>(lf - in) : n) - i;
                if (d->line.size() + len > kMaxLine) {
                    d->failed = true;
                    break;
                }
                d->line.append(in + i, len);
                i += len;
                if (lf == nullptr) break;
                ++i;
                if (!end_line(d)) d->failed = true;
                break;
            }
        }
    }
    if (used != nullptr) *used = i;
    return written;
}
