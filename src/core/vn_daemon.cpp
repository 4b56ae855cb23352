#include "core/vn_daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <getopt.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/upgrade.h"
#include "core/event_loop.h"
#include "core/link_context.h"
#include "core/settings.h"
#include "core/vn_message_queue.h"
#include "core/vn_util.h"
#include "remote/push_handler.h"
#include "remote/rtmp_worker.h"
#include "remote/tcp_server.h"
#include "router/local_control.h"
#include "router/vn_config.h"
#include "router/vn_router_tools.h"
#include "tasks/cloud_drive.h"
#include "tasks/task_ops.h"
#include "tasks/video_link.h"

namespace {

enum class Startup { kRun, kFailed, kShutdown, kExit0, kExit1 };

// How long shutdown waits for replies still on their way to clients.
constexpr int kReplyDrainMs = 1000;

void print_usage() {
    std::string bugs = vn_setting("TARSA_BUG_REPORT_URL", "http://www.tarsa-router.example/support");
    printf("Usage: tarsa_daemon [options]\n"
           "\n"
           "-d d\tSpecify download disk\n"
           "-o d\tSpecify output directory\n"
           "-h\tThis information\n"
           "-v\tVersion information\n"
           "\n"
           "Please report bugs at %s\n",
           bugs.c_str());
    fflush(stdout);
}

// -h, -v and unknown options end the process without shutdown.
Startup parse_cmdline(LinkContext* ctx, int argc, char** argv) {
    opterr = 0;  // an unknown option is answered with the usage text alone
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "d:o:vh")) != -1) {
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        switch (c) {
        case 'd':
            vn_copy(ctx->conf->disk, optarg);
            VN_Log(4, "Got disk %s", ctx->conf->disk);
            break;
        case 'o':
            vn_copy(ctx->conf->dir, optarg);
            VN_Log(4, "Got output %s", ctx->conf->dir);
            break;
        case 'v':
            VN_Log(2, "Vanto version: %s, arch: %s", ctx->version, "UCLINUX");
            return Startup::kExit0;
        case 'h':
            print_usage();
            return Startup::kExit0;
        default:
            print_usage();
            return Startup::kExit1;
        }
    }
    return Startup::kRun;
}

void storePID() {
    std::string path = vn_setting("TARSA_PID_FILE", "/var/run/tarsa_daemon.pid");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        VN_Log(2, "[%s]Can't write to file[%s].", "storePID", path.c_str());
        return;
    }
    char text[32];
    int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (write(fd, text, static_cast<size_t>(len)) != len) {
        VN_Log(2, "[%s]Can't write to file[%s].", "storePID", path.c_str());
    }
    close(fd);
}

// A value the tool cannot give stays empty; start-up goes on.
void read_identity(LinkContext* ctx) {
    tarsa_db(TARSA_DB_DEVICEID, ctx->device_id);
    VN_Log(3, "got TARSA_DB_DEVICEID: %s", ctx->device_id);
    tarsa_db(TARSA_DB_PASSWORD, ctx->password);
    VN_Log(4, "got TARSA_DB_PASSWORD");  // the value itself is never logged
    tarsa_db(TARSA_DB_DEVICENAME, ctx->device_name);
    VN_Log(3, "got TARSA_DB_DEVICENAME: %s", ctx->device_name);
    tarsa_db(TARSA_DB_DLNA_NAME, ctx->dlna_name);
    VN_Log(3, "got TARSA_DB_DLNA_NAME: %s", ctx->dlna_name);
    tarsa_db(TARSA_DB_FW_VERSION, ctx->fw_version);
    VN_Log(2, "got TARSA_DB_FW_VERSION: %s", ctx->fw_version);
}

void set_all_check_times(LinkContext* ctx) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    ctx->last_push_check = now;
    ctx->last_stop_check = now;
    ctx->last_status_check = now;
    ctx->last_rtmp_check = now;
    ctx->start_time = now;
    ctx->last_dlna_check = now;
}

// Start-up up to the event loop. Each step that a subsystem adds goes at its place below.
Startup vanto_init(LinkContext* ctx, int argc, char** argv) {
    vn_copy(ctx->version, VN_DAEMON_VERSION);
    VN_Log(3, "vanto version: %s", ctx->version);
    ctx->exit_flag = 0;
    if (sem_init(&ctx->done_sem, 0, 0) != 0) return Startup::kFailed;
    ctx->done_sem_ready = true;

    read_identity(ctx);

    vn_copy(ctx->cpu_type, "MT7620A");
    vn_copy(ctx->cpu_vendor, "MediaTek");
    ctx->cpu_speed = 580;
    ctx->cpu_number = 1;

    ctx->queue = vn_messageQueue_malloc();
    if (ctx->queue == nullptr) return Startup::kFailed;
    ctx->conf = new (std::nothrow) LinkConf();
    if (ctx->conf == nullptr) return Startup::kFailed;

    ctx->local_thread = 0;
    ctx->tcp_thread = 0;
    set_all_check_times(ctx);

    if (tasks_startup(ctx) != 0) return Startup::kFailed;  // task list, file list, login record
    tasks_set_link_resolvers(get_kvo_dl_url, url_qzhd_2_mp4);
    {
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        reset_conf(ctx->conf);
    }

    // push channel instance (on failure: start-up failure); the event loop restarts it
    if (push_controller_init(ctx) < 0) {
        VN_Log(1, "push_controller_init failed.");
        return Startup::kFailed;
    }
    event_loop_hooks().push_alive = [](LinkContext*) { return is_push_alive(); };
    event_loop_hooks().push_start = [](LinkContext*) { return push_controller_start(); };
    event_loop_hooks().push_register_device = [](LinkContext*) { return push_register_device(); };

    Startup cmd = parse_cmdline(ctx, argc, argv);
    if (cmd != Startup::kRun) return cmd;

    // command port server thread (detached; the event loop ends the daemon when it dies)
    event_loop_hooks().tcp_alive = [](LinkContext*) { return is_tcp_thread_runing(); };
    if (pthread_create(&ctx->tcp_thread, nullptr, tcp_thread, ctx) != 0) {
        VN_Log(1, "pthread_create tcp_thread failed.");
        return Startup::kShutdown;
    }
    pthread_detach(ctx->tcp_thread);

    storePID();
    VN_Log(2, "Tarsa Daemon process ID is %d", static_cast<int>(getpid()));

    if (local_thread_start(ctx) != 0) return Startup::kShutdown;

    vn_init_download_dir(ctx);  // the event loop retries when this fails
    log_local_time();

    // RTMP worker: a failed start is retried by the event loop's check
    if (rtmpworker_controller_init(ctx) == 0) {
        event_loop_hooks().rtmp_isalive = rtmpworker_controller_isalive;
        event_loop_hooks().rtmp_reset = rtmpworker_controller_reset;
        event_loop_hooks().rtmp_start = rtmpworker_controller_start;
        rtmpworker_controller_start(ctx);
    }
    upgrade_startup(ctx, vn_var_dir());  // initialised and run once here; then from the stop-state check
    check_dlna_url(ctx, 1);
    check_dlna_resource(ctx);
    // push work thread, when the channel is not alive
    if (is_push_alive() == 0) {
        int r = push_controller_start();
        if (r != 0) VN_Log(0, "init push thread failed with error code[%d]", r);
    }
    return Startup::kRun;
}

// Shutdown: every step is skipped when its object was never created. Records that
// detached threads may still reach (context, queue, configuration, semaphore) stay
// allocated until the process ends, so a late reader never touches freed memory.
void vanto_shutdown(LinkContext* ctx) {
    tasks_shutdown(ctx);  // stops the downloads, saves the lists and the login once
    push_controller_stop();  // the work thread sees its terminate flag within one read limit
    // Releases a local control client still waiting (stop, unmount) and lets every reply
    // in flight go out before the process ends.
    vn_completion_close(ctx, kReplyDrainMs);
    rtmpworker_controller_uninit(ctx);  // ends the worker thread
    if (ctx->queue != nullptr) vn_messageQueue_flush(ctx->queue);
    // task list, downloaded-file list and login record: saved and freed here once available
    VN_Log(2, "Tarsa download say bye!");
}

}  // namespace

const char* vn_var_dir() {
    static const std::string dir = vn_setting("TARSA_VAR_DIR", "/var");
    return dir.c_str();
}

int vn_daemon_main(int argc, char** argv) {
    vn_install_signal_handlers();
    static const char kDashes[] = "-------------------------------------------------";
    VN_Log(1, "%s", kDashes);
    VN_Log(1, "tarsa daemon is running");
    VN_Log(1, "%s", kDashes);
    // 3 unless TARSA_LOG_LEVEL asks for another level (4 shows the debug lines).
    long long level = vn_setting_int("TARSA_LOG_LEVEL", 3);
    VN_LogSetLevel(level >= 0 && level <= 4 ? static_cast<unsigned>(level) : 3u);

    // The context stays reachable through cur_link until the process ends.
    LinkContext* ctx = new (std::nothrow) LinkContext();
    if (ctx == nullptr) {
        VN_Log(1, "Malloc LinkContext failed!");
        return 0;
    }
    cur_link = ctx;

    Startup st = vanto_init(ctx, argc, argv);
    switch (st) {
    case Startup::kExit0: return 0;
    case Startup::kExit1: return 1;
    case Startup::kFailed: VN_Log(1, "vanto_init failed!"); break;
    case Startup::kShutdown: break;
    case Startup::kRun:
        VN_Log(4, "[%s]Enter event_loop.", "event_loop");
        event_loop(ctx);
        break;
    }
    vanto_shutdown(ctx);
    return 0;
}
