// Task operations: what the event loop does with the task messages of the central
// queue (create, start, stop, stop all, delete, new link, delete a downloaded file,
// speed limit, upgrade image), and the hand-over of a task to the download service
// that status tracking reuses to schedule waiting tasks.
//
// Threads and locks: main thread only (event loop, status tracking, start-up and
// shutdown). Every operation taking a LinkContext REQUIRES: ctx->lock held (the
// recursive lock guarding the task list, file list, login record and configuration).
// Those that may resolve a link (create, start, the hand-overs, status tracking) give
// the lock up during the cloud call, so they REQUIRE it held exactly once, as the
// event loop holds it.
//
// Counting rule: `working_amount` is the number of tasks holding a download service
// handle. Every handle taken adds 1 and every handle released subtracts 1, whoever
// releases it, so the scheduler never waits for a download that no longer runs.
#pragma once

#include <cstddef>

#include "download/download_service.h"

struct LinkContext;
struct AuthRecord;
struct VantoNodeInfo;
struct vn_video_payload;
struct vn_upgrade_payload;
struct TaskNode;

// The download service as task management uses it. The daemon uses the real service;
// tests install a stand-in with tasks_set_download_ops. Any field left null keeps the
// real function.
struct TaskDownloadOps {
    int (*init)();
    int (*task_create)(const p2p_task_param_t* param, task_handle_t* handle);
    int (*task_info)(task_handle_t handle, task_info_t* info);
    int (*task_stop)(task_handle_t* handle);
    int (*task_destroy)(task_handle_t* handle);
    int (*set_speed_limit)(int bytes_per_second);
    int (*delete_files)(const char* dst_path, const char* filename);
    int (*delete_dir)(const char* dir);
};
// Installs `ops` (nullptr: the real service) and forgets that the service was
// initialised. Main thread, before the event loop runs, or in tests.
void tasks_set_download_ops(const TaskDownloadOps* ops);
const TaskDownloadOps& tasks_download_ops();

// Link resolution for cloud-drive paths and vendor video links (the daemon installs
// get_kvo_dl_url and url_qzhd_2_mp4 at start-up). Until a resolver is installed both
// fail (-3), so such tasks keep an empty or unconverted link and fail the way an
// unresolvable link fails. Main thread, at start-up, or in tests.
// A resolver is a network exchange: the operations call it with a private copy of what
// it reads and with ctx->lock given up (vn_lock_release), so the command threads are
// never held up by a slow cloud service.
using vn_kvo_resolver = int (*)(const AuthRecord* auth, const char* kvo_path, char* out, size_t out_size);
using vn_qzhd_converter = int (*)(const char* link, char* out, size_t out_size);
void tasks_set_link_resolvers(vn_kvo_resolver kvo, vn_qzhd_converter qzhd);
// Resolves the cloud-drive link of `task` into its `url`: the resolver's result; on 0
// the URL is replaced (possibly by an empty text), otherwise it is kept. REQUIRES:
// ctx->lock held once by the caller (it is released during the exchange).
int tasks_resolve_kvo(LinkContext* ctx, VantoNodeInfo* task);

// Initialises the download service the first time; later calls do nothing.
void ensure_download_service();

// Hands the task to the download service with `path` as target directory. 1 when the
// service accepted it (state 3, counted), else 0 (state 7 when the service refused).
int add_download_task_with_path(LinkContext* ctx, VantoNodeInfo* task, const char* path);
// As above into the download directory (the upgrade task: into the directory its
// message named), after resolving an empty cloud-drive link.
int add_download_task(LinkContext* ctx, VantoNodeInfo* task);

void create_download_task(LinkContext* ctx, const vn_video_payload* req);
void start_download_task(LinkContext* ctx, const char* md5);
void stop_download_task(LinkContext* ctx, const char* md5);
void stop_all_download(LinkContext* ctx);
void delete_download_task(LinkContext* ctx, const char* md5);
void update_download_url(LinkContext* ctx, const vn_video_payload* req);
void delete_download_file(LinkContext* ctx, const vn_video_payload* req);
// KiB per second; 0 or below removes the limit. Returns the service's result.
int set_download_speed(int kib_per_second);
void create_download_task_upgrade(LinkContext* ctx, const vn_upgrade_payload* req);

// The directory the task downloads into: the download directory, or for the upgrade
// task the directory its message named.
const char* task_target_dir(LinkContext* ctx, const VantoNodeInfo* task);
// Stops a running download and uncounts it. True when the download turned out to
// have finished (before or while it was stopped): `state` is then 5 and the caller
// completes the task (complete_download_task) instead of starting it again.
bool task_stop_running(LinkContext* ctx, VantoNodeInfo* task);
// Releases the task's download (stop, or destroy which also removes unfinished files)
// and uncounts it. Nothing for a task without a handle.
void task_release_download(LinkContext* ctx, VantoNodeInfo* task, bool destroy);

// The completion of one finished download: the file is listed, the download released
// and the task removed (the upgrade image is only released and removed). The file's
// announcement to the DLNA server is queued (dlna_links.h): the caller runs it with
// dlna_run_queued once it has let ctx->lock go. Called by status tracking and by the
// operations above for a download that finished since the last status pass.
// REQUIRES: ctx->lock held.
void complete_download_task(LinkContext* ctx, TaskNode* node);
