// HLS playlist text: classification of a fetched file, parsing of master and media
// playlists into the task slot, URL resolution against the playlist's address, and
// the local playlist that plays the downloaded segments.
//
// Threads: parse_playlist and dump_to_m3u8 touch only slot fields that the download
// worker owns (none of the progress fields that g_vars_mutex guards), so they take no
// lock: call them on the worker thread. uninit_variant is for after the worker has
// been joined; it takes g_vars_mutex itself (call it without). is_hls and the text helpers (read_chomp_line, ff_make_absolute_url,
// ff_parse_key_value) may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "download/download_service.h"

// A fetched file larger than this is a plain file, and no playlist larger than this
// is parsed: it bounds the parser's time and memory.
constexpr int64_t HLS_MAX_PLAYLIST_BYTES = 1048576;
// Longest playlist line kept; the rest of a longer line is dropped.
constexpr int HLS_MAX_LINE = 1023;

// 1 playlist ("#EXTM3U" first line, at most 1 MiB), 2 plain file, -1 when the path is
// missing, not a regular file or cannot be opened.
int is_hls(const char* filename);

// Parses the playlist file at `filename`, resolving URIs against `url_base`, and adds
// what it finds to the slot's playlist fields (never clears them). 0, or -1 when the
// arguments or the file are unusable, the first line is not "#EXTM3U", the file is
// larger than HLS_MAX_PLAYLIST_BYTES or an allocation fails.
int parse_playlist(task_slot_t* slot, const char* url_base, const char* filename);

// As parse_playlist, reading the playlist from an open stream (at most
// HLS_MAX_PLAYLIST_BYTES of it). Used by parse_playlist and by the fuzz target.
int parse_playlist_stream(task_slot_t* slot, const char* url_base, FILE* stream);

// Writes the local playlist for the segments downloaded so far to the slot's
// final_path (written beside it as final_path + ".bcache", synced, renamed over it).
// 0, or -1 when it cannot be written.
int dump_to_m3u8(const task_slot_t* slot);

// Frees the segment table and clears every playlist field of the slot (the rest of
// the slot is the download service's to clear). Takes g_vars_mutex.
void uninit_variant(task_slot_t* slot);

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
