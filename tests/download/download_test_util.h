// Runs one download, with the engine alone (job and playlist records: run_job) or
// through the download service (run_download), and waits for its outcome.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "core/settings.h"
#include "core/vn_util.h"
#include "download/dl_fetch.h"
#include "download/dl_job.h"
#include "download/download_service.h"

namespace tarsa_test {

struct DownloadResult {
    int state = 0;
    int error_code = 0;
    int64_t total = 0;
    int64_t downloaded = 0;
    std::string filename;  // szFilename
    bool playlist = false; // the source was a playlist: the sizes are its segments' (as the service reports)
};

// Sees every report of a run_job with the result so far (on the running thread); true
// raises the stop request.
using ProgressWatch = std::function<bool(const DownloadResult&)>;

// Short timers so that faults show within a second or two.
inline void short_timers() {
    VN_LogSetLevel(getenv("TARSA_TEST_LOG") != nullptr ? 4 : 2);
    setenv("TARSA_DL_CONNECTION_TIMEOUT", "1", 1);
    setenv("TARSA_DL_RECONNECT_DELAY", "2", 1);
    setenv("TARSA_DL_SAVE_STATE_INTERVAL", "1", 1);
    setenv("TARSA_DL_CONNECT_TIMEOUT", "2", 1);
    setenv("TARSA_DL_WATCHDOG", "30", 1);
}

// Starts a task and waits (up to `timeout_s`) until it ends in state 1, 2 or 5; then
// stops it (freeing the slot). `stop_after_s` > 0 stops it after that long instead.
inline DownloadResult run_download(const std::string& url, const std::string& dir, const std::string& name = "",
                                   const std::string& ext = "", double timeout_s = 30, double stop_after_s = 0) {
    DownloadResult r;
    p2p_task_param_t p;
    p.url = url.c_str();
    p.path = dir.c_str();
    p.filename = name.c_str();
    p.ext = ext.c_str();
    task_handle_t h = nullptr;
    if (download_service_task_create(&p, &h) != 0) {
        ADD_FAILURE() << "create failed";
        return r;
    }
    auto start = std::chrono::steady_clock::now();
    task_info_t info;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (download_service_task_info(h, &info) == 0) {
            r.state = info.state;
            r.error_code = info.error_code;
            r.total = info.total_size;
            r.downloaded = info.downloaded;
            r.filename = info.szFilename;
        }
        if (r.state == DL_STATE_FAILED || r.state == DL_STATE_STOPPED || r.state == DL_STATE_FINISHED) break;
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (stop_after_s > 0 && elapsed >= stop_after_s) break;
        if (elapsed > timeout_s) {
            ADD_FAILURE() << "download did not end in " << timeout_s << " s";
            break;
        }
    }
    EXPECT_EQ(download_service_task_stop(&h), 0);
    if (stop_after_s > 0 && r.state != DL_STATE_FINISHED && r.state != DL_STATE_FAILED) r.state = DL_STATE_STOPPED;
    return r;
}

// Runs `job` (url and path filled in by the caller) on this thread to its end as the
// service does (dl_fetch_run: the file moved to its name, or a playlist's segments and
// local playlist). `stop_after_s` > 0 raises the stop request after that long, and so
// does `watch` when it says so; `timeout_s` is a failure. The outcome in the service's
// terms (state, error code 14 for a failure without a cause, the chosen name, the last
// progress; for a playlist its segment bytes and estimated total).
inline DownloadResult run_job(dl_job_t* job, double timeout_s = 30, double stop_after_s = 0,
                              const ProgressWatch& watch = nullptr) {
    struct Run {
        DownloadResult r;
        int stop = 0;
        const ProgressWatch* watch;
        void reported() {
            if (*watch && (*watch)(r)) std::atomic_ref<int>(stop).store(1);
        }
    } run{DownloadResult{}, 0, &watch};
    std::atomic<bool> done{false};
    job->stop_request = &run.stop;
    job->connect_timeout = static_cast<int>(vn_setting_int("TARSA_DL_CONNECT_TIMEOUT", 30));
    job->publish_arg = &run;
    job->publish = [](void* arg, const dl_job_t&, const dl_progress_t& p) {
        auto* run = static_cast<Run*>(arg);
        if (p.downloaded != 0 || p.final) run->r.downloaded = p.downloaded;
        if (p.total_size != 0) run->r.total = p.total_size;
        run->reported();
    };
    hls_playlist_t playlist;
    playlist.publish_arg = &run;
    playlist.publish = [](void* arg, const hls_playlist_t& pl, const dl_progress_t&) {
        auto* run = static_cast<Run*>(arg);
        run->r.playlist = true;
        run->r.downloaded = pl.segment_bytes;
        run->r.total = pl.estimated_total;
        run->reported();
    };
    std::thread stopper([&] {
        auto start = std::chrono::steady_clock::now();
        double limit = stop_after_s > 0 ? stop_after_s : timeout_s;
        while (!done.load()) {
            if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(limit)) {
                if (stop_after_s <= 0) ADD_FAILURE() << "download did not end in " << timeout_s << " s";
                std::atomic_ref<int>(run.stop).store(1);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    int outcome = dl_fetch_run(job, &playlist);
    done.store(true);
    stopper.join();
    DownloadResult r = run.r;
    r.filename = job->out_name;
    r.state = outcome == SEGDL_COMPLETE ? DL_STATE_FINISHED
              : outcome == SEGDL_STOPPED ? DL_STATE_STOPPED
                                         : DL_STATE_FAILED;
    if (outcome == SEGDL_FAILED) r.error_code = job->error_code != DL_OK ? job->error_code : DL_ERR_UNKNOWN;
    return r;
}

inline DownloadResult run_job(const std::string& url, const std::string& dir, const std::string& name = "",
                              const std::string& ext = "", double timeout_s = 30, double stop_after_s = 0,
                              dl_session_t* session = nullptr, const ProgressWatch& watch = nullptr) {
    dl_job_t job;
    job.url = url;
    job.path = dir;
    job.filename = name;
    job.ext = ext;
    job.session = session;
    return run_job(&job, timeout_s, stop_after_s, watch);
}

inline bool file_exists(const std::string& p) {
    struct stat sb{};
    return stat(p.c_str(), &sb) == 0;
}

inline long long file_size(const std::string& p) {
    struct stat sb{};
    return stat(p.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_size) : -1;
}

}  // namespace tarsa_test
