#include "download/hls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/unique_fd.h"
#include "core/vn_util.h"
#include "download/partial_files.h"
#include "download/segdl_args.h"

namespace {

void remove_file(const std::string& path) {
    if (!path.empty()) unlink(path.c_str());
}

bool is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool stop_requested(const dl_job_t* job) {
    return job->stop_request != nullptr &&
           std::atomic_ref<int>(*const_cast<int*>(job->stop_request)).load(std::memory_order_relaxed) != 0;
}

void publish(const hls_playlist_t* pl, const dl_progress_t& file = dl_progress_t{}) {
    if (pl->publish != nullptr) pl->publish(pl->publish_arg, *pl, file);
}

// The files of a playlist run as jobs of their own that take over what the task's job
// carries from outside; their reports reach the playlist's publish callback.
int fetch(const dl_job_t& task, hls_playlist_t* pl, dl_job_t* file, int overwrite) {
    file->rootdir = task.rootdir;
    file->overwrite = overwrite;
    file->speed_limit = task.speed_limit;
    file->stop_request = task.stop_request;
    file->connect_timeout = task.connect_timeout;
    file->session = task.session;
    file->publish = [](void* arg, const dl_job_t&, const dl_progress_t& p) {
        publish(static_cast<const hls_playlist_t*>(arg), p);
    };
    file->publish_arg = pl;
    return dl_job_run_until_done(file);
}

// The address a playlist was finally fetched from: after redirects when the engine
// recorded it, else the address asked for.
const char* playlist_base(const dl_job_t& fetched) {
    return !fetched.fetched_url.empty() ? fetched.fetched_url.c_str() : fetched.url.c_str();
}

// Where the playlist goes: the local playlist and its URL record beside it, the cache
// root, and the segment directory (absolute and relative), named by the MD5 of the
// local playlist's name. false when a path would not fit.
bool make_segment_paths(const dl_job_t& job, hls_playlist_t* pl, char* cache_root, size_t root_size) {
    const char* dst = job.path.c_str();
    const bool slash = !job.path.empty() && job.path.back() == '/';
    const int a = snprintf(cache_root, root_size, slash ? "%s%s" : "%s/%s", dst, DL_CACHE_DIR_NAME);
    const int b = snprintf(pl->segment_dir, sizeof(pl->segment_dir), "%s",
                           dl_segment_dir(dst, job.out_name.c_str()).c_str());
    const int c = snprintf(pl->segment_dir_rel, sizeof(pl->segment_dir_rel), "%s",
                           dl_segment_dir_rel(job.out_name.c_str()).c_str());
    const int d = snprintf(pl->final_path, sizeof(pl->final_path), "%s", job.final_path.c_str());
    const int e = snprintf(pl->url_record_path, sizeof(pl->url_record_path), "%s",
                           dl_record_path(job.final_path).c_str());
    return a > 0 && static_cast<size_t>(a) < root_size && b > 0 && static_cast<size_t>(b) < sizeof(pl->segment_dir) &&
           c > 0 && static_cast<size_t>(c) < sizeof(pl->segment_dir_rel) && d > 0 &&
           static_cast<size_t>(d) < sizeof(pl->final_path) && e > 0 &&
           static_cast<size_t>(e) < sizeof(pl->url_record_path);
}

// First line of the URL record file; false when it does not exist or cannot be read.
bool read_url_record(const char* path, std::string* line) {
    FILE* f = fopen(path, "re");
    if (!f) return false;
    char buf[1024];
    read_chomp_line(f, buf, sizeof(buf));
    fclose(f);
    *line = buf;
    return true;
}

// Writes the source URL, without a line end, atomically into the URL record file.
bool write_url_record(const char* path, const std::string& url) {
    std::string tmp = std::string(path) + ".tmp";
    unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return false;
    size_t off = 0;
    while (off < url.size()) {
        ssize_t n = write(fd.get(), url.data() + off, url.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            unlink(tmp.c_str());
            return false;
        }
        off += static_cast<size_t>(n);
    }
    if (fsync(fd.get()) != 0 || close(fd.release()) != 0 || rename(tmp.c_str(), path) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::string segment_path(const hls_playlist_t* pl, int index) {
    return std::string(pl->segment_dir) + "/" + dl_segment_base(index) + ".ts";
}

void update_estimate(hls_playlist_t* pl) {
    if (pl->downloaded_duration != 0)
        pl->estimated_total = pl->segment_bytes * pl->total_duration / pl->downloaded_duration;
}

// Decides where the segment downloads start. Segments on disk are kept only when the
// URL record names exactly this task's source; otherwise the folder is emptied and
// the record rewritten. false when the record cannot be written.
bool resume_segments(const std::string& src_url, hls_playlist_t* pl) {
    std::string recorded;
    const bool have_record = read_url_record(pl->url_record_path, &recorded);
    if (!have_record || recorded.empty() || recorded != src_url || pl->segments.empty()) {
        if (is_dir(pl->segment_dir)) delete_dir(pl->segment_dir);
        if (!write_url_record(pl->url_record_path, src_url)) {
            VN_Log(VN_LOG_WARN, "write url record [%s] fail: %s", pl->url_record_path, strerror(errno));
            return false;
        }
        return true;
    }

    int index = 0;
    for (; index < static_cast<int>(pl->segments.size()); index++) {
        struct stat st;
        if (stat(segment_path(pl, index).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) break;
        if (st.st_size > 0) {
            pl->segment_bytes += st.st_size;
            pl->downloaded_duration += pl->segments[static_cast<size_t>(index)]->duration;
        }
    }
    pl->next_segment = index;
    update_estimate(pl);
    return true;
}

// Fetches the variant playlist named by sub_var_url and parses it. SEGDL_COMPLETE to
// go on with its segments; SEGDL_FAILED (job->error_code set) or SEGDL_STOPPED.
int fetch_variant(dl_job_t* job, hls_playlist_t* pl) {
    const std::string variant_url = pl->sub_var_url;
    dl_job_t variant;
    int rc = SEGDL_FAILED;
    if (segdl_job_init(&variant, variant_url.c_str(), job->path.c_str(), job->out_base.c_str(), job->out_ext.c_str()))
        rc = fetch(*job, pl, &variant, 0);
    if (rc != SEGDL_COMPLETE) {
        VN_Log(VN_LOG_WARN,
               rc == SEGDL_STOPPED ? "download stop, src_url=[%s], dst_path[%s], dst_filename[%s], dst_ext[%s]"
                                   : "download file error, src_url=[%s], dst_path[%s], dst_filename[%s], dst_ext[%s]",
               variant_url.c_str(), job->path.c_str(), job->out_base.c_str(), job->out_ext.c_str());
        if (rc == SEGDL_FAILED && variant.error_code != DL_OK) job->error_code = variant.error_code;
        remove_file(variant.cache_path);
        return rc;
    }
    const char* fetched = variant.cache_path.c_str();
    if (is_hls(fetched) != 1) {
        VN_Log(VN_LOG_WARN, "variant is not a playlist, sub_var_url[%s], cache_dst_url[%s]", variant_url.c_str(),
               fetched);
        job->error_code = DL_ERR_PLAYLIST;
        remove_file(variant.cache_path);
        return SEGDL_FAILED;
    }
    const int variants_before = pl->variant_count;
    if (parse_playlist(pl, playlist_base(variant), fetched) != 0) {
        VN_Log(VN_LOG_WARN, "parse_playlist error, sub_var_url[%s], cache_dst_url[%s]", variant_url.c_str(), fetched);
        job->error_code = DL_ERR_PLAYLIST;
        remove_file(variant.cache_path);
        return SEGDL_FAILED;
    }
    remove_file(variant.cache_path);
    // A variant that is itself a master playlist is not followed any further.
    if (pl->segments.empty()) {
        VN_Log(VN_LOG_WARN, "variant playlist lists no segment (%d nested variants), sub_var_url[%s]",
               pl->variant_count - variants_before, variant_url.c_str());
        job->error_code = DL_ERR_PLAYLIST;
        return SEGDL_FAILED;
    }
    return SEGDL_COMPLETE;
}

// Downloads the segments from next_segment on; each becomes b_<i>.ts only by a rename
// once it is complete. The outcome.
int fetch_segments(dl_job_t* job, hls_playlist_t* pl) {
    const int count = static_cast<int>(pl->segments.size());
    for (int i = pl->next_segment; i < count; i++) {
        if (stop_requested(job)) return SEGDL_STOPPED;
        const segment_t& seg = *pl->segments[static_cast<size_t>(i)];
        const std::string name = dl_segment_base(i);
        dl_job_t file;
        int rc = SEGDL_FAILED;
        if (segdl_job_init(&file, seg.url, pl->segment_dir, name.c_str(), "ts")) rc = fetch(*job, pl, &file, 1);
        if (rc == SEGDL_FAILED) {
            VN_Log(VN_LOG_WARN, "download file error, src_url=[%s], dst_path[%s], dst_filename[%s], dst_ext[%s]",
                   seg.url, pl->segment_dir, name.c_str(), "ts");
            if (file.error_code != DL_OK) job->error_code = file.error_code;
            return SEGDL_FAILED;
        }
        if (rc == SEGDL_STOPPED) {
            VN_Log(VN_LOG_WARN, "download stop, rc_url=[%s], dst_path[%s], dst_filename[%s], dst_ext[%s]", seg.url,
                   pl->segment_dir, name.c_str(), "ts");
            return SEGDL_STOPPED;
        }
        const std::string done = segment_path(pl, i);
        struct stat st;
        if (stat(file.cache_path.c_str(), &st) != 0 || rename(file.cache_path.c_str(), done.c_str()) != 0) {
            VN_Log(VN_LOG_WARN, "segment file [%s] missing after download: %s", file.cache_path.c_str(),
                   strerror(errno));
            job->error_code = DL_ERR_IO;
            return SEGDL_FAILED;
        }
        pl->downloaded_duration += seg.duration;
        pl->segment_bytes += st.st_size;
        update_estimate(pl);
        pl->next_segment = i + 1;
        publish(pl);
    }
    return SEGDL_COMPLETE;
}

}  // namespace

int hls_playlist_download(dl_job_t* job, hls_playlist_t* pl) {
    publish(pl);
    const std::string fetched = job->cache_path;
    char cache_root[1100];
    if (!make_segment_paths(*job, pl, cache_root, sizeof(cache_root))) {
        VN_Log(VN_LOG_WARN, "segment directory path too long, dst_path[%s]", job->path.c_str());
        job->error_code = DL_ERR_SOURCE;
        remove_file(fetched);
        return SEGDL_FAILED;
    }

    if (parse_playlist(pl, playlist_base(*job), fetched.c_str()) != 0) {
        VN_Log(VN_LOG_WARN, "parse_playlist error, src_url[%s], cache_dst_url[%s]", job->url.c_str(),
               fetched.c_str());
        job->error_code = DL_ERR_PLAYLIST;
        remove_file(fetched);
        return SEGDL_FAILED;
    }
    remove_file(fetched);

    if (pl->segments.empty()) {
        if (pl->variant_count == 0) {
            // Nothing to play: finishing would publish an empty file as a download.
            VN_Log(VN_LOG_WARN, "playlist lists no segment and no variant, src_url[%s]", job->url.c_str());
            job->error_code = DL_ERR_PLAYLIST;
            return SEGDL_FAILED;
        }
        const int rc = fetch_variant(job, pl);
        if (rc != SEGDL_COMPLETE) return rc;
    }

    if (!resume_segments(job->url, pl)) {
        job->error_code = DL_ERR_IO;
        return SEGDL_FAILED;
    }
    publish(pl);
    if ((!is_dir(cache_root) && mkdir(cache_root, 0777) != 0 && errno != EEXIST) ||
        (!is_dir(pl->segment_dir) && mkdir(pl->segment_dir, 0777) != 0 && errno != EEXIST)) {
        VN_Log(VN_LOG_WARN, "mkdir segment directory [%s] fail: %s", pl->segment_dir, strerror(errno));
        job->error_code = DL_ERR_SOURCE;
        return SEGDL_FAILED;
    }

    const int rc = fetch_segments(job, pl);
    if (rc != SEGDL_COMPLETE) return rc;

    if (dump_to_m3u8(pl) != 0) {
        // The segments stay on disk with the URL record, so a new task resumes.
        job->error_code = DL_ERR_IO;
        return SEGDL_FAILED;
    }
    remove_file(pl->url_record_path);
    return SEGDL_COMPLETE;
}
