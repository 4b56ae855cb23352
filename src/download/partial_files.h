// Names of the files a download leaves while it is not finished, in one place: the
// temporary output beside the final name, its resume state, the playlist's URL record,
// and the cache folder with one folder per playlist task for its segments. The engine
// writes them under these names; task management asks here what to delete or look for.
//
// Any thread: the names are pure functions of their arguments; delete_dir removes what
// it is given.
#pragma once

#include <string>

// Folder of the playlist segments, directly inside the download directory.
constexpr const char* DL_CACHE_DIR_NAME = ".TarsaDownloadCache";

// "<final>.bcache": the output while it is fetched.
std::string dl_cache_path(const std::string& final_path);
// "<cache>.st": the resume state of a temporary output.
std::string dl_state_path(const std::string& cache_path);
// "<final>.bak": the source URL of a playlist task whose segments are on disk.
std::string dl_record_path(const std::string& final_path);
// ".TarsaDownloadCache/<md5 of name>": a playlist task's segment folder, relative to
// the download directory.
std::string dl_segment_dir_rel(const char* name);
// "<dir>/.TarsaDownloadCache/<md5 of name>" (no doubled slash when dir ends in one).
std::string dl_segment_dir(const char* dir, const char* name);
// "b_<index>": base name of a playlist's segment file (extension "ts").
std::string dl_segment_base(int index);
// The partial files of "<dir>/<name>" that a deletion removes: record, temporary
// output and its state, in that order.
void dl_partial_paths(const char* dir, const char* name, std::string out[3]);

// Removes the regular files directly inside `dir` (each logged), then the directory;
// folders inside are left. 0, or -1 when `dir` cannot be read or removed.
int delete_dir(const char* dir);
