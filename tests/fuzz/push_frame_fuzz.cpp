// Feeds arbitrary bytes to the agent frame reader as if the push agent had sent them,
// and hands every frame on as the work thread does: handshake answers to their parser,
// push messages to handle_push_msg with a callback that reads its whole payload.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "PUSH_SDK_LINUX/push_method.h"

namespace {

int touch_payload(mem_pool*, const unsigned char* header, const char* body, const char* payload, size_t len) {
    // The payload lies inside the body, which is zero-terminated after its length.
    if (header == nullptr || body == nullptr || payload != body + PUSH_PAYLOAD_OFFSET) abort();
    unsigned sum = 0;
    for (size_t i = 0; i <= len; ++i) sum += static_cast<unsigned char>(payload[i]);
    if (payload[len] != '\0') abort();
    return static_cast<int>(sum & 1);
}

push_sdk_t* instance() {
    static push_sdk_t* sdk = [] {
        push_sdk_t* s = push_sdk_create_instance("k", "d", "n");
        push_sdk_set_push_msg_proc(s, touch_payload);
        return s;
    }();
    return sdk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;  // stays within a socket buffer, so the write never blocks
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    if (size > 0 && write(fds[0], data, size) != static_cast<ssize_t>(size)) abort();
    shutdown(fds[0], SHUT_WR);  // the agent has said everything; acknowledgements still go out
    for (int frames = 0; frames < 10000; ++frames) {
        std::unique_ptr<mem_pool, mem_pool_deleter> pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
        push_frame f;
        push_read r = push_read_frame(fds[1], pool.get(), 50, 4096, &f);
        if (r != push_read::kFrame && r != push_read::kTiny) break;
        if (r == push_read::kTiny) continue;
        if (f.body_len > 4096 || (f.body_len > 0 && (f.body == nullptr || f.body[f.body_len] != '\0'))) abort();
        if (f.type == PUSH_MSG_HANDSHAKE) recv_handshake_msg(f.body, f.body_len);
        if (f.type == PUSH_MSG_PUSH) handle_push_msg(instance(), fds[1], pool.get(), f);
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
