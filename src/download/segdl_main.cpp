// segdl: fetches one URL into a directory with the daemon's download engine, a
// playlist with its segments and local playlist as the daemon does.
//   segdl [-p DIR] [-f NAME] [-e EXT] [--limit KIB_PER_S] URL
// Proxy from http_proxy/HTTP_PROXY, progress on standard error. Exit status 0 complete,
// 1 failed, 2 stopped (SIGINT/SIGTERM leave a resumable state; running again resumes).
// Connect timeout: TARSA_DL_CONNECT_TIMEOUT seconds (30), as in the daemon.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/settings.h"
#include "core/vn_util.h"
#include "download/dl_fetch.h"
#include "download/segdl_args.h"

namespace {

// The job's stop request, raised by SIGINT and SIGTERM.
int g_stop_request = 0;

void on_signal(int) {
    static_assert(std::atomic_ref<int>::is_always_lock_free);
    std::atomic_ref<int>(g_stop_request).store(1);
}

int usage() {
    fprintf(stderr, "usage: segdl [-p DIR] [-f NAME] [-e EXT] [--limit KIB_PER_S] URL\n");
    return 1;
}

// What the progress line shows: the file, or for a playlist its segments.
struct progress_view_t {
    std::string name;
    int64_t downloaded = 0;
    int64_t total = 0;
    int speed = 0;
    bool tty = false;
    std::chrono::steady_clock::time_point last_print = std::chrono::steady_clock::now();
};

void print(const progress_view_t& v, bool final_line) {
    char size[32] = "?";
    if (v.total > 0) snprintf(size, sizeof size, "%lld", static_cast<long long>(v.total));
    fprintf(stderr, "\r%s: %lld / %s bytes, %d KiB/s   %s", v.name.c_str(), static_cast<long long>(v.downloaded),
            size, v.speed / 1024, final_line ? "\n" : "");
}

// A line now and then: on a terminal it is redrawn in place, elsewhere each is a line.
void print_now_and_then(progress_view_t* v) {
    const auto now = std::chrono::steady_clock::now();
    if (now - v->last_print < std::chrono::milliseconds(v->tty ? 200 : 2000)) return;
    print(*v, !v->tty);
    v->last_print = now;
}

void take_speed(progress_view_t* v, const dl_progress_t& p) {
    if (p.final) {
        if (v->speed == 0 && p.speed > 0) v->speed = p.speed;
    } else if (p.speed >= 0) {
        v->speed = p.speed;
    }
}

void on_file_progress(void* arg, const dl_job_t& job, const dl_progress_t& p) {
    auto* v = static_cast<progress_view_t*>(arg);
    if (v->name.empty()) v->name = job.out_name;
    if (p.downloaded != 0 || p.final) v->downloaded = p.downloaded;
    if (p.total_size != 0) v->total = p.total_size;
    take_speed(v, p);
    print_now_and_then(v);
}

void on_playlist_progress(void* arg, const hls_playlist_t& playlist, const dl_progress_t& p) {
    auto* v = static_cast<progress_view_t*>(arg);
    v->downloaded = playlist.segment_bytes;
    v->total = playlist.estimated_total;
    take_speed(v, p);
    print_now_and_then(v);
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

    dl_job_t job;
    if (!segdl_job_init(&job, url.c_str(), dir.c_str(), name.c_str(), ext.c_str())) return 1;
    const int speed_limit = static_cast<int>(limit_kib * 1024);
    dl_session_t session;
    progress_view_t view;
    view.tty = isatty(2) != 0;
    job.speed_limit = &speed_limit;
    job.stop_request = &g_stop_request;
    job.connect_timeout = static_cast<int>(vn_setting_int("TARSA_DL_CONNECT_TIMEOUT", 30));
    job.session = &session;
    job.publish = on_file_progress;
    job.publish_arg = &view;
    hls_playlist_t playlist;
    playlist.publish = on_playlist_progress;
    playlist.publish_arg = &view;

    const int outcome = dl_fetch_run(&job, &playlist);
    print(view, true);
    if (outcome == SEGDL_COMPLETE) return 0;
    if (outcome == SEGDL_STOPPED) {
        fprintf(stderr, "stopped; run again to resume\n");
        return 2;
    }
    fprintf(stderr, "failed, error code %d\n", job.error_code != DL_OK ? job.error_code : DL_ERR_UNKNOWN);
    return 1;
}
