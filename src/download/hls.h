// HLS playlist download, the engine's second stage: continues a job whose fetched file
// is a playlist. Follows a master playlist to its highest-bandwidth variant, fetches
// every media segment with the download engine into
// "<dst>/.TarsaDownloadCache/<md5 of the local playlist's name>/b_<i>.ts", resumes from
// the segments already there when the URL record names the same source, keeps the
// estimated total and the segment bytes in the playlist record, and writes the local
// playlist at the job's final name.
//
// Every playlist and segment is one dl_job_run on a record made from the job: the same
// speed limit, stop request, connect timeout, disk mount point and session, so one kept
// connection serves the whole playlist and the free space is read again only when the
// room gets small (dl_job.h).
//
// Threads: the thread that ran the job; the playlist record's `publish` is called on
// it. The job's stop request may be raised by other threads at any time.
#pragma once

#include "download/dl_job.h"
#include "download/hls_parser.h"

// Continues `job` after its run fetched a playlist into job->cache_path (is_hls gave 1).
// The job's url is the task's source (the URL record's text); its fetched_url, else its
// url, is the base of relative URIs. `playlist` starts cleared, with its publish
// callback set or not; it is reported once at the start, after every file fetched for
// it and in between (the file's reports).
// SEGDL_COMPLETE: the local playlist is at job->final_path and the URL record is gone.
// SEGDL_FAILED: job->error_code holds the cause (DL_ERR_PLAYLIST for a playlist that
// cannot be used, the engine's code of a failed fetch, DL_ERR_IO when a segment or the
// local playlist cannot be put in place); segments on disk stay with their URL record.
// SEGDL_STOPPED: the stop request ended it; a later run for the same source resumes.
int hls_playlist_download(dl_job_t* job, hls_playlist_t* playlist);
