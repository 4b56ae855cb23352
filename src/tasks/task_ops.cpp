#include "tasks/task_ops.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/link_context.h"
#include "core/vn_message_queue.h"
#include "core/vn_util.h"
#include "download/partial_files.h"
#include "router/vn_config.h"
#include "tasks/dlna_links.h"
#include "tasks/file_list.h"
#include "tasks/list_cache.h"
#include "tasks/task_list.h"

namespace {

const TaskDownloadOps kRealOps = {
    download_service_init,       download_service_task_create,  download_service_task_info,
    download_service_task_stop,  download_service_task_destroy, download_service_set_speed_limit,
    delete_segdl_download_file,  delete_dir,
};


// The table every service call uses. g_service_ready records that init has run for the installed
// table and is cleared when the table changes.
TaskDownloadOps g_ops = kRealOps;
bool g_service_ready = false;

// Null until tasks_set_link_resolvers installs them: tasks_resolve_kvo then returns -3, and
// create_download_task keeps a qzhd link unconverted.
vn_kvo_resolver g_kvo_resolver = nullptr;
vn_qzhd_converter g_qzhd_converter = nullptr;

// The directory the upgrade task downloads into, as its message named it; used by
// every hand-over of that task, whoever starts it. Main thread only.
std::string g_upgrade_dir;

bool starts_with_http(const char* url) { return vn_strncasecmp(url, "http://", 7) == 0; }

// The download directory is usable, found again if it was lost. False ends the
// calling operation. A directory that stays empty (no disk configured) is unusable
// too: nothing may be created or removed relative to an empty path.
bool check_download_dir(LinkContext* ctx) {
    // A non-zero vn_checkDir result means the directory is there. Otherwise the directory is
    // looked up again once; if that fails the caller stops, and if it succeeds the result is
    // checked again.
    if (vn_checkDir(ctx->conf->download_dir) != 0) return true;
    if (vn_init_download_dir(ctx) == 0) return false;
    return vn_checkDir(ctx->conf->download_dir) != 0;
}

// Returns the first element whose key matches ignoring case and which `accept` lets through.
// Elements without a record are skipped. The filter lets callers pass over other records that
// share the key, such as finished ones.
TaskNode* find_by_md5(TaskList* list, const char* md5, bool (*accept)(const VantoNodeInfo*)) {
    for (TaskNode* node = list->head; node != nullptr; node = node->next) {
        if (node->data == nullptr) continue;
        if (vn_strncasecmp(node->data->md5, md5, TASK_MD5_SIZE) == 0 && accept(node->data)) return node;
    }
    return nullptr;
}

// Filter that accepts every record, for callers that take the first key match.
bool any_task(const VantoNodeInfo*) { return true; }

// Removes what an unstarted task may have left of a download: the temporary output,
// its resume state, the playlist record and the segment directory. The file under the
// name itself is never touched: it can only be a finished file, and a finished file
// is another task's (or the user's).
void delete_partial_files(const char* dir, const char* name) {
    // A name that vn_is_safe_file_name rejects removes nothing, so no path is ever built from it.
    if (!vn_is_safe_file_name(name)) return;
    std::string partial[3];
    // dl_partial_paths fills all three paths. unlink errors such as a missing file are ignored,
    // since an unstarted task may have left nothing.
    dl_partial_paths(dir, name, partial);
    for (const std::string& path : partial) ::unlink(path.c_str());
    g_ops.delete_dir(dl_segment_dir(dir, name).c_str());
}

bool path_exists(const std::string& path) { return isAbsFileExist(path.c_str()) != 0; }

// full_stop only decides whether the log line ends with a period.
void log_working(const char* tag, TaskList* list, bool full_stop) {
    VN_Log(3, full_stop ? "[%s]Current task list working num[%d], toal num[%d]."
                        : "[%s]Current task list working num[%d], toal num[%d]",
           tag, list->working_amount, list->total_num);
}

}  // namespace

void tasks_set_download_ops(const TaskDownloadOps* ops) {
    g_ops = kRealOps;
    if (ops != nullptr) {
        if (ops->init != nullptr) g_ops.init = ops->init;
        if (ops->task_create != nullptr) g_ops.task_create = ops->task_create;
        if (ops->task_info != nullptr) g_ops.task_info = ops->task_info;
        if (ops->task_stop != nullptr) g_ops.task_stop = ops->task_stop;
        if (ops->task_destroy != nullptr) g_ops.task_destroy = ops->task_destroy;
        if (ops->set_speed_limit != nullptr) g_ops.set_speed_limit = ops->set_speed_limit;
        if (ops->delete_files != nullptr) g_ops.delete_files = ops->delete_files;
        if (ops->delete_dir != nullptr) g_ops.delete_dir = ops->delete_dir;
    }
    // The next ensure_download_service then calls the newly installed init, and no upgrade
    // directory carries over into the new setup.
    g_service_ready = false;
    g_upgrade_dir.clear();
}

const TaskDownloadOps& tasks_download_ops() { return g_ops; }

void tasks_set_link_resolvers(vn_kvo_resolver kvo, vn_qzhd_converter qzhd) {
    g_kvo_resolver = kvo;
    g_qzhd_converter = qzhd;
}

int tasks_resolve_kvo(LinkContext* ctx, VantoNodeInfo* task) {
    // -3 is the same result as "no resolver installed", so a null argument looks like an
    // unresolvable link.
    if (g_kvo_resolver == nullptr || ctx == nullptr || task == nullptr) return -3;
    // Copied under the lock: the command threads change the login record.
    AuthRecord auth{};
    if (ctx->auth != nullptr) auth = *ctx->auth;
    std::string path = task->kvo_path;
    char url[TASK_URL_SIZE] = {};
    int rc;
    {
        // The lock is released for this block only and is taken back when `unlocked` goes out of
        // scope.
        vn_lock_release unlocked(ctx);
        rc = g_kvo_resolver(&auth, path.c_str(), url, sizeof url);
    }
    // Only the main thread removes tasks, so the record is still there.
    if (rc == 0) vn_copy(task->url, url);
    return rc;
}

// The flag is set whatever init returns, so init runs at most once for each installed table.
void ensure_download_service() {
    if (g_service_ready) return;
    g_ops.init();
    g_service_ready = true;
}

const char* task_target_dir(LinkContext* ctx, const VantoNodeInfo* task) {
    // An upgrade task whose message named no directory falls back to the download directory.
    if (is_upgrade_task(task->id) && !g_upgrade_dir.empty()) return g_upgrade_dir.c_str();
    return ctx->conf->download_dir;
}

bool task_stop_running(LinkContext* ctx, VantoNodeInfo* task) {
    if (task == nullptr || task->handle == nullptr) return false;
    task_info_t info{};
    // The service is asked first. A download it already reports finished keeps its handle and its
    // count; complete_download_task destroys both later.
    bool have_info = g_ops.task_info(task->handle, &info) == 0;
    if (have_info && info.state == TASK_FINISHED) {
        task->state = TASK_FINISHED;
        return true;
    }
    // Any other case is stopped without destroying it, which uncounts it.
    task_release_download(ctx, task, false);
    // The worker may have finished while it was being stopped: its file is then in
    // place under the chosen name and the temporary file is gone.
    if (!have_info || !vn_is_safe_file_name(info.szFilename)) return false;
    std::string path = std::string(task_target_dir(ctx, task)) + "/" + info.szFilename;
    // Treated as finished only if the reported name exists in the target directory and its
    // dl_cache_path file is gone. For example, with "a.mp4" in "/d", "/d/a.mp4" must exist and the
    // cache path of "/d/a.mp4" must not.
    if (!path_exists(path) || path_exists(dl_cache_path(path))) return false;
    vn_copy(task->filename, info.szFilename);
    task->state = TASK_FINISHED;
    return true;
}

void task_release_download(LinkContext* ctx, VantoNodeInfo* task, bool destroy) {
    if (task == nullptr || task->handle == nullptr) return;
    // Destroy also removes unfinished files, while stop leaves them for a later resume.
    if (destroy) {
        g_ops.task_destroy(&task->handle);
    } else {
        g_ops.task_stop(&task->handle);
    }
    // The handle is cleared whatever the service did with it, and the count drops exactly once per
    // handle, so working_amount keeps equal to the number of handles held.
    task->handle = nullptr;
    add_working_amount(ctx->task_list, -1);
}

int add_download_task_with_path(LinkContext* ctx, VantoNodeInfo* task, const char* path) {
    const char* tag = "add_download_task_with_path";
    // The service is initialised even when this call then rejects the task.
    ensure_download_service();
    // A missing directory or an empty URL returns 0 with the state unchanged; only the service
    // refusing the task sets state 7.
    if (ctx == nullptr || task == nullptr || vn_checkDir(path) == 0 || task->url[0] == '\0') return 0;

    // Name part up to the last ".", extension after it; an unsafe name is left to the
    // download service, which then names the file from the URL.
    char name[TASK_FILENAME_SIZE] = {};
    const char* ext = nullptr;
    if (vn_is_safe_file_name(task->filename)) {
        vn_copy(name, task->filename);
        // The split is at the last dot: "clip.final.mp4" gives name "clip.final" and ext "mp4",
        // while "README" keeps ext null.
        char* dot = strrchr(name, '.');
        if (dot != nullptr) {
            *dot = '\0';
            // `name` is a copy of the filename, so the dot's index in `name` is its index in
            // task->filename, and ext points into the record itself.
            ext = task->filename + (dot - name) + 1;
        }
    }
    std::string rootdir = vn_media_root() + "/" + ctx->conf->disk;
    // A root is passed only when a disk is configured and its directory under the media root
    // exists; otherwise the service gets null.
    bool have_root = ctx->conf->disk[0] != '\0' && vn_checkDir(rootdir.c_str()) != 0;

    p2p_task_param_t param;
    param.url = task->url;
    param.rootdir = have_root ? rootdir.c_str() : nullptr;
    param.path = path;
    param.filename = name[0] != '\0' ? name : nullptr;
    param.ext = ext;
    task_handle_t handle = nullptr;
    g_ops.task_create(&param, &handle);
    if (handle == nullptr) {
        VN_Log(3, "[%s]failed! name[%s]  path[%s] extention[%s] url[%s]", tag, name, path, ext ? ext : "",
               vn_url_for_log(task->url).c_str());
        task->state = TASK_ADD_FAILED;
        task->handle = nullptr;
        return 0;
    }
    // The count rises only when a handle was taken, matching the single decrement in
    // task_release_download.
    add_working_amount(ctx->task_list, 1);
    task->state = TASK_STARTING;
    task->handle = handle;
    VN_Log(3, "[%s]name[%s]  path[%s] extention[%s] url[%s]", tag, name, path, ext ? ext : "",
           vn_url_for_log(task->url).c_str());
    return 1;
}

int add_download_task(LinkContext* ctx, VantoNodeInfo* task) {
    if (ctx == nullptr || task == nullptr) return 0;
    // Only a remote-link task with no URL is resolved. If it still has none afterwards, the
    // hand-over returns 0 for the empty URL.
    if (task->url[0] == '\0' && is_mrkvo_task(task->id)) {
        if (tasks_resolve_kvo(ctx, task) == 0 && starts_with_http(task->url)) {
            VN_Log(4, "-----------------------------------------------");
            VN_Log(4, "[%s]######update video url######name[%s]", "add_download_task", task->filename);
            VN_Log(4, "-----------------------------------------------");
        }
    }
    return add_download_task_with_path(ctx, task, task_target_dir(ctx, task));
}

void create_download_task(LinkContext* ctx, const vn_video_payload* req) {
    const char* tag = "create_download_task";
    if (ctx == nullptr) {
        VN_Log(0, "[%s] empty cur_link!", tag);
        return;
    }
    if (req == nullptr || req->url == nullptr || req->url[0] == '\0') {
        VN_Log(1, "[%s] empty url!", tag);
        return;
    }
    TaskList* list = ctx->task_list;
    // A client's identifier never makes a download the upgrade task.
    const char* req_id = (req->id != nullptr && !is_upgrade_task(req->id)) ? req->id : "";

    // A request with the same URL, or failing that the same key, creates nothing: it only takes
    // over the new identifier, and an upgrade task's identifier is never overwritten.
    TaskNode* same = FindTaskByUrl(list, req->url);
    if (same == nullptr) same = FindTaskByMD5(list, req->md5);
    if (same != nullptr) {
        VN_Log(2, "##### Same download task ##### id[%s] name[%s]", req_id, req->name ? req->name : "");
        VN_Log(4, "\n#####update task[%s] id [%s]to [%s]\n", req->name ? req->name : "", same->data->id, req_id);
        if (!is_upgrade_task(same->data->id)) vn_copy(same->data->id, req_id);
        return;
    }

    // The unique_ptr frees the record on every early return until AddTask has accepted it;
    // release() comes only after that.
    std::unique_ptr<VantoNodeInfo> t(new (std::nothrow) VantoNodeInfo{});
    if (t == nullptr) return;
    if (vn_strncasecmp(req->url, "qzhd://", 7) == 0) {
        int rc = -1;
        if (g_qzhd_converter != nullptr) {
            // The request belongs to this thread and the record is not listed yet.
            vn_lock_release unlocked(ctx);
            rc = g_qzhd_converter(req->url, t->url, sizeof t->url);
        }
        // A failed or non-http conversion keeps the original qzhd link, so the task fails later
        // the way an unresolvable link fails.
        if (rc != 0 || t->url[0] == '\0' || !starts_with_http(t->url)) {
            vn_copy(t->url, req->url);
            VN_Log(2, "[%s]<<<<<  qzhd->mp4 failed >>>>> url[%s]", tag, req->url);
        }
    } else {
        vn_copy(t->url, req->url);
    }
    vn_copy(t->refer, req->refer);
    vn_copy(t->kvo_path, req->path);
    vn_copy(t->md5, req->md5);
    vn_copy(t->type, req->resource_type);
    vn_copy(t->filename, req->name);
    vn_copy(t->id, req_id);
    t->filesize = req->total_size;
    // Without a name, the last component of the cloud path is used: "/videos/a.mp4" gives "a.mp4",
    // and a path with no slash is taken whole.
    if (t->filename[0] == '\0') {
        const char* slash = strrchr(t->kvo_path, '/');
        vn_copy(t->filename, slash != nullptr ? slash + 1 : t->kvo_path);
    }
    // The name becomes a file in the download directory: one path component, never
    // one of the daemon's own files.
    vn_sanitize_file_name(t->filename);

    VN_Log(3, "[%s]Add download task: url[%s]", tag, vn_url_for_log(t->url).c_str());
    VantoNodeInfo* task = t.get();
    if (AddTask(list, task) == nullptr) return;
    t.release();

    // These returns leave the task listed as waiting without a hand-over, and they skip the cache
    // write below.
    if (ctx->conf->download_dir[0] == '\0' && vn_init_download_dir(ctx) == 0) return;
    if (!check_download_dir(ctx)) return;
    // At the limit the task stays waiting for status tracking to schedule it. The list is stored
    // whether or not the hand-over succeeded.
    if (list->working_amount < ctx->conf->limit_tasks) {
        if (add_download_task(ctx, task) == 0) {
            VN_Log(2, "[%s]add download task[%s] failed.", tag, vn_url_for_log(task->url).c_str());
            dumpList(list);
        } else {
            log_working(tag, list, true);
        }
    }
    store_downloading_list(list, 1);
}

void start_download_task(LinkContext* ctx, const char* md5) {
    const char* tag = "start_download_task";
    if (ctx == nullptr || md5 == nullptr || md5[0] == '\0') return;
    VN_Log(3, "[%s]Going to start download task[%s]", tag, md5);
    TaskList* list = ctx->task_list;
    // Finished records that share the key are skipped, so an earlier download with the same key
    // can be started again.
    TaskNode* node = find_by_md5(list, md5, [](const VantoNodeInfo* t) { return !is_task_downloaded(t->state); });
    if (node == nullptr) return;
    VantoNodeInfo* task = node->data;
    task->retry_count = 0;
    if (!check_download_dir(ctx)) return;
    // A task that is already starting or transferring is left as it is, after retry_count has been
    // reset.
    if (is_task_downloading(task->state)) return;
    // A handle held outside the downloading states is released first, so the hand-over below does
    // not take a second handle.
    if (task->handle != nullptr) {
        task_release_download(ctx, task, false);
        task->state = TASK_WAITING;
    }
    // At the limit every running download is stopped to make room for this one. Downloads that
    // turn out finished are completed along the way.
    if (list->working_amount >= ctx->conf->limit_tasks) stop_all_download(ctx);
    if (add_download_task(ctx, task) == 0) {
        VN_Log(2, "[%s]add download task[%s] refer[%s] failed.", tag, vn_url_for_log(task->url).c_str(), task->refer);
    } else {
        log_working(tag, list, false);
    }
}

void stop_download_task(LinkContext* ctx, const char* md5) {
    const char* tag = "stop_download_task";
    if (ctx == nullptr || md5 == nullptr || md5[0] == '\0') return;
    VN_Log(3, "[%s]Going to stop download task[%s]", tag, md5);
    // Only a task that holds a handle can match.
    TaskNode* node = find_by_md5(ctx->task_list, md5, [](const VantoNodeInfo* t) { return t->handle != nullptr; });
    if (node == nullptr) return;
    VantoNodeInfo* task = node->data;
    if (!check_download_dir(ctx)) return;
    if (is_task_downloading(task->state)) VN_Log(4, "[%s]stop download task[%s]", tag, vn_url_for_log(task->url).c_str());
    if (task_stop_running(ctx, task)) {
        complete_download_task(ctx, node);  // it finished meanwhile: listed, not stopped
        return;
    }
    task->retry_count = 0;
    task->state = TASK_STOPPED;
    store_downloading_list(ctx->task_list, 0);
}

// Releases every handle. Tasks that were starting or transferring go back to waiting with their
// retries cleared, tasks in other states keep their state, and finished ones are completed.
void stop_all_download(LinkContext* ctx) {
    if (ctx == nullptr || ctx->task_list == nullptr) return;
    TaskNode* next = nullptr;
    for (TaskNode* node = ctx->task_list->head; node != nullptr; node = next) {
        // `next` is read first because complete_download_task frees `node`.
        next = node->next;  // a finished task is completed and removed
        VantoNodeInfo* task = node->data;
        if (task == nullptr || task->handle == nullptr) continue;
        if (is_task_downloaded(task->state) || task_stop_running(ctx, task)) {
            complete_download_task(ctx, node);
            continue;
        }
        if (is_task_downloading(task->state)) {
            task->state = TASK_WAITING;
            task->retry_count = 0;
            VN_Log(2, "stopped task[%s]", vn_url_for_log(task->url).c_str());
        }
    }
    VN_Log(3, "[%s]post sem!", "stop_all_download");
}

void delete_download_task(LinkContext* ctx, const char* md5) {
    const char* tag = "delete_download_task";
    if (ctx == nullptr || md5 == nullptr || md5[0] == '\0') return;
    VN_Log(3, "[%s]Going to delete download task[%s]", tag, md5);
    TaskList* list = ctx->task_list;
    TaskNode* node = find_by_md5(list, md5, any_task);
    if (node == nullptr) return;
    VantoNodeInfo* task = node->data;
    // An unstarted task only has leftovers under its name, which are removed. A handed-over one is
    // destroyed, which removes its unfinished files through the service.
    if (task->handle == nullptr) {
        VN_Log(3, "[%s]delete download file[%s]", tag, task->filename);
        if (check_download_dir(ctx)) delete_partial_files(ctx->conf->download_dir, task->filename);
    } else {
        task_release_download(ctx, task, true);
        VN_Log(3, "[%s]delete download task[%s]", tag, vn_url_for_log(task->url).c_str());
    }
    // A remote-link task is copied into the single deleted-task record with state 9, replacing the
    // previous one, and stored before the element is freed.
    if (is_tarsavel_task(task->id)) {
        VantoNodeInfo* d = list->deleted;
        vn_copy(d->filename, task->filename);
        vn_copy(d->url, task->url);
        vn_copy(d->kvo_path, task->kvo_path);
        vn_copy(d->md5, task->md5);
        vn_copy(d->refer, task->refer);
        vn_copy(d->id, task->id);
        d->filesize = task->filesize;
        d->state = TASK_DELETED;
        store_delete_file(list);
    }
    DeleteTask(list, node);
    store_downloading_list(list, 1);
}

void update_download_url(LinkContext* ctx, const vn_video_payload* req) {
    const char* tag = "update_download_url";
    if (ctx == nullptr || req == nullptr) return;
    if (req->url == nullptr || req->url[0] == '\0') {
        VN_Log(1, "[%s]Got empty url to update!", tag);
        return;
    }
    VN_Log(4, "[%s]Going to update download url[%s]", tag, vn_url_for_log(req->url).c_str());
    if (req->md5 == nullptr || req->md5[0] == '\0') return;
    TaskNode* node = find_by_md5(ctx->task_list, req->md5, any_task);
    if (node == nullptr) return;
    VantoNodeInfo* task = node->data;
    // Whatever the task's state, the new URL is stored. A task in state 8 is also restarted, after
    // every running download has been stopped.
    vn_copy(task->url, req->url);
    store_downloading_list(ctx->task_list, 0);
    if (task->state == TASK_WAIT_URL) {
        stop_all_download(ctx);
        start_download_task(ctx, task->md5);
        VN_Log(4, "[%s]restart download task[%s]", tag, vn_url_for_log(task->url).c_str());
    }
}

void delete_download_file(LinkContext* ctx, const vn_video_payload* req) {
    const char* tag = "delete_download_file";
    if (ctx == nullptr || req == nullptr) return;
    bool have_name = req->name != nullptr && req->name[0] != '\0';
    bool have_md5 = req->md5 != nullptr && req->md5[0] != '\0';
    if (!have_name && !have_md5) return;
    VN_Log(3, "[%s]Going to delete downloaded file[%s]", tag, have_name ? req->name : "");
    FileList* files = ctx->file_list;
    FileNode* node = files != nullptr ? files->head : nullptr;
    // The first listed file whose name or key matches, ignoring case, is taken.
    for (; node != nullptr; node = node->next) {
        if (node->data == nullptr) continue;
        if ((have_name && vn_strcasecmp(node->data->filename, req->name) == 0) ||
            (have_md5 && vn_strcasecmp(node->data->md5, req->md5) == 0))
            break;
    }
    if (node == nullptr) return;
    if (!check_download_dir(ctx)) return;
    VN_Log(3, "[%s]delete downloaded file[%s]", tag, node->data->filename);
    // Listed names are single path components (checked when they were listed).
    if (vn_is_safe_file_name(node->data->filename))
        g_ops.delete_files(ctx->conf->download_dir, node->data->filename);
    delete_file_node(files, node);
    store_video_file_list(files);
}

int set_download_speed(int kib_per_second) {
    ensure_download_service();
    int bytes = 0;
    // KiB are turned into bytes with saturation: 100 gives 102400, while anything above INT_MAX /
    // 1024 (2097151) gives INT_MAX, and 0 or less gives 0.
    if (kib_per_second > 0) bytes = kib_per_second > INT_MAX / 1024 ? INT_MAX : kib_per_second * 1024;
    return g_ops.set_speed_limit(bytes);
}

void create_download_task_upgrade(LinkContext* ctx, const vn_upgrade_payload* req) {
    const char* tag = "create_download_task_upgrade";
    if (ctx == nullptr || req == nullptr || req->url == nullptr || req->url[0] == '\0') return;
    TaskList* list = ctx->task_list;
    // Only one upgrade task exists at a time: any task with id "-1" refuses a second one, as does
    // a task with the same URL or key.
    if (FindTaskByUrl(list, req->url) != nullptr || FindTaskByMD5(list, req->md5) != nullptr ||
        FindTaskByID(list, "-1") != nullptr) {
        VN_Log(2, "[%s]The task %s is already running", tag, req->url);
        return;
    }
    VN_Log(3, "[%s]Going to add download url[%s] md5[%s]", tag, req->url, req->md5 ? req->md5 : "");
    std::unique_ptr<VantoNodeInfo> t(new (std::nothrow) VantoNodeInfo{});
    if (t == nullptr) return;
    vn_copy(t->url, req->url);
    vn_copy(t->md5, req->md5);
    vn_copy(t->filename, req->name);
    vn_sanitize_file_name(t->filename);
    // id "-1" makes is_upgrade_task true, so task_target_dir sends every later hand-over of this
    // task to g_upgrade_dir.
    vn_copy(t->id, "-1");
    VantoNodeInfo* task = t.get();
    if (AddTask(list, task) == nullptr) return;
    t.release();
    g_upgrade_dir = req->dir != nullptr ? req->dir : "";

    // All other downloads are stopped first so the upgrade gets a slot. If the list is still at
    // the limit, the task stays waiting.
    stop_all_download(ctx);
    if (list->working_amount >= ctx->conf->limit_tasks) return;
    if (add_download_task_with_path(ctx, task, g_upgrade_dir.c_str()) != 0) {
        log_working(tag, list, true);
    } else {
        VN_Log(2, "[%s]add download task[%s] failed.", tag, vn_url_for_log(task->url).c_str());
        // Unlike an ordinary task, an upgrade task whose hand-over fails is removed again at once.
        DeleteVantoNodeInfo(list, task);
        dumpList(list);
    }
}

void complete_download_task(LinkContext* ctx, TaskNode* node) {
    TaskList* list = ctx->task_list;
    VantoNodeInfo* task = node->data;
    VN_Log(3, "[%s]removed handler[%ld] id[%d] name[%s]", "update_download_status", reinterpret_cast<long>(task->handle), node->id,
           task->filename);
    // The upgrade image is never listed as a downloaded file; it is only released and removed.
    if (!is_upgrade_task(task->id)) {
        char path[VN_PATH_MAX] = {};
        // The file is listed only if its name is safe and vn_abspath_generate can build a path for
        // it in the download directory.
        if (vn_is_safe_file_name(task->filename) &&
            vn_abspath_generate(path, sizeof path, ctx->conf->download_dir, task->filename) != 0) {
            std::unique_ptr<FileInfo> f(new (std::nothrow) FileInfo{});
            if (f != nullptr) {
                vn_copy(f->filename, task->filename);
                vn_copy(f->id, task->id);
                vn_copy(f->md5, task->md5);
                f->filesize = task->filesize;
                // The DLNA server learns of the file once the lock is let go; its
                // address then fills the record (dlna_links.h), which logs it.
                if (FileNode* node = add_file_info(ctx->file_list, f.release())) dlna_queue(ctx, DLNA_ANNOUNCE, node->data);
                store_video_file_list(ctx->file_list);
                dump_file_list(ctx->file_list);
            }
        } else {
            VN_Log(2, "[%s]finished file has no usable name[%s]", "update_download_status", task->filename);
        }
    }
    VN_Log(3, "Going to remove download task[%s]", task->filename);
    // Destroying the handle uncounts the download; the remove flag of destroy only concerns
    // unfinished files, so the finished file stays.
    task_release_download(ctx, task, true);  // a finished file is kept
    DeleteTask(list, node);
    store_downloading_list(list, 1);
}
