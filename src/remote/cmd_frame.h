// Frames of the command port: a big-endian magic number, a big-endian signed length
// and that many bytes of JSON text, with no terminating zero. Requests and replies use
// the same frame. The reader is incremental so that the server can take bytes as they
// arrive without waiting on one slow client.
//
// Pure functions on caller-owned records; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t CMD_FRAME_MAGIC = 1234567890u;  // 0x499602D2
constexpr int32_t CMD_FRAME_MAX_TEXT = 40960;
constexpr size_t CMD_FRAME_HEAD_SIZE = 8;

enum cmd_frame_status : int {
    CMD_FRAME_MORE = 0,         // more bytes are needed
    CMD_FRAME_DONE = 1,         // `text` holds the whole text (or what arrived, see finish)
    CMD_FRAME_SHORT_HEAD = -1,  // the peer stopped before the 8 header bytes
    CMD_FRAME_BAD_MAGIC = -2,   // the first 4 bytes are not the magic number
    CMD_FRAME_BAD_LENGTH = -3,  // length 0 or negative
    CMD_FRAME_TOO_LARGE = -4,   // length above CMD_FRAME_MAX_TEXT
    CMD_FRAME_EMPTY = -5,       // the peer stopped before the first text byte
};

struct cmd_frame_reader {
    unsigned char head[CMD_FRAME_HEAD_SIZE] = {};
    size_t head_got = 0;
    uint32_t magic = 0;   // as read, valid once 4 header bytes arrived
    int32_t length = 0;   // as read, valid once 8 header bytes arrived
    std::string text;     // the text received so far
    int status = CMD_FRAME_MORE;
};

// Starts a new frame.
void cmd_frame_reset(cmd_frame_reader* reader);
// Takes up to `count` bytes and returns how many were used: bytes past the end of the
// frame are left to the caller. Check `reader->status` afterwards; once it is not
// CMD_FRAME_MORE, further bytes are not taken.
size_t cmd_frame_feed(cmd_frame_reader* reader, const void* data, size_t count);
// The peer stopped sending (end of stream, a failed read or the read deadline): a text
// cut short is kept with the bytes that arrived (CMD_FRAME_DONE); nothing of the text
// gives CMD_FRAME_EMPTY; an incomplete header gives CMD_FRAME_SHORT_HEAD. Returns the
// new status; a finished status is left unchanged.
int cmd_frame_finish(cmd_frame_reader* reader);

// Appends the frame for `len` bytes of `text` to `out`. 0, or -1 (nothing appended)
// when len is 0 or above CMD_FRAME_MAX_TEXT.
int cmd_frame_build(std::string* out, const char* text, size_t len);
