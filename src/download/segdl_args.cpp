#include "download/segdl_args.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/vn_util.h"
#include "download/download_service.h"
#include "download/segdl.h"

namespace {

volatile sig_atomic_t g_run = 1;

constexpr int64_t kFatLimit = 4294967295LL;
constexpr int kMaxUrl = 1024;

bool exists(const std::string& path) {
    struct stat sb{};
    return stat(path.c_str(), &sb) == 0;
}

// A name from a URL, a server or a task becomes exactly one path component: no "/",
// no control characters, and never "." or "..".
void make_component(char* s) {
    for (char* p = s; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/') *p = '-';
        else if (c < 0x20 || c == 0x7f) *p = '_';
    }
    if (strcmp(s, ".") == 0 || strcmp(s, "..") == 0) s[0] = '_', s[1] = '\0';
}

void log_messages(segdl_job_t* job, unsigned level = VN_LOG_WARN) {
    for (const auto& m : job->messages) VN_Log(level, "%s\n", m.c_str());
    job->messages.clear();
}

void publish(task_slot_t* slot, const segdl_job_t* job, int state) {
    std::lock_guard<std::mutex> lock(g_vars_mutex);
    if (job->bytes_done != 0) slot->downloaded = job->bytes_done;
    if (job->size != 0 && job->size != CONN_NO_SIZE) slot->total_size = job->size;
    if (job->bytes_per_second >= 0) slot->speed = job->bytes_per_second;
    slot->state = state;
}

// Extension of `name` by the downloader's rules: "mp4" when there is no usable one.
// Cuts `name` at the dot when `cut` and the extension was taken from it.
std::string pick_ext(char* name, bool cut) {
    char* dot = strrchr(name, '.');
    if (dot == nullptr) return "mp4";
    const char* e = dot + 1;
    if (vn_strcasecmp(e, "letv") == 0) {
        if (cut) *dot = '\0';
        return "mp4";
    }
    if (strlen(e) > 16 || strchr(e, '/') != nullptr) return "mp4";
    std::string ext = e;
    if (cut) *dot = '\0';
    return ext;
}

struct options_t {
    int index = -1;
    bool bad = false;
    std::string url, path, filename, ext;
};

bool take_number(const char* s, int* out) {
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    if (end == s || *end != '\0') return false;
    *out = static_cast<int>(v);
    return true;
}

// Reads the options (short, long and "--name=value" forms); no global parser state.
options_t parse_options(int argc, char** argv, segdl_conf_t* conf) {
    options_t o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string name, value;
        bool has_value = false;
        if (a.rfind("--", 0) == 0 && a.size() > 2) {
            size_t eq = a.find('=');
            name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            if (eq != std::string::npos) value = a.substr(eq + 1), has_value = true;
        } else if (a.size() >= 2 && a[0] == '-') {
            name = a.substr(1, 1);
            if (a.size() > 2) value = a.substr(2), has_value = true;
        } else {
            if (o.url.empty()) o.url = a;
            continue;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                o.bad = true;
                break;
            }
            value = argv[++i];
        }
        if (name == "c" || name == "var-index") {
            if (!take_number(value.c_str(), &o.index)) o.bad = true;
        } else if (name == "H" || name == "header") {
            if (conf->add_header_count < SEGDL_MAX_HEADERS) vn_copy(conf->add_header[conf->add_header_count++], value.c_str());
        } else if (name == "p" || name == "dst_path") {
            o.path = value.substr(0, 1023);
        } else if (name == "f" || name == "dst_filename") {
            o.filename = value.substr(0, 1023);
        } else if (name == "e" || name == "var-ext") {
            if (value.size() <= 16) o.ext = value;
        } else {
            o.bad = true;
        }
    }
    return o;
}

}  // namespace

void segdl_signal_stop() { g_run = 0; }

void conf_init(segdl_conf_t* conf) {
    *conf = segdl_conf_t{};
    vn_copy(conf->default_filename, "default");
    const char* proxy = getenv("http_proxy");
    if (proxy == nullptr || proxy[0] == '\0') proxy = getenv("HTTP_PROXY");
    vn_copy(conf->http_proxy, proxy != nullptr ? proxy : "");
    const char* no_proxy = getenv("no_proxy");
    if (no_proxy == nullptr || no_proxy[0] == '\0') no_proxy = getenv("NO_PROXY");
    if (no_proxy != nullptr) {
        // "a,b" becomes "a\0b\0\0".
        size_t j = 0;
        for (const char* p = no_proxy; *p != '\0' && j + 2 < sizeof conf->no_proxy; ++p) {
            if (*p == ',') {
                if (j > 0 && conf->no_proxy[j - 1] != '\0') conf->no_proxy[j++] = '\0';
            } else if (*p != ' ') {
                conf->no_proxy[j++] = *p;
            }
        }
        conf->no_proxy[j] = conf->no_proxy[j + 1] = '\0';
    }
    conf->strip_cgi_parameters = 1;
    conf->save_state_interval = static_cast<int>(vn_setting_int("TARSA_DL_SAVE_STATE_INTERVAL", 10));
    conf->connection_timeout = static_cast<int>(vn_setting_int("TARSA_DL_CONNECTION_TIMEOUT", 45));
    conf->reconnect_delay = static_cast<int>(vn_setting_int("TARSA_DL_RECONNECT_DELAY", 20));
    conf->watchdog = static_cast<int>(vn_setting_int("TARSA_DL_WATCHDOG", 180));
    conf->num_connections = 1;
    conf->buffer_size = static_cast<int>(vn_setting_int("TARSA_DL_BUFFER_SIZE", 102400));
    if (conf->buffer_size < 1024) conf->buffer_size = 1024;
    if (conf->buffer_size > 16 * 1024 * 1024) conf->buffer_size = 16 * 1024 * 1024;
    conf->max_speed = 0;
    conf->verbose = 1;
    conf->interfaces = nullptr;
    vn_copy(conf->user_agent,
            "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/30.0.1599.101 Safari/537.36");
    vn_copy(conf->ftp_anon_pass, vn_setting("TARSA_DL_FTP_ANON_PASS", "tarsa@").c_str());
}

int segdl(int argc, char** argv) {
    g_run = 1;
    auto conf = std::make_unique<segdl_conf_t>();
    conf_init(conf.get());
    options_t o = parse_options(argc, argv, conf.get());
    if (o.bad || o.index < 0 || o.index >= MAX_DOWNLOAD_TASK_NUM || o.url.empty()) return 1;
    if (o.url.size() > kMaxUrl) {
        fprintf(stderr, "Can't handle URLs of length over %d\n", kMaxUrl);
        return 1;
    }
    task_slot_t* slot = &g_vars[o.index];
    conf->max_speed = download_service_speed_limit();
    segdl_job_t* job = segdl_new(conf.get(), o.url.c_str(), &slot->stop_request);
    std::unique_ptr<segdl_job_t, void (*)(segdl_job_t*)> guard(job, segdl_close);
    if (job->ready == -1) {
        log_messages(job);
        return 1;
    }
    log_messages(job);
    // Where the file really comes from after redirects: relative references inside it
    // (playlists) resolve against this.
    vn_copy(slot->fetched_url, job->url.c_str());
    if (o.path.empty()) return 1;
    std::string dir = o.path;
    if (dir.back() != '/') dir += '/';

    // Base name and extension.
    char base[1024];
    std::string ext;
    if (o.filename.empty()) {
        vn_copy(base, job->filename);
        ext = pick_ext(base, true);
    } else {
        char scratch[1024];
        vn_copy(scratch, job->filename);
        ext = o.ext.empty() ? pick_ext(scratch, false) : o.ext;
        vn_copy(base, o.filename.c_str());
    }
    ext = ext.substr(0, 19);
    make_component(base);
    char ext_buf[20];
    vn_copy(ext_buf, ext.c_str());
    make_component(ext_buf);
    ext = ext_buf;

    // Free names: the first n whose final file does not exist.
    auto name_of = [&](int n) {
        return n == 0 ? std::string(base) + "." + ext : std::string(base) + "-" + std::to_string(n) + "." + ext;
    };
    int n = 0;
    std::string final_path, temp, state;
    bool overwrite = false;
    {
        std::lock_guard<std::mutex> lock(g_vars_mutex);
        overwrite = slot->segments_running != 0;
    }
    for (;; ++n) {
        final_path = dir + name_of(n);
        temp = final_path + ".bcache";
        state = temp + ".st";
        if (overwrite || !exists(final_path) || n >= 100000) break;
    }
    if (overwrite) {
        unlink(final_path.c_str());
        unlink(temp.c_str());
        unlink(state.c_str());
    } else if (exists(temp) && !job->conn[0].supported) {
        unlink(temp.c_str());
        unlink(state.c_str());
    } else if (exists(temp) && !exists(state)) {
        unlink(temp.c_str());
    } else if (!exists(temp)) {
        unlink(state.c_str());
    }
    if (slot->final_path[0] == '\0') {
        std::lock_guard<std::mutex> lock(g_vars_mutex);
        vn_copy(slot->final_path, final_path.c_str());
        vn_copy(slot->ofilename, name_of(n).c_str());
        std::string b = n == 0 ? std::string(base) : std::string(base) + "-" + std::to_string(n);
        vn_copy(slot->dst_filename, b.c_str());
        vn_copy(slot->dst_ext, ext.c_str());
        vn_copy(slot->cache_dst_url, temp.c_str());
        vn_copy(slot->url_record_path, (final_path + ".bak").c_str());
    }
    vn_copy(job->filename, temp.c_str());

    if (!segdl_open(job)) {
        log_messages(job);
        download_service_set_err_code(DL_ERR_SOURCE);
        return 1;
    }
    log_messages(job);

    // Free space and the FAT 4 GiB limit, before any data is fetched.
    uint32_t used = 0, total = 0;
    if (getFsSize(dir.c_str(), &used, &total) != 0) {
        VN_Log(VN_LOG_WARN, "statfs dst_path %s error!", dir.c_str());
        download_service_set_err_code(DL_ERR_IO);
        return 1;
    }
    if (job->size != CONN_NO_SIZE && total > 0) {
        long long free_bytes = static_cast<long long>(total - used) * 1048576LL;
        if (free_bytes <= job->size - job->bytes_done) {
            VN_Log(VN_LOG_WARN, "freespace[%lld] <= bytes need to be filesize[%lld] - bytes_done[%lld], src_url[%s]",
                   free_bytes, static_cast<long long>(job->size), static_cast<long long>(job->bytes_done),
                   url_redact(o.url.c_str()).c_str());
            publish(slot, job, DL_STATE_CREATED);
            download_service_set_err_code(DL_ERR_NO_SPACE);
            return 1;
        }
    }
    if (job->size != CONN_NO_SIZE && job->size >= kFatLimit && slot->rootdir[0] != '\0' && is_type_fat(slot->rootdir)) {
        VN_Log(VN_LOG_WARN, "Disk Partition Type is FAT32, no-support filesize[%lld] larger than 4G",
               static_cast<long long>(job->size));
        publish(slot, job, DL_STATE_CREATED);
        download_service_set_err_code(DL_ERR_FAT32_LIMIT);
        return 1;
    }

    segdl_start(job);
    log_messages(job);
    job->start_byte = job->bytes_done;

    double stall_since = 0;
    while (job->ready == 0 && g_run && !download_service_stop_requested(slot)) {
        segdl_do(job);
        log_messages(job, VN_LOG_DEBUG);
        publish(slot, job, DL_STATE_DOWNLOADING);
        double now = conn_now();
        if (job->ready == 1 || download_service_stop_requested(slot) || job->bytes_per_second != 0) {
            stall_since = 0;
        } else if (stall_since == 0) {
            stall_since = now;
        } else if (now - stall_since > job->conf.watchdog) {
            VN_Log(VN_LOG_WARN, "zombie time[%f] > %d, restart download\n", now - stall_since, job->conf.watchdog);
            slot->restart_request = 1;
            job->ready = -1;
        }
    }
    if (job->ready == 0) publish(slot, job, DL_STATE_STOPPED);
    if (job->ready == 1) {
        std::lock_guard<std::mutex> lock(g_vars_mutex);
        if (slot->speed == 0 && job->size != CONN_NO_SIZE && job->size > 0 && job->size < 5000000) {
            double secs = conn_now() - job->start_time;
            if (secs < 0.1) secs = 0.1;
            slot->speed = static_cast<int>(static_cast<double>(job->size) / secs);
        }
        slot->downloaded = job->bytes_done;
        if (job->size != CONN_NO_SIZE) slot->total_size = job->size;
    }
    int result = job->ready == 1 ? 0 : job->ready == -1 ? 1 : 2;
    log_messages(job);
    return result;
}

int try_to_do_segdl(const char* url, const char* path, const char* filename, const char* ext, int index) {
    std::vector<std::string> args = {"segdl", url != nullptr ? url : "", "-c", std::to_string(index)};
    std::string domain = "." + vn_setting("TARSA_DL_MAKER_DOMAIN", "tarsa.example") + "/";
    if (url != nullptr && strstr(url, domain.c_str()) != nullptr) {
        args.push_back("-H");
        args.push_back("Referer: " + vn_setting("TARSA_DL_REFERER_HOST", "router.tarsa.example"));
    }
    if (path != nullptr && path[0] != '\0') args.insert(args.end(), {"-p", path});
    if (filename != nullptr && filename[0] != '\0') args.insert(args.end(), {"-f", filename});
    if (ext != nullptr && ext[0] != '\0') args.insert(args.end(), {"-e", ext});
    VN_Log(VN_LOG_DEBUG, "[output] path:%s, filename:%s, ext:%s", path != nullptr ? path : "",
           filename != nullptr ? filename : "", ext != nullptr ? ext : "");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    task_slot_t* slot = index >= 0 && index < MAX_DOWNLOAD_TASK_NUM ? &g_vars[index] : nullptr;
    int result;
    do {
        if (slot != nullptr) slot->restart_request = 0;
        result = segdl(static_cast<int>(args.size()), argv.data());
    } while (slot != nullptr && slot->restart_request != 0 && !download_service_stop_requested(slot));
    return result;
}
