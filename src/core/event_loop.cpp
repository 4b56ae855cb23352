#include "core/event_loop.h"

#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "core/link_context.h"
#include "core/settings.h"
#include "core/vn_message_queue.h"
#include "core/vn_util.h"
#include "router/vn_config.h"
#include "router/vn_router_tools.h"
#include "tasks/debug_feed.h"
#include "tasks/dlna_links.h"
#include "tasks/download_status.h"
#include "tasks/file_list.h"
#include "tasks/list_cache.h"
#include "tasks/task_list.h"
#include "tasks/task_ops.h"

namespace {

constexpr const char* kTag = "event_loop";

int64_t real_clock() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

// The loop's timers: one due time per check on the monotonic clock. Main thread only.
struct CheckStamps {
    bool set = false;
    int64_t rtmp = 0;
    int64_t push = 0;
    int64_t dlna = 0;
    int64_t start = 0;
    int64_t stop = 0;
    int64_t status = 0;
};

CheckStamps g_stamps;
vn_clock_fn g_clock = real_clock;
EventLoopHooks g_hooks{};

// After an unmount the disk belongs to the router again: nothing more is written to it.
bool g_disk_released = false;

void ensure_stamps() {
    if (!g_stamps.set) event_loop_reset_checks();
}

// A check is due when strictly more than its period has passed.
bool due(int64_t now, int64_t stamp, int64_t period) { return now - stamp > period; }


bool dir_usable(LinkContext* ctx) { return vn_checkDir(ctx->conf->download_dir) != 0; }

using loop_lock = std::unique_lock<std::recursive_mutex>;

// Runs `work` (a router tool, a wait) with ctx->lock let go, so that the command
// threads keep answering meanwhile, and takes the lock again.
template <typename Work>
void unlocked(loop_lock& lk, Work work) {
    lk.unlock();
    work();
    lk.lock();
}

// Another subsystem's hook: it may talk to the network (push channel, RTMP worker,
// upgrade service), so it runs without ctx->lock and takes the lock itself for what it
// reads of the lists or the configuration.
int call_hook(loop_lock& lk, int (*hook)(LinkContext*), LinkContext* ctx, int absent) {
    if (hook == nullptr) return absent;
    int rc = 0;
    unlocked(lk, [&] { rc = hook(ctx); });
    return rc;
}

// Reads one value of the configuration tool into `dst` without holding the lock
// across the tool; `dst` keeps its value when the tool gives none.
void read_db_value(loop_lock& lk, int key, char (&dst)[TARSA_DB_VALUE_SIZE]) {
    char value[TARSA_DB_VALUE_SIZE];
    memcpy(value, dst, sizeof value);
    unlocked(lk, [&] { tarsa_db(key, value); });
    memcpy(dst, value, sizeof value);
}

void save_lists(LinkContext* ctx) {
    store_downloading_list(ctx->task_list, 1);
    store_video_file_list(ctx->file_list);
}

void dispatch_video(LinkContext* ctx, vn_message* msg) {
    vn_video_payload* p = &msg->video;
    auto empty = [](const char* s) { return s == nullptr || s[0] == '\0'; };
    switch (p->op) {
    case OP_START_TASK:
        if (empty(p->md5)) VN_Log(2, "[%s]OP_START_TASK md5 empty!", kTag);
        else start_download_task(ctx, p->md5);
        break;
    case OP_CREATE_TASK:
        if (empty(p->url)) VN_Log(2, "[%s]OP_CREATE_TASK url empty!", kTag);
        else create_download_task(ctx, p);
        break;
    case OP_STOP_TASK:
        if (empty(p->md5)) VN_Log(2, "[%s]OP_STOP_TASK md5 empty!", kTag);
        else stop_download_task(ctx, p->md5);
        break;
    case OP_DELETE_TASK:
        if (empty(p->md5)) VN_Log(2, "[%s]OP_DELETE_TASK md5 empty!", kTag);
        else delete_download_task(ctx, p->md5);
        break;
    case OP_DELETE_FILE:
        delete_download_file(ctx, p);
        break;
    case OP_UPDATE_DOWNLOAD_URL:
        if (empty(p->md5)) VN_Log(2, "[%s]OP_UPDATE_DOWNLOAD_URL identify code empty!", kTag);
        else update_download_url(ctx, p);
        break;
    default:
        VN_Log(2, "[%s]Unkown VN_VIDEOOPERATION type[%d]", kTag, p->op);
        break;
    }
    dumpList(ctx->task_list);
}

// Switches to the named disk (the lists of the new disk are merged in) and saves.
void switch_disk(LinkContext* ctx, const char* disk) {
    vn_copy(ctx->conf->disk, disk);
    if (vn_init_download_dir(ctx) == 1) {
        stop_all_download(ctx);
        save_lists(ctx);
    }
}

void dispatch_disk(LinkContext* ctx, vn_message* msg, loop_lock& lk) {
    vn_disk_payload* p = &msg->disk;
    LinkConf* conf = ctx->conf;
    switch (p->op) {
    case OP_CONTROL_SET_DISK:
        if (p->disk == nullptr) return;
        VN_Log(3, "[%s]Got set disk [%s] message", kTag, p->disk);
        if (conf->disk[0] == '\0' || !dir_usable(ctx)) {
            switch_disk(ctx, p->disk);
            VN_Log(4, "[%s]Current download disk[%s], output abs path[%s]", kTag, conf->disk, conf->download_dir);
        } else if (vn_strcasecmp(p->disk, conf->disk) != 0) {
            // Another disk while one works: switch the lists over, then end the daemon
            // so that it starts afresh on the new disk.
            ctx->exit_flag = 1;
            switch_disk(ctx, p->disk);
        }
        conf->stop_state = 0;
        break;
    case OP_CONTROL_SET_DIR:
        if (p->dir == nullptr) return;
        VN_Log(3, "[%s]Got set file[%s] message", kTag, p->dir);
        if (conf->dir[0] == '\0' || vn_strcasecmp(conf->dir, p->dir) != 0) {
            vn_copy(conf->dir, p->dir);
            vn_init_download_dir(ctx);
            VN_Log(4, "[%s]Current download dir[%s], output abs path[%s]", kTag, conf->dir, conf->download_dir);
        }
        conf->stop_state = 0;
        break;
    case OP_CONTROL_UNMOUNT_DISK:
        VN_Log(3, "[%s]Got unmount event! ", kTag);
        ctx->exit_flag = 1;
        if (!dir_usable(ctx)) {
            VN_Log(3, "[%s] check dir[%s] failed", kTag, conf->download_dir);
            vn_completion_post(ctx);
            break;
        }
        if (p->unmount_mode != 1 && p->unmount_mode != 2) break;
        stop_all_download(ctx);
        save_lists(ctx);
        // The lists are on the disk; from here on the daemon leaves it alone, so
        // that the disk can go as soon as the waiting client is released.
        g_disk_released = true;
        dlna_drop_queued(ctx);
        unlocked(lk, [&] {
            if (p->unmount_mode == 1) tarsa_event(TARSA_EVENT_UNMOUNT, nullptr, nullptr);
            vn_completion_post(ctx);
            if (p->unmount_mode == 1) sleep(1);
        });
        break;
    default:
        break;
    }
}

void dispatch_control(LinkContext* ctx, vn_message* msg, loop_lock& lk) {
    vn_control_payload* p = &msg->control;
    switch (p->op) {
    case OP_CONTROL_SPEED_LIMIT:
        set_download_speed(p->speed);
        ctx->conf->max_speed = p->speed;
        VN_Log(3, "[%s]Got speed limit[%dkBytes] message type %d from %d", kTag, p->speed, msg->type, msg->from);
        break;
    case OP_CONTROL_STOP_DOWNLOAD:
        if (p->stop == 0) break;
        VN_Log(3, "[%s]Got stop download message type %d from %d", kTag, msg->type, msg->from);
        stop_all_download(ctx);
        vn_completion_post(ctx);
        ctx->conf->stop_state = 1;
        break;
    case OP_CONTROL_PASSWORD_UPDATE:
        if (p->password_changed == 0) break;
        read_db_value(lk, TARSA_DB_PASSWORD, ctx->password);
        VN_Log(3, "[%s]password read again", kTag);  // the value itself is never logged
        call_hook(lk, g_hooks.push_register_device, ctx, 0);
        break;
    case OP_CONTROL_NICKNAME_UPDATE:
        VN_Log(2, "Current not support nickname update");
        break;
    case OP_CONTROL_DLNANAME_UPDATE:
        if (p->dlnaname_changed != 0) {
            read_db_value(lk, TARSA_DB_DLNA_NAME, ctx->dlna_name);
            VN_Log(3, "Got  OP_CONTROL_DLNANAME_UPDATE: %s", ctx->dlna_name);
            call_hook(lk, g_hooks.push_register_device, ctx, 0);
        }
        [[fallthrough]];
    case OP_CONTROL_DLNACACHE_UPDATE:
        if (p->dlnacache_changed != 0) {
            read_db_value(lk, TARSA_DB_DLNA_NAME, ctx->dlna_name);
            VN_Log(3, "Got OP_CONTROL_DLNACACHE_UPDATE event");
            unlocked(lk, [&] { check_dlna_url(ctx, 1); });
        }
        break;
    default:
        VN_Log(2, "[%s]Unkown VN_DL_CONTROL type!", kTag);
        break;
    }
}

// Walks the file list; for each record `visit` returns false to drop it.
template <typename Visit>
void walk_files(LinkContext* ctx, Visit visit) {
    FileList* files = ctx->file_list;
    if (files == nullptr) return;
    FileNode* next = nullptr;
    for (FileNode* node = files->head; node != nullptr && node->data != nullptr; node = next) {
        next = node->next;
        if (!visit(node->data)) delete_file_node(files, node);
    }
}

// Queues DLNA work for a listed file that is on the disk; false when the file is gone
// (the record is then dropped). REQUIRES: ctx->lock held.
bool queue_if_present(LinkContext* ctx, FileInfo* f, dlna_work work, const char* tag) {
    char path[VN_PATH_MAX] = {};
    if (vn_abspath_generate(path, sizeof path, ctx->conf->download_dir, f->filename) == 0) return true;
    if (isAbsFileExist(path) == 0) {
        VN_Log(2, "[%s]Video file[%s] invalid!", tag, f->filename);
        return false;
    }
    dlna_queue(ctx, work, f);
    return true;
}

}  // namespace

EventLoopHooks& event_loop_hooks() { return g_hooks; }

void event_loop_set_clock(vn_clock_fn clock) {
    g_clock = clock != nullptr ? clock : real_clock;
    g_stamps.set = false;
}

int64_t vn_monotonic_seconds() { return g_clock(); }

void event_loop_reset_checks() {
    int64_t now = g_clock();
    g_stamps = CheckStamps{true, now, now, now, now, now, now};
}

void check_dlna_url(LinkContext* ctx, int force) {
    if (ctx == nullptr || ctx->conf == nullptr) return;
    {
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        ensure_stamps();
        // A missing directory says nothing about the files in it: keep every record.
        if (dir_usable(ctx)) {
            walk_files(ctx, [&](FileInfo* f) {
                if (is_file_video(f->filename) == 0) return true;
                if (force == 0 && string_is_url(f->dlna_url) != 0) return true;
                return queue_if_present(ctx, f, DLNA_REFRESH, "check_dlna_url");
            });
        }
    }
    dlna_run_queued(ctx);
    if (force != 0) g_stamps.dlna = g_clock();
}

void check_dlna_resource(LinkContext* ctx) {
    if (ctx == nullptr || ctx->conf == nullptr) return;
    {
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        if (!dir_usable(ctx)) return;
        walk_files(ctx, [&](FileInfo* f) {
            if (string_is_url(f->dlna_url) != 0) return true;
            return queue_if_present(ctx, f, DLNA_PUBLISH, "check_dlna_resource");
        });
    }
    dlna_run_queued(ctx);
}

void event_loop_dispatch(LinkContext* ctx, vn_message* msg) {
    if (ctx == nullptr || msg == nullptr) return;
    {
        loop_lock lk(ctx->lock);
        switch (msg->type) {
        case VN_VIDEOOPERATION: dispatch_video(ctx, msg); break;
        case VN_DISK_CONTROL: dispatch_disk(ctx, msg, lk); break;
        case VN_DL_CONTROL: dispatch_control(ctx, msg, lk); break;
        case VN_UPGRADE:
            if (msg->upgrade.url != nullptr && msg->upgrade.name != nullptr && msg->upgrade.dir != nullptr)
                create_download_task_upgrade(ctx, &msg->upgrade);
            break;
        default:
            VN_Log(2, "[%s]Unkown message type %d from %d", kTag, msg->type, msg->from);
            break;
        }
        if (vn_exit_requested(ctx) == 0 && !g_disk_released) update_download_status(ctx);
    }
    dlna_run_queued(ctx);  // the files this message finished, announced without the lock
}

void event_loop_run_checks(LinkContext* ctx) {
    if (ctx == nullptr || ctx->conf == nullptr) return;
    loop_lock lk(ctx->lock);
    if (g_disk_released) return;  // the daemon is ending and the disk is no longer its own
    ensure_stamps();
    static const int64_t rtmp_period = vn_setting_int("TARSA_RTMP_CHECK_INTERVAL", 60);

    LinkConf* conf = ctx->conf;

    // The hooks run without ctx->lock (call_hook): a reset waits for the RTMP worker
    // thread, whose commands take the lock, and a start is a network exchange.
    int64_t now = g_clock();
    if (due(now, g_stamps.rtmp, rtmp_period)) {
        VN_Log(4, "checking rtmp status...");
        if (call_hook(lk, g_hooks.rtmp_isalive, ctx, 1) != 0) {
            VN_Log(4, "rtmp worker is alive now.");
        } else {
            VN_Log(4, "rtmp worker is not alive now, reset and start.");
            VN_Log(4, "rtmp worker reset, ret =%d", call_hook(lk, g_hooks.rtmp_reset, ctx, 0));
            VN_Log(4, "rtmp worker start, ret =%d", call_hook(lk, g_hooks.rtmp_start, ctx, 0));
        }
        g_stamps.rtmp = now;
    }
    now = g_clock();
    if (due(now, g_stamps.push, conf->check_push_state_interval)) {
        VN_Log(4, "checking push status...");
        if (call_hook(lk, g_hooks.push_alive, ctx, 1) == 0) call_hook(lk, g_hooks.push_start, ctx, 0);
        unlocked(lk, [&] { check_dlna_url(ctx, 0); });
        store_downloading_list(ctx->task_list, 0);
        g_stamps.push = now;
    }
    now = g_clock();
    if (due(now, g_stamps.dlna, conf->check_dlna_interval)) {
        VN_Log(4, "checking dlna resource invalid...");
        unlocked(lk, [&] { check_dlna_url(ctx, 1); });
    }
    now = g_clock();
    if (due(now, g_stamps.start, conf->restart_interval) && ctx->task_list != nullptr &&
        ctx->task_list->working_amount == 0) {
        ctx->exit_flag = 1;
        VN_Log(2, "Going to restart Tarsa Daemon...");
    }
    now = g_clock();
    if (due(now, g_stamps.stop, conf->check_stop_state_interval)) {
        VN_Log(4, "checking stop status...");
        store_downloading_list(ctx->task_list, 1);
        g_stamps.stop = now;
        log_local_time();
        call_hook(lk, g_hooks.check_upgrade, ctx, 0);
        conf->stop_state = 0;
    }
    now = g_clock();
    if (due(now, g_stamps.status, conf->save_state_interval)) {
        if (call_hook(lk, g_hooks.tcp_alive, ctx, 1) == 0) {
            VN_Log(0, "TCP thread failed!");
            ctx->exit_flag = 1;
        }
        if (conf->download_dir[0] == '\0') vn_init_download_dir(ctx);
        g_stamps.status = now;
        update_download_status(ctx);
    }
    lk.unlock();
    dlna_run_queued(ctx);  // the files the status check finished
}

int event_loop(LinkContext* ctx) {
    if (ctx == nullptr || ctx->queue == nullptr) return -1;
    ensure_stamps();
    while (vn_exit_requested(ctx) == 0) {
        vn_message* msg = vn_messageQueue_get(ctx->queue, 1, 1000);
        if (msg != nullptr) {
            event_loop_dispatch(ctx, msg);
            vn_message_destroy(msg);
        }
        if (vn_exit_requested(ctx) != 0) {
            VN_Log(4, "exit event loop");
            return 0;
        }
        event_loop_run_checks(ctx);
    }
    return 0;
}

int tasks_startup(LinkContext* ctx) {
    if (ctx == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> guard(ctx->lock);
    list_init(&ctx->task_list);
    file_list_init(&ctx->file_list);
    auth_file_init(&ctx->auth);
    vn_set_cache_path_hook(vn_list_cache_path_hook);
    g_disk_released = false;
    dlna_drop_queued(ctx);
    event_loop_reset_checks();
    if (debug_feed_start(ctx) != 0) VN_Log(1, "[%s]debug message feed failed", "tasks_startup");
    return (ctx->task_list != nullptr && ctx->file_list != nullptr && ctx->auth != nullptr) ? 0 : -1;
}

void tasks_shutdown(LinkContext* ctx) {
    if (ctx == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(ctx->lock);
    stop_all_download(ctx);
    // Files finished just now stay listed without an address; the next start asks for it.
    dlna_drop_queued(ctx);
    if (g_disk_released || ctx->conf == nullptr) return;
    bool usable = dir_usable(ctx);
    if (ctx->task_list != nullptr && usable) store_downloading_list(ctx->task_list, 1);
    if (ctx->file_list != nullptr && usable) store_video_file_list(ctx->file_list);
    if (ctx->auth != nullptr) store_auth_file(ctx->auth);
}
