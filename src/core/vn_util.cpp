#include "core/vn_util.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

unsigned vn_debuglevel = 1;

namespace {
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
    char line[1100];
    int len = snprintf(line, sizeof line, "[%c-%2d %2d:%2d:%2d] %s\n",
                       level < 5 ? kLevelLetters[level] : '?', tm_now.tm_mday, tm_now.tm_hour,
                       tm_now.tm_min, tm_now.tm_sec, msg);
    if (len < 0) return;
    if (static_cast<size_t>(len) >= sizeof line) len = sizeof line - 1;
    // One write per line so that lines of different threads do not interleave.
    ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(len));
    (void)ignored;
}

void VN_LogSetLevel(unsigned level) { __atomic_store_n(&vn_debuglevel, level, __ATOMIC_RELAXED); }

int vn_tolower(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

size_t vn_strncpy(char* dst, const char* src, size_t n) {
    if (src == nullptr) {
        if (dst != nullptr && n >= 1) dst[0] = '\0';
        return 0;
    }
    size_t len = strlen(src);
    if (dst == nullptr || n == 0) return len;
    size_t copy = len < n - 1 ? len : n - 1;
    memmove(dst, src, copy);
    dst[copy] = '\0';
    return len;
}

void vn_charncpy(char* dst, const char* src, size_t n) {
    if (dst == nullptr) return;
    if (src == nullptr) {
        dst[0] = '\0';
        return;
    }
    memcpy(dst, src, n);
}

int vn_strncasecmp(const char* a, const char* b, size_t n) {
    if (a == nullptr || b == nullptr) return 1;
    if (n == 0) n = 1;
    for (size_t i = 0; i < n; ++i) {
        int ca = vn_tolower(static_cast<unsigned char>(a[i]));
        int cb = vn_tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
    return 0;
}

int vn_strcasecmp(const char* a, const char* b) { return vn_strncasecmp(a, b, static_cast<size_t>(-1)); }

void vn_freep(void* pointer_address) {
    void** p = static_cast<void**>(pointer_address);
    if (p == nullptr) return;
    free(*p);
    *p = nullptr;
}
