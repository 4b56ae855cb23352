// Runs one download through the download service and waits for its outcome.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/vn_util.h"
#include "download/download_service.h"

namespace tarsa_test {

struct DownloadResult {
    int state = 0;
    int error_code = 0;
    int64_t total = 0;
    int64_t downloaded = 0;
    std::string filename;  // szFilename
};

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

inline bool file_exists(const std::string& p) {
    struct stat sb{};
    return stat(p.c_str(), &sb) == 0;
}

inline long long file_size(const std::string& p) {
    struct stat sb{};
    return stat(p.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_size) : -1;
}

}  // namespace tarsa_test
