// segdl: fetches one URL into a directory with the daemon's download engine.
//   segdl [-p DIR] [-f NAME] [-e EXT] [--limit KIB_PER_S] URL
// Proxy from http_proxy/HTTP_PROXY, progress on standard error. Exit status 0 complete,
// 1 failed, 2 stopped (SIGINT/SIGTERM leave a resumable state; running again resumes).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/vn_util.h"
#include "download/download_service.h"
#include "download/segdl_args.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
    segdl_signal_stop();
}

int usage() {
    fprintf(stderr, "usage: segdl [-p DIR] [-f NAME] [-e EXT] [--limit KIB_PER_S] URL\n");
    return 1;
}

void progress(const task_info_t& info, bool final_line) {
    char size[32] = "?";
    if (info.total_size > 0) snprintf(size, sizeof size, "%lld", static_cast<long long>(info.total_size));
    fprintf(stderr, "\r%s: %lld / %s bytes, %d KiB/s   %s", info.szFilename, static_cast<long long>(info.downloaded),
            size, info.speed / 1024, final_line ? "\n" : "");
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = ".", name, ext, url;
    long limit_kib = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-p") {
            if (!value(&dir)) return usage();
        } else if (a == "-f") {
            if (!value(&name)) return usage();
        } else if (a == "-e") {
            if (!value(&ext)) return usage();
        } else if (a == "--limit" || a.rfind("--limit=", 0) == 0) {
            if (a == "--limit" ? !value(&v) : (v = a.substr(8), false)) return usage();
            char* end = nullptr;
            limit_kib = strtol(v.c_str(), &end, 10);
            if (end == v.c_str() || *end != '\0' || limit_kib < 0 || limit_kib > 2000000) return usage();
        } else if (a == "-h" || a == "--help") {
            return usage();
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else if (url.empty()) {
            url = a;
        } else {
            return usage();
        }
    }
    if (url.empty()) return usage();

    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    VN_LogSetLevel(VN_LOG_WARN);
    if (getenv("SEGDL_DEBUG") != nullptr) VN_LogSetLevel(VN_LOG_DEBUG);

    download_service_init();
    download_service_set_speed_limit(static_cast<int>(limit_kib * 1024));
    p2p_task_param_t param;
    param.url = url.c_str();
    param.path = dir.c_str();
    param.filename = name.c_str();
    param.ext = ext.c_str();
    task_handle_t handle = nullptr;
    if (download_service_task_create(&param, &handle) != 0) return 1;

    bool tty = isatty(2) != 0;
    int state = DL_STATE_CREATED;
    task_info_t info;
    auto last_print = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (download_service_task_info(handle, &info) == 0) state = info.state;
        if (state == DL_STATE_FINISHED || state == DL_STATE_FAILED || state == DL_STATE_STOPPED) break;
        if (g_stop) break;
        auto now = std::chrono::steady_clock::now();
        if (now - last_print > std::chrono::milliseconds(tty ? 200 : 2000)) {
            progress(info, !tty);
            last_print = now;
        }
    }
    bool stopped = g_stop != 0 && state != DL_STATE_FINISHED && state != DL_STATE_FAILED;
    download_service_task_stop(&handle);  // joins the worker; the resume state stays on disk
    if (stopped) state = DL_STATE_STOPPED;
    progress(info, true);
    if (state == DL_STATE_FINISHED) return 0;
    if (state == DL_STATE_STOPPED) {
        fprintf(stderr, "stopped; run again to resume\n");
        return 2;
    }
    fprintf(stderr, "failed, error code %d\n", info.error_code);
    return 1;
}
