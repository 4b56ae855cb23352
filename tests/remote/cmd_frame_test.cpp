/*
 * Exercises the length-prefixed command frame. cmd_frame_feed accumulates bytes into a
 * cmd_frame_reader, whose status moves from needing more to done or to an error. cmd_frame_finish
 * settles the status when the peer stops sending. cmd_frame_build writes a header followed by the
 * text. Every reader case is run both as one feed and one byte at a time, so the outcome must not
 * depend on how the bytes are split.
 */
#include "remote/cmd_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds an 8-byte header with the most significant byte first: four bytes of magic, then four of
// length. A negative length is cast to unsigned, so -1 becomes FF FF FF FF.
std::string head(uint32_t magic, int32_t length) {
    std::string h(8, '\0');
    auto len = static_cast<uint32_t>(length);
    for (int i = 0; i < 4; i++) {
        h[i] = static_cast<char>(magic >> (24 - 8 * i));
        h[4 + i] = static_cast<char>(len >> (24 - 8 * i));
    }
    return h;
}

struct FrameCase {
    const char* what;
    std::string bytes;
    bool finish;  // the peer stops after the bytes
    int status;
    std::string text;
};

TEST(CmdFrame, ReaderCases) {
    const std::string ka = R"({"type":1})";
    // 40960 is the largest accepted length. A bad magic is judged from the first four bytes alone.
    const FrameCase cases[] = {
        {"whole frame", head(CMD_FRAME_MAGIC, 10) + ka, false, CMD_FRAME_DONE, ka},
        {"magic 0 is judged before the length arrives", head(0, 10).substr(0, 4), false, CMD_FRAME_BAD_MAGIC, ""},
        {"largest length is accepted", head(CMD_FRAME_MAGIC, 40960), false, CMD_FRAME_MORE, ""},
        {"one byte more is too large", head(CMD_FRAME_MAGIC, 40961), false, CMD_FRAME_TOO_LARGE, ""},
        {"length 0", head(CMD_FRAME_MAGIC, 0), false, CMD_FRAME_BAD_LENGTH, ""},
        {"negative length", head(CMD_FRAME_MAGIC, -1), false, CMD_FRAME_BAD_LENGTH, ""},
        {"peer stops inside the header", head(CMD_FRAME_MAGIC, 10).substr(0, 6), true, CMD_FRAME_SHORT_HEAD, ""},
        {"peer stops before the text", head(CMD_FRAME_MAGIC, 10), true, CMD_FRAME_EMPTY, ""},
        {"text cut short keeps what arrived", head(CMD_FRAME_MAGIC, 10) + "{\"ty", true, CMD_FRAME_DONE, "{\"ty"},
        {"nothing at all", "", true, CMD_FRAME_SHORT_HEAD, ""},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Whole and byte by byte must agree.
        for (bool bytewise : {false, true}) {
            cmd_frame_reader r;
            if (bytewise) {
                for (char ch : c.bytes) cmd_frame_feed(&r, &ch, 1);
            } else {
                cmd_frame_feed(&r, c.bytes.data(), c.bytes.size());
            }
            // finish decides the status for a peer that stopped. A cut header gives SHORT_HEAD, a
            // header with no text gives EMPTY, and partial text gives DONE with what arrived.
            if (c.finish) cmd_frame_finish(&r);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.text, c.text);
        }
    }
}

TEST(CmdFrame, BytesAfterTheFrameAreLeftAndFinishKeepsADoneFrame) {
    std::string bytes = head(CMD_FRAME_MAGIC, 2) + "{}" + "second request";
    cmd_frame_reader r;
    // feed returns how many bytes it consumed: 8 of header plus 2 of text, leaving the second
    // request unread.
    EXPECT_EQ(cmd_frame_feed(&r, bytes.data(), bytes.size()), 10u);
    EXPECT_EQ(r.status, CMD_FRAME_DONE);
    EXPECT_EQ(cmd_frame_finish(&r), CMD_FRAME_DONE);
    EXPECT_EQ(r.text, "{}");
    // Once a frame is done, the reader takes nothing more.
    EXPECT_EQ(cmd_frame_feed(&r, "x", 1), 0u);
}

TEST(CmdFrame, BuildRoundTripsAndRefusesOutOfRangeLengths) {
    std::string out;
    EXPECT_EQ(cmd_frame_build(&out, "", 0), -1);
    std::string big(40961, 'x');
    EXPECT_EQ(cmd_frame_build(&out, big.data(), big.size()), -1);
    // A refused build leaves out untouched.
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(cmd_frame_build(&out, big.data(), 40960), 0);
    EXPECT_EQ(out.substr(0, 8), head(0x499602D2u, 40960));
    cmd_frame_reader r;
    cmd_frame_feed(&r, out.data(), out.size());
    EXPECT_EQ(r.status, CMD_FRAME_DONE);
    EXPECT_EQ(r.text.size(), 40960u);
}

}  // namespace
