// One source fetched to its end, the way the download service's worker and the segdl
// program both do it: the job for the source (run again while the stall watchdog asks),
// then the fetched file moved to its final name, or, when it is a playlist, the
// playlist part (hls.h) with its segments and local playlist.
//
// Threads: the caller's thread runs everything and receives the reports of the job
// record and of the playlist record (their `publish` callbacks). The job's stop
// request may be raised by other threads at any time.
#pragma once

#include "download/dl_job.h"
#include "download/hls.h"

// Runs `job` and what follows from its file; `playlist` (cleared, its publish callback
// set or not) is used only when the file is a playlist, and its first report says so.
// SEGDL_COMPLETE: the file, or the local playlist, is at job->final_path.
// SEGDL_FAILED: job->error_code holds the cause, DL_OK when there is none.
// SEGDL_STOPPED: stopped on request; the partial files stay for a later run to resume.
int dl_fetch_run(dl_job_t* job, hls_playlist_t* playlist);
