// The records of the download engine: its result codes and states, the job record a run
// works on, what a run reports, and what the runs of one task share. Types only; the
// run itself is dl_job.h, and the layers under it (transfer passes, connections,
// options) work on these records without knowing the run.
//
// Threads: see dl_job.h.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Download states; the same numbers are task states.
enum : int {
    DL_STATE_FAILED = 1,
    DL_STATE_STOPPED = 2,
    DL_STATE_CREATED = 3,
    DL_STATE_DOWNLOADING = 4,
    DL_STATE_FINISHED = 5,
};

// Result codes, decided where the failure happens. The numbers are shown to clients
// and kept in task records: never renumber.
enum : int {
    DL_OK = 0,
    DL_ERR_NO_SPACE = 2,         // not enough free space on the destination
    DL_ERR_IO = 3,               // free space unreadable or a write to the output failed
    DL_ERR_SOURCE = 4,           // bad URL, probe failed, server answer unusable, output not openable
    DL_ERR_PLAYLIST = 9,         // a downloaded playlist did not parse
    DL_ERR_FAT32_LIMIT = 11,     // 4 GiB or more onto a FAT partition
    DL_ERR_UNREACHABLE = 12,     // the first connection could not reach the server
    DL_ERR_NO_DOWNLOAD_DIR = 13, // no download directory (task management's code; the engine never sets it)
    DL_ERR_UNKNOWN = 14,         // failed without a recorded cause
};

// Outcomes of dl_job_run (and of dl_fetch_run, hls_playlist_download and the service's
// segdl()/try_to_do_segdl()).
enum : int { SEGDL_COMPLETE = 0, SEGDL_FAILED = 1, SEGDL_STOPPED = 2 };

// What a run reports while it works. A field that is not known yet is 0 (speed -1);
// `final` marks the last report of a complete run, whose sizes are exact. The first
// report comes as soon as the local names are chosen (state 0: no state yet).
struct dl_progress_t {
    int state = 0;              // DL_STATE_*, 0 for none
    int64_t total_size = 0;
    int64_t downloaded = 0;
    int speed = -1;             // bytes per second
    bool final = false;
};

// What a series of runs shares: an idle keep-alive connection that the next run to the
// same server takes over, and the free space seen at the last disk check. Owned by the
// caller, which keeps it across the runs of one task (a playlist's segments). Closing
// is the destructor's.
struct dl_session_t {
    int fd = -1;                 // idle HTTP connection, -1 when none
    std::string host;            // host and port it is connected to
    int port = 0;
    std::string proxy;           // the proxy it goes through ("" when direct)
    std::string space_dir;       // directory of the last free-space check
    int64_t space_free = -1;     // bytes free then (-1: not checked)
    int64_t space_taken = 0;     // bytes fetched into that directory since
    dl_session_t() = default;
    dl_session_t(const dl_session_t&) = delete;
    dl_session_t& operator=(const dl_session_t&) = delete;
    dl_session_t(dl_session_t&& o) noexcept { *this = std::move(o); }
    dl_session_t& operator=(dl_session_t&& o) noexcept;
    ~dl_session_t();
    void close_idle();
};

struct dl_job_t;
using dl_publish_fn = void (*)(void* arg, const dl_job_t& job, const dl_progress_t& progress);

struct dl_job_t {
    // ---- In: what and where (the downloader's options) ----
    std::string url;
    std::string path;                  // destination directory
    std::string filename;              // base name; empty: from the URL
    std::string ext;                   // extension; empty: from the URL or the name
    std::vector<std::string> headers;  // extra request header lines
    std::string rootdir;               // disk mount point for the FAT32 check (may be empty)
    int overwrite = 0;                 // 1: replace a file of the same name (playlist segments)
    // ---- In: from outside while it runs ----
    const int* speed_limit = nullptr;  // bytes per second, 0 unlimited; null: unlimited
    const int* stop_request = nullptr; // non-zero: stop (outcome SEGDL_STOPPED, resumable)
    int connect_timeout = 30;          // seconds one connect may take
    dl_session_t* session = nullptr;   // optional: shared by the runs of one task
    dl_publish_fn publish = nullptr;   // progress reports (and the names chosen), on the running thread
    void* publish_arg = nullptr;
    // ---- Out ----
    int error_code = DL_OK;            // DL_ERR_* of a failed run
    int restart_request = 0;           // set by the stall watchdog: run again to resume
    std::string fetched_url;           // where the file really came from (after redirects)
    std::string final_path;            // dir + base name (+ "-n") + "." + ext
    std::string out_name;              // last component of final_path
    std::string out_base;              // base name chosen (with any "-n")
    std::string out_ext;               // extension chosen
    std::string cache_path;            // the temporary output (dl_cache_path of final_path)
};
