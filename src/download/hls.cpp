#include "download/hls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/unique_fd.h"
#include "core/vn_util.h"
#include "download/partial_files.h"

namespace {

// Ends the task in state 1 with `code` (0 keeps the code the downloader set).
void fail(task_slot_t* slot, int code) { download_service_fail(slot, code); }

void remove_file(const char* path) {
    if (path && *path) unlink(path);
}

bool is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The address a playlist was finally fetched from: after redirects when the
// downloader recorded it, else the address asked for.
const char* playlist_base(const task_slot_t* slot, const char* requested) {
    return slot->fetched_url[0] ? slot->fetched_url : requested;
}

// Builds the segment directory, the cache root and the relative segment directory
// from the destination and the MD5 of the output name. false when a path would not fit.
bool make_segment_paths(task_slot_t* slot, char* cache_root, size_t root_size) {
    const size_t len = strlen(slot->dst_path);
    const bool slash = len > 0 && slot->dst_path[len - 1] == '/';
    const int a = snprintf(cache_root, root_size, slash ? "%s%s" : "%s/%s", slot->dst_path, DL_CACHE_DIR_NAME);
    const int b = snprintf(slot->segment_dir, sizeof(slot->segment_dir), "%s",
                           dl_segment_dir(slot->dst_path, slot->ofilename).c_str());
    const int c = snprintf(slot->segment_dir_rel, sizeof(slot->segment_dir_rel), "%s",
                           dl_segment_dir_rel(slot->ofilename).c_str());
    return a > 0 && static_cast<size_t>(a) < root_size && b > 0 &&
           static_cast<size_t>(b) < sizeof(slot->segment_dir) && c > 0 &&
           static_cast<size_t>(c) < sizeof(slot->segment_dir_rel);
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
bool write_url_record(const char* path, const char* url) {
    std::string tmp = std::string(path) + ".tmp";
    unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return false;
    const size_t len = strlen(url);
    size_t off = 0;
    while (off < len) {
        ssize_t n = write(fd.get(), url + off, len - off);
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

void segment_path(char* buf, size_t size, const task_slot_t* slot, int index) {
    snprintf(buf, size, "%s/%s.ts", slot->segment_dir, dl_segment_base(index).c_str());
}

void publish_estimate_locked(task_slot_t* slot) {
    if (slot->downloaded_duration != 0)
        slot->estimated_total = slot->segment_bytes * slot->total_duration / slot->downloaded_duration;
}

// Decides where the segment downloads start. Segments on disk are kept only when the
// URL record names exactly this task's source; otherwise the folder is emptied and
// the record rewritten. false when the record cannot be written.
bool resume_segments(task_slot_t* slot) {
    std::string recorded;
    const bool have_record = read_url_record(slot->url_record_path, &recorded);
    if (!have_record || recorded.empty() || recorded != slot->src_url || slot->segments.empty()) {
        if (is_dir(slot->segment_dir)) delete_dir(slot->segment_dir);
        if (!write_url_record(slot->url_record_path, slot->src_url)) {
            VN_Log(VN_LOG_WARN, "write url record [%s] fail: %s", slot->url_record_path, strerror(errno));
            return false;
        }
        return true;
    }

    int index = 0;
    int duration = 0;
    int64_t bytes = 0;
    char path[1100];
    for (; index < static_cast<int>(slot->segments.size()); index++) {
        segment_path(path, sizeof(path), slot, index);
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) break;
        if (st.st_size > 0) {
            bytes += st.st_size;
            duration += slot->segments[static_cast<size_t>(index)]->duration;
        }
    }
    std::lock_guard<std::mutex> lock(g_vars_mutex);
    slot->next_segment = index;
    slot->segment_bytes = bytes;
    slot->downloaded_duration = duration;
    publish_estimate_locked(slot);
    return true;
}

// Fetches the variant playlist named by sub_var_url and parses it. true to go on; on
// false the task has ended (state set).
bool fetch_variant(task_slot_t* slot) {
    char variant_url[1024];
    vn_copy(variant_url, slot->sub_var_url);
    slot->fetched_url[0] = '\0';
    const int rc = try_to_do_segdl(variant_url, slot->dst_path, slot->dst_filename, slot->dst_ext, 0);
    if (rc != 0) {
        VN_Log(VN_LOG_WARN, rc == 2 ? "download stop, src_url=[%s], dst_path[%s], dst_filename[%s], dst_ext[%s]"
                                    : "download file error, src_url=[%s], dst_path[%s], dst_filename[%s], dst_ext[%s]",
               variant_url, slot->dst_path, slot->dst_filename, slot->dst_ext);
        download_service_set_state(slot, rc == 2 ? DL_STATE_STOPPED : DL_STATE_FAILED);
        remove_file(slot->cache_dst_url);
        return false;
    }
    if (is_hls(slot->cache_dst_url) != 1) {
        VN_Log(VN_LOG_WARN, "variant is not a playlist, sub_var_url[%s], cache_dst_url[%s]", variant_url,
               slot->cache_dst_url);
        fail(slot, DL_ERR_PLAYLIST);
        remove_file(slot->cache_dst_url);
        return false;
    }
    const int variants_before = slot->variant_count;
    if (parse_playlist(slot, playlist_base(slot, variant_url), slot->cache_dst_url) != 0) {
        VN_Log(VN_LOG_WARN, "parse_playlist error, sub_var_url[%s], cache_dst_url[%s]", variant_url,
               slot->cache_dst_url);
        fail(slot, DL_ERR_PLAYLIST);
        remove_file(slot->cache_dst_url);
        return false;
    }
    remove_file(slot->cache_dst_url);
    // A variant that is itself a master playlist is not followed any further.
    if (slot->segments.empty()) {
        VN_Log(VN_LOG_WARN, "variant playlist lists no segment (%d nested variants), sub_var_url[%s]",
               slot->variant_count - variants_before, variant_url);
        fail(slot, DL_ERR_PLAYLIST);
        return false;
    }
    return true;
}

// Downloads the segments from next_segment on. true when all are on disk; on false
// the task has ended (state set).
bool fetch_segments(task_slot_t* slot) {
    char done[1100];
    const int count = static_cast<int>(slot->segments.size());
    for (int i = slot->next_segment; i < count; i++) {
        if (download_service_stop_requested(slot)) {
            download_service_set_state(slot, DL_STATE_STOPPED);
            return false;
        }
        const segment_t& seg = *slot->segments[static_cast<size_t>(i)];
        const std::string name = dl_segment_base(i);
        {
            // The downloader publishes a segment's count only when it is not 0; start
            // from 0 so that an empty segment cannot repeat the previous one's count.
            std::lock_guard<std::mutex> lock(g_vars_mutex);
            slot->downloaded = 0;
        }
        const int rc = try_to_do_segdl(seg.url, slot->segment_dir, name.c_str(), "ts", 0);
        if (rc == 1) {
            VN_Log(VN_LOG_WARN, "download file error, src_url=[%s], dst_path[%s], dst_filename[%s], dst_ext[%s]",
                   seg.url, slot->segment_dir, name.c_str(), "ts");
            fail(slot, 0);
            return false;
        }
        if (rc == 2) {
            VN_Log(VN_LOG_WARN, "download stop, rc_url=[%s], dst_path[%s], dst_filename[%s], dst_ext[%s]", seg.url,
                   slot->segment_dir, name.c_str(), "ts");
            download_service_set_state(slot, DL_STATE_STOPPED);
            return false;
        }
        segment_path(done, sizeof(done), slot, i);
        const std::string part = dl_cache_path(done);
        struct stat st;
        if (stat(part.c_str(), &st) != 0 || rename(part.c_str(), done) != 0) {
            VN_Log(VN_LOG_WARN, "segment file [%s] missing after download: %s", part.c_str(), strerror(errno));
            fail(slot, DL_ERR_IO);
            return false;
        }
        std::lock_guard<std::mutex> lock(g_vars_mutex);
        slot->downloaded_duration += seg.duration;
        slot->segment_bytes += st.st_size;
        publish_estimate_locked(slot);
        slot->next_segment = i + 1;
    }
    return true;
}

}  // namespace

void hls_playlist_download(task_slot_t* slot) {
    if (!slot) return;
    {
        std::lock_guard<std::mutex> lock(g_vars_mutex);
        slot->is_playlist = 1;
    }
    char cache_root[1100];
    if (!make_segment_paths(slot, cache_root, sizeof(cache_root))) {
        VN_Log(VN_LOG_WARN, "segment directory path too long, dst_path[%s]", slot->dst_path);
        fail(slot, DL_ERR_SOURCE);
        remove_file(slot->cache_dst_url);
        return;
    }
    if (!slot->url_record_path[0]) {
        vn_copy(slot->url_record_path, dl_record_path(slot->final_path).c_str());
    }

    if (parse_playlist(slot, playlist_base(slot, slot->src_url), slot->cache_dst_url) != 0) {
        VN_Log(VN_LOG_WARN, "parse_playlist error, src_url[%s], cache_dst_url[%s]", slot->src_url,
               slot->cache_dst_url);
        fail(slot, DL_ERR_PLAYLIST);
        remove_file(slot->cache_dst_url);
        return;
    }
    remove_file(slot->cache_dst_url);

    if (slot->segments.empty()) {
        if (slot->variant_count == 0) {
            // Nothing to play: finishing would publish an empty file as a download.
            VN_Log(VN_LOG_WARN, "playlist lists no segment and no variant, src_url[%s]", slot->src_url);
            fail(slot, DL_ERR_PLAYLIST);
            return;
        }
        if (!fetch_variant(slot)) return;
    }

    if (!resume_segments(slot)) {
        fail(slot, DL_ERR_IO);
        return;
    }
    if ((!is_dir(cache_root) && mkdir(cache_root, 0777) != 0 && errno != EEXIST) ||
        (!is_dir(slot->segment_dir) && mkdir(slot->segment_dir, 0777) != 0 && errno != EEXIST)) {
        VN_Log(VN_LOG_WARN, "mkdir segment directory [%s] fail: %s", slot->segment_dir, strerror(errno));
        fail(slot, DL_ERR_SOURCE);
        return;
    }
    slot->segments_running = 1;

    if (!fetch_segments(slot)) return;

    if (dump_to_m3u8(slot) != 0) {
        // The segments stay on disk with the URL record, so a new task resumes.
        fail(slot, DL_ERR_IO);
        return;
    }
    remove_file(slot->url_record_path);
    remove_file(slot->cache_dst_url);
    std::lock_guard<std::mutex> lock(g_vars_mutex);
    slot->state = DL_STATE_FINISHED;
    slot->playlist_finished = 1;
}
