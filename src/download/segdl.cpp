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
#include "download/download_service.h"

namespace {

// Chunk header lines (size and extensions) longer than this are refused.
constexpr size_t kMaxChunkHead = 1024;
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

std::string state_path(const segdl_job_t* job) { return std::string(job->filename) + ".st"; }

void divide(segdl_job_t* job) {
    connection_t& c = job->conn[0];
    c.currentbyte = 0;
    c.lastbyte = job->size == CONN_NO_SIZE ? CONN_NO_SIZE - 1 : job->size - 1;
}

void reset_chunk_state(segdl_job_t* job) {
    job->chunk_remain = 0;
    job->chunk_crlf = 0;
    job->last_chunk = 0;
    job->chunk_head.clear();
}

// Parses one chunk header line ("<hex>[;extensions]"); the size or -1.
int64_t parse_chunk_head(const std::string& head) {
    size_t i = 0;
    int64_t size = 0;
    int digits = 0;
    while (i < head.size() && isxdigit(static_cast<unsigned char>(head[i]))) {
        if (++digits > 15) return -1;
        char c = head[i++];
        size = size * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (digits == 0) return -1;
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
    if (i < head.size() && head[i] != ';') return -1;
    return size;
}

// Sets up connection i: connect if needed, send the request, read the reply head.
void start_connection(segdl_job_t* job, int i) {
    connection_t& c = job->conn[i];
    if (job->conf.verbose >= 2)
        segdl_message(job, "Connection %i downloading from %s:%i using interface %s", i, c.host, c.port,
                      c.local_if[0] != '\0' ? c.local_if : "default");
    reset_chunk_state(job);
    c.last_transfer = static_cast<long>(conn_now());
    if (conn_setup(&c) && conn_exec(&c)) {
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
                job->ready = -1;
                download_service_set_err_code(DL_ERR_IO);
            }
        }
        return;
    }
    if (c.fatal) {
        segdl_message(job, "%s", c.message);
        job->ready = -1;
        download_service_set_err_code(DL_ERR_SOURCE);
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
            job->ready = -1;
            download_service_set_err_code(DL_ERR_IO);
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
    char* in = base;
    char* out = base;
    char* end = base + n;
    while (in < end && !job->last_chunk) {
        if (job->chunk_remain > 0) {
            size_t take = static_cast<size_t>(end - in);
            if (static_cast<int64_t>(take) > job->chunk_remain) take = static_cast<size_t>(job->chunk_remain);
            memmove(out, in, take);
            out += take;
            in += take;
            job->chunk_remain -= static_cast<int64_t>(take);
            if (job->chunk_remain == 0) job->chunk_crlf = 2;
            continue;
        }
        if (job->chunk_crlf > 0) {  // the line break that ends a chunk's data
            char c = *in++;
            if (c == '\r' && job->chunk_crlf == 2) job->chunk_crlf = 1;
            else if (c == '\n') job->chunk_crlf = 0;
            else return -1;
            continue;
        }
        char c = *in++;
        if (c != '\n') {
            if (job->chunk_head.size() >= kMaxChunkHead) return -1;
            job->chunk_head += c;
            continue;
        }
        if (!job->chunk_head.empty() && job->chunk_head.back() == '\r') job->chunk_head.pop_back();
        int64_t size = parse_chunk_head(job->chunk_head);
        job->chunk_head.clear();
        if (size < 0) return -1;
        if (size == 0) job->last_chunk = 1;
        job->chunk_remain = size;
    }
    return static_cast<long>(out - base);
}

segdl_job_t* segdl_new(const segdl_conf_t* conf, const char* url, const int* abort_flag) {
    auto* job = new segdl_job_t;
    job->conf = *conf;
    // One connection per job: the buffer and chunk state serve a single range.
    job->conf.num_connections = 1;
    job->conn.resize(1);
    job->abort_flag = abort_flag;
    job->buffer.resize(static_cast<size_t>(job->conf.buffer_size > 1024 ? job->conf.buffer_size : 1024));
    job->fill = 0;
    job->url = url;
    connection_t& c = job->conn[0];
    c.conf = &job->conf;
    c.abort_flag = abort_flag;
    c.local_if = job->conf.interfaces != nullptr ? job->conf.interfaces->text : "";
    if (!conn_set(&c, url)) {
        segdl_message(job, "Could not parse URL.\n");
        download_service_set_err_code(DL_ERR_SOURCE);
        job->ready = -1;
        return job;
    }
    if (!conn_init(&c)) {
        segdl_message(job, "%s", c.message);
        download_service_set_err_code(c.message[0] != '\0' && strstr(c.message, "Unable to connect to server") != nullptr
                                          ? DL_ERR_UNREACHABLE
                                          : DL_ERR_SOURCE);
        job->ready = -1;
        return job;
    }
    if (!conn_info(&c)) {
        segdl_message(job, "%s", c.message);
        download_service_set_err_code(DL_ERR_SOURCE);
        job->ready = -1;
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
    conn_disconnect(&c);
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

void segdl_do(segdl_job_t* job) {
    double now = conn_now();
    if (now >= job->next_state) {
        segdl_save_state(job);
        job->next_state = now + job->conf.save_state_interval;
    }
    connection_t& c = job->conn[0];
    int limit = job->conf.max_speed;
    if (c.enabled && c.fd >= 0) {
        size_t space = job->buffer.size() - job->fill;
        size_t want = space;
        if (!c.http.chunked && job->size != CONN_NO_SIZE) {
            int64_t rest = c.lastbyte - c.currentbyte + 1 - static_cast<int64_t>(job->fill);
            if (rest >= 0 && static_cast<int64_t>(want) > rest) want = static_cast<size_t>(rest);
        }
        size_t allowed = limiter_budget(job, want, now);
        bool may_read = limit <= 0 || allowed >= (want < limiter_min_read(limit) ? want : limiter_min_read(limit));
        if (want == 0) {
            may_read = true;  // the range is complete; read only to notice the end
            allowed = 1;
        }
        pollfd p{c.fd, POLLIN, 0};
        int r = may_read ? poll(&p, 1, 100) : 0;
        if (r < 0 && errno != EINTR) {
            job->ready = -1;
            return;
        }
        now = conn_now();
        if (r <= 0) {
            if (may_read && now > c.last_transfer + job->conf.connection_timeout) {
                if (job->conf.verbose) segdl_message(job, "Connection %i timed out", 0);
                flush(job, c);  // what arrived is good; the reconnect continues after it
                conn_disconnect(&c);
                c.enabled = 0;
            }
        } else {
            c.last_transfer = static_cast<long>(now);
            size_t take = limit > 0 ? allowed : want;
            if (take == 0) take = 1;
            ssize_t n = read(c.fd, job->buffer.data() + job->fill, take);
            long decoded = 0;
            bool failed = false;
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                n = 1;  // nothing after all; keep the buffer as it is
                decoded = -2;
            } else if (n < 0) {
                if (job->conf.verbose) segdl_message(job, "Error on connection %i! Connection closed", 0);
                c.enabled = 0;
                conn_disconnect(&c);
                failed = true;
            } else if (n == 0) {
                bool left = c.currentbyte + static_cast<int64_t>(job->fill) <= c.lastbyte;
                if (job->conf.verbose)
                    segdl_message(job, left && job->size != CONN_NO_SIZE ? "Connection %i unexpectedly closed"
                                                                         : "Connection %i finished",
                                  0);
                if (!c.supported) {
                    // Without resume there is no second chance: the body is complete only
                    // when its announced length or its last chunk arrived.
                    bool complete = c.http.chunked ? job->last_chunk != 0
                                                   : job->size == CONN_NO_SIZE || !left;
                    job->ready = complete ? 1 : -1;
                    if (!complete) segdl_message(job, "Transfer ended before the end of the file.");
                }
                c.enabled = 0;
                conn_disconnect(&c);
            } else {
                job->lim_bytes += n;
                decoded = n;
                if (c.http.chunked) {
                    decoded = segdl_chunk_decode(job, static_cast<size_t>(n));
                    if (decoded < 0) {
                        segdl_message(job, "Malformed chunked body.");
                        job->ready = -1;
                        download_service_set_err_code(DL_ERR_SOURCE);
                        c.enabled = 0;
                        conn_disconnect(&c);
                        return;
                    }
                }
            }
            if (decoded != -2) {
                if (decoded > 0) job->fill += static_cast<size_t>(decoded);
                int64_t rest = c.lastbyte - c.currentbyte + 1;
                if (static_cast<int64_t>(job->fill) > rest && job->size != CONN_NO_SIZE) {
                    if (job->conf.verbose) segdl_message(job, "Connection %i finished", 0);
                    c.enabled = 0;
                    conn_disconnect(&c);
                    job->fill = static_cast<size_t>(rest);
                }
                if (static_cast<int64_t>(job->fill) == rest || job->last_chunk || decoded == 0 || failed ||
                    job->ready != 0 ||
                    job->fill >= static_cast<size_t>(job->conf.buffer_size > 8192 ? job->conf.buffer_size - 4096 : 1024))
                    flush(job, c);
                if (job->ready < 0) return;
            }
        }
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
    job->conf.max_speed = download_service_speed_limit();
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
    for (auto& c : job->conn) conn_disconnect(&c);
    if (job->outfd >= 0) close(job->outfd);
    delete job;
}
