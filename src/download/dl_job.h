// The download engine's one way in: a job record that says what to fetch, where to put
// it and where the engine finds the speed limit and the stop request, and that gives
// back the result code, the chosen names and the progress. dl_job_run() is one run of
// the resumable downloader over it: probe, local names, free-space and FAT32 checks,
// the transfer loop with its stall watchdog, the resume state.
//
// The engine knows nothing of the download service: the service (or a program, or a
// test) fills a record, runs it and copies what it needs from it. dl_fetch.h runs a
// job to its end (the file in place, or a playlist's part, hls.h).
//
// Threads: a record belongs to the thread that runs it; dl_job_run calls `publish` on
// that thread. `speed_limit` and `stop_request` may be written at any time by other
// threads or by a signal handler (an atomic store: it is lock-free); they are read
// atomically, the stop request at least once per transfer pass.
//
// Settings (environment variables, with the router's defaults), read at every run:
//   TARSA_DL_CONNECTION_TIMEOUT  45   seconds without data before a connection is dropped
//   TARSA_DL_RECONNECT_DELAY     20   seconds a connection set-up (connect, request, reply
//                                     head) may take before it is dropped and retried
//   TARSA_DL_SAVE_STATE_INTERVAL 10   seconds between resume-state writes
//   TARSA_DL_WATCHDOG            180  seconds at speed 0 before the download restarts
//   TARSA_DL_BUFFER_SIZE         102400 bytes of the write-combining buffer
//   TARSA_DL_FTP_ANON_PASS       "tarsa@"  password for anonymous FTP
//   TARSA_DL_SPACE_MARGIN_MIB    64   free space (MiB) below which every file of a
//                                     session checks the disk again (above it, once per session)
#pragma once

#include "download/dl_record.h"

// One run. SEGDL_COMPLETE with the whole file at job->cache_path; SEGDL_FAILED with
// job->error_code set where the failure has a cause (a watchdog restart has none); or
// SEGDL_STOPPED.
int dl_job_run(dl_job_t* job);

// Runs the job again while the stall watchdog asks for a restart and no stop was
// requested. The last run's outcome.
int dl_job_run_until_done(dl_job_t* job);
