// Joins the push channel client (PUSH_SDK_LINUX/push_method.h) to the daemon: creates
// and starts it with the router's identity, registers the device once the channel is
// bound, runs every push command in on_push_message and answers each through the push
// REST interface (send_message).
//
// Threads:
//   - push_controller_init, push_controller_start, push_controller_stop,
//     push_register_device: the main thread. They exchange with the cloud (10 s limit
//     per step) and must be called WITHOUT ctx->lock held: they take it only to copy the
//     identity fields.
//   - is_push_alive: any thread.
//   - on_push_message, send_message: the push work thread. They take ctx->lock to read
//     the lists and the configuration and never hold it across a send.
//
// Settings: TARSA_PUSH_API_KEY and the endpoints of push_rest.h, the timers of
// push_method.h.
#pragma once

#include <cstddef>
#include <string>

#include "net/mem_pool.h"

struct LinkContext;
struct push_sdk_t;

// The daemon's push client instance, created by push_controller_init.
extern push_sdk_t* push_sdk;

// The device name under which the channel is bound.
constexpr const char* PUSH_DEVICE_NAME = "DUDA-RID-AVERE";
// CMD_ADD_DOWNLOAD by push is refused above this many tasks.
constexpr int PUSH_MAX_TASKS = 100;
// A list answer is split before an entry once its texts add up to this many characters.
constexpr int PUSH_LIST_PART_SIZE = 2001;
// Response codes of the list parts after the first.
enum : int { PUSH_LIST_MORE_TASKS = 106, PUSH_LIST_MORE_FILES = 107 };

// Publishes the context in cur_link and creates the instance with on_push_message as
// its callback. 1; -1 without a context; -2 when the instance cannot be created. A
// router without a device id runs without the channel (logged; still 1).
int push_controller_init(LinkContext* ctx);
// Starts the channel (applications, token, bind, work thread) and registers the
// device. 0; -1 without instance or context; -2 when the start failed (logged).
int push_controller_start();
// Ends the work thread (within about one read limit) at shutdown.
void push_controller_stop();
// 1 while the channel's connection is up (the connected flag); 0 without an instance.
int is_push_alive();
// Registers the router with the device service; 0, or -1 without instance or context.
int push_register_device();

// The push message callback: payload_len bytes of payload (a zero byte after them).
// 0, or -1 when the payload is not JSON.
int on_push_message(mem_pool* pool, const unsigned char* header, const char* body, const char* payload,
                    size_t payload_len);

// Who gets an answer: the requesting user, through an application.
struct push_reply_target {
    std::string user_id;
    std::string app_id;
};
// Builds and sends one reply; `result` is the result's JSON text (nullptr: null).
// Returns the send result (0 delivered).
int send_message(const push_reply_target& target, int cmd_code, int response_code, int error_code,
                 const std::string* result);

// Tests: replaces the REST sender (nullptr restores it). Arguments: application id,
// user id, message key, message text; 0 for delivered.
using push_reply_sender = int (*)(const char* app_id, const char* user_id, const char* msg_key,
                                  const std::string& text);
void push_handler_set_sender(push_reply_sender sender);
