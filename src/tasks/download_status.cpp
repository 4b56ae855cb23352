#include "tasks/download_status.h"

#include <cstring>
#include <memory>
#include <new>

#include "core/link_context.h"
#include "core/vn_util.h"
#include "download/dl_record.h"
#include "router/vn_config.h"
#include "router/vn_router_tools.h"
#include "tasks/file_list.h"
#include "tasks/list_cache.h"
#include "tasks/task_list.h"
#include "tasks/task_ops.h"

namespace {

constexpr const char* kTag = "update_download_status";

// The retry policy: the result codes that no fresh link can mend end a task's
// retries; any other failure of a remote-link task asks for a new link (a few times),
// and one of a cloud-drive task refreshes its link.
struct final_code {
    int code;
    bool remote_link;  // ends the retries of a remote-link task
    bool cloud_drive;  // ends the retries of a cloud-drive task
};
constexpr final_code kFinalCodes[] = {
    {DL_ERR_NO_SPACE, true, true},
    {DL_ERR_IO, true, false},
    {DL_ERR_FAT32_LIMIT, true, true},
    {DL_ERR_NO_DOWNLOAD_DIR, true, true},
};
constexpr int kRemoteLinkRetries = 4;

bool ends_retries(int code, bool cloud_drive) {
    for (const final_code& f : kFinalCodes)
        if (f.code == code) return cloud_drive ? f.cloud_drive : f.remote_link;
    return false;
}

void log_add_result(TaskList* list, const VantoNodeInfo* task, int ok) {
    if (ok == 0) {
        VN_Log(2, "[%s]add download task[%s] failed.", kTag, vn_url_for_log(task->url).c_str());
    } else {
        VN_Log(3, "[%s]Current task list working num[%d], toal num[%d].", kTag, list->working_amount,
               list->total_num);
    }
}

// The downloader may pick another name than the task's (a name already taken gets a
// "-n" suffix). The task follows it when it is a plain file name of the download
// directory; anything else could not be the file the task's name must point at.
void sync_name(TaskList* list, VantoNodeInfo* task, const task_info_t& info) {
    if (info.szFilename[0] == '\0' || vn_strcasecmp(info.szFilename, task->filename) == 0) return;
    if (!vn_is_safe_file_name(info.szFilename) || strlen(info.szFilename) >= sizeof task->filename) return;
    VN_Log(4, "[%s]ti.szFilename: %s", kTag, info.szFilename);
    VN_Log(4, "[%s]node->data->filename: %s", kTag, task->filename);
    vn_copy(task->filename, info.szFilename);
    store_downloading_list(list, 1);
}

void fail_task(LinkContext* ctx, TaskNode* node) {
    TaskList* list = ctx->task_list;
    VantoNodeInfo* task = node->data;
    VN_Log(3, "[%s]download error, code[%d], id[%d] name[%s]", kTag, task->error_code, node->id, task->filename);
    task_release_download(ctx, task, false);
    const int code = task->error_code;
    if (is_upgrade_task(task->id)) {
        DeleteTask(list, node);
    } else if (is_tarsavel_task(task->id)) {
        if (ends_retries(code, false)) {
            task->state = TASK_FAILED;
        } else if (task->retry_count < kRemoteLinkRetries) {
            task->state = TASK_WAIT_URL;  // the client is asked for a fresh link
            task->retry_count += 1;
            task->error_code = 0;
        } else {
            task->error_code = DL_ERR_UNKNOWN;
            task->state = TASK_FAILED;
        }
    } else if (is_mrkvo_task(task->id)) {
        if (ends_retries(code, true)) {
            task->state = TASK_FAILED;
        } else {
            int rc = tasks_resolve_kvo(ctx, task);
            if (rc == 0 && vn_strncasecmp(task->url, "http://", 7) == 0) {
                VN_Log(4, "-----------------------------------------------");
                VN_Log(4, "[%s]######update video url######refer[%s]", kTag, task->refer);
                VN_Log(4, "-----------------------------------------------");
                log_add_result(list, task, add_download_task(ctx, task));
            } else {
                VN_Log(2, "[%s]######update video url failed[%d]######refer[%s] url[%s]", kTag, rc, task->refer,
                       vn_url_for_log(task->url).c_str());
            }
        }
    }
    store_downloading_list(list, 0);
}

void schedule(LinkContext* ctx) {
    TaskList* list = ctx->task_list;
    LinkConf* conf = ctx->conf;
    if (conf->stop_state != 0 || list->total_num == 0) return;

    // The upgrade image goes first.
    if (list->working_amount < conf->limit_tasks) {
        TaskNode* node = list->head;
        while (node != nullptr && list->working_amount < conf->limit_tasks) {
            TaskNode* next = node->next;
            VantoNodeInfo* task = node->data;
            if (task != nullptr && is_upgrade_task(task->id) && task->handle == nullptr && task->state <= 0) {
                int ok = add_download_task(ctx, task);
                log_add_result(list, task, ok);
                if (ok == 0) {
                    task->state = TASK_ADD_FAILED;
                    DeleteTask(list, node);
                    dumpList(list);
                }
                store_downloading_list(list, 0);
            }
            node = next;
        }
    }
    for (TaskNode* node = list->head; node != nullptr; node = node->next) {
        if (conf->stop_state != 0 || list->total_num == 0 || list->working_amount >= conf->limit_tasks) break;
        VantoNodeInfo* task = node->data;
        if (task == nullptr || task->handle != nullptr || task->state > 0) continue;
        int ok = add_download_task(ctx, task);
        log_add_result(list, task, ok);
        if (ok == 0) {
            task->state = TASK_ADD_FAILED;  // left for a start command
            dumpList(list);
        }
        store_downloading_list(list, 0);
    }
}

}  // namespace

void update_download_status(LinkContext* ctx) {
    if (ctx == nullptr || ctx->task_list == nullptr || ctx->conf == nullptr) return;
    TaskList* list = ctx->task_list;
    if (list->total_num < 1) {
        list->total_num = 0;
        store_downloading_list(list, 1);
        return;
    }
    if (list->working_amount < 0) {
        VN_Log(0, "\n[%s]-----------  working amount error: %d -----------\n", kTag, list->working_amount);
        list->working_amount = 0;
    }

    TaskNode* next = nullptr;
    for (TaskNode* node = list->head; node != nullptr; node = next) {
        next = node->next;  // the current element may be removed
        VantoNodeInfo* task = node->data;
        if (task == nullptr || task->handle == nullptr) continue;
        // A fresh record per task, so that one task's file name never leaks into another's.
        task_info_t info{};
        if (tasks_download_ops().task_info(task->handle, &info) != 0) continue;  // retried next call

        sync_name(list, task, info);
        if (info.total_size != 0) task->filesize = static_cast<double>(static_cast<uint64_t>(info.total_size)) / 1024;
        task->error_code = info.error_code;
        if (info.downloaded != 0) task->downloaded = static_cast<double>(static_cast<uint64_t>(info.downloaded)) / 1024;
        task->state = info.state;
        task->speed = static_cast<double>(info.speed) / 1024;

        if (is_task_downloading(task->state)) {
            VN_Log(4, "[%s]num[%d] id[%s] fname=%s md5=%s", kTag, node->id, task->id, task->filename, task->md5);
            VN_Log(4, "[%s]working_amount[%d] id[%d] name[%s] state=%d filesize=%0.1fMB downloaded=%0.1fMB speed=%0.1fKB",
                   kTag, list->working_amount, node->id, task->filename, task->state, task->filesize / 1024,
                   task->downloaded / 1024, task->speed);
        }
        if (is_task_downloaded(task->state)) {
            complete_download_task(ctx, node);
        } else if (is_task_error(task->state)) {
            fail_task(ctx, node);
        } else if (task->state == TASK_STOPPED) {
            // The worker ended by itself: its slot is released and uncounted, so the
            // scheduler does not wait for it; the task stays stopped until started.
            task_release_download(ctx, task, false);
        } else if (ctx->conf->stop_state != 0 && is_task_downloading(task->state)) {
            // Held by a stop-download message: the download is stopped and the task
            // waits, to be started again once the stop state is cleared.
            if (task_stop_running(ctx, task)) {
                complete_download_task(ctx, node);
            } else {
                task->state = TASK_WAITING;
            }
        }
    }
    schedule(ctx);
}
