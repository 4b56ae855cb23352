// A minimal loop: takes each message off the central queue, logs it and frees it,
// until the daemon is asked to end.
#include "core/event_loop.h"

#include "core/link_context.h"
#include "core/vn_message_queue.h"
#include "core/vn_util.h"

int event_loop(LinkContext* ctx) {
    if (ctx == nullptr || ctx->queue == nullptr) return -1;
    while (vn_exit_requested(ctx) == 0) {
        // A one-second wait bounds how long a termination signal goes unnoticed.
        vn_message* msg = vn_messageQueue_get(ctx->queue, 1, 1000);
        if (msg == nullptr) continue;
        VN_Log(3, "[%s]message from[%d] type[%d]", "event_loop", msg->from, msg->type);
        vn_message_destroy(msg);
    }
    return 0;
}
