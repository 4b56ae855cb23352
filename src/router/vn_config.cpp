/*
 * Derives the download directory from the media root and the configured disk and dir names, checks
 * each level, creates only the last one with mode 0775, and publishes the result into
 * conf->download_dir under ctx->lock. Once a usable directory is known, each cache file's
 * candidate path goes to the hook installed by vn_set_cache_path_hook, in kCacheFiles order, and
 * then the segment cache folder is made sure to exist inside it. reset_conf fills interval
 * defaults apart from this directory work.
 */
#include "router/vn_config.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>

#include "core/link_context.h"
#include "core/settings.h"
#include "core/vn_util.h"

namespace {

constexpr const char* kTag = "vn_init_download_dir";

vn_cache_path_hook g_cache_hook = nullptr;

// Creates `path` with mode 0775 exactly (the umask would otherwise narrow it).
bool make_dir_0775(const char* path) {
    // mkdir applies the umask, so with umask 022 it makes 0755 and chmod restores 0775. A path
    // that already exists makes this fail.
    if (mkdir(path, 0775) != 0) return false;
    chmod(path, 0775);
    return true;
}

struct CacheFile {
    vn_cache_kind kind;
    const char* name;
    const char* tag;
    const char* text;
};

// Rows follow vn_cache_kind order; text is a format taking the tag, then the path.
constexpr CacheFile kCacheFiles[] = {
    {VN_CACHE_TASKS, VN_DL_CACHE_FILE, "dl_cache_list_init", "[%s]download list cache path: %s"},
    {VN_CACHE_DELETE, VN_DE_CACHE_FILE, "dl_delete_file_init", "[%s]download list cache path: %s"},
    {VN_CACHE_FILES, VN_FILE_CACHE_FILE, "file_cache_list_init", "[%s]delete cache path: %s"},
    {VN_CACHE_AUTH, VN_AUTH_CACHE_FILE, "file_auth_init", "[%s]auth file path: %s"},
};

// The directory part of the work: returns 1/0 as vn_init_download_dir and leaves the
// resulting path (possibly empty) in `dl`. REQUIRES: ctx->lock held.
int prepare_download_dir(LinkConf* conf, char (&dl)[256]) {
    // Example: root "/media", disk "sda1", dir "dl" builds "/media/sda1", then "/media/sda1/dl";
    // only the last level may be created.
    vn_copy(dl, vn_media_root().c_str());
    if (vn_checkDir(dl) == 0) {
        VN_Log(0, "[%s]Download dir[%s] check failed!", kTag, dl);
        dl[0] = '\0';
        return 0;
    }
    // Missing configuration is not an error: 1 with an empty path, so the caller skips the cache
    // hooks.
    if (conf->disk[0] == '\0' || conf->dir[0] == '\0') {
        VN_Log(4, "[%s]disk[%s] dir[%s]", kTag, conf->disk, conf->dir);
        dl[0] = '\0';
        return 1;
    }
    // Each name must stay one path component under the media root.
    if (vn_valid_dir_name(conf->disk) == 0 || vn_valid_dir_name(conf->dir) == 0) {
        VN_Log(1, "[%s]Invalid disk[%s] dir[%s]", kTag, conf->disk, conf->dir);
        dl[0] = '\0';
        return 0;
    }
    if (vn_abspath_generate(dl, sizeof dl, dl, conf->disk) == 0) {
        dl[0] = '\0';
        return 0;
    }
    VN_Log(4, "[%s]Found download_dir %s", kTag, dl);
    if (vn_checkDir(dl) == 0) {  // the disk itself is never created
        VN_Log(0, "[%s]Download dir[%s] check failed!", kTag, dl);
        dl[0] = '\0';
        return 0;
    }
    if (vn_abspath_generate(dl, sizeof dl, dl, conf->dir) == 0) {
        dl[0] = '\0';
        return 0;
    }
    VN_Log(3, "[%s]Found download_dir %s", kTag, dl);
    if (vn_checkDir(dl) == 0) {
        if (!make_dir_0775(dl)) {
            VN_Log(1, "[%s]Make dir[%s] error!", kTag, dl);
            return 0;
        }
        VN_Log(3, "[%s]Created dir[%s]", kTag, dl);
    }
    return 1;
}

}  // namespace

std::string vn_media_root() { return vn_setting("TARSA_MEDIA_ROOT", "/media"); }

void reset_conf(LinkConf* conf) {
    if (conf == nullptr) return;
    conf->download_dir[0] = '\0';
    conf->max_speed = 0;
    conf->limit_tasks = 1;
    conf->check_push_state_interval = 120;
    // Only this default reads a setting; stop_state, disk and dir are left as they are.
    conf->check_stop_state_interval = static_cast<int32_t>(vn_setting_int("TARSA_STOP_CHECK_INTERVAL", 600));
    conf->save_state_interval = 3;
    conf->restart_interval = 86400;
    conf->check_dlna_interval = 600;
}

int vn_valid_dir_name(const char* name) {
    if (name == nullptr || *name == '\0') return 0;
    // Examples: "sda1" and "..." pass; "", "..", "a/b" fail.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
    return strchr(name, '/') == nullptr ? 1 : 0;
}

void vn_set_cache_path_hook(vn_cache_path_hook hook) { g_cache_hook = hook; }

int vn_init_download_dir(LinkContext* ctx) {
    if (ctx == nullptr || ctx->conf == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> guard(ctx->lock);
    LinkConf* conf = ctx->conf;

    // The path is built in a local buffer so that no reader sees an intermediate value.
    char dl[256] = {};
    int rc = prepare_download_dir(conf, dl);
    // Published even on failure, so readers see this run's result rather than the previous
    // directory.
    vn_copy(conf->download_dir, dl);
    if (rc == 0 || dl[0] == '\0') return rc;

    for (const CacheFile& f : kCacheFiles) {
        char candidate[256] = {};
        // The directory is checked again for each file; a failed check or path build sends the
        // hook an empty candidate.
        if (vn_checkDir(dl) != 0 && vn_abspath_generate(candidate, sizeof candidate, dl, f.name) != 0) {
            VN_Log(3, f.text, f.tag, candidate);
        } else {
            candidate[0] = '\0';
        }
        if (g_cache_hook != nullptr) g_cache_hook(ctx, f.kind, candidate);
    }

    char ts_dir[256] = {};
    // Runs after the hooks, so a failure here returns 0 with download_dir and the cache paths
    // already set.
    if (vn_abspath_generate(ts_dir, sizeof ts_dir, dl, VN_TS_CACHE_DIR) == 0) return 0;
    if (vn_checkDir(ts_dir) != 0) {
        VN_Log(3, "[%s]Found ts cache diretory %s", kTag, ts_dir);
    } else if (make_dir_0775(ts_dir)) {
        VN_Log(3, "[%s]Created dir[%s]", kTag, ts_dir);
    } else {
        VN_Log(1, "[%s]Make dir[%s] error!", kTag, ts_dir);
        return 0;
    }
    return 1;
}
