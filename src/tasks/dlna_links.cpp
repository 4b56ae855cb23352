#include "tasks/dlna_links.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "core/link_context.h"
#include "core/vn_util.h"
#include "router/vn_config.h"
#include "router/vn_router_tools.h"
#include "tasks/file_list.h"

namespace {

struct dlna_job {
    dlna_work work;
    std::string name;  // the record to update
    std::string dir;   // the download directory the path was built from
    std::string path;
    std::string url;   // the address held when queued: get_dlna keeps it when the tool prints nothing
};

// REQUIRES: ctx->lock held (the queue lives beside the lists it refers to).
std::deque<dlna_job> g_jobs;

// The tool runs of one job, without the lock. The address ends in `url`.
void run_tools(const dlna_job& job, char (&url)[TARSA_EVENT_RESULT_SIZE]) {
    const char* path = job.path.c_str();
    switch (job.work) {
    case DLNA_ANNOUNCE:
        tarsa_event(TARSA_EVENT_UPDATE_DLNA, path, nullptr);
        tarsa_event(TARSA_EVENT_GET_DLNA, path, url);
        break;
    case DLNA_REFRESH:
        tarsa_event(TARSA_EVENT_GET_DLNA, path, url);
        if (string_is_url(url) == 0) {
            tarsa_event(TARSA_EVENT_UPDATE_DLNA, path, nullptr);
            tarsa_event(TARSA_EVENT_GET_DLNA, path, url);
        }
        break;
    case DLNA_PUBLISH:
        tarsa_event(TARSA_EVENT_UPDATE_DLNA, path, nullptr);
        break;
    }
}

// The record the job was for, if it is still listed under the same directory.
// REQUIRES: ctx->lock held.
FileInfo* still_listed(LinkContext* ctx, const dlna_job& job) {
    if (ctx->conf == nullptr || ctx->file_list == nullptr) return nullptr;
    if (strcmp(ctx->conf->download_dir, job.dir.c_str()) != 0) return nullptr;
    FileNode* node = find_file_by_name(ctx->file_list, job.name.c_str());
    return node != nullptr ? node->data : nullptr;
}

}  // namespace

void dlna_queue(LinkContext* ctx, dlna_work work, const FileInfo* f) {
    if (ctx == nullptr || ctx->conf == nullptr || f == nullptr) return;
    char path[VN_PATH_MAX] = {};
    if (vn_abspath_generate(path, sizeof path, ctx->conf->download_dir, f->filename) == 0) return;
    g_jobs.push_back({work, f->filename, ctx->conf->download_dir, path, f->dlna_url});
}

void dlna_run_queued(LinkContext* ctx) {
    if (ctx == nullptr) return;
    for (;;) {
        dlna_job job;
        {
            std::lock_guard<std::recursive_mutex> guard(ctx->lock);
            if (g_jobs.empty()) return;
            if (vn_exit_requested(ctx) != 0) {
                g_jobs.clear();
                return;
            }
            job = std::move(g_jobs.front());
            g_jobs.pop_front();
        }
        char url[TARSA_EVENT_RESULT_SIZE] = {};
        vn_copy(url, job.url.c_str());
        run_tools(job, url);
        if (job.work == DLNA_PUBLISH) continue;
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        FileInfo* f = still_listed(ctx, job);
        if (f != nullptr) vn_copy(f->dlna_url, url);
        if (job.work == DLNA_ANNOUNCE) {
            VN_Log(3, "[%s]dlna url: %s", "update_download_status", url);
            if (f != nullptr) {
                VN_Log(3, "[%s]Add file node: name[%s] id[%s] size[%.2fkB] dlna url[%s]", "update_download_status",
                       f->filename, f->id, f->filesize, f->dlna_url);
            }
        }
    }
}

void dlna_drop_queued(LinkContext* ctx) {
    (void)ctx;
    g_jobs.clear();
}
