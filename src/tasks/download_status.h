// Download status tracking: the scheduler and progress pump. Each call brings every
// handed-over task up to date from the download service, turns finished downloads into
// entries of the downloaded-file list (announced to the DLNA server), decides what a
// failure leads to, honours the stop state and hands waiting tasks to the service,
// upgrade tasks first.
//
// Main thread only (the event loop, after every message and at every status check).
// REQUIRES: ctx->lock held.
#pragma once

struct LinkContext;

void update_download_status(LinkContext* ctx);

struct TaskNode;
// The completion of one finished download: the file is announced to the DLNA server
// and listed, the download released and the task removed (the upgrade image is only
// released and removed). Also used by the task operations for a download that
// finished since the last status pass. REQUIRES: ctx->lock held.
void complete_download_task(LinkContext* ctx, TaskNode* node);
