// DLNA links of the downloaded files: the event tool runs that announce a file to the
// router's DLNA server and fetch its address there.
//
// A tool run may take up to the tool deadline (a slow DLNA server, a disk with many
// files), so none runs under ctx->lock: the main thread queues the work while it holds
// the lock, runs the tools once it has let the lock go, and applies each address under
// the lock again, to the record of the same name if it is still listed for the same
// download directory. A record removed or renamed meanwhile is left as it is.
//
// Threads: main thread only (event loop, status tracking, start-up). Each function
// says whether it needs ctx->lock held or not held.
#pragma once

struct LinkContext;
struct FileInfo;

enum dlna_work : int {
    DLNA_ANNOUNCE = 1,  // a finished download: update_dlna, then get_dlna; the listed file is logged with its address
    DLNA_REFRESH = 2,   // get_dlna; when that gives no address: update_dlna, get_dlna again
    DLNA_PUBLISH = 3,   // update_dlna only (start-up, for files without an address)
};

// Queues work for the listed file `f` of the current download directory (nothing when
// the directory or the name gives no path). REQUIRES: ctx->lock held.
void dlna_queue(LinkContext* ctx, dlna_work work, const FileInfo* f);

// Runs the queued work in order and applies the addresses. Stops when the daemon is to
// end (vn_exit_requested): the rest is dropped, the records keep their addresses and
// the next DLNA check asks again. REQUIRES: ctx->lock not held.
void dlna_run_queued(LinkContext* ctx);

// Forgets the queued work (the disk is being released). REQUIRES: ctx->lock held.
void dlna_drop_queued(LinkContext* ctx);
