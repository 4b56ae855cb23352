// HLS playlist download: continues a task whose fetched file is a playlist. Follows a
// master playlist to its highest-bandwidth variant, fetches every media segment with
// the resumable downloader into "<dst>/.TarsaDownloadCache/<md5 of ofilename>/b_<i>.ts",
// resumes from the segments already there when the task's source URL is unchanged,
// publishes the estimated total and the segment bytes, and writes the local playlist
// at final_path.
//
// Threads: the download worker thread only. Takes g_vars_mutex itself for the
// progress fields it publishes; the caller holds no lock.
#pragma once

#include "download/download_service.h"
#include "download/hls_parser.h"

// Runs the playlist part of the worker after is_hls() classified the fetched file
// cache_dst_url as a playlist. Ends with the slot in state 5 (and playlist_finished
// set), 1 (the slot's error code set) or 2 (stopped). Relative URIs resolve against the address
// each playlist was finally fetched from (the slot's fetched_url, after redirects),
// or against the requested URL when the downloader left fetched_url empty.
void hls_playlist_download(task_slot_t* slot);
