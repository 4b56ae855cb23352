/*
 * Reads and writes command-port frames: an 8-byte header of big-endian magic and length, then the
 * text. cmd_frame_feed fills the header, checks the magic once its 4 bytes are present, and checks
 * the length once all 8 are present. It then appends text until the length is reached, stopping at
 * the frame end so surplus bytes stay with the caller. cmd_frame_finish settles a frame the peer
 * abandoned, and cmd_frame_build writes the same header for a reply.
 */
#include "remote/cmd_frame.h"

#include <algorithm>

namespace {

uint32_t load_be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void store_be32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

}  // namespace

void cmd_frame_reset(cmd_frame_reader* reader) {
    *reader = cmd_frame_reader{};
}

size_t cmd_frame_feed(cmd_frame_reader* reader, const void* data, size_t count) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t used = 0;
    while (reader->status == CMD_FRAME_MORE && used < count) {
        if (reader->head_got < CMD_FRAME_HEAD_SIZE) {
            // The header may arrive in pieces: after 3 bytes and then 5, the second pass has
            // head_got 8 and head_got - take 3, so the magic is checked exactly once.
            size_t take = std::min(count - used, CMD_FRAME_HEAD_SIZE - reader->head_got);
            std::copy_n(bytes + used, take, reader->head + reader->head_got);
            reader->head_got += take;
            used += take;
            // The magic is judged as soon as it is complete, so that a stray peer is
            // dropped without waiting for a length it will never send.
            if (reader->head_got >= 4 && reader->head_got - take < 4) {
                reader->magic = load_be32(reader->head);
                if (reader->magic != CMD_FRAME_MAGIC) reader->status = CMD_FRAME_BAD_MAGIC;
            }
            if (reader->status == CMD_FRAME_MORE && reader->head_got == CMD_FRAME_HEAD_SIZE) {
                // The length is reinterpreted as signed, so a value with the top bit set becomes
                // negative and is rejected as a bad length.
                reader->length = static_cast<int32_t>(load_be32(reader->head + 4));
                if (reader->length <= 0) {
                    reader->status = CMD_FRAME_BAD_LENGTH;
                } else if (reader->length > CMD_FRAME_MAX_TEXT) {
                    reader->status = CMD_FRAME_TOO_LARGE;
                } else {
                    reader->text.reserve(static_cast<size_t>(reader->length));
                }
            }
            continue;
        }
        // This is reached only once the header has passed both checks, so length is between 1 and
        // CMD_FRAME_MAX_TEXT and `want` cannot underflow.
        size_t want = static_cast<size_t>(reader->length) - reader->text.size();
        size_t take = std::min(count - used, want);
        reader->text.append(reinterpret_cast<const char*>(bytes + used), take);
        used += take;
        if (reader->text.size() == static_cast<size_t>(reader->length)) reader->status = CMD_FRAME_DONE;
    }
    return used;
}

int cmd_frame_finish(cmd_frame_reader* reader) {
    if (reader->status != CMD_FRAME_MORE) return reader->status;
    if (reader->head_got < CMD_FRAME_HEAD_SIZE) {
        reader->status = CMD_FRAME_SHORT_HEAD;
    } else {
        // A partial text counts as done, so the caller processes whatever text arrived.
        reader->status = reader->text.empty() ? CMD_FRAME_EMPTY : CMD_FRAME_DONE;
    }
    return reader->status;
}

int cmd_frame_build(std::string* out, const char* text, size_t len) {
    // The same limit as the reader applies, so every frame built here is one the reader accepts.
    if (len == 0 || len > static_cast<size_t>(CMD_FRAME_MAX_TEXT)) return -1;
    char head[CMD_FRAME_HEAD_SIZE];
    store_be32(head, CMD_FRAME_MAGIC);
    store_be32(head + 4, static_cast<uint32_t>(len));
    out->append(head, sizeof head);
    out->append(text, len);
    return 0;
}
