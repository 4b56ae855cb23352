/*
 * Shared helpers for logging, ASCII string handling, path building, file and disk checks, and
 * small pthread timing utilities. VN_Log is the common sink: most helpers here report their
 * failures through it, at levels compared against vn_debuglevel. The disk, mount and memory
 * figures come from external utilities: vn_run_program runs them, output_lines splits their output
 * into lines, and split_fields splits each line into columns. vn_cond_init and vn_wait_signal must
 * be used together, because the wait's deadline is measured on the monotonic clock that only
 * vn_cond_init sets on the condition variable.
 */
#include "core/vn_util.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/vn_process.h"

// VN_Log reads this and VN_LogSetLevel writes it with relaxed atomics, so any thread may change
// the level while others log.
unsigned vn_debuglevel = 1;

namespace {
// Indexed by level, so level 0 prints 'F' and level 4 prints 'D'; VN_Log prints '?' for any level
// of 5 or more.
constexpr char kLevelLetters[] = {'F', 'E', 'W', 'I', 'D'};
}

void VN_Log(unsigned level, const char* fmt, ...) {
    if (level > __atomic_load_n(&vn_debuglevel, __ATOMIC_RELAXED)) return;
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, 1023, fmt, ap);  // at most 1022 characters are kept
    va_end(ap);

    time_t now = time(nullptr);
    struct tm tm_now {};
    localtime_r(&now, &tm_now);
    // The buffer holds the 1022-character message plus the roughly 20-character prefix, so a full
    // message is rarely cut a second time.
    char line[1100];
    int len = snprintf(line, sizeof line, "[%c-%2d %2d:%2d:%2d] %s\n",
                       level < 5 ? kLevelLetters[level] : '?', tm_now.tm_mday, tm_now.tm_hour,
                       tm_now.tm_min, tm_now.tm_sec, msg);
    if (len < 0) return;
    // snprintf returns the length the text would have had, so a truncated result is clamped to
    // what the buffer actually holds before the write.
    if (static_cast<size_t>(len) >= sizeof line) len = sizeof line - 1;
    // One write per line so that lines of different threads do not interleave.
    ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(len));
    (void)ignored;
}

void VN_LogSetLevel(unsigned level) { __atomic_store_n(&vn_debuglevel, level, __ATOMIC_RELAXED); }

int vn_tolower(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Returns strlen(src) rather than the count copied, so a return value of n or more means the copy
// was truncated. memmove lets dst overlap src. If n is 0, nothing is written.
size_t vn_strncpy(char* dst, const char* src, size_t n) {
    if (src == nullptr) {
        if (dst != nullptr && n >= 1) dst[0] = '\0';
        return 0;
    }
    size_t len = strlen(src);
    if (dst == nullptr || n == 0) return len;
    // With n=4 and src "abcdef", 3 characters are copied, then a terminator, and 6 is returned.
    size_t copy = len < n - 1 ? len : n - 1;
    memmove(dst, src, copy);
    dst[copy] = '\0';
    return len;
}

void log_local_time() {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    // The modulo keeps the day index inside the 7-entry table.
    VN_Log(3, "%4d %2d %2d %s %2d:%2d:%2d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, kDays[t.tm_wday % 7],
           t.tm_hour, t.tm_min, t.tm_sec);
}

// Exactly n bytes are copied with no terminator added, so the caller must supply one when a string
// is needed.
void vn_charncpy(char* dst, const char* src, size_t n) {
    if (dst == nullptr) return;
    if (src == nullptr) {
        dst[0] = '\0';
        return;
    }
    memcpy(dst, src, n);
}

int vn_strncasecmp(const char* a, const char* b, size_t n) {
    // If either side is null, the result is 1, never 0, so null never compares equal.
    if (a == nullptr || b == nullptr) return 1;
    // An n of 0 is treated as 1, so the first characters are still compared.
    if (n == 0) n = 1;
    for (size_t i = 0; i < n; ++i) {
        int ca = vn_tolower(static_cast<unsigned char>(a[i]));
        int cb = vn_tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca - cb;
        // Both characters are equal at this point, so reaching the terminator on one side means
        // both strings ended together.
        if (ca == 0) return 0;
    }
    return 0;
}

// Passing the largest size_t makes the comparison run until a difference or a terminator is found.
int vn_strcasecmp(const char* a, const char* b) { return vn_strncasecmp(a, b, static_cast<size_t>(-1)); }

// Takes the address of a pointer, frees the pointed-to block and nulls the pointer, so a second
// call only frees null.
void vn_freep(void* pointer_address) {
    void** p = static_cast<void**>(pointer_address);
    if (p == nullptr) return;
    free(*p);
    *p = nullptr;
}

// ---- Files and paths ---------------------------------------------------------

namespace {

constexpr const char* kVideoExtensions[] = {".m3u8", ".ts",  ".mp4", ".rmvb", ".avi", ".rm",  ".asf", ".divx",
                                            ".mpg",  ".mpeg", ".mpe", ".wmv",  ".mkv", ".vob", ".m2ts"};

// Every external utility run here shares this time limit, which defaults to 10000 ms.
int tool_timeout_ms() { return static_cast<int>(vn_setting_int("TARSA_TOOL_TIMEOUT_MS", 10000)); }

// Splits at any of `seps`, dropping empty fields.
std::vector<std::string> split_fields(const std::string& line, const char* seps) {
    // For example, "a  b" split on " " gives {"a","b"}, because the run of separators yields no
    // empty field.
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find_first_of(seps, i);
        if (j == std::string::npos) j = line.size();
        if (j > i) fields.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    return fields;
}

// The lines of `text`, each cut to 1023 characters as the utilities' readers expect.
std::vector<std::string> output_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t i = 0;
    // A trailing newline produces no empty last line, while "a\n\nb" keeps its empty middle line.
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        std::string line = text.substr(i, j - i);
        if (line.size() > 1023) line.resize(1023);
        lines.push_back(std::move(line));
        i = j + 1;
    }
    return lines;
}

}  // namespace

int isAbsFileExist(const char* path) {
    if (path == nullptr || *path == '\0') return 0;
    struct stat st {};
    return stat(path, &st) == 0 ? 1 : 0;
}

int isFileExist(char* dir, const char* name) {
    if (dir == nullptr || *dir == '\0' || name == nullptr) return 0;
    // This changes the caller's dir in place, dropping one trailing slash.
    remove_slash(dir);
    // The +2 accounts for the joining slash and the terminator.
    if (strlen(dir) + strlen(name) + 2 > VN_PATH_MAX) {
        VN_Log(1, "[%s]Filename too long!", "isFileExist");
        return 0;
    }
    std::string path = std::string(dir) + "/" + name;
    return isAbsFileExist(path.c_str());
}

void remove_slash(char* text) {
    if (text == nullptr) return;
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '/') text[len - 1] = '\0';
}

int vn_checkDir(const char* path) {
    if (path == nullptr || *path == '\0') return 0;
    struct stat st {};
    if (stat(path, &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) {
        VN_Log(3, "[%s]Not a directory[%s].", "vn_checkDir", path);
        return 0;
    }
    if (access(path, W_OK) != 0) {
        VN_Log(3, "[%s]directory[%s] is not writable.", "vn_checkDir", path);
        return 0;
    }
    return 1;
}

int vn_abspath_generate(char* dst, size_t dst_size, const char* dir, const char* name) {
    if (dst == nullptr || dir == nullptr || name == nullptr || dst_size == 0) return 0;
    if (*dir == '\0' || *name == '\0') {
        VN_Log(2, "[%s]Invalid path[%s] file[%s]", "vn_abspath_generate", dir, name);
        dst[0] = '\0';
        return 0;
    }
    // The path may use at most the smaller of the buffer size and VN_PATH_MAX.
    size_t limit = dst_size < VN_PATH_MAX ? dst_size : VN_PATH_MAX;
    // dst may be dir itself: vn_strncpy moves overlapping text safely.
    if (dst != dir) vn_strncpy(dst, dir, dst_size);
    remove_slash(dst);
    size_t len = strlen(dst);
    size_t name_len = strlen(name);
    // For dir "/mnt/" and name "a.ts", len is 4 after the slash is removed; 4+4+2 = 10 fits,
    // giving "/mnt/a.ts". When the check fails, dst is left holding only the directory.
    if (len + name_len + 2 > limit) {
        VN_Log(1, "[%s]Filename too long", "vn_abspath_generate");
        return 0;
    }
    dst[len] = '/';
    memcpy(dst + len + 1, name, name_len + 1);
    return 1;
}

int is_type_fat(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    std::string out;
    int rc = vn_run_program({vn_setting("TARSA_MOUNT_PROGRAM", "mount")}, tool_timeout_ms(), &out, 1 << 20);
    // Any other return code still lets whatever output was captured be scanned.
    if (rc == VN_RUN_NOT_STARTED) return 0;
    for (const std::string& line : output_lines(out)) {
        // A line counts only when it contains both the given text and "type vfat".
        if (line.find(text) != std::string::npos && line.find("type vfat") != std::string::npos) return 1;
    }
    return 0;
}

int getFsSize(const char* dir, uint32_t* used_mib, uint32_t* total_mib) {
    if (dir == nullptr || *dir == '\0' || used_mib == nullptr || total_mib == nullptr) {
        VN_Log(2, "[%s]input param illegal", "getFsSize");
        return -1;
    }
    struct stat st {};
    if (stat(dir, &st) != 0) {
        VN_Log(2, "[%s]path[%s] not exist!", "getFsSize", dir);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        VN_Log(2, "[%s]path[%s] not directory!", "getFsSize", dir);
        return -1;
    }
    // df's output comes through a pipe, so no temporary file is involved.
    std::string df = vn_setting("TARSA_DF_PROGRAM", "df");
    VN_Log(4, "[%s]run command: %s %s", "getFsSize", df.c_str(), dir);
    std::string out;
    int rc = vn_run_program({df, dir}, tool_timeout_ms(), &out);
    if (rc < 0) {
        VN_Log(2, "[%s]getFsSize fail! cmd[%s %s], path[%s], errno[%d], errMsg[%s]", "getFsSize", df.c_str(), dir,
               dir, rc, rc == VN_RUN_TIMEOUT ? "timed out" : "cannot run");
        return -1;
    }
    std::vector<std::string> lines = output_lines(out);
    // The first line is df's header, so the figures come from the second line, where the second
    // and third columns are total and used.
    if (lines.size() < 2) return -1;
    std::vector<std::string> f = split_fields(lines[1], " \t");
    if (f.size() < 3) return -1;
    char* end = nullptr;
    unsigned long long total = strtoull(f[1].c_str(), &end, 10);
    if (end == f[1].c_str()) return -1;
    unsigned long long used = strtoull(f[2].c_str(), &end, 10);
    if (end == f[2].c_str()) return -1;
    *total_mib = static_cast<uint32_t>(total / 1024);
    *used_mib = static_cast<uint32_t>(used / 1024);
    return 0;
}

int string_is_url(const char* text) {
    if (text == nullptr) return 0;
    return vn_strncasecmp(text, "http://", 7) == 0 ? 1 : 0;
}

std::string vn_url_for_log(const char* url) {
    if (url == nullptr) return "";
    std::string u = url;
    size_t cut = u.find_first_of("?#");
    if (cut != std::string::npos) u.replace(cut, std::string::npos, "?...");
    size_t start = u.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t slash = u.find_first_of("/?", start);
    // The search for '@' stops at the first '/' or '?', so an '@' in the path is not treated as
    // credentials.
    size_t at = u.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at != std::string::npos && at >= start && (slash == std::string::npos || at < slash))
        u.replace(start, at - start, "***");
    return u;
}

int is_file_video(const char* name) {
    if (name == nullptr) return 0;
    const char* ext = strrchr(name, '.');
    if (ext == nullptr) return 0;
    for (const char* entry : kVideoExtensions) {
        // The first four characters decide (".mpeg" and ".mpe" both match ".mpeg",
        // ".mp4x" matches ".mp4"); entries shorter than that (".ts", ".rm") must match
        // to the end of the extension.
        bool match = true;
        size_t i = 0;
        for (; i < 4 && entry[i] != '\0'; ++i) {
            // Entries are lowercase and ext is lowercased; a shorter ext hits its terminator,
            // which mismatches, so the loop never reads past the end of ext.
            if (vn_tolower(static_cast<unsigned char>(ext[i])) != entry[i]) {
                match = false;
                break;
            }
        }
        if (match && i < 4 && ext[i] != '\0') match = false;
        if (match) return 1;
    }
    return 0;
}

// ---- System -----------------------------------------------------------------

int vn_cond_init(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    // Returns -1 when the attribute object cannot be made; otherwise it returns the pthread error
    // code, and the attribute is destroyed on both paths.
    if (pthread_condattr_init(&attr) != 0) return -1;
    int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

struct timespec vn_monotonic_deadline(unsigned timeout_ms) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += timeout_ms / 1000;
    ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    // Each part added is below one second, so a single carry is enough: with tv_nsec 0.7e9 and
    // 1500 ms, the second count gains 2 and tv_nsec ends at 0.2e9.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

int vn_wait_signal(pthread_cond_t* cond, pthread_mutex_t* mutex, unsigned timeout_ms) {
    // The deadline is on the monotonic clock so that a clock change cannot stretch it.
    struct timespec ts = vn_monotonic_deadline(timeout_ms);
    // pthread_cond_timedwait reads ts on the condition's own clock, so cond must come from
    // vn_cond_init.
    return pthread_cond_timedwait(cond, mutex, &ts);
}

void vn_get_memory_info(uint32_t* total, uint32_t* used) {
    if (total != nullptr) *total = 0;
    if (used != nullptr) *used = 0;
    std::string out;
    int rc = vn_run_program({vn_setting("TARSA_FREE_PROGRAM", "free")}, tool_timeout_ms(), &out);
    // Both figures stay 0 unless a line whose first field is "Mem" (ignoring case) is found.
    if (rc == VN_RUN_NOT_STARTED || rc == VN_RUN_TIMEOUT) return;
    for (const std::string& line : output_lines(out)) {
        std::vector<std::string> f = split_fields(line, " \t:");
        if (f.empty() || vn_strcasecmp(f[0].c_str(), "Mem") != 0) continue;
        // Values are divided by 1000 before narrowing; a missing column leaves its figure at 0.
        if (f.size() >= 2 && total != nullptr) *total = static_cast<uint32_t>(strtoll(f[1].c_str(), nullptr, 10) / 1000);
        if (f.size() >= 3 && used != nullptr) *used = static_cast<uint32_t>(strtoll(f[2].c_str(), nullptr, 10) / 1000);
        return;
    }
}
