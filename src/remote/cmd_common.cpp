/*
 * Helpers shared by the command port and the push handler: reading text parameters from a cmdBody
 * string that itself holds JSON, building and queuing VN_VIDEOOPERATION and disk-control messages,
 * answering the commands both channels run alike, writing reply JSON as text, and producing log
 * text with the "qzuss" member masked. Commands that read the configuration take ctx->lock only
 * long enough to check or copy it. Parsing, queuing and getFsSize run after the lock is released.
 * Queued messages carry their own copies made by vn_message_strdup, so the parsed parameter tree
 * can be freed once the message is queued.
 */
#include "remote/cmd_common.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/link_context.h"
#include "core/vn_message_queue.h"
#include "core/vn_util.h"
#include "download/dl_record.h"
#include "net/encode.h"
#include "router/vn_config.h"
#include "tasks/task_list.h"

namespace {

// A relaxed load is enough because the level only gates log text; cmd_body_for_log uses it to skip
// the masking parse when debug lines are off.
bool debug_on() { return __atomic_load_n(&vn_debuglevel, __ATOMIC_RELAXED) >= VN_LOG_DEBUG; }

// Copies one string into the message; false when a given string could not be copied.
bool dup_field(char** field, const char* src, size_t size) {
    // A null source is not a failure: the field is left as vn_message_malloc gave it, and the &&
    // chain in cmd_queue_video goes on to the next field.
    if (src == nullptr) return true;
    *field = vn_message_strdup(src, size);
    return *field != nullptr;
}

// The message is destroyed here only when the put does not return 1, since only then does the
// caller still own it.
bool queue_unmount(LinkContext* ctx, int32_t from) {
    vn_message* msg = vn_message_malloc();
    if (msg == nullptr) return false;
    msg->from = from;
    msg->type = VN_DISK_CONTROL;
    msg->disk.op = OP_CONTROL_UNMOUNT_DISK;
    msg->disk.unmount_mode = 1;
    if (vn_messageQueue_put(ctx->queue, msg) != 1) {
        vn_message_destroy(msg);
        return false;
    }
    return true;
}


// Replaces every "qzuss" member and hides the cookie inside nested JSON texts.
// Puts `text` in place of `child`, keeping its member name.
void replace_with_text(cJSON* node, cJSON* child, const char* text) {
    // When this allocation fails the child is left in place unchanged.
    cJSON* repl = cJSON_CreateString(text);
    if (repl == nullptr) return;
    // The member name is copied with cJSON_malloc so that deleting the tree frees it with the new
    // item; array elements have no name and skip the copy.
    if (child->string != nullptr) {
        size_t len = strlen(child->string) + 1;
        repl->string = static_cast<char*>(cJSON_malloc(len));
        if (repl->string == nullptr) {
            cJSON_Delete(repl);
            return;
        }
        memcpy(repl->string, child->string, len);
    }
    cJSON_ReplaceItemViaPointer(node, child, repl);
}

// Walks every object and array below `node`; a member named "qzuss" in any letter case becomes
// "<hidden>", and a string value that contains "qzuss" is parsed and masked again through
// vn_cmd_loggable. For example {"a":"{\"qzuss\":\"x\"}"} becomes {"a":"{\"qzuss\":\"<hidden>\"}"}.
void hide_cookies(cJSON* node) {
    cJSON* child = node != nullptr ? node->child : nullptr;
    while (child != nullptr) {
        // The next sibling is saved first because replacing the child frees it.
        cJSON* next = child->next;
        if (child->string != nullptr && vn_strcasecmp(child->string, "qzuss") == 0) {
            replace_with_text(node, child, "<hidden>");
        } else if (cJSON_IsString(child) && child->valuestring != nullptr &&
                   strcasestr(child->valuestring, "qzuss") != nullptr) {
            std::string shown = vn_cmd_loggable(child->valuestring);
            replace_with_text(node, child, shown.c_str());
        } else {
            hide_cookies(child);
        }
        child = next;
    }
}

}  // namespace

// Any non-empty string counts, including one made only of spaces; an empty string, a number or a
// missing member all give nullptr.
const char* cmd_text_param(const cJSON* obj, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    if (!cJSON_IsString(item) || item->valuestring == nullptr || item->valuestring[0] == '\0') return nullptr;
    return item->valuestring;
}

// cmdBody is a JSON string whose text is parsed a second time; an array or scalar result is
// dropped, and the owning pointer frees it.
cmd_json_ptr cmd_parse_params(const cJSON* cmd_body) {
    if (!cJSON_IsString(cmd_body) || cmd_body->valuestring == nullptr || cmd_body->valuestring[0] == '\0') {
        return nullptr;
    }
    cmd_json_ptr params(cJSON_Parse(cmd_body->valuestring));
    if (!cJSON_IsObject(params.get())) return nullptr;
    return params;
}

// When debug is off this returns "" before any parsing, so the masking cost is paid only when the
// line is printed.
std::string cmd_body_for_log(const cJSON* cmd_body) {
    if (!debug_on() || !cJSON_IsString(cmd_body) || cmd_body->valuestring == nullptr) return "";
    return vn_cmd_loggable(cmd_body->valuestring);
}

// The strings are copied in field order and the chain stops at the first failed copy, so the later
// fields are never copied; destroying the message frees the copies already made.
bool cmd_queue_video(LinkContext* ctx, int32_t from, int32_t op, const cmd_video_fields& f) {
    vn_message* msg = vn_message_malloc();
    if (msg == nullptr) return false;
    msg->from = from;
    msg->type = VN_VIDEOOPERATION;
    vn_video_payload& v = msg->video;
    v.op = op;
    v.total_size = f.total_size;
    bool ok = dup_field(&v.md5, f.md5, VN_MSG_MD5_SIZE) && dup_field(&v.url, f.url, VN_MSG_URL_SIZE) &&
              dup_field(&v.name, f.name, VN_MSG_NAME_SIZE) &&
              dup_field(&v.resource_type, f.resource_type, VN_MSG_SHORT_SIZE) &&
              dup_field(&v.id, f.id, VN_MSG_SHORT_SIZE) && dup_field(&v.refer, f.refer, VN_MSG_PATH_SIZE) &&
              dup_field(&v.path, f.path, VN_MSG_PATH_SIZE);
    if (!ok || vn_messageQueue_put(ctx->queue, msg) != 1) {
        vn_message_destroy(msg);
        return false;
    }
    return true;
}

// Both members are read before deciding, so a request missing both logs two warnings before the
// caller's own error line.
bool cmd_task_source(const cJSON* params, const char* tag, cmd_video_fields* f) {
    f->url = cmd_text_param(params, "url");
    if (f->url == nullptr) VN_Log(VN_LOG_WARN, "[%s]Got empty download url!", tag);
    f->refer = cmd_text_param(params, "refer");
    if (f->refer == nullptr) VN_Log(VN_LOG_WARN, "[%s]Got empty download refer!", tag);
    return f->url != nullptr || f->refer != nullptr;
}

// `key` must hold VN_MSG_MD5_SIZE bytes and outlive the queue call, because f->md5 points into it.
void cmd_task_identity(const cJSON* params, const char* tag, cmd_video_fields* f, char* key) {
    const char* name = cmd_text_param(params, "name");
    const char* id = cmd_text_param(params, "id");
    // "-1" and "-" name the daemon's own upgrade image, which is installed as the new
    // daemon; a client must not be able to create such a task.
    if (id != nullptr && is_upgrade_task(id)) {
        VN_Log(VN_LOG_WARN, "[%s]Task id[%s] is reserved, the task is added without it", tag, id);
        id = nullptr;
    }
    f->name = name != nullptr ? name : "";
    f->id = id != nullptr ? id : "";
    // The refer wins when both are given: with url "a" and refer "b", the key is the MD5 of "b".
    const char* keyed = f->refer != nullptr ? f->refer : f->url;
    md5_string(keyed, strlen(keyed), key);
    f->md5 = key;
}

// A missing configuration counts the same as an empty download directory.
bool cmd_no_download_dir(const LinkContext* ctx) { return ctx->conf == nullptr || ctx->conf->download_dir[0] == '\0'; }

// With kSpeedFirst the object starts {"speed":…,"state":…,"errorCode":…}, and with kStateFirst it
// starts {"state":…,"errorCode":…,"speed":…}. "url" is always written as null.
void cmd_task_object(std::string& out, const VantoNodeInfo& t, bool no_dir, cmd_task_order order) {
    json_object_text o(out);
    if (order == cmd_task_order::kSpeedFirst) o.num("speed", vn_reply_int32(t.speed));
    o.num("state", no_dir ? 4 : convert_dl_state(t.state)).num("errorCode", no_dir ? DL_ERR_NO_DOWNLOAD_DIR : t.error_code);
    if (order == cmd_task_order::kStateFirst) o.num("speed", vn_reply_int32(t.speed));
    o.num("totalSize", vn_reply_int32(t.filesize))
        .num("downloadSize", vn_reply_int32(t.downloaded))
        .str("id", t.id)
        .str("name", t.filename)
        .null("url")
        .str("md5", t.md5)
        .close();
}

// Only the directory check can deny. A body that does not parse, a missing md5 or a failed queue
// still answers "accept", and only the log lines show the difference.
const char* cmd_key_command(LinkContext* ctx, const cmd_channel& ch, const cJSON* cmd_body, const char* cmd_name,
                            int32_t op, const char* op_name, bool deny_without_dir) {
    VN_Log(VN_LOG_DEBUG, "[%s]Got %s, message: %s", ch.tag, cmd_name, cmd_body_for_log(cmd_body).c_str());
    if (deny_without_dir) {
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        if (cmd_no_download_dir(ctx)) return "deny";
    }
    cmd_json_ptr params = cmd_parse_params(cmd_body);
    if (params) {
        const char* md5 = cmd_text_param(params.get(), "md5");
        if (md5 == nullptr) {
            VN_Log(VN_LOG_WARN, "[%s]Got Empty download url!", ch.tag);
        } else if (cmd_queue_video(ctx, ch.from, op, {.md5 = md5})) {
            VN_Log(VN_LOG_DEBUG, "[%s]Send VN_VIDEOOPERATION %s md5[%s]", ch.tag, op_name, md5);
        }
    }
    return "accept";
}

const char* cmd_unmount_disk(LinkContext* ctx, const cmd_channel& ch) {
    VN_Log(VN_LOG_DEBUG, "[%s]Got CMD_UNMOUNT_DISK", ch.tag);
    bool valid = false;
    {
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        // vn_checkDir must return exactly 1 for the directory to count as valid.
        valid = ctx->conf != nullptr && vn_checkDir(ctx->conf->download_dir) == 1;
    }
    if (!valid || !queue_unmount(ctx, ch.from)) return "deny";
    VN_Log(VN_LOG_DEBUG, "[%s]Send CMD_UNMOUNT_DISK", ch.tag);
    return "accept";
}

cJSON* cmd_partition_info(LinkContext* ctx, const cmd_channel& ch, const cJSON* cmd_body, int* fs_result) {
    VN_Log(VN_LOG_DEBUG, "[%s]Got CMD_GET_PARTITION_INFO, message: %s", ch.tag, cmd_body_for_log(cmd_body).c_str());
    // The buffers are sized like the configuration fields so the vn_copy calls fit, and copying
    // under the lock lets getFsSize run without holding it.
    char path[sizeof(LinkConf::download_dir)] = "";
    char disk[sizeof(LinkConf::disk)] = "";
    char dir[sizeof(LinkConf::dir)] = "";
    {
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        if (ctx->conf != nullptr) {
            // When the directory check fails and re-initialisation returns 0, the stored path is
            // emptied, so this call and later ones report errorCode -2.
            if (vn_checkDir(ctx->conf->download_dir) != 1 && vn_init_download_dir(ctx) == 0) {
                ctx->conf->download_dir[0] = '\0';
            }
            vn_copy(path, ctx->conf->download_dir);
            vn_copy(disk, ctx->conf->disk);
            vn_copy(dir, ctx->conf->dir);
        }
    }
    cJSON* o = cJSON_CreateObject();
    uint32_t used = 0;
    uint32_t total = 0;
    int fs = -1;
    // There are three answers: -2/-1/-1 when there is no path, 0 with the sizes when getFsSize
    // returns 0, and -1/0/0 on any other result. `fs` stays -1 in the no-path case.
    if (path[0] == '\0') {
        cJSON_AddNumberToObject(o, "errorCode", -2);
        cJSON_AddNumberToObject(o, "usedSize", -1);
        cJSON_AddNumberToObject(o, "totalSize", -1);
    } else if ((fs = getFsSize(path, &used, &total)) == 0) {  // outside the lock: it runs df
        VN_Log(VN_LOG_DEBUG, "[%s]disk size: %d/%d", ch.tag, vn_reply_int32(used), vn_reply_int32(total));
        cJSON_AddNumberToObject(o, "errorCode", 0);
        cJSON_AddNumberToObject(o, "usedSize", vn_reply_int32(used));
        cJSON_AddNumberToObject(o, "totalSize", vn_reply_int32(total));
    } else {
        cJSON_AddNumberToObject(o, "errorCode", -1);
        cJSON_AddNumberToObject(o, "usedSize", 0);
        cJSON_AddNumberToObject(o, "totalSize", 0);
    }
    cJSON_AddStringToObject(o, "disk", disk);
    cJSON_AddStringToObject(o, "path", dir);
    if (fs_result != nullptr) *fs_result = fs;
    return o;
}

// ---- JSON text -----------------------------------------------------------------------

void json_put_string(std::string& out, const char* s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    // Bytes of 0x80 and above are copied as they are, so UTF-8 text passes through unescaped.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s != nullptr ? s : ""); *p != '\0'; p++) {
        unsigned char ch = *p;
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (ch < 0x20) {
                    out += "\\u00";
                    out += hex[ch >> 4];
                    out += hex[ch & 15];
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    out += '"';
}

// 24 bytes hold the longest %lld text: 20 characters for the most negative value plus the
// terminating zero.
json_object_text& json_object_text::num(const char* key, long long value) {
    char buf[24];
    snprintf(buf, sizeof buf, "%lld", value);
    this->key(key) += buf;
    return *this;
}

json_object_text& json_object_text::str(const char* key, const char* value) {
    json_put_string(this->key(key), value);
    return *this;
}

json_object_text& json_object_text::null(const char* key) {
    this->key(key) += "null";
    return *this;
}

json_object_text& json_object_text::raw(const char* key, const std::string* json) {
    // A null pointer writes JSON null; otherwise the text is inserted unquoted, so it must already
    // be valid JSON.
    this->key(key) += json != nullptr ? *json : "null";
    return *this;
}

// Writes the separator, the quoted key and the colon, then returns the buffer so the caller
// appends exactly one value; first_ keeps the comma off the first member.
std::string& json_object_text::key(const char* k) {
    if (!first_) out_ += ',';
    first_ = false;
    json_put_string(out_, k);
    out_ += ':';
    return out_;
}

// ---- Reply numbers and loggable texts ------------------------------------------

int convert_dl_state(int state) {
    // Several internal states share one client number: failed, error and add-failed give 4;
    // starting, downloading and waiting-for-URL give 1. An unknown state gives 5, like waiting.
    switch (state) {
        case TASK_WAITING: return 5;
        case TASK_FAILED: return 4;
        case TASK_STOPPED: return 2;
        case TASK_STARTING:
        case TASK_DOWNLOADING: return 1;
        case TASK_FINISHED: return 3;
        case TASK_ERROR:
        case TASK_ADD_FAILED: return 4;
        case TASK_WAIT_URL: return 1;
        case TASK_DELETED: return 6;
        default: return 5;
    }
}

int32_t vn_reply_int32(double value) {
    if (std::isnan(value)) return 0;
    // The range is checked on the double before casting, because converting an out-of-range double
    // to int32_t is undefined; 3.9e9 gives INT32_MAX, and -2.7 truncates to -2.
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(value);
}


// When "qzuss" does not appear anywhere in any letter case, the text is returned unchanged without
// parsing; a scalar or unparsable text that names it is replaced whole.
std::string vn_cmd_loggable(const char* text) {
    if (text == nullptr) return "";
    if (strcasestr(text, "qzuss") == nullptr) return text;
    cmd_json_ptr root(cJSON_Parse(text));
    if (!root || (!cJSON_IsObject(root.get()) && !cJSON_IsArray(root.get()))) return "<hidden: names a login cookie>";
    hide_cookies(root.get());
    // cJSON_PrintUnformatted returns malloc'd text, so it is released with free; when printing
    // fails the whole text is hidden.
    std::unique_ptr<char, decltype(&free)> printed(cJSON_PrintUnformatted(root.get()), free);
    return printed ? printed.get() : "<hidden: names a login cookie>";
}
