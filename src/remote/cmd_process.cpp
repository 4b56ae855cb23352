/*
 * Turns one request text from the command port into reply text. vn_cmd_parse parses the envelope
 * and, for a command request, the command object held as a string in "body". vn_cmd_execute stores
 * any login cookie, dispatches the cmdCode through handle_cmd_message and wraps the command_result
 * with build_reply. List and item results are written directly as text under ctx->lock, and the
 * others are cJSON trees printed by from_json. RTMP requests skip the envelope and go to
 * kvo_cmd_process after a device id check; a null return means there is no reply text.
 */
#include "remote/cmd_process.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/link_context.h"
#include "core/vn_message_queue.h"
#include "core/vn_util.h"
#include "net/encode.h"
#include "remote/cmd_common.h"
#include "router/vn_config.h"
#include "tasks/cloud_drive.h"
#include "tasks/file_list.h"
#include "tasks/list_cache.h"
#include "tasks/task_list.h"

namespace {

// Banner lines that bracket the cookie log lines and the empty-path message.
constexpr const char* kDashes42 = "------------------------------------------";
constexpr const char* kDashes34 = "----------------------------------";
constexpr const char* kTag = "vn_cmd_process";
constexpr const char* kCmdTag = "handle_cmd_message";

using json_ptr = cmd_json_ptr;
using text_ptr = std::unique_ptr<char, decltype(&free)>;

// Any string member, also an empty one.
const char* any_text_param(const cJSON* obj, const char* key) {
    // Unlike cmd_text_param this also accepts "", so a query with an empty md5 or id is still
    // searched.
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

constexpr cmd_channel kChannel{FROM_COMMAND, kCmdTag};

// ---- Reply objects (REQUIRES: ctx->lock held) ----------------------------------

void task_text(std::string& out, const LinkContext* ctx, const VantoNodeInfo& t) {
    cmd_task_object(out, t, cmd_no_download_dir(ctx), cmd_task_order::kSpeedFirst);
}

void file_text(std::string& out, const FileInfo& f, bool with_state) {
    json_object_text o(out);
    if (with_state) o.num("state", 3);
    o.str("name", f.filename)
        .num("totalSize", vn_reply_int32(f.filesize))
        .str("id", f.id)
        .str("dlna", f.dlna_url)
        .str("md5", f.md5)
        .close();
}

// ---- Commands ------------------------------------------------------------------

struct command_result {
    bool has_value = false;  // false: the description is JSON null
    std::string text;        // the result's JSON text
    int response_code = 0;
};

// The result of a command that builds a cJSON tree (null: none).
command_result from_json(cJSON* value, int code) {
    // The tree is owned from here on and freed on every path. A null tree or a failed print gives
    // a null description with the code kept.
    json_ptr owned(value);
    command_result r;
    r.response_code = code;
    if (value != nullptr) {
        text_ptr text(cJSON_PrintUnformatted(value), free);
        if (text) {
            r.has_value = true;
            r.text = text.get();
        }
    }
    return r;
}

// A text result ("accept", "deny").
command_result text_result(const char* text, int code) {
    // The word is quoted, so "accept" becomes the JSON text "accept" with its quotation marks.
    command_result r{true, "", code};
    json_put_string(r.text, text);
    return r;
}

cJSON* cmd_update_url(LinkContext* ctx, const cJSON* cmd_body) {
    VN_Log(VN_LOG_DEBUG, "[%s]Got CMD_UPDATE_DOWNLOAD_URL, message: %s", kCmdTag, cmd_body_for_log(cmd_body).c_str());
    json_ptr params = cmd_parse_params(cmd_body);
    if (params) {
        const char* md5 = cmd_text_param(params.get(), "md5");
        const char* url = cmd_text_param(params.get(), "url");
        if (md5 == nullptr) VN_Log(VN_LOG_WARN, "[%s]Can not find identify code for task!", kCmdTag);
        if (url == nullptr) VN_Log(VN_LOG_WARN, "[%s]Got empty update download url!", kCmdTag);
        // The update is queued only when both md5 and url are present; either one missing just
        // logs.
        if (md5 != nullptr && url != nullptr && cmd_queue_video(ctx, FROM_COMMAND, OP_UPDATE_DOWNLOAD_URL, {.md5 = md5, .url = url})) {
            VN_Log(VN_LOG_DEBUG, "[%s]Send VN_VIDEOOPERATION OP_UPDATE_DOWNLOAD_URL md5[%s]", kCmdTag, md5);
        }
    }
    return cJSON_CreateString("accept");
}

cJSON* cmd_add(LinkContext* ctx, const cJSON* cmd_body) {
    VN_Log(VN_LOG_DEBUG, "[%s]Got CMD_ADD_DOWNLOAD, message: %s", kCmdTag, cmd_body_for_log(cmd_body).c_str());
    cJSON* result = cJSON_CreateObject();
    int32_t total = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        total = ctx->task_list != nullptr ? ctx->task_list->total_num : 0;
    }
    // The check is strictly greater, so a list already at CMD_MAX_TASKS still accepts one more
    // task.
    if (total > CMD_MAX_TASKS) {
        cJSON_AddNumberToObject(result, "errorCode", 1);
        return result;
    }
    // errorCode is 0 even when the body or source is missing; the "md5" member is added only when
    // the task message was actually queued.
    cJSON_AddNumberToObject(result, "errorCode", 0);
    json_ptr params = cmd_parse_params(cmd_body);
    if (!params) return result;
    const cJSON* p = params.get();

    cmd_video_fields f;
    bool has_source = cmd_task_source(p, kCmdTag, &f);
    f.path = cmd_text_param(p, "path");
    if (f.path != nullptr) {
        VN_Log(VN_LOG_DEBUG, "[%s]Got task path: %s", kCmdTag, f.path);
    } else {
        VN_Log(VN_LOG_DEBUG, "%s", kDashes34);
        VN_Log(VN_LOG_DEBUG, "[%s]Got empty path info", kCmdTag);
        VN_Log(VN_LOG_DEBUG, "%s", kDashes34);
    }
    if (!has_source) {
        VN_Log(VN_LOG_ERROR, "[%s]Got Empty download refer and url!", kCmdTag);
        return result;
    }
    const cJSON* size = cJSON_GetObjectItemCaseSensitive(p, "totalSize");
    // A missing, non-numeric or non-positive totalSize leaves total_size at 0.
    if (cJSON_IsNumber(size) && size->valuedouble > 0) {
        f.total_size = vn_reply_int32(size->valuedouble);
        VN_Log(VN_LOG_DEBUG, "[%s]Got downloading file size: %d", kCmdTag, f.total_size);
    }
    const char* type = cmd_text_param(p, "resourceType");
    f.resource_type = type != nullptr ? type : "";
    // The task key is written here, so it stays valid through cmd_queue_video and the md5 member
    // added below.
    char key[VN_MSG_MD5_SIZE];
    cmd_task_identity(p, kCmdTag, &f, key);
    if (cmd_queue_video(ctx, FROM_COMMAND, OP_CREATE_TASK, f)) {
        cJSON_AddStringToObject(result, "md5", key);
        VN_Log(VN_LOG_DEBUG, "[%s]Send VN_VIDEOOPERATION CMD_ADD_DOWNLOAD  id[%s] name[%s] path[%s]", kCmdTag, f.id,
               f.name, f.path != nullptr ? f.path : "");
    }
    return result;
}

cJSON* cmd_remove_file(LinkContext* ctx, const cJSON* cmd_body) {
    VN_Log(VN_LOG_DEBUG, "[%s]Got CMD_REMOVE_DOWNLOADED, message: %s", kCmdTag, cmd_body_for_log(cmd_body).c_str());
    {
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        if (cmd_no_download_dir(ctx)) return cJSON_CreateString("deny");
    }
    json_ptr params = cmd_parse_params(cmd_body);
    if (!params) return cJSON_CreateString("accept");
    const char* name = cmd_text_param(params.get(), "name");
    // The identify code is the file's task key when the client names it; a cut-off
    // file name would match another file whose key happens to equal it.
    const char* md5 = cmd_text_param(params.get(), "md5");
    if (name == nullptr) VN_Log(VN_LOG_WARN, "[%s]Got Empty remove name!", kCmdTag);
    if (name == nullptr && md5 == nullptr) VN_Log(VN_LOG_WARN, "[%s]Got Empty identify code!", kCmdTag);
    // Either a name or an md5 is enough; with neither the command still answers "accept" and
    // queues nothing.
    if (name == nullptr && md5 == nullptr) return cJSON_CreateString("accept");
    // A name must stay one file inside the download directory.
    if (name != nullptr && vn_is_safe_file_name(name) == 0) {
        VN_Log(VN_LOG_WARN, "[%s]Refused to remove file[%s]: not a file of the download directory", kCmdTag, name);
        return cJSON_CreateString("deny");
    }
    if (cmd_queue_video(ctx, FROM_COMMAND, OP_DELETE_FILE, {.md5 = md5, .name = name})) {
        VN_Log(VN_LOG_DEBUG, "[%s]Send VN_VIDEOOPERATION OP_DELETE_FILE file name[%s]", kCmdTag,
               name != nullptr ? name : "");
    }
    return cJSON_CreateString("accept");
}

command_result cmd_task_list(LinkContext* ctx) {
    VN_Log(VN_LOG_DEBUG, "[%s]Got CMD_GET_DOWNLOADING_LIST", kCmdTag);
    // The text starts as "[", so a size above 1 means an element is already written and needs a
    // comma before the next.
    command_result r{true, "[", CMD_GET_DOWNLOADING_LIST};
    std::lock_guard<std::recursive_mutex> guard(ctx->lock);
    const TaskList* list = ctx->task_list;
    if (list != nullptr) {
        VN_Log(VN_LOG_DEBUG, "[%s]Working amount:[%d], all amount[%d]", kCmdTag, list->working_amount,
               list->total_num);
        // This reserves an estimated 160 bytes per task plus the brackets; a negative total
        // reserves only 2.
        r.text.reserve(160 * static_cast<size_t>(list->total_num > 0 ? list->total_num : 0) + 2);
        // The walk stops at the first node without data as well as at the end of the list.
        for (const TaskNode* n = list->head; n != nullptr && n->data != nullptr; n = n->next) {
            if (is_upgrade_task(n->data->id)) continue;
            if (r.text.size() > 1) r.text += ',';
            task_text(r.text, ctx, *n->data);
        }
    }
    r.text += ']';
    return r;
}

command_result cmd_file_list(LinkContext* ctx) {
    VN_Log(VN_LOG_DEBUG, "[%s]Got CMD_GET_FILE_VIDEOS", kCmdTag);
    command_result r{false, "", CMD_GET_FILE_VIDEOS};
    std::lock_guard<std::recursive_mutex> guard(ctx->lock);
    const FileList* list = ctx->file_list;
    VN_Log(VN_LOG_DEBUG, "[%s]all download video file amount[%d]", kCmdTag, list != nullptr ? list->count : 0);
    // With no download directory the description is null rather than an empty list.
    if (cmd_no_download_dir(ctx)) return r;
    r.has_value = true;
    r.text = "[";
    for (const FileNode* n = list != nullptr ? list->head : nullptr; n != nullptr && n->data != nullptr; n = n->next) {
        if (r.text.size() > 1) r.text += ',';
        file_text(r.text, *n->data, false);
    }
    r.text += ']';
    return r;
}

// A query value matches a field when it is given and equal ignoring case.
bool matches(const char* field, const char* wanted) { return wanted != nullptr && vn_strcasecmp(field, wanted) == 0; }

// The lookup tries running tasks first, then finished files (CMD_ITEM_IN_FILES), then the single
// deleted record (CMD_ITEM_DELETED). When nothing matches, the description is null under
// CMD_GET_DOWNLOAD_ITEM.
command_result cmd_item(LinkContext* ctx, const cJSON* cmd_body) {
    VN_Log(VN_LOG_DEBUG, "[%s]Got CMD_GET_DOWNLOAD_ITEM", kCmdTag);
    command_result r{false, "", CMD_GET_DOWNLOAD_ITEM};
    json_ptr params = cmd_parse_params(cmd_body);
    if (!params) return r;
    const char* md5 = any_text_param(params.get(), "md5");
    if (md5 == nullptr) VN_Log(VN_LOG_WARN, "[%s]Got empty query MD5!", kCmdTag);
    const char* id = any_text_param(params.get(), "id");
    if (id == nullptr) VN_Log(VN_LOG_WARN, "[%s]Got empty query ID!", kCmdTag);
    if (md5 == nullptr && id == nullptr) return r;

    // The body is parsed before locking; the lock is held from here until the reply text is
    // complete, because it reads the list nodes.
    std::lock_guard<std::recursive_mutex> guard(ctx->lock);
    if (ctx->task_list != nullptr) {
        for (const TaskNode* n = ctx->task_list->head; n != nullptr && n->data != nullptr; n = n->next) {
            const VantoNodeInfo& t = *n->data;
            if (is_upgrade_task(t.id)) continue;
            // An md5 match or an id match is enough, each compared ignoring case; an absent value
            // never matches.
            if (matches(t.md5, md5) || matches(t.id, id)) {
                r.has_value = true;
                task_text(r.text, ctx, t);
                return r;
            }
        }
    }
    if (ctx->file_list != nullptr) {
        for (const FileNode* n = ctx->file_list->head; n != nullptr && n->data != nullptr; n = n->next) {
            if (matches(n->data->md5, md5) || matches(n->data->id, id)) {
                r.has_value = true;
                file_text(r.text, *n->data, true);
                r.response_code = CMD_ITEM_IN_FILES;
                return r;
            }
        }
    }
    const VantoNodeInfo* d = ctx->task_list != nullptr ? ctx->task_list->deleted : nullptr;
    if (d != nullptr && (matches(d->md5, md5) || matches(d->id, id))) {
        r.has_value = true;
        json_object_text(r.text)
            .num("state", convert_dl_state(d->state))
            .str("name", d->filename)
            .num("totalSize", vn_reply_int32(d->filesize))
            .str("id", d->id)
            .str("md5", d->md5)
            .str("path", d->kvo_path)
            .close();
        r.response_code = CMD_ITEM_DELETED;
    }
    return r;
}

cJSON* cmd_device(const LinkContext* ctx) {
    VN_Log(VN_LOG_DEBUG, "[%s]Got CMD_GET_DEVICE_INFO", kCmdTag);
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "FW_version", ctx->fw_version);
    cJSON_AddStringToObject(o, "HW_version", ctx->device_name);
    cJSON_AddStringToObject(o, "Manager_version", ctx->version);
    return o;
}

cJSON* cmd_hardware(const LinkContext* ctx) {
    VN_Log(VN_LOG_DEBUG, "[%s]Got CMD_GET_HW_INFO", kCmdTag);
    uint32_t total = 0;
    uint32_t used = 0;
    vn_get_memory_info(&total, &used);
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "CPU_type", ctx->cpu_type);
    cJSON_AddNumberToObject(o, "CPU_number", ctx->cpu_number);
    cJSON_AddNumberToObject(o, "CPU_speed", ctx->cpu_speed);
    cJSON_AddStringToObject(o, "CPU_vendor", ctx->cpu_vendor);
    cJSON_AddNumberToObject(o, "Memory_totalSize", vn_reply_int32(total));
    cJSON_AddNumberToObject(o, "Memory_usedSize", vn_reply_int32(used));
    // These four members are always null in this reply.
    for (const char* key : {"Flash_totalSize", "Flash_usedSize", "Disk_totalSize", "Disk_usedSize"}) {
        cJSON_AddNullToObject(o, key);
    }
    return o;
}

// The responseCode echoes the request code, except for item lookups, which choose their own code.
// An unknown code gets a null description.
command_result handle_cmd_message(LinkContext* ctx, int code, const cJSON* cmd_body) {
    switch (code) {
        case CMD_START_DOWNLOAD:
            return text_result(cmd_key_command(ctx, kChannel, cmd_body, "CMD_START_DOWNLOAD", OP_START_TASK,
                                               "OP_START_TASK", true),
                               code);
        case CMD_PAUSE_DOWNLOAD:
            return text_result(cmd_key_command(ctx, kChannel, cmd_body, "CMD_PAUSE_DOWNLOAD", OP_STOP_TASK,
                                               "OP_STOP_TASK", false),
                               code);
        case CMD_ADD_DOWNLOAD: return from_json(cmd_add(ctx, cmd_body), code);
        case CMD_REMOVE_DOWNLOADING:
            return text_result(cmd_key_command(ctx, kChannel, cmd_body, "CMD_REMOVE_DOWNLOADING", OP_DELETE_TASK,
                                               "OP_DELETE_TASK", false),
                               code);
        case CMD_PLAY:
            VN_Log(VN_LOG_DEBUG, "[%s]Got CMD_PLAY", kCmdTag);
            return {true, "\"not_support\"", code};
        case CMD_GET_DOWNLOADING_LIST: return cmd_task_list(ctx);
        case CMD_GET_FILE_VIDEOS: return cmd_file_list(ctx);
        case CMD_REMOVE_DOWNLOADED: return from_json(cmd_remove_file(ctx, cmd_body), code);
        case CMD_KEEP_ALIVE: return {true, "\"alive\"", code};
        case CMD_GET_PARTITION_INFO: return from_json(cmd_partition_info(ctx, kChannel, cmd_body, nullptr), code);
        case CMD_UNMOUNT_DISK: return text_result(cmd_unmount_disk(ctx, kChannel), code);
        case CMD_GET_DOWNLOAD_ITEM: return cmd_item(ctx, cmd_body);
        case CMD_UPDATE_DOWNLOAD_URL: return from_json(cmd_update_url(ctx, cmd_body), code);
        case CMD_GET_DEVICE_INFO: return from_json(cmd_device(ctx), code);
        case CMD_GET_HW_INFO: return from_json(cmd_hardware(ctx), code);
        default:
            VN_Log(VN_LOG_DEBUG, "[%s]Got UNKOWN COMMAND", kCmdTag);
            return {false, "", code};
    }
}

// ---- Envelope ------------------------------------------------------------------

// {"type":2,"deviceId":...,"body":"{\"responseCode\":...,\"description\":...}"}: the
// description is the result's JSON text as a string inside the body text.
char* build_reply(const LinkContext* ctx, const command_result& r) {
    // Two levels of quoting: a result `"accept"` becomes the description string "\"accept\"". The
    // whole body object {"responseCode":…,"description":…} is then quoted again as the envelope's
    // "body" string.
    std::string description;
    if (r.has_value) json_put_string(description, r.text.c_str());
    std::string body;
    json_object_text(body).num("responseCode", r.response_code).raw("description", r.has_value ? &description : nullptr).close();
    std::string body_text;
    json_put_string(body_text, body.c_str());
    std::string envelope;
    envelope.reserve(body_text.size() + 64);
    json_object_text(envelope).num("type", TYPE_COMMAND_REPLY).str("deviceId", ctx->device_id).raw("body", &body_text).close();
    return strdup(envelope.c_str());
}

// Stores a changed login cookie. The cookie itself is never logged.
void take_cookie(LinkContext* ctx, const cJSON* request) {
    // The cookie is read from the envelope itself, not from the command body.
    const char* cookie = cmd_text_param(request, "qzuss");
    if (cookie == nullptr) {
        VN_Log(VN_LOG_DEBUG, "[%s]got empty qzuss!", kTag);
        return;
    }
    VN_Log(VN_LOG_DEBUG, "%s", kDashes42);
    // A result outside these three cases logs nothing between the banners.
    switch (kvo_store_cookie(ctx, cookie)) {
    case KVO_COOKIE_REFUSED:
        VN_Log(VN_LOG_WARN, "[%s]QZUSS refused: it holds control characters or \";\"", kTag);
        break;
    case KVO_COOKIE_UPDATED: VN_Log(VN_LOG_DEBUG, "[%s]QZUSS updated!", kTag); break;
    case KVO_COOKIE_SAME: VN_Log(VN_LOG_DEBUG, "[%s]QZUSS stay the same!", kTag); break;
    }
    VN_Log(VN_LOG_DEBUG, "%s", kDashes42);
}

char* rtmp_command(LinkContext* ctx, const cJSON* request) {
    VN_Log(VN_LOG_INFO, "[%s]Got TYPE_RTMP_COMMAND", kTag);
    const cJSON* device = cJSON_GetObjectItemCaseSensitive(request, "deviceId");
    if (!cJSON_IsString(device) || device->valuestring == nullptr) {
        text_ptr shown(device != nullptr ? cJSON_PrintUnformatted(device) : nullptr, free);
        VN_Log(VN_LOG_WARN, "[%s]Discard rtmp message:\n %s", kTag, shown ? shown.get() : "");
        return nullptr;
    }
    // The device id is compared ignoring case and only up to the size of ctx->device_id.
    if (vn_strncasecmp(device->valuestring, ctx->device_id, sizeof ctx->device_id) != 0) {
        VN_Log(VN_LOG_WARN, "[%s]Discard message with target device id: %s", kTag, device->valuestring);
        return nullptr;
    }
    const cJSON* body = cJSON_GetObjectItemCaseSensitive(request, "body");
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(body, "cmdCode");
    const cJSON* cmd_body = cJSON_GetObjectItemCaseSensitive(body, "cmdBody");
    // Here cmdBody must be a JSON object, whereas command requests carry it as a string parsed by
    // cmd_parse_params. A zero or missing cmdCode gives no reply.
    if (!cJSON_IsObject(body) || !cJSON_IsNumber(code) || code->valueint == 0 || !cJSON_IsObject(cmd_body)) {
        return nullptr;
    }
    return kvo_cmd_process(ctx, code->valueint, cmd_body);
}

}  // namespace

int vn_qzuss_acceptable(const char* cookie) { return kvo_cookie_acceptable(cookie); }

// The parsed request: the envelope, and for a command request its body and code.
struct vn_cmd_request {
    json_ptr root;
    bool typed = false;  // "type" is a number
    double type = 0;
    json_ptr body;       // type 1: the command object parsed from "body"
    int code = 0;        // its "cmdCode"; 0 when missing or not a number
    const cJSON* cmd_body = nullptr;
};

std::shared_ptr<vn_cmd_request> vn_cmd_parse(const char* text) {
    // A request object comes back on every path; a text that does not parse leaves `typed` false,
    // and vn_cmd_execute then returns nullptr.
    auto req = std::make_shared<vn_cmd_request>();
    if (text == nullptr) return req;
    req->root.reset(cJSON_Parse(text));
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(req->root.get(), "type");
    if (!cJSON_IsNumber(type)) return req;
    req->typed = true;
    req->type = type->valuedouble;
    // The type is compared as a double, so a fractional type such as 1.5 matches neither kind.
    // Only command requests get their body parsed.
    if (req->type != static_cast<double>(TYPE_COMMAND_REQUEST)) return req;
    const cJSON* body_text = cJSON_GetObjectItemCaseSensitive(req->root.get(), "body");
    if (!cJSON_IsString(body_text) || body_text->valuestring == nullptr || body_text->valuestring[0] == '\0') {
        return req;
    }
    req->body.reset(cJSON_Parse(body_text->valuestring));
    if (!cJSON_IsObject(req->body.get())) return req;
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(req->body.get(), "cmdCode");
    // valueint gives 0 for a zero code; vn_cmd_execute treats 0 as no command.
    if (cJSON_IsNumber(code)) req->code = code->valueint;
    req->cmd_body = cJSON_GetObjectItemCaseSensitive(req->body.get(), "cmdBody");
    return req;
}

int vn_cmd_may_block(const vn_cmd_request& req) {
    if (!req.typed) return 0;
    // RTMP requests and the partition and hardware codes return 1; the partition command calls
    // getFsSize, and the hardware command calls vn_get_memory_info.
    if (req.type == static_cast<double>(TYPE_RTMP_COMMAND)) return 1;
    return (req.code == CMD_GET_PARTITION_INFO || req.code == CMD_GET_HW_INFO) ? 1 : 0;
}

char* vn_cmd_execute(LinkContext* ctx, const vn_cmd_request& req) {
    if (ctx == nullptr || !req.typed) return nullptr;
    if (req.type == static_cast<double>(TYPE_RTMP_COMMAND)) return rtmp_command(ctx, req.root.get());
    if (req.type != static_cast<double>(TYPE_COMMAND_REQUEST)) return nullptr;

    // The cookie is stored before the body is checked, so a request whose command is missing or
    // invalid still updates it.
    take_cookie(ctx, req.root.get());

    if (!cJSON_IsObject(req.body.get()) || req.code == 0) return nullptr;
    return build_reply(ctx, handle_cmd_message(ctx, req.code, req.cmd_body));
}

char* vn_cmd_process(LinkContext* ctx, const char* text) {
    if (ctx == nullptr || text == nullptr) return nullptr;
    return vn_cmd_execute(ctx, *vn_cmd_parse(text));
}
