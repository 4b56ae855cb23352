#include "download/segdl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/vn_util.h"
#include "download/dl_record.h"
#include "download/partial_files.h"
#include "net/vn_socket.h"

namespace {

constexpr int kStateSize = 4 + 8 + 8;

int flag_set(const int* flag) {
    return flag != nullptr && std::atomic_ref<int>(*const_cast<int*>(flag)).load(std::memory_order_relaxed) != 0;
}

// Sleeps `seconds`, waking early when the abort flag is raised.
void nap(double seconds, const int* abort_flag) {
    double until = conn_now() + seconds;
    for (double left; (left = until - conn_now()) > 0 && !flag_set(abort_flag);)
        std::this_thread::sleep_for(std::chrono::duration<double>(left < 0.05 ? left : 0.05));
}

std::string state_path(const segdl_job_t* job) { return dl_state_path(job->filename); }

void fail(segdl_job_t* job, int code) {
    job->ready = -1;
    job->err = code;
}

void divide(segdl_job_t* job) {
    connection_t& c = job->conn[0];
    c.currentbyte = 0;
    c.lastbyte = job->size == CONN_NO_SIZE ? CONN_NO_SIZE - 1 : job->size - 1;
}

void reset_chunk_state(segdl_job_t* job) {
    chunk_decoder_init(&job->chunk, true, chunk_decoder_t{}.max_size);
    job->chunk_remain = 0;
    job->last_chunk = 0;
}

// Sets up connection i: connect if needed, send the request, read the reply head, all
// within the reconnect delay; a set-up that fails or runs out of time is a lost
// connection that the next pass starts again. The probe's reply, when it is still open
// and the range starts at byte 0, is the transfer already.
void start_connection(segdl_job_t* job, int i) {
    connection_t& c = job->conn[i];
    if (job->conf.verbose >= 2)
        segdl_message(job, "Connection %i downloading from %s:%i using interface %s", i, c.host, c.port,
                      c.local_if[0] != '\0' ? c.local_if : "default");
    reset_chunk_state(job);
    c.last_transfer = static_cast<long>(conn_now());
    if (c.probe_open && c.currentbyte == 0) {
        c.probe_open = 0;
        c.enabled = 1;
        c.fd = c.http.fd;
        return;
    }
    if (c.probe_open) conn_disconnect(&c);  // its body starts at 0: not this range
    c.setup_deadline = conn_setup_deadline(&c);
    bool ok = conn_setup(&c) && conn_exec(&c);
    c.setup_deadline = c.http.deadline = c.ftp.deadline = 0;
    if (ok) {
        c.enabled = 1;
        c.last_transfer = static_cast<long>(conn_now());
        if (c.restarted) {
            // The server sent the whole file instead of the rest: start the output over.
            segdl_message(job, "Server ignored the range, starting from scratch.");
            job->bytes_done = 0;
            job->start_byte = 0;
            job->fill = 0;
            if (job->outfd >= 0 && ftruncate(job->outfd, 0) != 0) {
                segdl_message(job, "Write error!");
                fail(job, DL_ERR_IO);
            }
        }
        return;
    }
    if (c.fatal) {
        segdl_message(job, "%s", c.message);
        fail(job, DL_ERR_SOURCE);
    }
    conn_disconnect(&c);
    c.enabled = 0;
}

void flush(segdl_job_t* job, connection_t& c) {
    if (job->fill == 0) return;
    const char* p = job->buffer.data();
    size_t left = job->fill;
    off_t pos = c.currentbyte;
    while (left > 0) {
        ssize_t n = pwrite(job->outfd, p, left, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            segdl_message(job, "Write error!");
            fail(job, DL_ERR_IO);
            return;
        }
        p += n;
        pos += n;
        left -= static_cast<size_t>(n);
    }
    c.currentbyte += static_cast<int64_t>(job->fill);
    job->bytes_done += static_cast<int64_t>(job->fill);
    job->fill = 0;
    if (job->last_chunk) job->ready = 1;
}

// Bytes the speed limiter lets the next read take (the buffer space when unlimited).
size_t limiter_budget(segdl_job_t* job, size_t space, double now) {
    int limit = job->conf.max_speed;
    if (limit <= 0) return space;
    double credit_cap = limit * 0.25;  // never burst more than a quarter second
    double budget = limit * (now - job->lim_time) - static_cast<double>(job->lim_bytes);
    if (budget > credit_cap) {
        job->lim_time += (budget - credit_cap) / limit;
        budget = credit_cap;
    }
    if (budget < 1) return 0;
    return budget < static_cast<double>(space) ? static_cast<size_t>(budget) : space;
}

// The smallest read worth a system call at this limit.
size_t limiter_min_read(int limit) {
    size_t m = static_cast<size_t>(limit / 50);
    if (m < 512) m = 512;
    if (m > 65536) m = 65536;
    return m;
}

}  // namespace

double gettime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void segdl_message(segdl_job_t* job, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    job->messages.emplace_back(text);
}

long segdl_chunk_decode(segdl_job_t* job, size_t n) {
    char* base = job->buffer.data() + job->fill;
    size_t out = chunk_decode(&job->chunk, base, n, base);
    job->chunk_remain = job->chunk.remain;
    job->last_chunk = job->chunk.last ? 1 : 0;
    return job->chunk.failed ? -1 : static_cast<long>(out);
}

segdl_job_t* segdl_new(const segdl_conf_t* conf, const char* url, const int* abort_flag, dl_session_t* session) {
    auto* job = new segdl_job_t;
    job->conf = *conf;
    // One connection per job: the buffer and chunk state serve a single range.
    job->conf.num_connections = 1;
    job->conn.resize(1);
    job->abort_flag = abort_flag;
    job->buffer.resize(static_cast<size_t>(job->conf.buffer_size > 1024 ? job->conf.buffer_size : 1024));
    job->fill = 0;
    job->url = url;
    job->session = session;
    connection_t& c = job->conn[0];
    c.conf = &job->conf;
    c.abort_flag = abort_flag;
    c.session = session;
    c.local_if = job->conf.interfaces != nullptr ? job->conf.interfaces->text : "";
    if (!conn_set(&c, url)) {
        segdl_message(job, "Could not parse URL.\n");
        fail(job, DL_ERR_SOURCE);
        return job;
    }
    c.setup_deadline = conn_setup_deadline(&c);
    if (!conn_init(&c)) {
        segdl_message(job, "%s", c.message);
        fail(job, c.unreachable ? DL_ERR_UNREACHABLE : DL_ERR_SOURCE);
        return job;
    }
    if (!conn_info(&c)) {
        segdl_message(job, "%s", c.message);
        fail(job, DL_ERR_SOURCE);
        conn_disconnect(&c);
        return job;
    }
    // The local name: the last path component after redirects, decoded, without the
    // query, and never more than one path component.
    char name[1024];
    vn_copy(name, c.file);
    http_decode(name);
    if (name[0] == '\0') vn_copy(name, job->conf.default_filename);
    char* q = strchr(name, '?');
    if (q != nullptr && job->conf.strip_cgi_parameters) {
        if (q != name) {
            *q = '\0';
        } else {
            const char* slash = strrchr(name, '/');
            const char* eq = strrchr(name, '=');
            const char* from = slash > eq ? slash : eq;
            std::string rest = from != nullptr ? from + 1 : "tarsa_vanto_media.mp4";
            vn_copy(name, rest.c_str());
        }
    }
    if (strchr(name, '*') != nullptr || strchr(name, '?') != nullptr) vn_copy(name, c.file);
    for (char* p = name; *p != '\0'; ++p)
        if (*p == '/') *p = '-';
    vn_copy(job->filename, name);
    job->url = conn_url(&c);
    job->size = c.size;
    if (job->conf.verbose >= 2 && job->size != CONN_NO_SIZE)
        segdl_message(job, "File size: %lld bytes", static_cast<long long>(job->size));
    if (!c.probe_open) conn_disconnect(&c);
    return job;
}

int segdl_open(segdl_job_t* job) {
    if (job->conf.verbose >= 2) segdl_message(job, "Opening output file %s", job->filename);
    job->outfd = -1;
    connection_t& c = job->conn[0];
    std::string st = state_path(job);
    if (!c.supported) {
        segdl_message(job, "Server unsupported, starting from scratch with one connection.");
        divide(job);
    } else {
        int sfd = open(st.c_str(), O_RDONLY | O_CLOEXEC);
        if (sfd >= 0) {
            unsigned char raw[kStateSize + 1];
            ssize_t n = read(sfd, raw, sizeof raw);
            close(sfd);
            int32_t count = 0;
            int64_t done = -1, next = -1;
            if (n >= 4) memcpy(&count, raw, 4);
            if (n == kStateSize) {
                memcpy(&done, raw + 4, 8);
                memcpy(&next, raw + 12, 8);
            }
            if (n >= 4 && count != 1) {
                segdl_message(job, "Error read num_connections[%d], st url[%s]", count, st.c_str());
                unlink(st.c_str());
                return 0;
            }
            struct stat sb{};
            bool have_file = stat(job->filename, &sb) == 0;
            divide(job);
            segdl_message(job, "State file found: %lld bytes downloaded, %lld to go.", static_cast<long long>(done),
                          static_cast<long long>(job->size - done));
            // A short or garbled state, or one that claims more than the file holds, is
            // refused and removed so that the next attempt starts cleanly.
            if (n != kStateSize || done < 0 || job->size - done < 0 || next != done || !have_file ||
                sb.st_size < done) {
                segdl_message(job, "Bytes downloaded[%lld] or remaining[%lld] error.", static_cast<long long>(done),
                              static_cast<long long>(job->size - done));
                unlink(st.c_str());
                return 0;
            }
            job->bytes_done = done;
            c.currentbyte = next;
            job->outfd = open(job->filename, O_WRONLY | O_CLOEXEC);
            if (job->outfd < 0) {
                segdl_message(job, "Error opening existed local file[%s], errMsg[%s]", job->filename, strerror(errno));
                return 0;
            }
        }
    }
    if (job->outfd < 0) {
        divide(job);
        job->bytes_done = 0;
        // A fresh start: nothing of an earlier file may stay behind the new data.
        job->outfd = open(job->filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (job->outfd < 0) {
            segdl_message(job, "Error opening local file[%s], errMsg[%s]", job->filename, strerror(errno));
            return 0;
        }
    }
    return 1;
}

void segdl_start(segdl_job_t* job) {
    for (size_t i = 0; i < job->conn.size(); ++i) {
        connection_t& c = job->conn[i];
        conn_set(&c, job->url.c_str());
        c.conf = &job->conf;
        c.abort_flag = job->abort_flag;
        c.session = job->session;
        if (i > 0) c.supported = 1;
    }
    if (job->conf.verbose >= 2) segdl_message(job, "Starting download");
    double now = conn_now();
    job->lim_time = now;
    job->lim_bytes = 0;
    job->lim_speed = job->conf.max_speed;
    for (size_t i = 0; i < job->conn.size(); ++i)
        if (job->conn[i].currentbyte <= job->conn[i].lastbyte) start_connection(job, static_cast<int>(i));
    job->start_time = conn_now();
    job->start_byte = job->bytes_done;
    job->sample_index = 0;
    for (int i = 0; i < 5; ++i) {
        job->sample_time[i] = job->start_time;
        job->sample_bytes[i] = job->bytes_done;
    }
    job->next_state = job->start_time + job->conf.save_state_interval;
}

void segdl_save_state(segdl_job_t* job) {
    if (job->conn.empty() || !job->conn[0].supported || job->outfd < 0) return;
    // The data must be on the disk before the state that claims it.
    fdatasync(job->outfd);
    unsigned char raw[kStateSize];
    int32_t count = 1;
    int64_t done = job->bytes_done, next = job->conn[0].currentbyte;
    memcpy(raw, &count, 4);
    memcpy(raw + 4, &done, 8);
    memcpy(raw + 12, &next, 8);
    std::string st = state_path(job);
    std::string tmp = st + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    bool ok = write(fd, raw, sizeof raw) == static_cast<ssize_t>(sizeof raw) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), st.c_str()) != 0) unlink(tmp.c_str());
}

namespace {

// What one read of a pass saw.
enum class pass_read { nothing, data, closed, failed, wait_failed };

// Bytes the next read may take: the buffer space, cut to the rest of the range when the
// size is known. `allowed` is what the speed limiter lets through; `may_read` false when
// the limiter wants the pass to wait.
size_t read_size(segdl_job_t* job, const connection_t& c, double now, size_t* allowed, bool* may_read) {
    int limit = job->conf.max_speed;
    size_t want = job->buffer.size() - job->fill;
    if (!c.http.chunked && job->size != CONN_NO_SIZE) {
        int64_t rest = c.lastbyte - c.currentbyte + 1 - static_cast<int64_t>(job->fill);
        if (rest >= 0 && static_cast<int64_t>(want) > rest) want = static_cast<size_t>(rest);
    }
    *allowed = limiter_budget(job, want, now);
    *may_read = limit <= 0 || *allowed >= (want < limiter_min_read(limit) ? want : limiter_min_read(limit));
    if (want == 0) {
        *may_read = true;  // the range is complete; read only to notice the end
        *allowed = 1;
    }
    return want;
}

void drop_connection(connection_t& c) {
    c.enabled = 0;
    conn_disconnect(&c);
}

// The peer ended the stream. Without resume there is no second chance: the body is
// complete only when its announced length or its last chunk arrived.
void on_closed(segdl_job_t* job, connection_t& c) {
    bool left = c.currentbyte + static_cast<int64_t>(job->fill) <= c.lastbyte;
    if (job->conf.verbose)
        segdl_message(job, left && job->size != CONN_NO_SIZE ? "Connection %i unexpectedly closed"
                                                             : "Connection %i finished",
                      0);
    if (!c.supported) {
        bool complete = c.http.chunked ? job->last_chunk != 0 : job->size == CONN_NO_SIZE || !left;
        job->ready = complete ? 1 : -1;
        if (!complete) segdl_message(job, "Transfer ended before the end of the file.");
    }
    drop_connection(c);
}

// Adds `n` bytes just read at the buffer's fill mark: decodes chunks, counts them
// against the reply body. The data bytes kept, or -1 after a malformed chunk (job failed).
long take_data(segdl_job_t* job, connection_t& c, long n) {
    job->lim_bytes += n;
    if (c.http.body_left > 0) c.http.body_left -= n;
    if (!c.http.chunked) return n;
    long decoded = segdl_chunk_decode(job, static_cast<size_t>(n));
    if (decoded < 0) {
        segdl_message(job, "Malformed chunked body.");
        fail(job, DL_ERR_SOURCE);
        drop_connection(c);
    }
    return decoded;
}

// Moves the decoded bytes into the buffer and writes it out when it is full enough,
// the range or the body ended, or the pass ends the job.
void keep_data(segdl_job_t* job, connection_t& c, long decoded, bool failed) {
    if (decoded > 0) job->fill += static_cast<size_t>(decoded);
    int64_t rest = c.lastbyte - c.currentbyte + 1;
    if (static_cast<int64_t>(job->fill) > rest && job->size != CONN_NO_SIZE) {
        if (job->conf.verbose) segdl_message(job, "Connection %i finished", 0);
        drop_connection(c);
        job->fill = static_cast<size_t>(rest);
    }
    if (static_cast<int64_t>(job->fill) == rest || job->last_chunk || decoded == 0 || failed || job->ready != 0 ||
        job->fill >= static_cast<size_t>(job->conf.buffer_size > 8192 ? job->conf.buffer_size - 4096 : 1024))
        flush(job, c);
}

// Reads once what is there; when nothing is, waits up to 0.1 s for data and reads again.
pass_read read_once(segdl_job_t* job, connection_t& c, size_t take, long* n) {
    for (int attempt = 0;; ++attempt) {
        *n = conn_take(&c, job->buffer.data() + job->fill, take);
        if (*n > 0) return pass_read::data;
        if (*n == 0) return pass_read::closed;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return pass_read::failed;
        if (attempt > 0) return pass_read::nothing;
        pollfd p{c.fd, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) return pass_read::wait_failed;
        if (r <= 0) return pass_read::nothing;
    }
}

// One read of the transfer on the enabled connection c.
void transfer_pass(segdl_job_t* job, connection_t& c, double now) {
    size_t allowed = 0;
    bool may_read = false;
    size_t want = read_size(job, c, now, &allowed, &may_read);
    long n = 0;
    pass_read seen = may_read ? read_once(job, c, job->conf.max_speed > 0 ? (allowed > 0 ? allowed : 1)
                                                                            : (want > 0 ? want : 1), &n)
                              : pass_read::nothing;
    now = conn_now();
    switch (seen) {
        case pass_read::wait_failed:
            job->ready = -1;
            return;
        case pass_read::nothing:
            if (may_read && now > c.last_transfer + job->conf.connection_timeout) {
                if (job->conf.verbose) segdl_message(job, "Connection %i timed out", 0);
                flush(job, c);  // what arrived is good; the reconnect continues after it
                drop_connection(c);
            }
            return;
        case pass_read::failed:
            c.last_transfer = static_cast<long>(now);
            if (job->conf.verbose) segdl_message(job, "Error on connection %i! Connection closed", 0);
            drop_connection(c);
            keep_data(job, c, 0, true);
            return;
        case pass_read::closed:
            c.last_transfer = static_cast<long>(now);
            on_closed(job, c);
            keep_data(job, c, 0, false);
            return;
        case pass_read::data: {
            c.last_transfer = static_cast<long>(now);
            long decoded = take_data(job, c, n);
            if (decoded < 0) return;
            keep_data(job, c, decoded, false);
            return;
        }
    }
}

}  // namespace

void segdl_do(segdl_job_t* job) {
    double now = conn_now();
    if (now >= job->next_state) {
        segdl_save_state(job);
        job->next_state = now + job->conf.save_state_interval;
    }
    connection_t& c = job->conn[0];
    if (c.enabled && c.fd >= 0) {
        transfer_pass(job, c, now);
        if (job->ready < 0) return;
    } else {
        nap(1.0, job->abort_flag);
    }
    if (job->ready != 0) return;
    // Reconnect: a lost connection continues its range from its next byte.
    if (!c.enabled && c.currentbyte <= c.lastbyte && !flag_set(job->abort_flag)) {
        conn_set(&c, job->url.c_str());
        start_connection(job, 0);
    }
    // Speed over the last few one-second windows.
    now = conn_now();
    if (now - job->start_time >= 1.0) {
        int si = job->sample_index;
        double dt = now - job->sample_time[si];
        if (dt < 0.001) dt = 0.001;
        job->bytes_per_second = static_cast<int>(static_cast<double>(job->bytes_done - job->sample_bytes[si]) / dt);
        job->sample_time[si] = now;
        job->sample_bytes[si] = job->bytes_done;
        job->sample_index = (si + 1) % 5;
        job->start_time = now;
        job->start_byte = job->bytes_done;
    }
    // Speed limit: reads are paced against a running budget of limit x elapsed time;
    // wait here until the next worthwhile read is allowed.
    if (job->speed_limit != nullptr)
        job->conf.max_speed = std::atomic_ref<int>(*const_cast<int*>(job->speed_limit)).load(std::memory_order_relaxed);
    if (job->conf.max_speed != job->lim_speed) {
        job->lim_speed = job->conf.max_speed;
        job->lim_time = now;
        job->lim_bytes = 0;
    }
    job->delay = 0;
    if (job->conf.max_speed > 0 && c.enabled) {
        int lim = job->conf.max_speed;
        double budget = lim * (now - job->lim_time) - static_cast<double>(job->lim_bytes);
        double need = static_cast<double>(limiter_min_read(lim)) - budget;
        if (need > 0) {
            double wait = need / lim;
            if (wait > 0.2) wait = 0.2;
            job->delay = static_cast<int>(wait * 1e6);
            nap(wait, job->abort_flag);
        }
    }
    if (job->size != CONN_NO_SIZE && job->bytes_done == job->size) job->ready = 1;
}

void segdl_close(segdl_job_t* job) {
    if (job == nullptr) return;
    // Bytes still in the buffer are valid data at the range position: keep them, so
    // that a resume does not fetch them again.
    if (job->ready != 1 && job->fill > 0 && job->outfd >= 0 && !job->conn.empty()) flush(job, job->conn[0]);
    if (job->ready == 1) unlink(state_path(job).c_str());
    else if (job->bytes_done > 0) segdl_save_state(job);
    // A reply read to its end leaves a connection the next file may use.
    for (auto& c : job->conn) conn_release(&c, job->ready == 1 && c.enabled);
    if (job->outfd >= 0) close(job->outfd);
    delete job;
}
