// Segmented downloader, the transfer part of one run (dl_job.h is the way in): one job
// fetches one URL into one local file through its connection (always one), keeps a
// resume state file beside the output, measures speed, throttles to the speed limit
// and decodes chunked bodies. Failures record their result code (DL_ERR_*) in `err`
// where they happen.
//
// Threads: a job belongs to the thread that created it. Jobs share nothing, so
// several may run at once on different threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download/conn.h"
#include "download/segdl_args.h"
#include "net/chunked.h"

struct segdl_job_t {
    std::vector<connection_t> conn;   // one per byte range
    segdl_conf_t conf;                // the job's own copy
    char filename[1024] = {};         // output: first derived from the URL, then the ".bcache" path
    double start_time = 0;            // window start (monotonic seconds)
    double next_state = 0;            // time of the next state save
    int64_t bytes_done = 0;           // bytes in the output, earlier runs included
    int64_t start_byte = 0;           // bytes done at the window start
    int64_t size = 0;
    int bytes_per_second = 0;
    int delay = 0;                    // microseconds the limiter slept last pass
    int outfd = -1;
    int ready = 0;                    // 0 running, 1 complete, -1 failed
    int err = 0;                      // DL_ERR_* of the failure, 0 for none
    std::vector<std::string> messages;
    std::string url;                  // the URL (after redirects)
    double sample_time[5] = {};
    int64_t sample_bytes[5] = {};
    int sample_index = 0;
    // Write-combining buffer and chunk decoder state.
    std::vector<char> buffer;
    size_t fill = 0;
    chunk_decoder_t chunk;
    int64_t chunk_remain = 0;         // data bytes of the current chunk still to come (copy of chunk.remain)
    int last_chunk = 0;               // the last chunk was seen (copy of chunk.last)
    // Speed limiter: bytes read since lim_time.
    double lim_time = 0;
    int64_t lim_bytes = 0;
    int lim_speed = 0;
    const int* abort_flag = nullptr;  // stop request
    const int* speed_limit = nullptr; // bytes per second, read every pass (null: conf.max_speed stays)
    dl_session_t* session = nullptr;  // keep-alive connections (may be null)
};

// A job for `url`, always; ready -1 (message queued, err set) when the URL cannot be
// used. Probes size and resume support; the probe's reply may stay open for the transfer.
segdl_job_t* segdl_new(const segdl_conf_t* conf, const char* url, const int* abort_flag,
                       dl_session_t* session = nullptr);
int segdl_open(segdl_job_t* job);
void segdl_start(segdl_job_t* job);
void segdl_do(segdl_job_t* job);
// Flushes, writes or removes the state file, gives a reusable connection to the
// session and frees the job.
void segdl_close(segdl_job_t* job);
// Writes the state file now (atomically); also used by segdl_close.
void segdl_save_state(segdl_job_t* job);
double gettime();
// Formats one message into the job's queue.
void segdl_message(segdl_job_t* job, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Decodes `n` chunked bytes at job->buffer[job->fill] in place; the number of data
// bytes kept, or -1 for a malformed chunk header.
long segdl_chunk_decode(segdl_job_t* job, size_t n);
