// Logging and small shared helpers: the leveled log, bounded and case-insensitive
// strings, paths on the download disk, file-type checks, disk and memory figures.
// Every function may be called from any thread.
#pragma once

#include <pthread.h>
#include <time.h>
#include <cstddef>
#include <cstdint>
#include <string>

// ---- Logging ---------------------------------------------------------------
enum : unsigned { VN_LOG_FATAL = 0, VN_LOG_ERROR = 1, VN_LOG_WARN = 2, VN_LOG_INFO = 3, VN_LOG_DEBUG = 4 };

// Highest level written; 1 until start-up sets 3.
extern unsigned vn_debuglevel;

// Writes "[L-dd hh:mm:ss] message\n" to standard error in one write when level <= vn_debuglevel.
void VN_Log(unsigned level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void VN_LogSetLevel(unsigned level);
// Logs the local date and time ("2026 12 15 Tue  6: 5: 7") at level 3.
void log_local_time();

// ---- Strings (ASCII, no locale) -------------------------------------------
int vn_tolower(int c);
// Copies at most n-1 characters and terminates (n >= 1); returns strlen(src), 0 for none.
size_t vn_strncpy(char* dst, const char* src, size_t n);
// Copies exactly n bytes, no terminator; a missing source clears dst[0].
void vn_charncpy(char* dst, const char* src, size_t n);
// 1 when either is none; else 0 when equal ignoring case, otherwise the difference.
int vn_strcasecmp(const char* a, const char* b);
int vn_strncasecmp(const char* a, const char* b, size_t n);
void vn_freep(void* pointer_address);

// Fixed-capacity copy into a char array: vn_copy(rec.name, src).
template <size_t N>
inline size_t vn_copy(char (&dst)[N], const char* src) { return vn_strncpy(dst, src, N); }

// ---- Files and paths ---------------------------------------------------------
constexpr size_t VN_PATH_MAX = 1024;

int isAbsFileExist(const char* path);
int isFileExist(char* dir, const char* name);
void remove_slash(char* text);
int vn_checkDir(const char* path);
int vn_abspath_generate(char* dst, size_t dst_size, const char* dir, const char* name);
int is_type_fat(const char* text);
int getFsSize(const char* dir, uint32_t* used_mib, uint32_t* total_mib);
int string_is_url(const char* text);
// `url` as a log line may show it: scheme, host and path. A "user:password@" becomes
// "***@" and the query and fragment become "?...", since links handed out by the cloud
// carry their access tokens there. Pure.
std::string vn_url_for_log(const char* url);
int is_file_video(const char* name);

// ---- System -----------------------------------------------------------------
// Initialises a condition variable on the monotonic clock, as vn_wait_signal needs.
int vn_cond_init(pthread_cond_t* cond);
// Waits on `cond` (made by vn_cond_init) with `mutex` held for at most timeout_ms;
// 0 when signalled, non-zero on time-out or error.
// The monotonic-clock time timeout_ms from now, for timed waits on the monotonic clock.
struct timespec vn_monotonic_deadline(unsigned timeout_ms);
int vn_wait_signal(pthread_cond_t* cond, pthread_mutex_t* mutex, unsigned timeout_ms);
// Total and used memory in thousands of KiB from the free utility (TARSA_FREE_PROGRAM);
// both 0 when unknown.
void vn_get_memory_info(uint32_t* total, uint32_t* used);
