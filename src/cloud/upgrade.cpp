// Low-level MD5, as in net/encode: an EVP digest would build OpenSSL's provider tables.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "cloud/upgrade.h"

#include <fcntl.h>
#include <openssl/md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/event_loop.h"
#include "core/link_context.h"
#include "core/settings.h"
#include "core/unique_fd.h"
#include "core/vn_message_queue.h"
#include "core/vn_util.h"
#include "download/partial_files.h"
#include "net/cloud_call.h"
#include "router/vn_router_tools.h"

namespace {

constexpr int kTimeoutMs = 5000;
constexpr const char* kServicePath = "/zedadivi/update";

// The one process-wide record. init_upgrade replaces it whole and check_upgrade advances it; all
// callers run on the main thread.
upgrade_context g_upgrade;

int64_t now_seconds() { return vn_monotonic_seconds(); }

// The image and what an unfinished download of it left beside it: a new offer starts
// from nothing, so a part fetched for an earlier (or a corrupt) image is never resumed.
void remove_image(const std::string& image_path) {
    const std::string cache = dl_cache_path(image_path);
    // The cache path and its state file come from the partial-download helpers. An unlink of a
    // file that does not exist just fails and is ignored.
    for (const std::string& p : {image_path, cache, dl_state_path(cache)}) ::unlink(p.c_str());
}

// Size of the regular file at `path`, or -1 when there is none.
long long file_size(const std::string& path) {
    struct stat st {};
    // A directory or other non-regular entry at the image path counts as no image, so
    // check_upgrade keeps waiting for the download.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long long>(st.st_size);
}

// A JSON number as a 32-bit length, clamped.
int32_t clamp_length(double v) {
    // NaN, zero and negative lengths become 0, the "not announced" value that skips the size
    // check. 1.5e10 becomes INT32_MAX.
    if (std::isnan(v) || v <= 0) return 0;
    return v >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(v);
}

std::string text_member(const cJSON* root, const char* name) {
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(root, name);
    return cJSON_IsString(m) && m->valuestring != nullptr ? m->valuestring : "";
}

// The executor of the daemon: the router's event tool, started in the background.
int run_event_tool(const char* image_path) { return tarsa_event(TARSA_EVENT_UPGRADE, image_path, nullptr) == 0 ? 0 : -1; }

// A check whose result shows in the debug log (the state machine itself logs nothing).
int logged_check() {
    int r = check_upgrade();
    if (r != 0) VN_Log(VN_LOG_DEBUG, "[%s]check result[%d]", "check_upgrade", r);
    return r;
}

}  // namespace

int init_upgrade(const char* device_id, const char* hw_name, const char* hw_version, int64_t interval,
                 const char* image_dir, upgrade_new_version_fn on_new_version, upgrade_executor_fn executor) {
    if (on_new_version == nullptr || device_id == nullptr || hw_name == nullptr || hw_version == nullptr) return -1;
    upgrade_context c;
    c.device_id = device_id;
    c.hw_name = hw_name;
    c.hw_version = hw_version;
    c.check_interval = interval != 0 ? interval : 300;
    c.image_dir = image_dir != nullptr ? image_dir : "/var/";
    c.image_path = c.image_dir;
    if (c.image_path.empty() || c.image_path.back() != '/') c.image_path += '/';
    c.image_path += UPGRADE_IMAGE_NAME;
    c.on_new_version = on_new_version;
    c.executor = executor;
    // Built on the side and moved in at once, so nothing from the former record (offer, download
    // flags, executed) survives.
    g_upgrade = std::move(c);
    remove_image(g_upgrade.image_path);
    return 0;
}

int reset_upgrade() {
    // Copied because init_upgrade assigns g_upgrade. c_str() pointers into the live record would
    // dangle during that assignment.
    const upgrade_context old = g_upgrade;
    int r = init_upgrade(old.device_id.c_str(), old.hw_name.c_str(), old.hw_version.c_str(), old.check_interval,
                         old.image_dir.c_str(), old.on_new_version, old.executor);
    // The question counts as just asked, so the idle state waits a full interval before contacting
    // the service again.
    g_upgrade.asked = true;
    g_upgrade.last_check = now_seconds();
    return r;
}

int check_new_version(mem_pool* pool, const char* device_id, const char* hwn, const char* hwv, const char* swv,
                      upgrade_context* ctx) {
    if (pool == nullptr || device_id == nullptr || hwn == nullptr || hwv == nullptr || swv == nullptr || ctx == nullptr)
        return -1;
    const std::string url = "http://" + vn_setting("TARSA_UPGRADE_HOST", "update.tarsa-cloud.net") + kServicePath;
    const cloud_field fields[] = {{"device_id", device_id}, {"hwn", hwn}, {"hwv", hwv}, {"swv", swv}};
    cloud_json reply;
    int r = cloud_post_form(pool, url.c_str(), fields, std::size(fields), kTimeoutMs, &reply);
    if (r != 0) return r;

    const cJSON* code = cJSON_GetObjectItemCaseSensitive(reply.get(), "error_code");
    // A missing or non-numeric error_code gives -3999.
    if (!cJSON_IsNumber(code)) return UPGRADE_OFF_SERVICE + 1;
    if (code->valuedouble != 200) {
        double c = code->valuedouble;
        // Clamped so an absurd code cannot overflow; it is only reported.
        if (!(c > -1e6 && c < 1e6)) c = 1e6;
        // For example, error_code 404 gives -4404. NaN or anything outside ±1e6 gives -1004000.
        return UPGRADE_OFF_SERVICE - static_cast<int>(c);
    }
    version_info v;
    v.url = text_member(reply.get(), "url");
    v.md5 = text_member(reply.get(), "md5");
    v.version = text_member(reply.get(), "version");
    v.feature = text_member(reply.get(), "feature");
    const cJSON* length = cJSON_GetObjectItemCaseSensitive(reply.get(), "length");
    if (cJSON_IsString(length) && length->valuestring != nullptr) {
        // Text lengths are read as decimal. Text with no leading digits gives 0, which means not
        // announced.
        long long n = std::strtoll(length->valuestring, nullptr, 10);
        v.length = n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : static_cast<int32_t>(n);
    } else if (cJSON_IsNumber(length)) {
        v.length = clamp_length(length->valuedouble);
    }
    ctx->new_version = std::move(v);
    // has_offer is set only on this path; check_upgrade clears it before each question.
    ctx->has_offer = true;
    return 0;
}

int calc_file_md5(const char* path, char* out) {
    if (path == nullptr || out == nullptr) return -1;
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    MD5_CTX md;
    if (MD5_Init(&md) != 1) return -2;
    unsigned char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupting the read retries it instead of failing the digest.
            if (errno == EINTR) continue;
            return -2;  // a digest of part of the file would say nothing
        }
        if (MD5_Update(&md, buf, static_cast<size_t>(n)) != 1) return -2;
    }
    unsigned char digest[MD5_DIGEST_LENGTH];
    if (MD5_Final(digest, &md) != 1) return -2;
    // Each 3-byte snprintf writes two digits and a zero; the last zero lands in out[32].
    for (unsigned i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return 0;
}

int execute_upgrade() {
    upgrade_executor_fn run = g_upgrade.executor != nullptr ? g_upgrade.executor : run_event_tool;
    return run(g_upgrade.image_path.c_str()) == 0 ? 0 : -1;
}

int check_upgrade() {
    upgrade_context& u = g_upgrade;
    // Does nothing until init_upgrade has installed a callback, and nothing after the image has
    // been handed over.
    if (u.on_new_version == nullptr || u.executed) return 0;
    int64_t now = now_seconds();
    if (!u.downloading) {
        // Right after init_upgrade, asked is false, so the first check asks at once.
        if (u.asked && now - u.last_check < u.check_interval) return 0;
        cloud_pool pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
        if (!pool) return UPGRADE_ERR_POOL;
        const std::string hwn = "VANTO-" + u.hw_name;
        // Dated before the question, so a failed exchange still counts and the next attempt waits
        // the interval.
        u.asked = true;
        u.last_check = now;
        u.has_offer = false;
        int r = check_new_version(pool.get(), u.device_id.c_str(), hwn.c_str(), u.hw_version.c_str(),
                                  UPGRADE_SW_VERSION, &u);
        // Shifts r into the question range: r = -4404 gives -14404, and success without an offer
        // gives -10000. There is no reset here, so the record stays idle.
        if (r != 0 || !u.has_offer) return r + UPGRADE_OFF_QUESTION;
        // An image that cannot be verified is never fetched to be run.
        if (u.new_version.md5.empty()) {
            VN_Log(VN_LOG_WARN, "[%s]offer of version %s has no md5: refused", "check_upgrade",
                   u.new_version.version.c_str());
            reset_upgrade();
            return UPGRADE_ERR_NO_MD5;
        }
        // Clears the image path before the callback starts a download, so a leftover file cannot
        // pass for the offered image.
        remove_image(u.image_path);
        // The callback gets a copy, so it cannot alter the stored offer that the later size and
        // MD5 checks rely on.
        const version_info offer = u.new_version;
        int c = u.on_new_version(pool.get(), &offer, u.image_path.c_str());
        // The pool is given up before the download phase, which needs none.
        pool.reset();
        if (c != 0) {
            reset_upgrade();
            return c + UPGRADE_OFF_CALLBACK;
        }
        u.downloading = true;
        u.download_start = now_seconds();
        return 0;
    }

    long long size = file_size(u.image_path);
    if (size < 0) {
        // The static is initialised once, at the first waiting check, so later changes to the
        // setting are not seen.
        static const int64_t max_wait = vn_setting_int("TARSA_UPGRADE_MAX_WAIT", 21600);
        // When the limit passes, the offer is dropped without an error code; the next question
        // waits a full interval.
        if (now - u.download_start > max_wait) reset_upgrade();
        return 0;
    }
    const uint32_t want = static_cast<uint32_t>(u.new_version.length);
    // Only a shorter file fails here. A longer one goes on to the MD5 check, and a length of 0
    // skips this test.
    if (want != 0 && static_cast<unsigned long long>(size) < want) {
        reset_upgrade();
        return UPGRADE_ERR_SHORT;
    }
    char digest[33] = {};
    // The comparison ignores case, so an upper-case "md5" from the service matches the lower-case
    // digest.
    if (calc_file_md5(u.image_path.c_str(), digest) != 0 || vn_strcasecmp(digest, u.new_version.md5.c_str()) != 0) {
        reset_upgrade();
        return UPGRADE_ERR_MD5;
    }
    if (execute_upgrade() != 0) {
        reset_upgrade();
        return UPGRADE_ERR_EXECUTE;
    }
    // Once: a second run of the upgrade command while the first one installs could
    // leave the router with neither image.
    u.executed = true;
    return 0;
}

const upgrade_context& upgrade_state() { return g_upgrade; }

int on_download_new_version_cb(mem_pool*, const version_info* offer, const char* image_path) {
    // Without a current link there is no queue to post the VN_UPGRADE message to.
    if (offer == nullptr || cur_link == nullptr) return -1;
    return vn_queue_new_version(cur_link->queue, offer->version.c_str(), offer->url.empty() ? nullptr : offer->url.c_str(),
                                offer->length, offer->md5.c_str(), image_path);
}

int upgrade_startup(LinkContext* ctx, const char* var_dir) {
    const std::string dir = vn_setting("TARSA_UPGRADE_DIR", var_dir);
    // The link's device_name serves as the hardware name and fw_version as the hardware version.
    // The interval setting defaults to 3600 here, not init_upgrade's 300.
    init_upgrade(ctx->device_id, ctx->device_name, ctx->fw_version, vn_setting_int("TARSA_UPGRADE_INTERVAL", 3600),
                 dir.c_str(), on_download_new_version_cb, nullptr);
    // Later checks come from the event loop through this hook. Like the first one, each logs a
    // non-zero result.
    event_loop_hooks().check_upgrade = [](LinkContext*) { return logged_check(); };
    return logged_check();
}
