/*
 * Serializes the task list, the delete record, the file list and the login record to JSON cache
 * files with cJSON, and reads them back, merging what it reads into the lists in memory. Every
 * writer builds a cJSON tree, prints it and hands the text to write_file_atomic. Every reader goes
 * through read_whole_file and parse_file, and a missing or malformed member leaves its field empty
 * or at a default rather than dropping the record. vn_list_cache_path_hook ties it together: when
 * the download directory yields a new path for a cache kind, the path is stored and that kind is
 * read from it. File names read from disk pass vn_is_safe_file_name before they can name a file.
 */
#include "tasks/list_cache.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "core/link_context.h"
#include "core/unique_fd.h"
#include "core/vn_util.h"
#include "tasks/file_list.h"
#include "tasks/task_list.h"

namespace {

// cJSON trees and printed text are owned through unique_ptr, so every early return frees them.
struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct CharDeleter {
    void operator()(char* text) const { cJSON_free(text); }
};
using JsonText = std::unique_ptr<char, CharDeleter>;

// The persisted form of a KiB figure: truncated toward zero to a 32-bit integer.
double truncate_kib(double kib) {
    // The int32 cast below is undefined for NaN, infinities and values out of range, hence the
    // clamps first. Example: 1234.9 becomes 1234, -2.7 becomes -2, 3e9 becomes INT32_MAX and NaN
    // becomes 0.
    if (!std::isfinite(kib)) return 0;
    if (kib >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (kib <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<double>(static_cast<int32_t>(kib));
}

bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            // A write interrupted by a signal before writing anything is retried; a short write
            // advances the pointer and loops for the rest.
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Replaces `path` with `text` so that a reader sees the old or the new content, never
// a mixture: a temporary file beside it, checked writes, fsync, rename. On any failure
// the old file stays as it was and the temporary file is removed.
bool write_file_atomic(const char* path, const char* text, mode_t mode) {
    // The temporary file sits in the same directory as the target, so rename replaces it within
    // one file system; mkostemp fills in the six X characters.
    std::string tmp = std::string(path) + ".XXXXXX";
    unique_fd fd(mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) return false;
    bool ok = fchmod(fd.get(), mode) == 0 && write_all(fd.get(), text, strlen(text)) && fsync(fd.get()) == 0;
    // release hands the descriptor over so unique_fd does not close it a second time; close can
    // report a write error, so its result counts too.
    if (ok) ok = ::close(fd.release()) == 0;
    if (ok) ok = ::rename(tmp.c_str(), path) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

void write_json(const char* tag, const char* path, cJSON* root, mode_t mode) {
    // cJSON_Print returns null when it cannot allocate; that case and a missing path only log.
    JsonText text(cJSON_Print(root));
    if (text == nullptr || path == nullptr || path[0] == '\0' ||
        !write_file_atomic(path, text.get(), mode)) {
        VN_Log(2, "[%s]Can't write to file[%s].", tag, path != nullptr ? path : "");
        return;
    }
}

// Reads a whole (small) file. False when it cannot be opened or read.
bool read_whole_file(const char* path, std::string* out) {
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        // Reading until read returns 0 collects the whole file, whatever its size.
        out->append(buf, static_cast<size_t>(n));
    }
}

bool file_exists(const char* path) {
    struct stat st {};
    // A null or empty path counts as absent, so remove_cache_file and the readers do nothing for a
    // cache path not set yet.
    return path != nullptr && path[0] != '\0' && ::stat(path, &st) == 0;
}

void remove_cache_file(const char* tag, const char* path) {
    if (!file_exists(path)) return;
    if (::unlink(path) == 0) VN_Log(4, "[%s] file[%s] is deleted.", tag, path);
}

// `secret`: the text holds a credential, so the parser's error position (a piece of
// the text) is not logged.
JsonPtr parse_file(const char* tag, const std::string& text, bool secret = false) {
    const char* end = nullptr;
    // The length given includes the string's terminating null, and the last argument 0 lets text
    // follow the JSON value.
    JsonPtr root(cJSON_ParseWithLengthOpts(text.c_str(), text.size() + 1, &end, 0));
    if (root == nullptr) {
        const char* where = secret ? nullptr : end;
        VN_Log(4, "[%s]Error before: [%.64s]", tag, where != nullptr ? where : "");
    }
    return root;
}

// Reads a list cache file holding a JSON array; none when the path is not set, the file
// is absent or unreadable, or it holds no array.
JsonPtr read_list_file(const char* tag, const char* path) {
    if (path[0] == '\0') {
        VN_Log(2, "[%s]Cache file not initialized", tag);
        return nullptr;
    }
    if (!file_exists(path)) return nullptr;
    std::string text;
    if (!read_whole_file(path, &text)) {
        VN_Log(2, "[%s]Failed to open cache file[%s]", tag, path);
        return nullptr;
    }
    JsonPtr root = parse_file(tag, text);
    if (root == nullptr) return nullptr;
    VN_Log(4, "[%s]json array size:%d", tag, cJSON_GetArraySize(root.get()));
    // A valid document that is not an array, such as an object or a number, is treated like a
    // missing file.
    if (!cJSON_IsArray(root.get())) return nullptr;
    return root;
}

// A non-empty string member, or null.
const char* json_text(const cJSON* obj, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    // An empty string is reported as missing, so copy_member empties the field in both cases.
    if (!cJSON_IsString(item) || item->valuestring == nullptr || item->valuestring[0] == '\0') return nullptr;
    return item->valuestring;
}

template <size_t N>
void copy_member(char (&dst)[N], const cJSON* obj, const char* key) {
    vn_copy(dst, json_text(obj, key));  // a missing member empties the field
}

const cJSON* json_number(const cJSON* obj, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsNumber(item) ? item : nullptr;
}

bool is_own_file_name(const char* name) {
    static const char* const own[] = {VN_DL_CACHE_FILE, VN_DE_CACHE_FILE, VN_FILE_CACHE_FILE, VN_AUTH_CACHE_FILE,
                                      VN_TS_CACHE_DIR};
    for (const char* own_name : own) {
        // Example: for a cache name N, "N" and "N.a1B2c3" match ignoring case while "Nx" does not;
        // "N.mp4" matches too, so a name made of a cache name and a dot is refused.
        size_t len = strlen(own_name);
        // The cache files themselves and their temporary files (name + ".XXXXXX").
        if (vn_strncasecmp(name, own_name, len) == 0 && (name[len] == '\0' || name[len] == '.')) return true;
    }
    return false;
}

}  // namespace

int vn_is_safe_file_name(const char* name) {
    if (name == nullptr || name[0] == '\0') return 0;
    if (strchr(name, '/') != nullptr) return 0;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
    return is_own_file_name(name) ? 0 : 1;
}

void vn_sanitize_file_name(char* name) {
    if (name == nullptr) return;
    const char* slash = strrchr(name, '/');
    // memmove because both ranges lie in the same buffer. Example: "a/b/c.mp4" becomes "c.mp4";
    // "x/.." becomes "..", which the check below empties, as it does "dir/".
    if (slash != nullptr) memmove(name, slash + 1, strlen(slash + 1) + 1);
    if (!vn_is_safe_file_name(name)) name[0] = '\0';
}

void auth_file_init(AuthRecord** owner) {
    if (owner == nullptr) return;
    auto* auth = new (std::nothrow) AuthRecord{};
    // On allocation failure *owner keeps its old value.
    if (auth != nullptr) *owner = auth;
}

void free_auth_file(AuthRecord** owner) {
    if (owner == nullptr || *owner == nullptr) return;
    // The cookie is a credential: clear it before the memory is handed back.
    explicit_bzero((*owner)->qzuss, sizeof (*owner)->qzuss);
    delete *owner;
    *owner = nullptr;
}

void store_downloading_list(TaskList* list, int force) {
    if (list == nullptr) return;
    if (list->total_num < 1) {
        remove_cache_file("store_downloading_list", list->cache_path);
        return;
    }
    // Example: with working_amount 0 and force 0 nothing is written, so an idle list keeps the
    // file as last written; force 1 writes regardless.
    if (list->working_amount <= 0 && force == 0) return;
    if (list->cache_path[0] == '\0') return;  // no disk yet: nothing to write to

    JsonPtr root(cJSON_CreateArray());
    if (root == nullptr) return;
    for (TaskNode* node = list->head; node != nullptr; node = node->next) {
        const VantoNodeInfo* t = node->data;
        // read_downloading_list skips such an identifier as well, so a hand-edited file cannot
        // bring the upgrade task back.
        if (t == nullptr || is_upgrade_task(t->id)) continue;
        cJSON* item = cJSON_CreateObject();
        // If an object cannot be allocated, the function returns before writing, so the file keeps
        // its previous content rather than a partial list.
        if (item == nullptr) return;
        cJSON_AddItemToArray(root.get(), item);
        cJSON_AddStringToObject(item, "Refer", t->refer);
        cJSON_AddStringToObject(item, "KVO_path", t->kvo_path);
        cJSON_AddStringToObject(item, "Type", t->type);
        cJSON_AddStringToObject(item, "Filename", t->filename);
        cJSON_AddStringToObject(item, "Url", t->url);
        cJSON_AddStringToObject(item, "id", t->id);
        // Sizes are stored as whole KiB through truncate_kib, so a fraction is lost on each save
        // and reload.
        cJSON_AddNumberToObject(item, "Downloaded", truncate_kib(t->downloaded));
        cJSON_AddNumberToObject(item, "Filesize", truncate_kib(t->filesize));
        cJSON_AddStringToObject(item, "MD5", t->md5);
    }
    JsonText text(cJSON_Print(root.get()));
    if (text == nullptr || !write_file_atomic(list->cache_path, text.get(), 0644)) {
        VN_Log(2, "[%s]Can't write to file[%s].", "store_downloading_list", list->cache_path);
        return;
    }
    VN_Log(3, "[%s]Writed downloading info[%d]  to file[%s].", "store_downloading_list", list->total_num,
           list->cache_path);
}

void read_downloading_list(TaskList* list) {
    const char* tag = "read_downloading_list";
    if (list == nullptr) {
        VN_Log(2, "[%s]TASKLIST invalid.", tag);
        return;
    }
    JsonPtr root = read_list_file(tag, list->cache_path);
    if (root == nullptr) return;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, root.get()) {
        if (!cJSON_IsObject(item)) continue;
        // The record is held in a unique_ptr so every continue below frees it; only a successful
        // AddTask takes it over.
        std::unique_ptr<VantoNodeInfo> t(new (std::nothrow) VantoNodeInfo{});
        if (t == nullptr) {
            VN_Log(2, "[%s]Failed at callocing VantoNodeInfo", tag);
            break;
        }
        copy_member(t->filename, item, "Filename");
        copy_member(t->url, item, "Url");
        copy_member(t->refer, item, "Refer");
        copy_member(t->kvo_path, item, "KVO_path");
        copy_member(t->type, item, "Type");
        // A missing or non-numeric size leaves the zero the record was created with.
        if (const cJSON* n = json_number(item, "Downloaded")) t->downloaded = n->valuedouble;
        if (const cJSON* n = json_number(item, "Filesize")) t->filesize = n->valuedouble;
        copy_member(t->id, item, "id");
        copy_member(t->md5, item, "MD5");
        // A name read from the disk is as untrusted as a client's.
        vn_sanitize_file_name(t->filename);
        if (is_upgrade_task(t->id)) continue;
        // Duplicates are caught here by URL or key; AddTask itself refuses only the same record
        // pointer, so without this check a second read of the file would list every task twice.
        if (FindTaskByUrl(list, t->url) != nullptr || FindTaskByMD5(list, t->md5) != nullptr) {
            VN_Log(2, "[%s]##### Same download task ##### name[%s]", tag, t->filename);
            continue;
        }
        // AddTask returns null without freeing on refusal or allocation failure, so the unique_ptr
        // keeps ownership and frees the record.
        if (AddTask(list, t.get()) != nullptr) t.release();
    }
}

void store_delete_file(TaskList* list) {
    if (list == nullptr || list->deleted == nullptr) return;
    const VantoNodeInfo* d = list->deleted;
    // The delete cache holds a single JSON object describing list->deleted, not an array.
    JsonPtr root(cJSON_CreateObject());
    if (root == nullptr) return;
    VN_Log(4, "[%s]cache delete file[%s].", "store_delete_file", d->filename);
    cJSON_AddStringToObject(root.get(), "Filename", d->filename);
    cJSON_AddStringToObject(root.get(), "Url", d->url);
    cJSON_AddStringToObject(root.get(), "KVO_path", d->kvo_path);
    cJSON_AddStringToObject(root.get(), "MD5", d->md5);
    cJSON_AddStringToObject(root.get(), "Refer", d->refer);
    cJSON_AddStringToObject(root.get(), "id", d->id);
    cJSON_AddNumberToObject(root.get(), "State", d->state);
    cJSON_AddNumberToObject(root.get(), "Filesize", truncate_kib(d->filesize));
    JsonText text(cJSON_Print(root.get()));
    if (text == nullptr || list->delete_cache_path[0] == '\0' ||
        !write_file_atomic(list->delete_cache_path, text.get(), 0644)) {
        VN_Log(2, "[%s]Can't write to file[%s].", "store_delete_file", list->delete_cache_path);
        return;
    }
    VN_Log(3, "[%s]Writed delete info to file[%s].", "store_delete_file", list->delete_cache_path);
}

void read_delete_file(TaskList* list) {
    const char* tag = "read_delete_file";
    if (list == nullptr || list->deleted == nullptr) {
        VN_Log(2, "[%s]TASKLIST invalid.", tag);
        return;
    }
    if (list->delete_cache_path[0] == '\0') {
        VN_Log(2, "[%s]delete cache file not initialized", tag);
        return;
    }
    if (!file_exists(list->delete_cache_path)) return;
    std::string text;
    if (!read_whole_file(list->delete_cache_path, &text)) {
        VN_Log(2, "[%s]Failed to open delete cache file[%s]", tag, list->delete_cache_path);
        return;
    }
    JsonPtr root = parse_file(tag, text);
    if (root == nullptr || !cJSON_IsObject(root.get())) return;
    // The record is filled in place: each string member missing from the file empties its field,
    // Filesize defaults to 0 and State to TASK_DELETED.
    VantoNodeInfo* d = list->deleted;
    copy_member(d->filename, root.get(), "Filename");
    if (d->filename[0] != '\0') VN_Log(4, "[%s]get delete file[%s].", tag, d->filename);
    copy_member(d->url, root.get(), "Url");
    copy_member(d->refer, root.get(), "Refer");
    copy_member(d->kvo_path, root.get(), "KVO_path");
    copy_member(d->id, root.get(), "id");
    copy_member(d->md5, root.get(), "MD5");
    const cJSON* size = json_number(root.get(), "Filesize");
    d->filesize = size != nullptr ? size->valuedouble : 0;
    const cJSON* state = json_number(root.get(), "State");
    d->state = state != nullptr ? state->valueint : TASK_DELETED;
}

void store_video_file_list(FileList* list) {
    if (list == nullptr) return;
    if (list->count < 1) {
        remove_cache_file("store_video_file_list", list->cache_path);
        return;
    }
    // With entries but no path there is nothing to write; the empty case comes first because
    // removal already copes with an unset path.
    if (list->cache_path[0] == '\0') return;
    JsonPtr root(cJSON_CreateArray());
    if (root == nullptr) return;
    for (FileNode* node = list->head; node != nullptr; node = node->next) {
        const FileInfo* f = node->data;
        if (f == nullptr) continue;
        VN_Log(4, "[%s]file id[%s] name[%s] filesize[%0.2f]", "store_video_file_list", f->id, f->filename,
               f->filesize);
        cJSON* item = cJSON_CreateObject();
        if (item == nullptr) return;
        cJSON_AddItemToArray(root.get(), item);
        cJSON_AddStringToObject(item, "Filename", f->filename);
        cJSON_AddStringToObject(item, "id", f->id);
        cJSON_AddNumberToObject(item, "Filesize", truncate_kib(f->filesize));
        cJSON_AddStringToObject(item, "MD5", f->md5);
    }
    write_json("store_video_file_list", list->cache_path, root.get(), 0644);
}

void read_video_file_list(const char* download_dir, FileList* list) {
    const char* tag = "read_video_file_list";
    // Nothing is read until the download directory exists, since each entry is checked against a
    // file in it.
    if (vn_checkDir(download_dir) == 0) return;
    if (list == nullptr) {
        VN_Log(2, "[%s]TASKLIST invalid.", tag);
        return;
    }
    JsonPtr root = read_list_file(tag, list->cache_path);
    if (root == nullptr) return;
    std::string dir(download_dir);
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, root.get()) {
        const char* name = json_text(item, "Filename");
        // A missing or empty Filename skips the entry; a name that would fit only when cut to the
        // field size is refused below, so the listed name matches the file checked on disk.
        if (name == nullptr) continue;
        // Only a plain file name inside the download directory is listed: a name such
        // as "../x" or one of the cache files would let a delete command reach it.
        if (!vn_is_safe_file_name(name) || strlen(name) >= sizeof FileInfo::filename ||
            isFileExist(dir.data(), name) != 1) {
            VN_Log(2, "[%s]Failed to find file[%s]", tag, name);
            continue;
        }
        auto* f = new (std::nothrow) FileInfo{};
        if (f == nullptr) break;
        vn_copy(f->filename, name);
        copy_member(f->id, item, "id");
        // valueint drops the fraction, so sizes load as whole KiB, matching what truncate_kib
        // stored.
        if (const cJSON* n = json_number(item, "Filesize")) f->filesize = n->valueint;
        copy_member(f->md5, item, "MD5");
        // add_file_info takes the record in every case; a name already listed (ignoring case) is
        // dropped there, so rereading the file adds no duplicates.
        add_file_info(list, f);
    }
}

void store_auth_file(AuthRecord* auth) {
    if (auth == nullptr) return;
    JsonPtr root(cJSON_CreateObject());
    if (root == nullptr) return;
    cJSON_AddStringToObject(root.get(), "qz", auth->qzuss);
    // The login file holds a credential: owner-only access.
    write_json("store_auth_file", auth->path, root.get(), 0600);
}

void read_auth_file(AuthRecord* auth) {
    const char* tag = "read_auth_file";
    if (auth == nullptr || !file_exists(auth->path)) return;
    std::string text;
    if (!read_whole_file(auth->path, &text)) {
        VN_Log(2, "[%s]Failed to open qzuss file[%s]", tag, auth->path);
        return;
    }
    JsonPtr root = parse_file(tag, text, true);
    // The raw text holds the cookie, so it is wiped before the string is freed.
    explicit_bzero(text.data(), text.size());
    if (root == nullptr) return;
    const char* qz = json_text(root.get(), "qz");
    // An absent or empty "qz" member leaves the stored cookie untouched.
    if (qz == nullptr) return;
    vn_copy(auth->qzuss, qz);
    VN_Log(4, "[%s]got qzuss info from [%s]", tag, auth->path);
}

void vn_list_cache_path_hook(LinkContext* ctx, vn_cache_kind kind, const char* candidate) {
    if (ctx == nullptr || candidate == nullptr) return;
    // The mutex is recursive, so taking it here works although the caller already holds it.
    std::lock_guard<std::recursive_mutex> guard(ctx->lock);
    auto repoint = [candidate](char* stored, size_t size) {
        // A path equal ignoring case means nothing changed: the stored text is kept and the list
        // is not read again.
        if (vn_strcasecmp(stored, candidate) == 0) return false;
        vn_strncpy(stored, candidate, size);
        return true;
    };
    switch (kind) {
    case VN_CACHE_TASKS:
        // Reading merges into memory: tasks and files already present are skipped by URL, key or
        // name, while the delete record is overwritten field by field.
        if (ctx->task_list != nullptr && repoint(ctx->task_list->cache_path, sizeof ctx->task_list->cache_path))
            read_downloading_list(ctx->task_list);
        break;
    case VN_CACHE_DELETE:
        if (ctx->task_list != nullptr &&
            repoint(ctx->task_list->delete_cache_path, sizeof ctx->task_list->delete_cache_path))
            read_delete_file(ctx->task_list);
        break;
    case VN_CACHE_FILES:
        if (ctx->file_list != nullptr && repoint(ctx->file_list->cache_path, sizeof ctx->file_list->cache_path))
            read_video_file_list(ctx->conf != nullptr ? ctx->conf->download_dir : nullptr, ctx->file_list);
        break;
    case VN_CACHE_AUTH:
        if (ctx->auth != nullptr && repoint(ctx->auth->path, sizeof ctx->auth->path)) read_auth_file(ctx->auth);
        break;
    }
}
