// The four cache files in the download directory that let the daemon's work survive
// restarts and disk changes: the downloading list, the delete cache (last deleted
// remote-link task), the video file list and the login file. Every file is written
// atomically: a temporary file in the same folder, checked writes, fsync, rename, so
// that a full disk or a kill midway leaves the previous file whole.
//
// Locking: REQUIRES: LinkContext::lock held (the lists and the login record are
// shared with the command threads). The writers run on the main thread, except the
// login file, which the command threads also write.
#pragma once

#include "router/vn_config.h"  // cache file names, vn_cache_kind

struct TaskList;
struct FileList;
struct LinkContext;

// The user's cloud-drive login. The cookie is a credential: it is never logged and
// its file is readable by its owner only.
struct AuthRecord {
    char path[256];   // login file path
    char qzuss[256];  // login cookie, empty until a login was received
};

void auth_file_init(AuthRecord** owner);
void free_auth_file(AuthRecord** owner);

// Writes the task list (upgrade task left out), or removes the file when the list is
// empty. Without `force` it writes only while working_amount is above 0.
void store_downloading_list(TaskList* list, int force);
// Appends the file's tasks (waiting, no handle); skips upgrade tasks and tasks whose
// URL or key is already listed.
void read_downloading_list(TaskList* list);
void store_delete_file(TaskList* list);
void read_delete_file(TaskList* list);
// Writes the file list, or removes the file when the list is empty.
void store_video_file_list(FileList* list);
// Appends the entries whose files still exist in `download_dir`.
void read_video_file_list(const char* download_dir, FileList* list);
void store_auth_file(AuthRecord* auth);
void read_auth_file(AuthRecord* auth);

// The hook that vn_init_download_dir calls for each cache file: when `candidate`
// differs (ignoring case) from the stored path, the path is replaced and the list is
// read from it (merged into what is in memory). Start-up installs it with
// vn_set_cache_path_hook. REQUIRES: ctx->lock held.
void vn_list_cache_path_hook(LinkContext* ctx, vn_cache_kind kind, const char* candidate);

// A name that may become a file inside the download directory: one path component,
// not "." or "..", and not one of the daemon's own files (the cache files, their
// temporary files, the segment cache directory). 1 or 0. Pure.
int vn_is_safe_file_name(const char* name);
// Makes a client's or a server's name safe in place: keeps the text after the last
// "/", and empties a name that is still not safe (the download service then names
// the file from the URL). Pure.
void vn_sanitize_file_name(char* name);
