// Feeds arbitrary bytes to the command port's frame reader in chunks of varying size
// and checks that the result does not depend on the chunking.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "remote/cmd_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t chunk = 1 + data[0] % 16;  // the first byte chooses the chunking
    data++;
    size--;

    cmd_frame_reader whole;
    size_t used_whole = cmd_frame_feed(&whole, data, size);
    cmd_frame_finish(&whole);

    cmd_frame_reader parts;
    size_t used_parts = 0;
    for (size_t off = 0; off < size; off += chunk) {
        size_t n = size - off < chunk ? size - off : chunk;
        size_t used = cmd_frame_feed(&parts, data + off, n);
        used_parts += used;
        if (used < n) break;
    }
    cmd_frame_finish(&parts);

    if (whole.status != parts.status || whole.text != parts.text) abort();
    // A refused header may be taken whole or in part; a frame is always taken exactly.
    if (whole.status == CMD_FRAME_DONE && used_whole != used_parts) abort();
    if (whole.status == CMD_FRAME_MORE) abort();  // finish always decides
    if (whole.text.size() > static_cast<size_t>(CMD_FRAME_MAX_TEXT)) abort();
    if (whole.status == CMD_FRAME_DONE) {
        std::string frame;
        if (whole.text.size() == static_cast<size_t>(whole.length)) {
            if (cmd_frame_build(&frame, whole.text.data(), whole.text.size()) != 0) abort();
            if (frame.compare(0, frame.size(), reinterpret_cast<const char*>(data), frame.size()) != 0) abort();
        }
    }
    return 0;
}
