// What the two command handlers share: the command port's processor (cmd_process.h)
// and the push handler (push_handler.h) read the same parameters, queue the same
// messages and write replies with the same JSON text writer. Each handler passes its
// channel: the `from` of its messages and the tag of its log lines.
//
// Threads: any command thread. Functions that read the lists or the configuration take
// ctx->lock themselves unless they say "REQUIRES: ctx->lock held".
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>

struct LinkContext;
struct VantoNodeInfo;

struct cmd_json_deleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using cmd_json_ptr = std::unique_ptr<cJSON, cmd_json_deleter>;

// Who runs a command: the `from` of its queued messages and its log tag.
struct cmd_channel {
    int32_t from;
    const char* tag;
};

// ---- Parameters --------------------------------------------------------------------

// A member that counts as a given text parameter: a non-empty string; else nullptr.
const char* cmd_text_param(const cJSON* obj, const char* key);
// The parameter object: "cmdBody" must be a non-empty string holding a JSON object.
cmd_json_ptr cmd_parse_params(const cJSON* cmd_body);
// The cmdBody text for the debug log lines (cookies hidden); "" for an absent or
// non-text body, or when debug lines are off.
std::string cmd_body_for_log(const cJSON* cmd_body);

// ---- Queued messages ---------------------------------------------------------------

struct cmd_video_fields {
    const char* md5 = nullptr;
    const char* url = nullptr;
    const char* name = nullptr;
    const char* resource_type = nullptr;
    const char* id = nullptr;
    const char* refer = nullptr;
    const char* path = nullptr;
    int32_t total_size = 0;
};

// Builds and queues a VN_VIDEOOPERATION message; on any failure the copies made so far
// are freed and nothing is queued. True when queued.
bool cmd_queue_video(LinkContext* ctx, int32_t from, int32_t op, const cmd_video_fields& f);

// The source of a new task: "url" and "refer", each logged when missing. False when
// neither is given.
bool cmd_task_source(const cJSON* params, const char* tag, cmd_video_fields* f);
// "name" and "id" (an id reserved for the daemon's own upgrade is dropped, logged) and
// the task key: the MD5 of the refer text, or of the URL without one, into `key` (33
// bytes). REQUIRES: f->url or f->refer set.
void cmd_task_identity(const cJSON* params, const char* tag, cmd_video_fields* f, char* key);

// ---- Commands both channels run alike -------------------------------------------------

// CMD_START_DOWNLOAD (deny_without_dir), CMD_PAUSE_DOWNLOAD, CMD_REMOVE_DOWNLOADING:
// logs "Got <cmd_name>", queues `op` for "md5". "deny" when deny_without_dir and there is
// no download directory, else "accept".
const char* cmd_key_command(LinkContext* ctx, const cmd_channel& ch, const cJSON* cmd_body, const char* cmd_name,
                            int32_t op, const char* op_name, bool deny_without_dir);
// CMD_UNMOUNT_DISK: "accept" when the unmount was queued, "deny" when the download
// directory is not valid or no message could be made.
const char* cmd_unmount_disk(LinkContext* ctx, const cmd_channel& ch);
// CMD_GET_PARTITION_INFO: the partition object; *fs_result (when given) receives
// getFsSize's result (-1 also when there is no path). May re-initialise the download
// directory.
cJSON* cmd_partition_info(LinkContext* ctx, const cmd_channel& ch, const cJSON* cmd_body, int* fs_result);

// REQUIRES: ctx->lock held.
bool cmd_no_download_dir(const LinkContext* ctx);

// A task object of the list answers. The command port puts "speed" first, the push
// handler after "errorCode"; with no download directory every task reports state 4
// and error 13.
enum class cmd_task_order { kSpeedFirst, kStateFirst };
void cmd_task_object(std::string& out, const VantoNodeInfo& t, bool no_dir, cmd_task_order order);

// ---- JSON text -----------------------------------------------------------------------
// Replies are written as text directly, byte for byte what cJSON's unformatted printer
// gives: the list replies are the largest and most frequent, and a tree of small
// allocations with a print and re-parse of every number made them several times
// slower than the command port must answer.

// `s` as a JSON string with its quotation marks (nullptr as "").
void json_put_string(std::string& out, const char* s);

// Members of one object, in the order they are added.
class json_object_text {
public:
    explicit json_object_text(std::string& out) : out_(out) { out_ += '{'; }
    json_object_text& num(const char* key, long long value);
    json_object_text& str(const char* key, const char* value);
    json_object_text& null(const char* key);
    // A member whose value is JSON text already, or null.
    json_object_text& raw(const char* key, const std::string* json);
    void close() { out_ += '}'; }

private:
    std::string& key(const char* k);
    std::string& out_;
    bool first_ = true;
};

// ---- Reply numbers and loggable texts ------------------------------------------

// The state that clients see for a task state (TASK_* of tasks/task_list.h).
int convert_dl_state(int state);

// A size or speed of a record as a reply number: truncated toward zero and clamped to
// the 32-bit signed range (NaN gives 0).
int32_t vn_reply_int32(double value);

// The request text as it may be logged: the value of every "qzuss" member, also inside
// nested JSON texts, replaced by "<hidden>"; a text naming "qzuss" that cannot be
// parsed is hidden whole. Pure.
std::string vn_cmd_loggable(const char* text);
