// The main thread's loop over the central queue.
#pragma once

struct LinkContext;

// Takes messages off the central queue until vn_exit_requested(ctx). Main thread only.
int event_loop(LinkContext* ctx);
