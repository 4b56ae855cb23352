// Self-upgrade: the daemon asks the upgrade service, at most once per check interval,
// whether a newer image exists; an offer becomes the upgrade task (through the
// new-version callback, which queues a VN_UPGRADE message); once the image has arrived
// at the image path its size and MD5 are checked and it is handed to the router's
// upgrade command. The state is one process-wide record, `upgrade_context`.
//
// States: idle (asks the service once the interval has passed since the last
// question), downloading (looks for the image at each check; gives up after the
// download limit), executed (the verified image went to the upgrade command once;
// nothing more happens until the daemon starts again). Every failure resets to idle
// with the last question dated now, so the next one waits a full interval.
//
// Threads: everything runs on the main thread (start-up and the event loop's
// stop-state check). The check needs no part of the LinkContext: the event loop's hook
// gives ctx->lock up while it runs, since it may wait 5 s per step on the service.
// Time is measured on the event loop's monotonic clock (vn_monotonic_seconds), so
// tests move it with event_loop_set_clock.
//
// Settings:
//   TARSA_UPGRADE_HOST      upgrade service host[:port] (default "update.tarsa-cloud.net")
//   TARSA_UPGRADE_INTERVAL  seconds between questions to the service (default 3600)
//   TARSA_UPGRADE_DIR       directory of the image "tarsa_daemon.bin" (default TARSA_VAR_DIR, "/var")
//   TARSA_UPGRADE_MAX_WAIT  seconds an offered image may take to arrive (default 21600)
#pragma once

#include <cstdint>
#include <string>

struct mem_pool;
struct LinkContext;

// The offer last received. Missing members are empty texts or 0.
struct version_info {
    std::string version;
    std::string url;      // image URL
    int32_t length = 0;   // image size in bytes; 0 when not announced
    std::string md5;      // the image's MD5 in hexadecimal
    std::string feature;  // kept, not used
};

// Accepts an offer (0) or refuses it (non-zero). `pool` is the check's own pool.
using upgrade_new_version_fn = int (*)(mem_pool* pool, const version_info* offer, const char* image_path);
// Runs the upgrade on the verified image; 0 when it was handed over.
using upgrade_executor_fn = int (*)(const char* image_path);

struct upgrade_context {
    std::string device_id;
    std::string hw_name;     // sent as "VANTO-" + hw_name
    std::string hw_version;
    bool asked = false;      // the service was asked (or the record reset) at last_check
    int64_t last_check = 0;
    int64_t check_interval = 300;
    std::string image_dir;
    std::string image_path;  // image_dir, "/" unless it ends with one, "tarsa_daemon.bin"
    bool has_offer = false;
    version_info new_version;
    bool downloading = false;  // an offer was accepted at download_start
    int64_t download_start = 0;
    bool executed = false;     // the verified image was handed to the upgrade command
    upgrade_new_version_fn on_new_version = nullptr;
    upgrade_executor_fn executor = nullptr;  // null: the router's event tool
};

constexpr const char* UPGRADE_IMAGE_NAME = "tarsa_daemon.bin";
constexpr const char* UPGRADE_SW_VERSION = "1.1.0";

// Results of check_upgrade. Besides these: check_new_version's code - 10000 (-10000 when
// it gave no offer) and the callback's code - 20000 (both with a reset, the service
// question counted).
constexpr int UPGRADE_ERR_POOL = -1;          // no memory pool for the check
constexpr int UPGRADE_OFF_QUESTION = -10000;
constexpr int UPGRADE_OFF_CALLBACK = -20000;
constexpr int UPGRADE_ERR_SHORT = -30001;     // the image is shorter than announced
constexpr int UPGRADE_ERR_MD5 = -30002;       // its MD5 differs, or it could not be read
constexpr int UPGRADE_ERR_EXECUTE = -30003;   // the upgrade command could not be started
constexpr int UPGRADE_ERR_NO_MD5 = -30004;    // an offer without "md5" is refused: it could not be verified

// Results of check_new_version besides 0: -1 missing argument, -3 endpoint, the step
// offsets of net/cloud_call.h, -4 not JSON, -4000 - c for an "error_code" c other than
// 200 (-3999 when it is missing or not a number).
constexpr int UPGRADE_OFF_SERVICE = -4000;

// Clears the record and sets it up; deletes any file at the image path so that a stale
// or partial image is never taken for a new one. interval 0 means 300; a missing
// directory means "/var/". 0; -1 when the callback or an identity text is missing.
int init_upgrade(const char* device_id, const char* hw_name, const char* hw_version, int64_t interval,
                 const char* image_dir, upgrade_new_version_fn on_new_version, upgrade_executor_fn executor);
// init_upgrade with the current settings, the last question dated now: forgets the
// offer and any download under way. Its result.
int reset_upgrade();
// One check of the state machine (see the header comment); 0 or a code above.
int check_upgrade();
// Asks the service (fields device_id, hwn, hwv, swv; 5 s per step) and stores the
// offer in `ctx`. `pool` serves the exchange.
int check_new_version(mem_pool* pool, const char* device_id, const char* hwn, const char* hwv, const char* swv,
                      upgrade_context* ctx);
// MD5 of a file as 32 lower-case hex digits and a zero in `out` (33 bytes). 0; -1 when
// it cannot be opened; -2 when a read fails (no digest of part of a file).
int calc_file_md5(const char* path, char* out);
// Hands the image to the executor, or starts "tarsa_event upgrade <image path>" in the
// background (argument vector, not waited for, reaped). 0, or -1 when nothing started.
int execute_upgrade();
// The record, for tests and logs.
const upgrade_context& upgrade_state();

// The daemon's new-version callback: queues the VN_UPGRADE message for the offer on
// the central queue of cur_link. 0 when queued, -1 otherwise (no URL, no usable path).
int on_download_new_version_cb(mem_pool* pool, const version_info* offer, const char* image_path);

// Start-up: init_upgrade with the router identity, the settings (the image directory
// defaults to `var_dir`, the daemon's var folder) and on_download_new_version_cb;
// installs the event loop's check_upgrade hook; runs the first check. Main thread,
// without ctx->lock. The result of that first check.
int upgrade_startup(LinkContext* ctx, const char* var_dir);
