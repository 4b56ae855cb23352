/*
 * Runs the job with its stall-watchdog restarts, then finishes the fetched file by what is_hls
 * finds in it: 1 passes to the playlist part, -1 fails, anything else renames the cached file to
 * its final name.
 */
#include "download/dl_fetch.h"

#include <cstdio>

#include "core/vn_util.h"
#include "download/hls_parser.h"
#include "download/proto_text.h"

int dl_fetch_run(dl_job_t* job, hls_playlist_t* playlist) {
    const int ret = dl_job_run_until_done(job);
    if (ret == SEGDL_STOPPED) {
        VN_Log(VN_LOG_WARN, "download stop, ret = %d", ret);
        return SEGDL_STOPPED;
    }
    if (ret == SEGDL_FAILED) {
        VN_Log(VN_LOG_WARN, "download error, url=[%s], path=[%s], ret=[%d]", url_redact(job->url.c_str()).c_str(),
               job->path.c_str(), ret);
        return SEGDL_FAILED;
    }
    const int kind = is_hls(job->cache_path.c_str());
    if (kind == 1) return hls_playlist_download(job, playlist);
    // When is_hls gives -1, job->error_code keeps whatever the run left in it; only a failed
    // rename is recorded as DL_ERR_IO.
    if (kind == -1 || rename(job->cache_path.c_str(), job->final_path.c_str()) != 0) {
        VN_Log(VN_LOG_WARN, "download file error, url=[%s]", job->final_path.c_str());
        if (kind != -1) job->error_code = DL_ERR_IO;
        return SEGDL_FAILED;
    }
    VN_Log(VN_LOG_DEBUG, "download file OK! src[%s], dst[%s]", url_redact(job->url.c_str()).c_str(),
           job->final_path.c_str());
    return SEGDL_COMPLETE;
}
