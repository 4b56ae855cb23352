/*
 * Turns segdl's command-line options into a download job record and builds the default settings
 * record from the environment and the TARSA_DL_* settings. segdl_parse_args and segdl_job_init end
 * with the same kMaxUrl check, so a job accepted by either carries a URL of 1 to 1024 characters.
 */
#include "download/segdl_args.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/settings.h"
#include "core/vn_util.h"
#include "download/dl_record.h"

namespace {

constexpr size_t kMaxUrl = 1024;

// True only when the whole text parses as a base-10 number; on false *out is left unchanged.
bool take_number(const char* s, int* out) {
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    if (end == s || *end != '\0') return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

// The first argument without a leading dash becomes the URL and later ones are ignored. A repeated
// -p or -f keeps the last value.
int segdl_parse_args(int argc, char** argv, dl_job_t* job, int* index) {
    struct {
        int index = -1;
        bool bad = false;
        std::string url;
    } o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string name, value;
        bool has_value = false;
        if (a.rfind("--", 0) == 0 && a.size() > 2) {
            size_t eq = a.find('=');
            // For "--header=Accept: x" the '=' sits at 8, so name is the 6 characters "header" and
            // value is "Accept: x". Without '=', the value is taken from the next argument.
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
            // An option at the end with no value left marks the whole line malformed.
            if (i + 1 >= argc) {
                o.bad = true;
                break;
            }
            value = argv[++i];
        }
        if (name == "c" || name == "var-index") {
            if (!take_number(value.c_str(), &o.index)) o.bad = true;
        } else if (name == "H" || name == "header") {
            // Header lines past SEGDL_MAX_HEADERS, and extensions longer than 16 characters, are
            // dropped without marking the arguments bad.
            if (job->headers.size() < SEGDL_MAX_HEADERS) job->headers.push_back(value.substr(0, 1023));
        } else if (name == "p" || name == "dst_path") {
            job->path = value.substr(0, 1023);
        } else if (name == "f" || name == "dst_filename") {
            job->filename = value.substr(0, 1023);
        } else if (name == "e" || name == "var-ext") {
            if (value.size() <= 16) job->ext = value;
        } else {
            o.bad = true;
        }
    }
    if (o.bad || o.url.empty()) return -1;
    if (o.url.size() > kMaxUrl) {
        fprintf(stderr, "Can't handle URLs of length over %zu\n", kMaxUrl);
        return -1;
    }
    job->url = o.url;
    // *index is written only on success and stays -1 when no -c was given.
    if (index != nullptr) *index = o.index;
    return 0;
}

void conf_init(segdl_conf_t* conf) {
    *conf = segdl_conf_t{};
    vn_copy(conf->default_filename, "default");
    const char* proxy = getenv("http_proxy");
    // The lower-case variable wins; the upper-case one is read only when it is unset or empty.
    if (proxy == nullptr || proxy[0] == '\0') proxy = getenv("HTTP_PROXY");
    vn_copy(conf->http_proxy, proxy != nullptr ? proxy : "");
    const char* no_proxy = getenv("no_proxy");
    if (no_proxy == nullptr || no_proxy[0] == '\0') no_proxy = getenv("NO_PROXY");
    if (no_proxy != nullptr) {
        // "a,b" becomes "a\0b\0\0".
        size_t j = 0;
        // Spaces are dropped, and a leading comma or a run of commas adds no empty entry: "a,,b"
        // becomes "a\0b\0\0". The loop stops two bytes short so both terminators still fit.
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
    if (conf->reconnect_delay < 1) conf->reconnect_delay = 1;
    conf->connect_timeout = 30;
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

void segdl_source_headers(const char* url, dl_job_t* job) {
    std::string domain(".");
    domain.append(vn_setting("TARSA_DL_MAKER_DOMAIN", "tarsa.example")).append("/");
    if (url != nullptr && strstr(url, domain.c_str()) != nullptr)
        job->headers.push_back("Referer: " + vn_setting("TARSA_DL_REFERER_HOST", "router.tarsa.example"));
}

bool segdl_job_init(dl_job_t* job, const char* url, const char* path, const char* filename, const char* ext) {
    job->url = url != nullptr ? url : "";
    job->path = path != nullptr ? path : "";
    job->filename = filename != nullptr ? filename : "";
    // Fields and the Referer are set before the URL is checked, so a rejected job still holds
    // them. The log shows ext as given, even when it was dropped for length.
    job->ext = ext != nullptr && strlen(ext) <= 16 ? ext : "";
    segdl_source_headers(url, job);
    VN_Log(VN_LOG_DEBUG, "[output] path:%s, filename:%s, ext:%s", job->path.c_str(), job->filename.c_str(),
           ext != nullptr ? ext : "");
    if (job->url.empty()) return false;
    if (job->url.size() > kMaxUrl) {
        fprintf(stderr, "Can't handle URLs of length over %zu\n", kMaxUrl);
        return false;
    }
    return true;
}
