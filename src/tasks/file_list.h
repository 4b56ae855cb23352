// The downloaded-file list: one FileInfo per finished download in the download
// directory, with its address on the router's DLNA server; the 100 newest are kept.
// Status tracking adds entries, the delete-file command and the DLNA checks remove
// them, the list cache persists them, the command channels walk it from `head`.
//
// Locking: REQUIRES: LinkContext::lock held for every function here (a private list
// in a test needs none).
#pragma once

#include <cstdint>

constexpr int FILE_LIST_MAX = 100;

struct FileInfo {
    char filename[256];   // one path component inside the download directory; unique ignoring case
    char dlna_url[1024];  // "http://..." from the router event tool, or empty; not persisted
    double filesize;      // KiB
    char id[64];          // identifier of the finished task
    char md5[33];         // key of the finished task
};

struct FileNode {
    FileInfo* data;  // owned
    FileNode* next;
};

struct FileList {
    char cache_path[256];  // video file list cache file; empty until the disk is known
    FileNode* head;        // oldest entry, or null
    FileNode* tail;        // newest entry; meaningful while head is not null
    int32_t count;         // entries, at most FILE_LIST_MAX
};

void file_list_init(FileList** owner);
void free_file_list(FileList** owner);
// Appends `rec` and returns its element; `rec` always belongs to the list afterwards
// (it is freed when refused). Null for a null list, a name already listed (ignoring
// case) or an allocation failure. Drops the oldest entry beyond FILE_LIST_MAX (the
// file stays on disk).
FileNode* add_file_info(FileList* list, FileInfo* rec);
FileNode* find_file_by_name(FileList* list, const char* name);
// Unlinks and frees the element; the file on disk is not touched.
void delete_file_node(FileList* list, FileNode* node);
void dump_file_list(FileList* list);
