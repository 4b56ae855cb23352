// Download status tracking: the scheduler and progress pump. Each call brings every
// handed-over task up to date from the download service, turns finished downloads into
// entries of the downloaded-file list (announced to the DLNA server), decides what a
// failure leads to, honours the stop state and hands waiting tasks to the service,
// upgrade tasks first.
//
// Main thread only (the event loop, after every message and at every status check).
// REQUIRES: ctx->lock held. Finished files are announced to the DLNA server by
// dlna_run_queued (dlna_links.h), which the caller runs after letting the lock go.
#pragma once

struct LinkContext;

void update_download_status(LinkContext* ctx);
