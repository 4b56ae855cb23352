// Benchmark driver: runs one playlist task through the download service and waits
// for it to end. Usage: hls_fetch <playlist URL> <destination folder>
// Exit status 0 when the task finished, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <thread>

#include "download/download_service.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <playlist URL> <destination folder>\n", argv[0]);
        return 2;
    }
    download_service_init();
    p2p_task_param_t p;
    p.url = argv[1];
    p.path = argv[2];
    p.filename = "bench";
    p.ext = "m3u8";
    task_handle_t handle = nullptr;
    if (download_service_task_create(&p, &handle) != 0) return 1;
    task_info_t info{};
    for (;;) {
        if (download_service_task_info(handle, &info) != 0) return 1;
        if (info.state == DL_STATE_FAILED || info.state == DL_STATE_STOPPED || info.state == DL_STATE_FINISHED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    download_service_task_stop(&handle);
    printf("state %d code %d bytes %lld\n", info.state, info.error_code, static_cast<long long>(info.downloaded));
    return info.state == DL_STATE_FINISHED ? 0 : 1;
}
