#include "download/dl_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/settings.h"
#include "core/vn_util.h"
#include "download/partial_files.h"
#include "download/segdl.h"
#include "download/segdl_args.h"

namespace {

constexpr int64_t kFatLimit = 4294967295LL;

bool exists(const std::string& path) {
    struct stat sb{};
    return stat(path.c_str(), &sb) == 0;
}

bool flag_set(const int* flag) {
    return flag != nullptr && std::atomic_ref<int>(*const_cast<int*>(flag)).load(std::memory_order_relaxed) != 0;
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

void publish(dl_job_t* job, const segdl_job_t* run, int state) {
    if (job->publish == nullptr) return;
    dl_progress_t p;
    p.state = state;
    p.downloaded = run->bytes_done;
    p.total_size = run->size != CONN_NO_SIZE ? run->size : 0;
    p.speed = run->bytes_per_second;
    job->publish(job->publish_arg, *job, p);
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

// Chooses the local names: the first "base[-n].ext" in `dir` whose final file does not
// exist or still has its playlist record beside it (a playlist task that ended before
// it was done: the name is its own), or the name itself when overwriting; and clears
// partial files that cannot be resumed.
void choose_names(dl_job_t* job, const segdl_job_t* run, const std::string& dir) {
    char base[1024];
    std::string ext;
    if (job->filename.empty()) {
        vn_copy(base, run->filename);
        ext = pick_ext(base, true);
    } else {
        char scratch[1024];
        vn_copy(scratch, run->filename);
        ext = job->ext.empty() ? pick_ext(scratch, false) : job->ext;
        vn_copy(base, job->filename.c_str());
    }
    ext = ext.substr(0, 19);
    make_component(base);
    char ext_buf[20];
    vn_copy(ext_buf, ext.c_str());
    make_component(ext_buf);
    ext = ext_buf;

    auto base_of = [&](int n) { return n == 0 ? std::string(base) : std::string(base) + "-" + std::to_string(n); };
    int n = 0;
    std::string final_path, temp, state;
    for (;; ++n) {
        final_path = dir + base_of(n) + "." + ext;
        temp = dl_cache_path(final_path);
        state = dl_state_path(temp);
        if (job->overwrite || !exists(final_path) || exists(dl_record_path(final_path)) || n >= 100000) break;
    }
    if (job->overwrite) {
        unlink(final_path.c_str());
        unlink(temp.c_str());
        unlink(state.c_str());
    } else if (exists(temp) && !run->conn[0].supported) {
        unlink(temp.c_str());
        unlink(state.c_str());
    } else if (exists(temp) && !exists(state)) {
        unlink(temp.c_str());
    } else if (!exists(temp)) {
        unlink(state.c_str());
    }
    job->final_path = final_path;
    job->out_base = base_of(n);
    job->out_ext = ext;
    job->out_name = base_of(n) + "." + ext;
    job->cache_path = temp;
}

// Free bytes of `dir`'s file system, read with getFsSize; -1 when unreadable, -2 when
// the file system reports no size.
int64_t read_free_space(const std::string& dir) {
    uint32_t used = 0, total = 0;
    if (getFsSize(dir.c_str(), &used, &total) != 0) {
        VN_Log(VN_LOG_WARN, "statfs dst_path %s error!", dir.c_str());
        return -1;
    }
    return total > 0 ? static_cast<int64_t>(total - used) * 1048576LL : -2;
}

// Free space for `need` more bytes. A session that saw plenty of room at its last check
// trusts it, less what it fetched since, until the margin is reached; then the disk is
// read again. DL_OK, DL_ERR_IO (unreadable) or DL_ERR_NO_SPACE (logged).
int check_space(dl_job_t* job, const segdl_job_t* run, const std::string& dir) {
    dl_session_t* s = job->session;
    const int64_t need = run->size != CONN_NO_SIZE ? run->size - run->bytes_done : 0;
    const int64_t margin = vn_setting_int("TARSA_DL_SPACE_MARGIN_MIB", 64) * 1048576LL;
    if (s != nullptr && s->space_dir == dir && s->space_free > 0 && s->space_free - s->space_taken - need > margin)
        return DL_OK;
    int64_t free_bytes = read_free_space(dir);
    if (free_bytes == -1) return DL_ERR_IO;
    if (s != nullptr) {
        s->space_dir = dir;
        s->space_free = free_bytes;
        s->space_taken = 0;
    }
    if (run->size != CONN_NO_SIZE && free_bytes >= 0 && free_bytes <= need) {
        VN_Log(VN_LOG_WARN, "freespace[%lld] <= bytes need to be filesize[%lld] - bytes_done[%lld], src_url[%s]",
               static_cast<long long>(free_bytes), static_cast<long long>(run->size),
               static_cast<long long>(run->bytes_done), url_redact(job->url.c_str()).c_str());
        return DL_ERR_NO_SPACE;
    }
    return DL_OK;
}

// The transfer loop with its stall watchdog. Returns with run->ready 1, -1, or 0 when
// stopped.
void transfer(dl_job_t* job, segdl_job_t* run) {
    double stall_since = 0;
    while (run->ready == 0 && !flag_set(job->stop_request)) {
        segdl_do(run);
        log_messages(run, VN_LOG_DEBUG);
        publish(job, run, DL_STATE_DOWNLOADING);
        double now = conn_now();
        if (run->ready == 1 || flag_set(job->stop_request) || run->bytes_per_second != 0) {
            stall_since = 0;
        } else if (stall_since == 0) {
            stall_since = now;
        } else if (now - stall_since > run->conf.watchdog) {
            VN_Log(VN_LOG_WARN, "zombie time[%f] > %d, restart download\n", now - stall_since, run->conf.watchdog);
            job->restart_request = 1;
            run->ready = -1;
        }
    }
}

}  // namespace

int dl_job_run(dl_job_t* job) {
    job->error_code = DL_OK;
    job->restart_request = 0;
    auto conf = std::make_unique<segdl_conf_t>();
    conf_init(conf.get());
    for (const auto& h : job->headers)
        if (conf->add_header_count < SEGDL_MAX_HEADERS) vn_copy(conf->add_header[conf->add_header_count++], h.c_str());
    if (job->speed_limit != nullptr)
        conf->max_speed = std::atomic_ref<int>(*const_cast<int*>(job->speed_limit)).load(std::memory_order_relaxed);
    conf->connect_timeout = job->connect_timeout > 0 ? job->connect_timeout : 30;

    segdl_job_t* run = segdl_new(conf.get(), job->url.c_str(), job->stop_request, job->session);
    run->speed_limit = job->speed_limit;
    std::unique_ptr<segdl_job_t, void (*)(segdl_job_t*)> guard(run, segdl_close);
    auto failed = [&](int code) {
        if (code != DL_OK) job->error_code = code;
        return SEGDL_FAILED;
    };
    log_messages(run);
    if (run->ready == -1) return failed(run->err);
    // Where the file really comes from after redirects: relative references inside it
    // (playlists) resolve against this.
    job->fetched_url = run->url;
    if (job->path.empty()) return SEGDL_FAILED;
    std::string dir = job->path;
    if (dir.back() != '/') dir += '/';

    choose_names(job, run, dir);
    vn_copy(run->filename, job->cache_path.c_str());
    if (job->publish != nullptr) job->publish(job->publish_arg, *job, dl_progress_t{});
    if (!segdl_open(run)) {
        log_messages(run);
        return failed(DL_ERR_SOURCE);
    }
    log_messages(run);

    // Free space and the FAT 4 GiB limit, before any data is fetched.
    int space = check_space(job, run, dir);
    if (space == DL_ERR_NO_SPACE) publish(job, run, DL_STATE_CREATED);
    if (space != DL_OK) return failed(space);
    if (run->size != CONN_NO_SIZE && run->size >= kFatLimit && !job->rootdir.empty() &&
        is_type_fat(job->rootdir.c_str())) {
        VN_Log(VN_LOG_WARN, "Disk Partition Type is FAT32, no-support filesize[%lld] larger than 4G",
               static_cast<long long>(run->size));
        publish(job, run, DL_STATE_CREATED);
        return failed(DL_ERR_FAT32_LIMIT);
    }

    segdl_start(run);
    log_messages(run);
    run->start_byte = run->bytes_done;
    transfer(job, run);
    if (run->ready == 0) publish(job, run, DL_STATE_STOPPED);
    if (run->ready == 1 && job->publish != nullptr) {
        dl_progress_t p;
        p.state = DL_STATE_DOWNLOADING;
        p.final = true;
        p.downloaded = run->bytes_done;
        p.total_size = run->size != CONN_NO_SIZE ? run->size : 0;
        // A small file may finish within the first speed window: report its average.
        if (run->size != CONN_NO_SIZE && run->size > 0 && run->size < 5000000) {
            double secs = conn_now() - run->start_time;
            p.speed = static_cast<int>(static_cast<double>(run->size) / (secs < 0.1 ? 0.1 : secs));
        }
        job->publish(job->publish_arg, *job, p);
    }
    if (run->ready == 1 && job->session != nullptr) job->session->space_taken += run->bytes_done;
    int result = run->ready == 1 ? SEGDL_COMPLETE : run->ready == -1 ? SEGDL_FAILED : SEGDL_STOPPED;
    if (result == SEGDL_FAILED && run->err != 0) job->error_code = run->err;
    log_messages(run);
    return result;
}

int dl_job_run_until_done(dl_job_t* job) {
    int result;
    do {
        result = dl_job_run(job);
    } while (job->restart_request != 0 && !flag_set(job->stop_request));
    return result;
}
