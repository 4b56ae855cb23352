// The JSON command processor shared by the command port (tcp_server.h) and the RTMP
// message worker: one request text in, one reply text out.
//
// Task-changing commands become vn_message records on the central queue and are
// executed later by the event loop; queries are answered at once from the task list,
// the downloaded-file list, the configuration and the context's identity fields.
//
// Threads: any command thread; the command port and the RTMP worker may run it at the
// same time. It takes LinkContext::lock itself (callers must not need to hold it) to
// read the lists and the configuration and to update the login cookie.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "remote/cmd_common.h"  // convert_dl_state, vn_reply_int32, vn_cmd_loggable

struct LinkContext;

// Envelope types.
enum : int { TYPE_COMMAND_REQUEST = 1, TYPE_COMMAND_REPLY = 2, TYPE_RTMP_COMMAND = 3, TYPE_RTMP_REPLY = 4 };

// Command codes of type 1 requests.
enum : int {
    CMD_START_DOWNLOAD = 1,
    CMD_PAUSE_DOWNLOAD = 2,
    CMD_ADD_DOWNLOAD = 3,
    CMD_REMOVE_DOWNLOADING = 4,
    CMD_PLAY = 5,
    CMD_GET_DOWNLOADING_LIST = 6,
    CMD_GET_FILE_VIDEOS = 7,
    CMD_REMOVE_DOWNLOADED = 8,
    CMD_KEEP_ALIVE = 9,
    CMD_GET_PARTITION_INFO = 10,
    CMD_UNMOUNT_DISK = 11,
    CMD_GET_DOWNLOAD_ITEM = 12,
    CMD_UPDATE_DOWNLOAD_URL = 13,
    CMD_GET_DEVICE_INFO = 50,
    CMD_GET_HW_INFO = 51,
};

// Response codes of CMD_GET_DOWNLOAD_ITEM beside its own: the item was found in the
// downloaded-file list, or it is the last deleted task.
enum : int { CMD_ITEM_IN_FILES = 112, CMD_ITEM_DELETED = 212 };

// The task list holds at most this many tasks before CMD_ADD_DOWNLOAD answers
// {"errorCode": 1}.
constexpr int32_t CMD_MAX_TASKS = 100;

// The reply text in a heap block (free()), or null when the request gets no reply
// (not JSON, a wrong "type", a missing "body" or "cmdCode", an RTMP command for
// another device).
char* vn_cmd_process(LinkContext* ctx, const char* text);

// vn_cmd_process in two steps, for a server that decides where a request runs before
// it runs it. vn_cmd_parse only takes the text apart (never null, no side effects);
// vn_cmd_execute does everything else and gives what vn_cmd_process gives. A parsed
// request may be handed to another thread, one thread at a time.
struct vn_cmd_request;
std::shared_ptr<vn_cmd_request> vn_cmd_parse(const char* text);
char* vn_cmd_execute(LinkContext* ctx, const vn_cmd_request& req);
// 1 when the request may wait on an external program or the network: the partition
// and hardware queries (df, free) and the RTMP commands (cloud-drive links). Pure.
int vn_cmd_may_block(const vn_cmd_request& req);


// 1 when a login cookie may be stored: no control characters and no ";" (either would
// let a client smuggle a second header or cookie into the cloud requests). Pure.
int vn_qzuss_acceptable(const char* cookie);

