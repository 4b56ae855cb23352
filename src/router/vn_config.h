// The configuration record and the download directory on the attached disk.
//
// The download directory is <media root>/<disk>/<dir>; the media root is "/media"
// unless TARSA_MEDIA_ROOT says otherwise. Disk and directory names are single path
// components: "", ".", ".." and names holding "/" are refused.
//
// Settings: TARSA_STOP_CHECK_INTERVAL (600): seconds between the event loop's
// stop-state checks (`check_stop_state_interval`), which also run the upgrade check.
#pragma once

#include <cstdint>
#include <string>

#include "download/partial_files.h"

struct LinkContext;

constexpr const char* VN_TS_CACHE_DIR = DL_CACHE_DIR_NAME;  // the engine's segment cache folder
constexpr const char* VN_DL_CACHE_FILE = ".tarsa_daemon_dl.cache";
constexpr const char* VN_DE_CACHE_FILE = ".tarsa_daemon_de.cache";
constexpr const char* VN_FILE_CACHE_FILE = ".tarsa_daemon_file.cache";
constexpr const char* VN_AUTH_CACHE_FILE = ".tarsa_daemon_qz.cache";

struct LinkConf {
    char download_dir[256];  // empty while no usable directory is known
    char disk[64];           // mount directory name under the media root
    char dir[64];            // download directory name on that disk
    int32_t max_speed;       // KiB/s, 0 = no limit
    int32_t limit_tasks;
    int32_t stop_state;
    int32_t check_push_state_interval;  // seconds
    int32_t check_stop_state_interval;
    int32_t save_state_interval;
    int32_t restart_interval;
    int32_t check_dlna_interval;
};

// The media root ("/media" or TARSA_MEDIA_ROOT). Any thread.
std::string vn_media_root();

// Fills the defaults; stop_state is left as it is. REQUIRES: ctx->lock held when conf
// is the context's record.
void reset_conf(LinkConf* conf);

// 1 when `name` can be a disk or directory name: non-empty, not "." or "..", no "/".
int vn_valid_dir_name(const char* name);

// The lists whose cache files live in the download directory, in the order they are
// re-pointed.
enum vn_cache_kind : int { VN_CACHE_TASKS = 0, VN_CACHE_DELETE = 1, VN_CACHE_FILES = 2, VN_CACHE_AUTH = 3 };

// Called by vn_init_download_dir for each cache file with its candidate path ("" when
// the download directory is not usable). The list module compares the candidate with
// the path it stores (ignoring case) and, when it differs, stores it and re-reads the
// list from it. Runs with ctx->lock held, on the caller's thread.
using vn_cache_path_hook = void (*)(LinkContext* ctx, vn_cache_kind kind, const char* candidate);
// Installs the hook (nullptr: none). Main thread, at start-up, before other threads.
void vn_set_cache_path_hook(vn_cache_path_hook hook);

// Computes, checks and creates the download directory (mode 0775) and its segment
// cache directory, and points the list cache files at it. 1 when the directory is
// usable, and also when disk or dir is not configured (download_dir then empty); 0 when
// it is not usable. Never creates the disk directory or anything outside the media
// root. Takes ctx->lock for the whole run (other holders see no intermediate value).
// Any thread.
int vn_init_download_dir(LinkContext* ctx);
