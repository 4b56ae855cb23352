// HLS playlist text and the playlist record: classification of a fetched file, parsing
// of master and media playlists into a playlist record, URL resolution against the
// playlist's address, and the local playlist that plays the downloaded segments.
//
// Threads: a playlist record belongs to the thread that downloads it (hls.h); the
// functions here touch only the record they are given and keep no state, so any thread
// may call them on a record it owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <memory>
#include <vector>

#include "download/dl_record.h"  // dl_progress_t

// A fetched file larger than this is a plain file, and no playlist larger than this
// is parsed: it bounds the parser's time and memory.
constexpr int64_t HLS_MAX_PLAYLIST_BYTES = 1048576;
// Longest playlist line kept; the rest of a longer line is dropped.
constexpr int HLS_MAX_LINE = 1023;

// One media segment of a playlist; owned by the playlist record's segment table.
struct segment_t {
    int discontinuity = 0;   // 1 when a discontinuity preceded it (always for the first)
    int duration = 0;        // whole seconds, at least 1
    char url[1024] = {};     // absolute URL
};

struct hls_playlist_t;
// Reports of a playlist download (hls.h), on the downloading thread: the record as it
// stands and the last report of the file being fetched for it (a variant playlist or a
// segment; state 0 and speed -1 when the report is about the playlist alone).
using hls_publish_fn = void (*)(void* arg, const hls_playlist_t& playlist, const dl_progress_t& file);

// A playlist task's own record: what its playlists said, where its segments go and how
// far they are. Text fields are zero-terminated and cut to their size.
struct hls_playlist_t {
    // ---- What the playlists say (parse_playlist adds to these, never clears them) ----
    int best_bandwidth = 0;           // highest BANDWIDTH of a variant entry
    int variant_count = 0;
    int total_duration = 0;           // seconds, sum over the segments parsed
    char sub_var_url[1024] = {};      // absolute URL of the chosen variant
    int media_sequence = 0;
    int target_duration = 0;
    int endlist_seen = 0;
    std::vector<std::unique_ptr<segment_t>> segments;  // playlist order
    // ---- Where it goes (set by the download) ----
    char final_path[1024] = {};       // the local playlist
    char segment_dir[1024] = {};      // "<dst>/.TarsaDownloadCache/<md5 of the local playlist's name>"
    char segment_dir_rel[1024] = {};  // ".TarsaDownloadCache/<md5>"
    char url_record_path[1024] = {};  // final_path + ".bak": the source URL while segments are on disk
    // ---- How far it is ----
    int next_segment = 0;             // segments 0 .. next_segment - 1 are on disk
    int downloaded_duration = 0;      // seconds of those with bytes
    int64_t estimated_total = 0;      // segment_bytes * total_duration / downloaded_duration
    int64_t segment_bytes = 0;        // bytes of the segments on disk
    // ---- In: progress reports (optional) ----
    hls_publish_fn publish = nullptr;
    void* publish_arg = nullptr;
};

// 1 playlist ("#EXTM3U" first line, at most 1 MiB), 2 plain file, -1 when the path is
// missing, not a regular file or cannot be opened.
int is_hls(const char* filename);

// Parses the playlist file at `filename`, resolving URIs against `url_base`, and adds
// what it finds to the record's playlist fields (never clears them). 0, or -1 when the
// arguments or the file are unusable, the first line is not "#EXTM3U", the file is
// larger than HLS_MAX_PLAYLIST_BYTES or an allocation fails.
int parse_playlist(hls_playlist_t* playlist, const char* url_base, const char* filename);

// As parse_playlist, reading the playlist from an open stream (at most
// HLS_MAX_PLAYLIST_BYTES of it). Used by parse_playlist and by the fuzz target.
int parse_playlist_stream(hls_playlist_t* playlist, const char* url_base, FILE* stream);

// Writes the local playlist for the segments downloaded so far to the record's
// final_path (written beside it as final_path + ".bcache", synced, renamed over it).
// 0, or -1 when it cannot be written.
int dump_to_m3u8(const hls_playlist_t* playlist);

// Frees the segment table and clears every field of the record but its publish
// callback.
void uninit_variant(hls_playlist_t* playlist);

// Reads one line (without its line end) into buf, cut to size - 1 characters (the
// rest of a longer line is consumed and dropped), and removes trailing white space.
// Returns the length, -1 without a stream or buffer.
int read_chomp_line(FILE* stream, char* buf, int size);

// Writes into buf (size bytes, always terminated, cut when longer) the absolute form
// of `rel` against the base URL `base` (may be null or empty). "../" never climbs
// above the root of the base's host.
void ff_make_absolute_url(char* buf, int size, const char* base, const char* rel);

// Called for each key of an attribute list: `key` points at the key including its
// "=" (key_len bytes). Set *dest and *dest_len to receive the value, or leave *dest
// null to skip it.
using ff_parse_key_val_cb = void (*)(void* context, const char* key, int key_len, char** dest,
                                     int* dest_len);

// Parses an attribute list ("KEY=value,KEY2=\"quoted, value\""), asking `callback`
// where each value goes; values are cut to the destination and terminated.
void ff_parse_key_value(const char* str, ff_parse_key_val_cb callback, void* context);
