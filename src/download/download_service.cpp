/*
 * Runs download tasks for the service API and the segdl entry points, each bound to a task slot in
 * g_vars. The API only ever uses g_vars[0]: task creation fills it and starts a worker thread, the
 * worker runs the engine through run_for_slot, and the engine's publish callbacks write progress
 * and names back into the slot. Slot fields read by clients are guarded by g_vars_mutex, while
 * stop_request and the speed limit are plain ints read and written atomically. A task is created,
 * polled with task_info, and then stopped or destroyed, which joins the worker and clears the slot
 * for the next create.
 */
#include "download/download_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "core/settings.h"
#include "core/vn_util.h"
#include "download/dl_fetch.h"
#include "download/partial_files.h"
#include "download/proto_text.h"
#include "download/segdl_args.h"

// The handle given to clients is a pointer into this array; the task functions reject any handle
// other than &g_vars[0].
task_slot_t g_vars[MAX_DOWNLOAD_TASK_NUM];
std::mutex g_vars_mutex;
user_params_t user_params;

namespace {

// Incremented on create and decremented on stop, destroy or a failed thread start; checked against
// MAX_DOWNLOAD_TASK_NUM before a create.
std::atomic<int> g_task_count{0};

// Wraps a plain field so that fields shared with other threads (stop flags, speed limit, timeout)
// get atomic access without changing their declared type.
template <typename T>
std::atomic_ref<T> atomic(T& v) {
    return std::atomic_ref<T>(v);
}

// lstat does not follow links, so a dangling symlink still counts as present and is unlinked
// itself.
bool path_exists(const std::string& p) {
    struct stat sb{};
    return lstat(p.c_str(), &sb) == 0;
}

// Frees the slot: segments, texts and progress. The worker must have ended.
void clear_slot(task_slot_t* slot) {
    // Move-assigning over a joinable std::thread calls std::terminate, which is why the worker
    // must have been joined first.
    std::lock_guard<std::mutex> lock(g_vars_mutex);
    task_slot_t fresh;
    *slot = std::move(fresh);
}

// A report of the engine in the slot's progress fields. REQUIRES: g_vars_mutex held.
void apply_progress(task_slot_t* slot, const dl_progress_t& p) {
    // In the final report, downloaded is taken even when 0 (an empty file); speed is only filled
    // when none was seen. Example: a 3,000,000-byte file done in 0.5 s leaves slot speed 0 and
    // gets the engine's average of 6,000,000.
    if (p.final) {
        // A small file may finish within the engine's first speed window.
        if (slot->speed == 0 && p.speed > 0) slot->speed = p.speed;
        slot->downloaded = p.downloaded;
        if (p.total_size != 0) slot->total_size = p.total_size;
        return;
    }
    // In other reports, 0 (speed -1) means not known yet, so such fields never overwrite what the
    // slot holds.
    if (p.downloaded != 0) slot->downloaded = p.downloaded;
    if (p.total_size != 0) slot->total_size = p.total_size;
    if (p.speed >= 0) slot->speed = p.speed;
    if (p.state != 0) slot->state = p.state;
}

// The reports of the task's job: progress, and the names of its file as soon as they
// are chosen (a restart keeps the first ones).
void publish_to_slot(void* arg, const dl_job_t& job, const dl_progress_t& p) {
    auto* slot = static_cast<task_slot_t*>(arg);
    std::lock_guard<std::mutex> lock(g_vars_mutex);
    // Names are copied only while the slot has none, so a watchdog restart, which chooses names
    // again, cannot change what clients see.
    if (slot->final_path[0] == '\0' && !job.final_path.empty()) {
        vn_copy(slot->final_path, job.final_path.c_str());
        vn_copy(slot->ofilename, job.out_name.c_str());
        vn_copy(slot->dst_filename, job.out_base.c_str());
        vn_copy(slot->dst_ext, job.out_ext.c_str());
        vn_copy(slot->cache_dst_url, job.cache_path.c_str());
    }
    apply_progress(slot, p);
}

// The reports of the playlist part: the segments' progress and the playlist's sizes.
void publish_playlist_to_slot(void* arg, const hls_playlist_t& playlist, const dl_progress_t& p) {
    auto* slot = static_cast<task_slot_t*>(arg);
    std::lock_guard<std::mutex> lock(g_vars_mutex);
    // Once set, task_info reports the playlist's estimated total and segment bytes instead of the
    // file's sizes.
    slot->is_playlist = 1;
    slot->estimated_total = playlist.estimated_total;
    slot->segment_bytes = playlist.segment_bytes;
    apply_progress(slot, p);
}

// Runs `job` for the slot (and, with a playlist record, what follows from its file):
// what the engine needs from the service goes into the records, and the engine's
// reports come back into the slot. The outcome; a failure's code is in the slot.
int run_for_slot(task_slot_t* slot, dl_job_t* job, hls_playlist_t* playlist, bool until_done) {
    {
        // rootdir is copied under the lock because task_info and create touch the same slot from
        // other threads.
        std::lock_guard<std::mutex> lock(g_vars_mutex);
        job->rootdir = slot->rootdir;
    }
    // The engine keeps these pointers and reads them atomically during the run, so a speed change
    // or a stop request takes effect on a running task; the slot must outlive the run.
    job->speed_limit = &user_params.max_speed;
    job->stop_request = &slot->stop_request;
    job->connect_timeout = download_service_connect_timeout();
    job->session = &slot->session;
    job->publish = publish_to_slot;
    job->publish_arg = slot;
    int result;
    if (playlist != nullptr) {
        playlist->publish = publish_playlist_to_slot;
        playlist->publish_arg = slot;
        result = dl_fetch_run(job, playlist);
    } else {
        result = until_done ? dl_job_run_until_done(job) : dl_job_run(job);
    }
    // Only a failure with a cause overwrites err_code; without one, task_info later reports
    // DL_ERR_UNKNOWN.
    if (result == SEGDL_FAILED && job->error_code != DL_OK) {
        std::lock_guard<std::mutex> lock(g_vars_mutex);
        slot->err_code = job->error_code;
    }
    return result;
}

// The task's end in the slot: 5 (a playlist with its local playlist written), 1 or 2.
void end_task(task_slot_t* slot, int outcome) {
    std::lock_guard<std::mutex> lock(g_vars_mutex);
    // playlist_finished tells task_info that the local playlist is written, not only that a run
    // completed.
    if (outcome == SEGDL_COMPLETE) {
        slot->state = DL_STATE_FINISHED;
        if (slot->is_playlist) slot->playlist_finished = 1;
    } else {
        slot->state = outcome == SEGDL_STOPPED ? DL_STATE_STOPPED : DL_STATE_FAILED;
    }
}

void do_download_thread(task_slot_t* slot) {
    if (slot != &g_vars[0]) {
        VN_Log(VN_LOG_WARN, "g_vars index find error");
        return;
    }
    dl_job_t job;
    hls_playlist_t playlist;
    int outcome = SEGDL_FAILED;
    // A job that cannot be initialised ends as SEGDL_FAILED with no code, which task_info turns
    // into DL_ERR_UNKNOWN.
    if (segdl_job_init(&job, slot->src_url, slot->dst_path, slot->dst_filename, slot->dst_ext))
        outcome = run_for_slot(slot, &job, &playlist, true);
    end_task(slot, outcome);
}

int stop_or_destroy(task_handle_t* handle, bool destroy) {
    if (handle == nullptr || *handle == nullptr) return -ENOENT;
    task_slot_t* slot = *handle;
    if (slot != &g_vars[0]) return -ENOENT;
    // With no worker to join, it returns 0 and leaves the slot and the task count untouched.
    if (!slot->thread.joinable()) return 0;
    // The engine checks the flag at least once per transfer pass, so the join waits at most for
    // the current pass to end.
    atomic(slot->stop_request).store(1);
    slot->thread.join();
    int state;
    {
        std::lock_guard<std::mutex> lock(g_vars_mutex);
        state = slot->state;
    }
    // A destroyed task's files go unless it finished; ofilename is empty when names were never
    // chosen, and then nothing is deleted.
    if (destroy && state != DL_STATE_FINISHED) {
        VN_Log(VN_LOG_INFO, "task_destroy delete_segdl_ download_file dst_path[%s], ofilename[%s]", slot->dst_path,
               slot->ofilename);
        if (slot->dst_path[0] != '\0' && slot->ofilename[0] != '\0')
            delete_segdl_download_file(slot->dst_path, slot->ofilename);
    }
    clear_slot(slot);
    *handle = nullptr;
    g_task_count.fetch_sub(1);
    return 0;
}

}  // namespace

// Runs on the caller's thread with watchdog restarts, reporting into the slot at `index`; no
// worker is started.
int try_to_do_segdl(const char* url, const char* path, const char* filename, const char* ext, int index) {
    dl_job_t job;
    if (!segdl_job_init(&job, url, path, filename, ext) || index < 0 || index >= MAX_DOWNLOAD_TASK_NUM)
        return SEGDL_FAILED;
    return run_for_slot(&g_vars[index], &job, nullptr, true);
}

int segdl(int argc, char** argv) {
    dl_job_t job;
    int index = -1;
    // Arguments come from the command line, and the job runs once, without restarts.
    if (segdl_parse_args(argc, argv, &job, &index) != 0 || index < 0 || index >= MAX_DOWNLOAD_TASK_NUM)
        return SEGDL_FAILED;
    return run_for_slot(&g_vars[index], &job, nullptr, false);
}

int download_service_init() {
    // A worker left from before must end before its slot is cleared.
    if (g_vars[0].thread.joinable()) {
        atomic(g_vars[0].stop_request).store(1);
        g_vars[0].thread.join();
    }
    clear_slot(&g_vars[0]);
    g_task_count.store(0);
    // 0 means unlimited; the connect timeout comes from TARSA_DL_CONNECT_TIMEOUT, 30 s by default.
    atomic(user_params.max_speed).store(0);
    atomic(user_params.connect_timeout).store(static_cast<int>(vn_setting_int("TARSA_DL_CONNECT_TIMEOUT", 30)));
    return 0;
}

int download_service_task_create(const p2p_task_param_t* param, task_handle_t* handle) {
    if (param == nullptr) {
        VN_Log(VN_LOG_WARN, "hls p2p_task_param_t == NULL error");
        return -1;
    }
    if (handle == nullptr) {
        VN_Log(VN_LOG_WARN, "hls task_handle_t addr == NULL error");
        return -1;
    }
    if (param->url == nullptr || param->url[0] == '\0' || param->path == nullptr) {
        VN_Log(VN_LOG_WARN, "hls p2p_task_param_t error,input:url[%s], rootdir[%s], output:path[%s]",
               param->url != nullptr ? url_redact(param->url).c_str() : "null",
               param->rootdir != nullptr ? param->rootdir : "null", param->path != nullptr ? param->path : "null");
        return -1;
    }
    if (*handle != nullptr) {
        VN_Log(VN_LOG_WARN, "hls task_handle_t already exist");
        return -1;
    }
    if (g_task_count.load() >= MAX_DOWNLOAD_TASK_NUM) {
        VN_Log(VN_LOG_WARN, "hls MAX_DOWNLOAD_TASK_NUM reached");
        return -1;
    }
    task_slot_t* slot = &g_vars[0];
    // A finished task still holds src_url, so a new create fails until the old handle is stopped
    // or destroyed.
    if (slot->src_url[0] != '\0' || slot->thread.joinable()) return -1;
    clear_slot(slot);
    // Counted before the thread starts and uncounted if it cannot start.
    g_task_count.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(g_vars_mutex);
        vn_copy(slot->src_url, param->url);
        if (param->rootdir != nullptr && param->rootdir[0] != '\0') vn_copy(slot->rootdir, param->rootdir);
        vn_copy(slot->dst_path, param->path);
        if (param->filename != nullptr && param->filename[0] != '\0') vn_copy(slot->dst_filename, param->filename);
        if (param->ext != nullptr && param->ext[0] != '\0') vn_copy(slot->dst_ext, param->ext);
        slot->state = DL_STATE_CREATED;
        slot->err_code = 0;
        // Cleared before the worker starts; a flag left from the last stop would end the new task
        // at once.
        atomic(slot->stop_request).store(0);
    }
    try {
        // std::thread throws std::system_error when no thread can be created.
        slot->thread = std::thread(do_download_thread, slot);
    } catch (const std::system_error& e) {
        VN_Log(VN_LOG_WARN, "pthread_create do_download_thread error, ret = %d", e.code().value());
        clear_slot(slot);
        g_task_count.fetch_sub(1);
        return -1;
    }
    *handle = slot;
    return 0;
}

int download_service_task_info(task_handle_t handle, task_info_t* info) {
    if (handle == nullptr || info == nullptr) return -1;
    if (handle != &g_vars[0]) {
        VN_Log(VN_LOG_WARN, "download_service_task_info task_handle_t error");
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_vars_mutex);
    if (handle->src_url[0] == '\0') {
        VN_Log(VN_LOG_WARN, "download_service_task_info src_url NULL");
        return -1;
    }
    // For a playlist, a FINISHED state without the playlist_finished mark is shown as DOWNLOADING,
    // and sizes come from the segment totals.
    if (handle->is_playlist) {
        info->state = handle->state == DL_STATE_FINISHED && !handle->playlist_finished ? DL_STATE_DOWNLOADING
                                                                                      : handle->state;
        if (handle->playlist_finished) info->state = DL_STATE_FINISHED;
        info->total_size = handle->estimated_total;
        info->downloaded = handle->segment_bytes;
    } else {
        info->state = handle->state;
        info->total_size = handle->total_size;
        info->downloaded = handle->downloaded;
    }
    info->speed = handle->speed;
    vn_copy(info->szFilename, handle->ofilename);
    if (info->state == DL_STATE_FAILED) {
        // Stored back in the slot, so every later call reports the same code for this failure.
        if (handle->err_code == DL_OK) handle->err_code = DL_ERR_UNKNOWN;  // kept from now on
        info->error_code = handle->err_code;
    } else {
        info->error_code = 0;
    }
    return 0;
}

int download_service_task_stop(task_handle_t* handle) { return stop_or_destroy(handle, false); }

int download_service_task_destroy(task_handle_t* handle) { return stop_or_destroy(handle, true); }

int download_service_set_speed_limit(int bytes_per_second) {
    // Negative values clamp to 0 (unlimited). Running jobs read this field through their pointer,
    // so the change reaches tasks already in progress.
    atomic(user_params.max_speed).store(bytes_per_second < 0 ? 0 : bytes_per_second);
    return 0;
}

int delete_segdl_download_file(const char* dst_path, const char* filename) {
    if (dst_path == nullptr || dst_path[0] == '\0') {
        VN_Log(VN_LOG_WARN, "delete_download_file path = NULL");
        return -1;
    }
    if (filename == nullptr || filename[0] == '\0') {
        VN_Log(VN_LOG_WARN, "delete_download_file filename = NULL");
        return -1;
    }
    VN_Log(VN_LOG_INFO, "delete_segdl_download_file dst_path[%s], filename[%s]", dst_path, filename);
    // The name comes from a task record: it may name one file in the directory, never
    // a path elsewhere.
    if (strchr(filename, '/') != nullptr || strcmp(filename, ".") == 0 || strcmp(filename, "..") == 0) {
        VN_Log(VN_LOG_WARN, "delete_download_file filename[%s] is not a file name", filename);
        return -1;
    }
    // Both strings were checked non-empty above, so strlen(dst_path) - 1 is a valid index.
    bool slash = dst_path[strlen(dst_path) - 1] == '/';
    std::string file = std::string(dst_path) + (slash ? "" : "/") + filename;
    // The segment directory and the three partial-file paths are derived from the same directory
    // and name by the partial_files helpers.
    std::string seg = dl_segment_dir(dst_path, filename);
    std::string partial[3];
    dl_partial_paths(dst_path, filename, partial);
    struct {
        std::string path;
        const char* fmt;
    } parts[] = {{file, "removing url[%s]"},
                 {partial[0], "removing bak_url[%s]"},
                 {partial[1], "removing bcache_url[%s]"},
                 {partial[2], "removing st_url[%s]"}};
    for (const auto& p : parts) {
        if (!path_exists(p.path)) continue;
        VN_Log(VN_LOG_INFO, p.fmt, p.path.c_str());
        unlink(p.path.c_str());
    }
    struct stat sb{};
    // delete_dir is called only for a real directory; lstat does not follow a symlink at that
    // path.
    if (lstat(seg.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) delete_dir(seg.c_str());
    return 0;
}

int download_service_speed_limit() { return atomic(user_params.max_speed).load(std::memory_order_relaxed); }

int download_service_connect_timeout() {
    int t = atomic(user_params.connect_timeout).load(std::memory_order_relaxed);
    // A setting of 0 or less falls back to 30 seconds.
    return t > 0 ? t : 30;
}
