// Download service: the boundary between task management and the download engine.
// One download runs at a time in the slot g_vars[0]; its worker thread fills a job
// record and a playlist record from the slot and fetches the source to its end with
// the engine (dl_fetch_run: the file, or a playlist's segments and local playlist),
// while status tracking polls its progress with download_service_task_info. The
// engine's reports and its outcome reach the slot in one place (the worker's publish
// callbacks and its end).
//
// Threads: the download_service_* functions may be called from any thread, but
// create/stop/destroy of one task are serialised by their caller (the main thread).
// The slot's progress fields (state, sizes, speed, error code and the playlist
// progress fields) are written by the worker and read elsewhere: read and write them
// only with g_vars_mutex held.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>

#include "download/dl_record.h"         // download states DL_STATE_*, result codes DL_ERR_*
#include "download/partial_files.h"  // delete_dir

// The one task slot. Text fields are zero-terminated and cut to their size.
struct task_slot_t {
    std::thread thread;               // worker; not joinable when no worker exists
    char src_url[1024] = {};
    char final_path[1024] = {};       // finished file: dir + base name (+ "-n") + "." + ext
    char cache_dst_url[1024] = {};    // final_path + ".bcache"
    char dst_path[1024] = {};         // destination directory given at creation
    char ofilename[1024] = {};        // last component of final_path
    char dst_filename[1024] = {};     // base name (replaced by the chosen one)
    char rootdir[1024] = {};          // disk mount point (may be empty), for the FAT32 check
    char dst_ext[10] = {};            // extension (replaced by the chosen one)
    int stop_request = 0;             // set by stop/destroy; accessed atomically (std::atomic_ref)
    dl_session_t session;             // the engine's kept connection and free-space check; worker only

    // Progress: g_vars_mutex held.
    int64_t total_size = 0;           // bytes of the file being fetched, once known
    int64_t downloaded = 0;           // bytes of it on disk
    int state = 0;                    // DL_STATE_*
    int speed = 0;                    // bytes per second
    int err_code = 0;                 // DL_ERR_* of the task's failure, 0 while there is none

    // A playlist task's progress (the playlist record stays with the worker).
    int is_playlist = 0;              // the fetched source is a playlist
    int playlist_finished = 0;        // its local playlist is written
    int64_t estimated_total = 0;      // bytes the segments will take, estimated from those fetched
    int64_t segment_bytes = 0;        // bytes of the segments on disk
};

// A task handle is the address of the slot.
using task_handle_t = task_slot_t*;

// Parameters of a new task, read during creation only. url and path are required.
struct p2p_task_param_t {
    const char* url = nullptr;
    const char* rootdir = nullptr;
    const char* path = nullptr;
    const char* filename = nullptr;
    const char* ext = nullptr;
    int reserved = 0;  // not read
};

// Filled by download_service_task_info.
struct task_info_t {
    int state = 0;
    int error_code = 0;
    int64_t total_size = 0;
    int64_t downloaded = 0;
    int speed = 0;             // bytes per second
    char szFilename[1024] = {};
};

// Tunables read by running transfers; access through the functions below or atomically.
struct user_params_t {
    int max_speed = 0;        // bytes per second, 0 = unlimited
    int connect_timeout = 30; // seconds; 30 when 0
};

constexpr int MAX_DOWNLOAD_TASK_NUM = 1;

extern task_slot_t g_vars[MAX_DOWNLOAD_TASK_NUM];
extern std::mutex g_vars_mutex;  // guards the progress fields of g_vars
extern user_params_t user_params;

// ---- Operations (any thread unless noted) ----------------------------------

// Clears the slot and the task counter; speed limit 0, connect timeout
// TARSA_DL_CONNECT_TIMEOUT (30 s). Call once, before any other operation, with no task.
int download_service_init();

// Starts a download into the free slot. *handle must be null; on success it holds the
// new handle. 0 on success, -1 on every failure (logged).
int download_service_task_create(const p2p_task_param_t* param, task_handle_t* handle);

// Fills *info from the slot. 0, or -1 for a missing or foreign handle or a free slot.
int download_service_task_info(task_handle_t handle, task_info_t* info);

// Stops the worker (returns within a few seconds), frees the slot and clears *handle.
// Files stay on disk so that a new task for the same source resumes.
// 0 (also when the worker has already ended); -ENOENT when handle or *handle is null.
int download_service_task_stop(task_handle_t* handle);

// As stop; in addition every file of an unfinished task is deleted.
int download_service_task_destroy(task_handle_t* handle);

// Bytes per second, 0 = unlimited; the running transfer takes it within one pass. 0.
int download_service_set_speed_limit(int bytes_per_second);

// Deletes "<dir>/<name>", its ".bak", ".bcache", ".bcache.st" and the segment
// directory ".TarsaDownloadCache/<md5 of name>". 0, or -1 when an argument is missing.
int delete_segdl_download_file(const char* dst_path, const char* filename);

// ---- One file for a slot (the worker fetches the task's source with dl_fetch_run) ----
// Fetches `url` into `path` for slot `index` with the download engine: fills a job
// record from the slot (speed limit, stop request, kept connection, Referer for the
// maker's domain), runs it again while the stall watchdog asks for a restart, and
// copies the results into the slot (error code, progress, the names on the task's
// first file). 0 complete, 1 failed, 2 stopped. Call it on the slot's worker thread
// or while the slot has no worker.
int try_to_do_segdl(const char* url, const char* path, const char* filename, const char* ext, int index);
// The same from an argument vector: "segdl" URL -c/--var-index N [-H/--header TEXT]
// [-p/--dst_path DIR] [-f/--dst_filename NAME] [-e/--var-ext EXT]. 1 for bad options
// or an index without a slot.
int segdl(int argc, char** argv);

// ---- Shared-state helpers ---------------------------------------------------
int download_service_speed_limit();
int download_service_connect_timeout();  // seconds, never 0
