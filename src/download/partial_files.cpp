/*
 * Builds the names of a download's unfinished files by appending fixed suffixes to a path, and
 * puts a playlist task's segment folder under the cache folder, named by the MD5 digest of the
 * task name. join adds one slash between a directory and the rest unless the directory already
 * ends in one. delete_dir empties a folder of regular files before removing it.
 */
#include "download/partial_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/vn_util.h"

#include "net/encode.h"

namespace {

std::string join(const char* dir, const std::string& rest) {
    size_t len = strlen(dir);
    // An empty dir gives "/rest"; "a" and "a/" both give "a/rest".
    return std::string(dir) + (len > 0 && dir[len - 1] == '/' ? "" : "/") + rest;
}

}  // namespace

std::string dl_cache_path(const std::string& final_path) { return final_path + ".bcache"; }

std::string dl_state_path(const std::string& cache_path) { return cache_path + ".st"; }

std::string dl_record_path(const std::string& final_path) { return final_path + ".bak"; }

std::string dl_segment_dir_rel(const char* name) {
    char digest[33];
    md5_string(name, strlen(name), digest);
    return std::string(DL_CACHE_DIR_NAME) + "/" + digest;
}

std::string dl_segment_dir(const char* dir, const char* name) { return join(dir, dl_segment_dir_rel(name)); }

std::string dl_segment_base(int index) { return "b_" + std::to_string(index); }

void dl_partial_paths(const char* dir, const char* name, std::string out[3]) {
    std::string file = join(dir, name);
    out[0] = dl_record_path(file);
    out[1] = dl_cache_path(file);
    // The state name is built on the temporary output, so it ends in ".bcache.st".
    out[2] = dl_state_path(out[1]);
}

int delete_dir(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        std::string p = std::string(dir) + "/" + e->d_name;
        struct stat sb{};
        // lstat does not follow links, so links, subfolders and the "." and ".." entries are
        // skipped; anything left makes the rmdir below fail.
        if (lstat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
            VN_Log(VN_LOG_DEBUG, "removing %s", p.c_str());
            unlink(p.c_str());
        }
    }
    closedir(d);
    return rmdir(dir) == 0 ? 0 : -1;
}
