/*
 * Receives push commands as JSON, runs each against the shared LinkContext and answers the
 * requesting user through push_sdk's REST send. on_push_message checks the envelope (a userId,
 * type 1, and a body whose cmdCode is a nonzero number). It then hands cmdCode and cmdBody to
 * handle_push_message and sends the resulting push_result back with send_message. The list
 * commands collect entries through list_parts, which cuts long arrays into early parts sent ahead
 * of the final reply. push_controller_init publishes the context in cur_link and creates push_sdk;
 * push_controller_start and push_register_device return -1 until both are set. g_sender lets tests
 * replace the REST send.
 */
#include "remote/push_handler.h"

#include <cjson/cJSON.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <vector>

#include "PUSH_SDK_LINUX/push_method.h"
#include "PUSH_SDK_LINUX/push_rest.h"
#include "cloud/device_service.h"
#include "core/link_context.h"
#include "core/vn_message_queue.h"
#include "core/vn_util.h"
#include "remote/cmd_common.h"
#include "remote/cmd_process.h"
#include "router/vn_config.h"
#include "tasks/file_list.h"
#include "tasks/list_cache.h"
#include "tasks/task_list.h"

// Null until push_controller_init creates it.
push_sdk_t* push_sdk = nullptr;

namespace {

constexpr const char* kTag = "handle_push_message";
// The channel handed to the shared helpers in cmd_common, marking these calls as coming from push
// and tagging their log lines.
constexpr cmd_channel kChannel{FROM_PUSH, kTag};
// Sent and logged in place of an empty user, application or channel id.
constexpr const char* kNull = "(null)";

// Null means send_message uses rest_sender; it is set only through push_handler_set_sender.
push_reply_sender g_sender = nullptr;

// The outcome of one command: the final reply and, for the lists, the parts before it.
struct push_result {
    // The code the final reply carries. The default branch of handle_push_message keeps the
    // request's own code and sends no value.
    int response_code = 0;
    int error_code = 0;
    // False sends a null description, as for an unknown command or a partition answer that could
    // not be printed.
    bool has_value = false;
    std::string text;  // the result's JSON text
    std::vector<std::string> early_parts;  // list parts sent before the final reply
    // part_sizes[i] is the counted text size of early_parts[i]; it is only logged.
    std::vector<int> part_sizes;           // the running size at each split
};

// The text is stored as a JSON string, so the description carries the word with its quotes, e.g.
// "accept".
push_result text_result(const char* text, int code, int error = 0) {
    push_result r;
    r.response_code = code;
    r.error_code = error;
    r.has_value = true;
    json_put_string(r.text, text);
    return r;
}

// Keeps log lines and the envelope from carrying an empty field.
const char* or_null(const std::string& s) { return s.empty() ? kNull : s.c_str(); }

// ---- Commands --------------------------------------------------------------------

push_result cmd_add(LinkContext* ctx, const cJSON* cmd_body) {
    VN_Log(VN_LOG_DEBUG, "[%s]Got CMD_ADD_DOWNLOAD, message: %s", kTag, cmd_body_for_log(cmd_body).c_str());
    int32_t total = 0;
    {
        // Only the task count is read under the lock, which is released before the body is parsed
        // and the task queued.
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        total = ctx->task_list != nullptr ? ctx->task_list->total_num : 0;
    }
    // Only more than PUSH_MAX_TASKS (100) existing tasks refuses the add, with error 2; at exactly
    // 100 it is still accepted.
    if (total > PUSH_MAX_TASKS) return text_result("deny", CMD_ADD_DOWNLOAD, 2);
    cmd_json_ptr params = cmd_parse_params(cmd_body);
    // A body without parameters, or without a source, is still answered "accept", so the requester
    // sees no error for a malformed add.
    if (!params) return text_result("accept", CMD_ADD_DOWNLOAD);
    cmd_video_fields f;
    if (!cmd_task_source(params.get(), kTag, &f)) {
        VN_Log(VN_LOG_ERROR, "[%s]Got Empty download refer and url!", kTag);
        return text_result("accept", CMD_ADD_DOWNLOAD);
    }
    char key[VN_MSG_MD5_SIZE];
    // Fills the task's identity; key is used here only in the log line.
    cmd_task_identity(params.get(), kTag, &f, key);
    // The push message carries no path, resource type or size.
    if (cmd_queue_video(ctx, FROM_PUSH, OP_CREATE_TASK, f)) {
        VN_Log(VN_LOG_DEBUG, "[%s]Send VN_VIDEOOPERATION CMD_ADD_DOWNLOAD  id[%s] name[%s] md5[%s]", kTag, f.id, f.name,
               key);
    }
    return text_result("accept", CMD_ADD_DOWNLOAD);
}

push_result cmd_remove_file(LinkContext* ctx, const cJSON* cmd_body) {
    VN_Log(VN_LOG_DEBUG, "[%s]Got CMD_REMOVE_DOWNLOADED, message: %s", kTag, cmd_body_for_log(cmd_body).c_str());
    {
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        // Without a download directory the request is refused with error 1 before its body is
        // read.
        if (cmd_no_download_dir(ctx)) return text_result("deny", CMD_REMOVE_DOWNLOADED, 1);
    }
    cmd_json_ptr params = cmd_parse_params(cmd_body);
    if (!params) return text_result("accept", CMD_REMOVE_DOWNLOADED);
    const char* name = cmd_text_param(params.get(), "name");
    if (name == nullptr) {
        VN_Log(VN_LOG_WARN, "[%s]Got Empty remove name!", kTag);
        return text_result("accept", CMD_REMOVE_DOWNLOADED);
    }
    // A name must stay one file inside the download directory.
    if (vn_is_safe_file_name(name) == 0) {
        VN_Log(VN_LOG_WARN, "[%s]Refused to remove file[%s]: not a file of the download directory", kTag, name);
        return text_result("deny", CMD_REMOVE_DOWNLOADED);
    }
    // Only the name is set; the other video fields stay empty.
    if (cmd_queue_video(ctx, FROM_PUSH, OP_DELETE_FILE, {.name = name})) {
        VN_Log(VN_LOG_DEBUG, "[%s]Send VN_VIDEOOPERATION OP_DELETE_FILE file name[%s]", kTag, name);
    }
    return text_result("accept", CMD_REMOVE_DOWNLOADED);
}

// Collects list entries into arrays, starting a new array before an entry once the
// texts counted so far reach PUSH_LIST_PART_SIZE.
class list_parts {
public:
    // The current array starts as "[", so cur_.size() > 1 tells whether it already holds an entry.
    explicit list_parts(push_result* r) : r_(r) { cur_ = "["; }
    // Called before each entry is written. Once the counted size reaches the limit, it closes the
    // array as an early part and opens a new one. It adds a comma unless the array is empty.
    // Example: after two entries counting 1200 and 850 (2050 >= 2001), the third entry opens a
    // second array.
    std::string& next_entry() {
        if (size_ >= PUSH_LIST_PART_SIZE) {
            r_->early_parts.push_back(cur_ + "]");
            r_->part_sizes.push_back(size_);
            cur_ = "[";
            size_ = 0;
        }
        if (cur_.size() > 1) cur_ += ',';
        return cur_;
    }
    // Only the three given texts are counted, not the whole entry, so a part's JSON is longer than
    // its count.
    void count(const char* a, const char* b, const char* c) {
        size_ += static_cast<int>(strlen(a) + strlen(b) + strlen(c));
    }
    // The last array, "[]" when nothing was collected, becomes the final reply's text.
    void finish() {
        r_->has_value = true;
        r_->text = cur_ + "]";
    }

private:
    push_result* r_;
    std::string cur_;
    int size_ = 0;
};

push_result cmd_task_list(LinkContext* ctx) {
    VN_Log(VN_LOG_DEBUG, "[%s]Got CMD_GET_DOWNLOADING_LIST", kTag);
    push_result r;
    r.response_code = CMD_GET_DOWNLOADING_LIST;
    list_parts parts(&r);
    // The lock is held for the whole walk, so the list cannot change while its entries are
    // written.
    std::lock_guard<std::recursive_mutex> guard(ctx->lock);
    const TaskList* list = ctx->task_list;
    if (list != nullptr) {
        VN_Log(VN_LOG_DEBUG, "[%s]Working amount:[%d], all amount[%d]", kTag, list->working_amount, list->total_num);
        const bool no_dir = cmd_no_download_dir(ctx);
        // The walk stops at the end of the list or at the first node without data.
        for (const TaskNode* n = list->head; n != nullptr && n->data != nullptr; n = n->next) {
            const VantoNodeInfo& t = *n->data;
            // Upgrade tasks are left out of the list.
            if (is_upgrade_task(t.id)) continue;
            cmd_task_object(parts.next_entry(), t, no_dir, cmd_task_order::kStateFirst);
            parts.count(t.id, t.filename, t.md5);
        }
    }
    parts.finish();
    return r;
}

push_result cmd_file_list(LinkContext* ctx) {
    VN_Log(VN_LOG_DEBUG, "[%s]Got CMD_GET_FILE_VIDEOS", kTag);
    push_result r;
    r.response_code = CMD_GET_FILE_VIDEOS;
    std::lock_guard<std::recursive_mutex> guard(ctx->lock);
    const FileList* list = ctx->file_list;
    VN_Log(VN_LOG_DEBUG, "[%s]all download video file amount[%d]", kTag, list != nullptr ? list->count : 0);
    // Without a download directory the reply carries error 1 and no value, and no entries are
    // collected.
    if (cmd_no_download_dir(ctx)) {
        r.error_code = 1;
        return r;
    }
    list_parts parts(&r);
    for (const FileNode* n = list != nullptr ? list->head : nullptr; n != nullptr && n->data != nullptr; n = n->next) {
        const FileInfo& f = *n->data;
        json_object_text(parts.next_entry())
            .str("name", f.filename)
            .num("totalSize", vn_reply_int32(f.filesize))
            .str("id", f.id)
            .str("dlna", f.dlna_url)
            .close();
        parts.count(f.filename, f.id, f.dlna_url);
    }
    parts.finish();
    return r;
}

push_result cmd_partition(LinkContext* ctx, const cJSON* cmd_body) {
    int fs = -1;
    // fs is sent as the reply's error code.
    cmd_json_ptr o(cmd_partition_info(ctx, kChannel, cmd_body, &fs));
    push_result r;
    r.response_code = CMD_GET_PARTITION_INFO;
    r.error_code = fs;
    std::unique_ptr<char, decltype(&free)> text(o ? cJSON_PrintUnformatted(o.get()) : nullptr, free);
    // With no object or no text, has_value stays false and the description goes out as null.
    if (text) {
        r.has_value = true;
        r.text = text.get();
    }
    return r;
}

// Maps a command code to its handler, and each case returns the whole result. Any code not listed
// gets a reply with the same code and no value.
push_result handle_push_message(LinkContext* ctx, int code, const cJSON* cmd_body) {
    switch (code) {
    case CMD_START_DOWNLOAD: {
        const char* r = cmd_key_command(ctx, kChannel, cmd_body, "CMD_START_DOWNLOAD", OP_START_TASK, "OP_START_TASK",
                                        true);
        // Only start reports a refusal as error 1; pause and remove send their word with no error
        // code.
        return text_result(r, code, strcmp(r, "deny") == 0 ? 1 : 0);
    }
    case CMD_PAUSE_DOWNLOAD:
        return text_result(
            cmd_key_command(ctx, kChannel, cmd_body, "CMD_PAUSE_DOWNLOAD", OP_STOP_TASK, "OP_STOP_TASK", false), code);
    case CMD_ADD_DOWNLOAD: return cmd_add(ctx, cmd_body);
    case CMD_REMOVE_DOWNLOADING:
        return text_result(cmd_key_command(ctx, kChannel, cmd_body, "CMD_REMOVE_DOWNLOADING", OP_DELETE_TASK,
                                           "OP_DELETE_TASK", false),
                           code);
    case CMD_PLAY:
        VN_Log(VN_LOG_DEBUG, "[%s]Got CMD_PLAY", kTag);
        return text_result("not_support", code);
    case CMD_GET_DOWNLOADING_LIST: return cmd_task_list(ctx);
    case CMD_GET_FILE_VIDEOS: return cmd_file_list(ctx);
    case CMD_REMOVE_DOWNLOADED: return cmd_remove_file(ctx, cmd_body);
    // A keep-alive is answered "alive", and send_message logs its success with a short line.
    case CMD_KEEP_ALIVE: return text_result("alive", code);
    case CMD_GET_PARTITION_INFO: return cmd_partition(ctx, cmd_body);
    case CMD_UNMOUNT_DISK: return text_result(cmd_unmount_disk(ctx, kChannel), code);
    default: {
        VN_Log(VN_LOG_DEBUG, "[%s]Got UNKOWN COMMAND", kTag);
        push_result r;
        r.response_code = code;
        return r;
    }
    }
}

// "vanto-<seconds>-<random>", at most 31 characters.
std::string message_key() {
    // Seeded once per thread from the clock and the process id, so keys from different threads or
    // runs within the same second are unlikely to repeat.
    thread_local std::minstd_rand rng(static_cast<unsigned>(push_now_ms()) ^ static_cast<unsigned>(getpid()));
    char key[32];
    // snprintf cuts the key to 31 characters. With a ten-digit second count, the longest key is 6
    // + 10 + 1 + 10 = 27 characters.
    std::snprintf(key, sizeof key, "vanto-%ld-%d", static_cast<long>(std::time(nullptr)),
                  static_cast<int>(rng() & 0x7fffffff));
    return key;
}

// The default sender. The key and the text are passed with explicit lengths, so the text need not
// end in a zero byte.
int rest_sender(const char* app_id, const char* user_id, const char* msg_key, const std::string& text) {
    return push_sdk_send_push_msg(push_sdk, app_id, user_id, msg_key, strlen(msg_key), text.data(), text.size(), 0);
}

}  // namespace

int push_controller_init(LinkContext* ctx) {
    if (ctx == nullptr) return -1;
    // cur_link is set even when the channel stays off.
    cur_link = ctx;
    if (ctx->device_id[0] == '\0') {
        // Without an identity the service cannot bind a channel; the rest of the
        // daemon still serves the home network.
        VN_Log(VN_LOG_ERROR, "[%s]no device id: the push channel stays off", "push_controller_init");
        // Returns 1 as on success, but push_sdk stays null, so push_controller_start then returns
        // -1.
        return 1;
    }
    push_sdk = push_sdk_create_instance(push_api_key().c_str(), ctx->device_id, PUSH_DEVICE_NAME);
    if (push_sdk == nullptr) {
        VN_Log(VN_LOG_FATAL, "push_sdk_create_instance fail!");
        return -2;
    }
    // From here on, push messages arrive in on_push_message.
    push_sdk_set_push_msg_proc(push_sdk, on_push_message);
    return 1;
}

int push_controller_start() {
    if (push_sdk == nullptr || cur_link == nullptr) return -1;
    VN_Log(VN_LOG_DEBUG, "[%s]starting the push channel", "push_controller_start");
    int r = push_sdk_start_work_thread(push_sdk);
    // Starting while a work thread already runs returns 0 and does not register the device again.
    if (r == PUSH_SDK_ALREADY_RUNNING) {
        VN_Log(VN_LOG_INFO, "push work thread is still connecting");
        return 0;
    }
    if (r != 0) {
        VN_Log(VN_LOG_ERROR, "push_sdk_start_work_thread fail! rv = %d", r);
        return -2;
    }
    VN_Log(VN_LOG_INFO, "push_sdk_start_work_thread runing");
    // Registration follows every successful start; its result is not used here.
    push_register_device();
    return 0;
}

void push_controller_stop() {
    if (push_sdk != nullptr) push_sdk_terminal_work_thread(push_sdk);
}

// Reads the SDK's atomic connected flag.
int is_push_alive() { return push_sdk != nullptr ? push_sdk->connected.load() : 0; }

int push_register_device() {
    LinkContext* ctx = cur_link;
    if (push_sdk == nullptr || ctx == nullptr) return -1;
    // Local copies sized like the context fields, so that ctx->lock is not held during the network
    // call below.
    char device_id[sizeof ctx->device_id];
    char device_name[sizeof ctx->device_name];
    char dlna_name[sizeof ctx->dlna_name];
    char fw_version[sizeof ctx->fw_version];
    char password[sizeof ctx->password];
    {
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        vn_copy(device_id, ctx->device_id);
        vn_copy(device_name, ctx->device_name);
        vn_copy(dlna_name, ctx->dlna_name);
        vn_copy(fw_version, ctx->fw_version);
        vn_copy(password, ctx->password);
    }
    // The bind and channel are read without ctx->lock; a user id that is still empty is sent as
    // "(null)".
    const push_bind_t bind = push_sdk_bind(push_sdk);
    const push_channel_t channel = push_sdk_channel(push_sdk);
    // The password is sent (as a salted proof) but never logged.
    VN_Log(VN_LOG_DEBUG, "[%s]device id[%s] device name[%s] firmware[%s] user[%s]", "push_register_device", device_id,
           device_name, fw_version, or_null(bind.user_id));
    int r = register_device(device_id, device_name, dlna_name, fw_version, password, or_null(bind.user_id),
                            VN_DAEMON_VERSION);
    // The password copy is wiped right after use; explicit_bzero is not optimised away like a
    // plain memset may be.
    explicit_bzero(password, sizeof password);
    if (r != 0) VN_Log(VN_LOG_ERROR, "register_device fail! rv = %d", r);
    VN_Log(VN_LOG_DEBUG, "[%s]channel id[%s] app id[%s] user id[%s]", "push_register_device",
           or_null(channel.channel_id), or_null(bind.app_id), or_null(bind.user_id));
    // Returns 0 even when register_device fails; that failure is only logged.
    return 0;
}

int send_message(const push_reply_target& target, int cmd_code, int response_code, int error_code,
                 const std::string* result) {
    // The result's JSON text is written as a string value inside description, not as nested JSON.
    // A null result gives a null description.
    std::string description;
    if (result != nullptr) json_put_string(description, result->c_str());
    std::string body;
    json_object_text o(body);
    o.num("responseCode", response_code);
    // errorCode is left out when it is 0.
    if (error_code != 0) o.num("errorCode", error_code);
    o.raw("description", result != nullptr ? &description : nullptr).close();

    // The envelope names the device's own bound user; the message goes to the requester.
    std::string own_user = push_sdk != nullptr ? push_sdk_bind(push_sdk).user_id : "";
    std::string body_text;
    // The inner body is quoted once more into a JSON string, so the envelope carries it as text.
    json_put_string(body_text, body.c_str());
    std::string envelope;
    json_object_text(envelope)
        .str("userId", or_null(own_user))
        .num("type", TYPE_COMMAND_REPLY)
        .str("deviceId", cur_link != nullptr ? cur_link->device_id : "")
        .raw("body", &body_text)
        .close();

    const std::string key = message_key();
    // The sender is chosen on each call, so a test sender takes effect with the next reply.
    push_reply_sender send = g_sender != nullptr ? g_sender : rest_sender;
    int r = send(target.app_id.c_str(), target.user_id.c_str(), key.c_str(), envelope);
    if (r != 0) {
        VN_Log(VN_LOG_WARN, "[%s]msg_key[%s] to user[%s] failed, rv = %d", "send_message", key.c_str(),
               target.user_id.c_str(), r);
    } else if (cmd_code == CMD_KEEP_ALIVE) {
        VN_Log(VN_LOG_DEBUG, "[%s]Heart beating... msg_key[%s] to user[%s] success", "send_message", key.c_str(),
               target.user_id.c_str());
    } else {
        VN_Log(VN_LOG_DEBUG, "[%s]msg_key[%s] to user[%s] success, messesge:\n      %s", "send_message", key.c_str(),
               target.user_id.c_str(), envelope.c_str());
    }
    return r;
}

// The SDK's pool, header and body arguments are not used; only the payload is read.
int on_push_message(mem_pool*, const unsigned char*, const char*, const char* payload, size_t payload_len) {
    LinkContext* ctx = cur_link;
    if (payload == nullptr) return -1;
    cmd_json_ptr request(cJSON_ParseWithLength(payload, payload_len));
    // The loggable copy of the payload is built only when debug logging is on.
    if (__atomic_load_n(&vn_debuglevel, __ATOMIC_RELAXED) >= VN_LOG_DEBUG) {
        VN_Log(VN_LOG_DEBUG, "Got push message:\n      %s", vn_cmd_loggable(std::string(payload, payload_len).c_str()).c_str());
    }
    // A payload that is not JSON returns -1. Every message dropped below returns 0 and gets no
    // reply.
    if (!request) return -1;
    // Until push_controller_init sets cur_link, messages are parsed and then ignored.
    if (ctx == nullptr) return 0;

    const char* user = cmd_text_param(request.get(), "userId");
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(request.get(), "type");
    const char* body_text = cmd_text_param(request.get(), "body");
    // Only type 1 with a userId and a body text is a command; the body is itself JSON text and is
    // parsed next.
    if (user == nullptr || !cJSON_IsNumber(type) || type->valuedouble != 1 || body_text == nullptr) return 0;
    cmd_json_ptr body(cJSON_Parse(body_text));
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(body.get(), "cmdCode");
    // A body that is not an object, lacks a numeric cmdCode, or has cmdCode 0 is dropped silently;
    // cJSON's lookup on a null body yields null.
    if (!cJSON_IsObject(body.get()) || !cJSON_IsNumber(code) || code->valueint == 0) return 0;

    push_reply_target target;
    target.user_id = user;
    // An app_id in the message wins; otherwise the SDK's bound application is used, and without an
    // SDK the id stays empty.
    if (const char* app = cmd_text_param(request.get(), "app_id")) {
        target.app_id = app;
    } else if (push_sdk != nullptr) {
        target.app_id = push_sdk_bind(push_sdk).app_id;
    }
    const int cmd = code->valueint;
    // cmdBody may be missing (null); each handler decides what that means.
    push_result r = handle_push_message(ctx, cmd, cJSON_GetObjectItemCaseSensitive(body.get(), "cmdBody"));

    // Long lists go out in parts: the first with the command's code, later ones with
    // the continuation code.
    const int more = cmd == CMD_GET_DOWNLOADING_LIST ? PUSH_LIST_MORE_TASKS : PUSH_LIST_MORE_FILES;
    // Only the list handlers fill early_parts, so for other commands this loop does not run.
    // Example: a task list in three parts goes out as CMD_GET_DOWNLOADING_LIST, then 106, then the
    // final text with 106 and the error code. The early parts carry error 0.
    for (size_t i = 0; i < r.early_parts.size(); ++i) {
        if (cmd == CMD_GET_DOWNLOADING_LIST) {
            VN_Log(VN_LOG_DEBUG, "\n[%s]Got CMD_GET_DOWNLOADING_LIST push size: %d\n", kTag, r.part_sizes[i]);
        } else {
            VN_Log(VN_LOG_DEBUG, "\n[%s]CMD_GET_FILE_VIDEOS push size: %d\n", kTag, r.part_sizes[i]);
        }
        send_message(target, cmd, r.response_code, 0, &r.early_parts[i]);
        r.response_code = more;
    }
    // The final reply carries the error code; a failed send is only logged by send_message.
    send_message(target, cmd, r.response_code, r.error_code, r.has_value ? &r.text : nullptr);
    return 0;
}

// send_message reads it on every reply; nullptr returns to rest_sender.
void push_handler_set_sender(push_reply_sender sender) { g_sender = sender; }
