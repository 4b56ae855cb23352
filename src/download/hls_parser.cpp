/*
 * Reads HLS playlist text into a playlist record and writes the local playlist back from it.
 * is_hls checks a fetched file's first line, and parse_playlist checks the file's size before
 * handing it to parse_playlist_stream. parse_playlist_stream walks the lines and holds each tag
 * that belongs to the next URI line (variant attributes, segment duration, discontinuity) until
 * that line arrives. ff_make_absolute_url then resolves the URI against the playlist's address.
 * dump_to_m3u8 rebuilds text from the segment table and next_segment, and uninit_variant resets
 * the record but keeps its publish callback.
 */
#include "download/hls_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/unique_fd.h"
#include "core/vn_util.h"
#include "download/partial_files.h"

namespace {

// Longest duration one segment may claim; keeps the duration sums inside an int.
constexpr int kMaxSegmentSeconds = 86400;

// 1 when `str` begins with `prefix`; *rest then points just after the prefix.
int av_strstart(const char* str, const char* prefix, const char** rest) {
    size_t n = strlen(prefix);
    if (strncmp(str, prefix, n) != 0) return 0;
    if (rest) *rest = str + n;
    return 1;
}

// Bounded copy and append over the full buffer size; always terminated.
void av_strlcpy(char* dst, const char* src, size_t size) {
    if (size == 0) return;
    // strnlen keeps the scan inside the buffer: with size 4 and src "abcdef", dst becomes "abc".
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

void av_strlcat(char* dst, const char* src, size_t size) {
    // When dst has no zero within size, len equals size and nothing is appended.
    size_t len = strnlen(dst, size);
    if (len < size) av_strlcpy(dst + len, src, size - len);
}

// A decimal integer as atoi reads it, clamped to the int range instead of overflowing.
int parse_int(const char* text) {
    // strtoll skips leading space and stops at the first non-digit: "12abc" gives 12, unreadable
    // text gives 0.
    long long v = strtoll(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Whole seconds of an "#EXTINF:" value: floor, at least 1 (also for 0, negative or
// unreadable values), at most a day.
int parse_duration(const char* text) {
    // "9.9" floors to 9 and "0.5" floors to 0, which becomes 1; NaN fails the d >= 1.0 test and
    // also gives 1.
    double d = floor(atof(text));
    if (!(d >= 1.0)) return 1;
    if (d > kMaxSegmentSeconds) return kMaxSegmentSeconds;
    return static_cast<int>(d);
}

// The sum is taken in 64 bits so it cannot overflow; only the top is clamped because every caller
// here adds a non-negative amount.
int add_saturating(int a, int b) {
    long long sum = static_cast<long long>(a) + b;
    return sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

struct VariantInfo {
    // Receives the BANDWIDTH value text, cut by ff_parse_key_value to fit with its terminating
    // zero.
    char bandwidth[20];
};

void handle_variant_args(void* context, const char* key, int key_len, char** dest, int* dest_len) {
    auto* info = static_cast<VariantInfo*>(context);
    // key_len counts the "=", so only a key spelled exactly "BANDWIDTH=" matches
    // ("AVERAGE-BANDWIDTH=" does not); other keys leave *dest null and their values are skipped.
    if (strncmp(key, "BANDWIDTH=", key_len) == 0) {
        *dest = info->bandwidth;
        *dest_len = sizeof(info->bandwidth);
    }
}

// Offset just past the root "/" of the host in an absolute URL ("http://h/" -> 9),
// adding that "/" when the URL has no path; 0 when `url` is not absolute.
size_t ensure_root(char* url, size_t size) {
    char* scheme_end = strstr(url, "://");
    if (!scheme_end) return 0;
    char* root = strchr(scheme_end + 3, '/');
    if (!root) {
        av_strlcat(url, "/", size);
        root = strchr(scheme_end + 3, '/');
        if (!root) return 0;  // no room for it
    }
    return static_cast<size_t>(root - url) + 1;
}

}  // namespace

int read_chomp_line(FILE* stream, char* buf, int size) {
    if (!stream || !buf || size <= 0) return -1;
    int n = 0;
    int c;
    while ((c = getc(stream)) != EOF && c != '\n') {
        // Characters past size - 1 are still read and dropped, so the next call starts on the next
        // line.
        if (n < size - 1) buf[n++] = static_cast<char>(c);
    }
    buf[n] = '\0';
    // Measured again because a zero byte inside the line ends the text; the return is the stored
    // length.
    n = static_cast<int>(strlen(buf));  // a zero byte ends the text
    while (n > 0 && isspace(static_cast<unsigned char>(buf[n - 1]))) buf[--n] = '\0';
    return n;
}

void ff_make_absolute_url(char* buf, int size, const char* base, const char* rel) {
    if (!buf || size <= 0) return;
    const size_t cap = static_cast<size_t>(size);
    if (!rel) rel = "";

    if (base && strstr(base, "://") && rel[0] == '/') {
        av_strlcpy(buf, base, cap);
        char* scheme_end = strstr(buf, "://");
        if (scheme_end) {
            if (rel[1] == '/') {
                scheme_end[1] = '\0';  // "//host/...": keep only "scheme:"
            } else {
                char* path = strchr(scheme_end + 3, '/');
                if (path) *path = '\0';
                char* query = strchr(scheme_end + 3, '?');
                if (query) *query = '\0';
            }
        }
        av_strlcat(buf, rel, cap);
        return;
    }
    // Without a usable base, or when rel is already absolute, rel is copied unchanged.
    if (!base || !*base || strstr(rel, "://") || rel[0] == '/') {
        av_strlcpy(buf, rel, cap);
        return;
    }

    av_strlcpy(buf, base, cap);
    char* query = strchr(buf, '?');
    if (query) *query = '\0';
    if (rel[0] == '?') {
        av_strlcat(buf, rel, cap);
        return;
    }

    // "../" stops at the host's root: a playlist cannot climb into the host name.
    size_t root = ensure_root(buf, cap);
    char* sep = strrchr(buf, '/');
    if (sep)
        sep[1] = '\0';
    else
        buf[0] = '\0';
    while (sep && av_strstart(rel, "../", nullptr)) {
        if (root && static_cast<size_t>(sep - buf) + 1 <= root) {
            rel += 3;
            continue;
        }
        sep[0] = '\0';
        sep = strrchr(buf, '/');
        // With a relative base such as "../p.m3u8" the buffer becomes "..", which is kept, so
        // "../s.ts" resolves to "../../s.ts".
        if (strcmp(sep ? sep + 1 : buf, "..") == 0) {
            av_strlcat(buf, "/", cap);  // a ".." we cannot pop: keep it
            break;
        }
        if (sep)
            sep[1] = '\0';
        else
            buf[0] = '\0';
        rel += 3;
    }
    av_strlcat(buf, rel, cap);
}

void ff_parse_key_value(const char* str, ff_parse_key_val_cb callback, void* context) {
    if (!str || !callback) return;
    const char* ptr = str;
    for (;;) {
        while (*ptr && (isspace(static_cast<unsigned char>(*ptr)) || *ptr == ',')) ptr++;
        if (!*ptr) break;
        const char* key = ptr;
        const char* eq = strchr(ptr, '=');
        // Text with no further "=" ends the parse.
        if (!eq) break;
        ptr = eq + 1;
        char* dest = nullptr;
        int dest_len = 0;
        callback(context, key, static_cast<int>(ptr - key), &dest, &dest_len);
        // The last byte of the destination is kept for the terminating zero.
        char* dest_end = dest ? dest + dest_len - 1 : nullptr;  // one byte for the zero
        if (*ptr == '"') {
            ptr++;
            while (*ptr && *ptr != '"') {
                // In a quoted value a backslash takes the next character literally; a backslash at
                // the very end stops the value.
                if (*ptr == '\\') {
                    if (!ptr[1]) break;
                    ptr++;
                }
                if (dest && dest < dest_end) *dest++ = *ptr;
                ptr++;
            }
            if (*ptr == '"') ptr++;
        } else {
            for (; *ptr && !(isspace(static_cast<unsigned char>(*ptr)) || *ptr == ','); ptr++)
                if (dest && dest < dest_end) *dest++ = *ptr;
        }
        // Terminated even when nothing was copied, so the destination never keeps an older value.
        if (dest) *dest = '\0';
    }
}

int is_hls(const char* filename) {
    if (!filename) {
        VN_Log(VN_LOG_WARN, "is_hls() filename == NULL");
        return -1;
    }
    struct stat st;
    if (stat(filename, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    FILE* f = fopen(filename, "re");
    if (!f) return -1;
    // An oversized file is reported as a plain file without reading it.
    if (st.st_size > HLS_MAX_PLAYLIST_BYTES) {
        fclose(f);
        return 2;
    }
    char line[32];
    const bool got = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    if (!got) return 2;
    // The line end is cut first, so "#EXTM3U\r\n" counts as a playlist.
    line[strcspn(line, "\r\n")] = '\0';
    return strlen(line) >= 7 && strncmp(line, "#EXTM3U", 7) == 0 ? 1 : 2;
}

int parse_playlist_stream(hls_playlist_t* pl, const char* url_base, FILE* stream) {
    if (!pl || !url_base || !stream) return -1;
    char line[HLS_MAX_LINE + 1];
    read_chomp_line(stream, line, sizeof(line));
    // After trailing white space is removed, the first line must be exactly "#EXTM3U".
    if (strcmp(line, "#EXTM3U") != 0) return -1;

    VariantInfo variant{};
    bool variant_pending = false;
    bool segment_pending = false;
    bool discontinuity_pending = false;
    int duration = 0;

    // At end of file read_chomp_line yields an empty line, which the blank-line branch skips.
    while (!feof(stream)) {
        read_chomp_line(stream, line, sizeof(line));
        // The byte count is checked while reading, so a stream whose size was never checked is
        // bounded too.
        if (ftello(stream) > HLS_MAX_PLAYLIST_BYTES) {
            VN_Log(VN_LOG_WARN, "parse_playlist playlist larger than %lld bytes",
                   static_cast<long long>(HLS_MAX_PLAYLIST_BYTES));
            return -1;
        }
        const char* rest = nullptr;
        if (av_strstart(line, "#EXT-X-STREAM-INF:", &rest)) {
            // Cleared for each variant, so an entry without BANDWIDTH parses as 0.
            memset(&variant, 0, sizeof(variant));
            ff_parse_key_value(rest, handle_variant_args, &variant);
            variant_pending = true;
        } else if (av_strstart(line, "#EXT-X-TARGETDURATION:", &rest)) {
            pl->target_duration = parse_int(rest);
        } else if (av_strstart(line, "#EXT-X-MEDIA-SEQUENCE:", &rest)) {
            pl->media_sequence = parse_int(rest);
        } else if (av_strstart(line, "#EXT-X-ENDLIST", nullptr)) {
            pl->endlist_seen = 1;
        } else if (av_strstart(line, "#EXTINF:", &rest)) {
            duration = parse_duration(rest);
            segment_pending = true;
        } else if (av_strstart(line, "#EXT-X-DISCONTINUITY", nullptr)) {
            discontinuity_pending = true;
        } else if (line[0] == '#' || line[0] == '\0') {
            // Other tags and blank lines leave the pending state as it is, for the next URI line.
            continue;
        } else {
            if (variant_pending) {
                const int bandwidth = parse_int(variant.bandwidth);
                // With ">=" the later of equal bandwidths wins, and because best_bandwidth starts
                // at 0, a variant without BANDWIDTH is still chosen when none is higher.
                if (bandwidth >= pl->best_bandwidth) {
                    ff_make_absolute_url(pl->sub_var_url, sizeof(pl->sub_var_url), url_base,
                                         line);
                    pl->best_bandwidth = bandwidth;
                }
                pl->variant_count = add_saturating(pl->variant_count, 1);
                variant_pending = false;
                memset(&variant, 0, sizeof(variant));
            }
            if (segment_pending) {
                std::unique_ptr<segment_t> seg(new (std::nothrow) segment_t);
                if (!seg) return -1;
                pl->total_duration = add_saturating(pl->total_duration, duration);
                // The first segment is always marked; dump_to_m3u8 does not write the mark for
                // index 0.
                if (discontinuity_pending || pl->segments.empty()) {
                    seg->discontinuity = 1;
                    discontinuity_pending = false;
                }
                seg->duration = duration;
                ff_make_absolute_url(seg->url, sizeof(seg->url), url_base, line);
                try {
                    pl->segments.push_back(std::move(seg));
                } catch (const std::bad_alloc&) {
                    return -1;
                }
                segment_pending = false;
            }
        }
    }
    return 0;
}

int parse_playlist(hls_playlist_t* pl, const char* url_base, const char* filename) {
    if (!filename) {
        VN_Log(VN_LOG_WARN, "parse_playlist filename == NULL");
        return -1;
    }
    if (!url_base || !*url_base) {
        VN_Log(VN_LOG_WARN, "parse_playlist url_base error");
        return -1;
    }
    struct stat st;
    // An empty file is refused like a missing one.
    if (stat(filename, &st) != 0 || st.st_size == 0) {
        VN_Log(VN_LOG_WARN, "stat filename[%s] fail", filename);
        return -1;
    }
    if (st.st_size > HLS_MAX_PLAYLIST_BYTES) {
        VN_Log(VN_LOG_WARN, "parse_playlist filename[%s] larger than %lld bytes", filename,
               static_cast<long long>(HLS_MAX_PLAYLIST_BYTES));
        return -1;
    }
    FILE* f = fopen(filename, "re");
    if (!f) {
        VN_Log(VN_LOG_WARN, "fopen filename[%s] fail", filename);
        return -1;
    }
    const int rc = parse_playlist_stream(pl, url_base, f);
    fclose(f);
    return rc;
}

int dump_to_m3u8(const hls_playlist_t* pl) {
    if (!pl || !pl->final_path[0]) return -1;
    std::string text = "#EXTM3U\n";
    char line[2200];
    // Zero values are left out of the local playlist.
    if (pl->target_duration != 0) {
        snprintf(line, sizeof(line), "#EXT-X-TARGETDURATION:%d\n", pl->target_duration);
        text += line;
    }
    if (pl->media_sequence != 0) {
        snprintf(line, sizeof(line), "#EXT-X-MEDIA-SEQUENCE:%u\n",
                 static_cast<unsigned>(pl->media_sequence));
        text += line;
    }
    const size_t rel_len = strlen(pl->segment_dir_rel);
    const bool rel_has_slash = rel_len > 0 && pl->segment_dir_rel[rel_len - 1] == '/';
    // A negative next_segment lists nothing.
    const size_t done = pl->next_segment < 0 ? 0 : static_cast<size_t>(pl->next_segment);
    // Only finished segments are listed, as "./<segment_dir_rel>/b_<i>.ts" beside the local
    // playlist.
    for (size_t i = 0; i < done && i < pl->segments.size(); i++) {
        const segment_t& seg = *pl->segments[i];
        if (i > 0 && seg.discontinuity) text += "#EXT-X-DISCONTINUITY\n";
        // A trailing slash in segment_dir_rel chooses the format without a second slash.
        snprintf(line, sizeof(line), rel_has_slash ? "#EXTINF:%d\n./%sb_%d.ts\n" : "#EXTINF:%d\n./%s/b_%d.ts\n",
                 seg.duration, pl->segment_dir_rel, static_cast<int>(i));
        text += line;
    }
    // ENDLIST is written only when every segment is on disk, so a partial playlist stays open.
    if (done >= pl->segments.size()) text += "#EXT-X-ENDLIST\n";

    // Written beside the final name and renamed over it: a crash leaves the old
    // playlist or the new one, never a cut one.
    const std::string temp = dl_cache_path(pl->final_path);
    unique_fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
        VN_Log(VN_LOG_WARN, "dump_to_m3u8 open [%s] fail: %s", pl->final_path, strerror(errno));
        return -1;
    }
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd.get(), text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, so the loop cannot spin.
        if (n <= 0) {
            VN_Log(VN_LOG_WARN, "dump_to_m3u8 write [%s] fail: %s", pl->final_path, strerror(errno));
            unlink(temp.c_str());
            return -1;
        }
        off += static_cast<size_t>(n);
    }
    // Synced before the rename so the name never points at unwritten data; release stops unique_fd
    // from closing it a second time.
    if (fsync(fd.get()) != 0 || close(fd.release()) != 0) {
        VN_Log(VN_LOG_WARN, "dump_to_m3u8 fsync [%s] fail: %s", pl->final_path, strerror(errno));
        unlink(temp.c_str());
        return -1;
    }
    if (rename(temp.c_str(), pl->final_path) != 0) {
        VN_Log(VN_LOG_WARN, "dump_to_m3u8 open [%s] fail: %s", pl->final_path, strerror(errno));
        unlink(temp.c_str());
        return -1;
    }
    return 0;
}

void uninit_variant(hls_playlist_t* pl) {
    if (!pl) return;
    const hls_publish_fn publish = pl->publish;
    void* const publish_arg = pl->publish_arg;
    *pl = hls_playlist_t{};
    pl->publish = publish;
    pl->publish_arg = publish_arg;
}
