// Feeds arbitrary requests to the local control parser and to the query commands that
// need no main thread; any crash or overrun is a fault.
#include <semaphore.h>

#include <cstdint>
#include <cstring>

#include "core/link_context.h"
#include "core/vn_message_queue.h"
#include "router/local_control.h"
#include "router/vn_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > LOCAL_REQUEST_MAX) size = LOCAL_REQUEST_MAX;
    // The request buffer as the server fills it: at most 512 bytes and a zero after them.
    char buf[LOCAL_REQUEST_MAX + 1] = {};
    std::memcpy(buf, data, size);
    local_request r = local_parse_request(buf, size);
    if (std::strlen(r.type) > 3 || std::strlen(r.param) > LOCAL_PARAM_MAX || std::strlen(r.param2) > LOCAL_PARAM_MAX)
        __builtin_trap();

    // Commands that only read or queue; those that wait for the main thread or call the
    // device service are left out.
    switch (r.command) {
    case TYPE_STOP_DOWNLOAD:
    case TYPE_UNMOUNT_DISK:
    case TYPE_GET_BIND_TARSAID:
    case TYPE_GET_BIND_TARSANAME:
    case TYPE_GET_BIND_STATUS:
        return 0;
    default:
        break;
    }
    static LinkContext ctx{};
    static LinkConf conf{};
    if (ctx.queue == nullptr) {
        ctx.queue = vn_messageQueue_malloc();
        reset_conf(&conf);
        ctx.conf = &conf;
        std::strcpy(ctx.version, "1.1.0");
    }
    local_reply reply = do_local_command(&ctx, r);
    if (reply.send && (reply.text.empty() || reply.text.back() != '\0')) __builtin_trap();
    while (vn_message* m = vn_messageQueue_get(ctx.queue, 0, 0)) vn_message_destroy(m);
    return 0;
}
