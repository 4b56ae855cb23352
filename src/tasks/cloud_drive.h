// Cloud-drive files: the direct download link ("dlink") of a file in the user's
// personal cloud drive, asked from the drive's file-metadata service with the user's
// login cookie, and the login command that delivers the cookie.
//
// Threads and locks:
//   get_kvo_dl_url: the main thread, through the task operations' resolver
//     (tasks_set_link_resolvers), with a private copy of the login record and without
//     ctx->lock: it blocks for one exchange (5 s per step).
//   kvo_cmd_process, kvo_store_cookie: any command thread; they take ctx->lock
//     themselves to change the login record and write the login file.
//
// Settings:
//   TARSA_DRIVE_HOST    file-metadata service host[:port] (default "drive.tarsa-cloud.net")
//   TARSA_DRIVE_LOGID   client log identifier sent as "logid", 40 Base64 characters
//                       (default "dGFyc2EtZHJpdmUtbG9naWQtcGxhY2Vob2xkZXIh")
//   TARSA_DRIVE_CUID    client identifier sent as "cuid": 32 upper-case hex digits, "%7C",
//                       15 decimal digits (default "0123456789ABCDEF0123456789ABCDEF%7C100000000000001")
#pragma once

#include <cstddef>
#include <string>

struct AuthRecord;
struct LinkContext;
struct cJSON;

// Results of get_kvo_dl_url besides 0 and the step offsets of net/cloud_call.h
// (-3 endpoint, r - 1000, r - 3000, r - 2000).
constexpr int KVO_ERR_POOL = -1;       // no memory pool
constexpr int KVO_ERR_ARGS = -4;       // path or output missing, or size 0
constexpr int KVO_ERR_TOO_LONG = -5;   // the link does not fit the output: nothing is copied

// Asks the metadata service for the link of `kvo_path` with the cookie `auth->qzuss`.
// 0 when a reply was read: `out` holds the first usable link, or is empty when the
// reply had none (no "info", only failed items, empty links, not JSON). Negative on
// failure with `out` untouched. The link and the cookie are never logged whole.
int get_kvo_dl_url(const AuthRecord* auth, const char* kvo_path, char* out, size_t out_size);

// The request body for `kvo_path`: target=["<path>"]&dlink=1, the path escaped only
// where JSON or the form would read it as syntax (" \ and control characters as JSON
// escapes; % & + as %XX), so an ordinary path is sent byte for byte. Empty when memory
// is exhausted. Pure.
// Exposed for tests.
std::string kvo_request_body(const char* kvo_path);

// Outcome of offering a login cookie.
enum kvo_cookie_result : int {
    KVO_COOKIE_REFUSED = -1,  // control characters or ";": it would add a header or a cookie
    KVO_COOKIE_SAME = 0,      // equal to the stored one ignoring case: nothing written
    KVO_COOKIE_UPDATED = 1,   // stored and the login file written
};
// 1 when `cookie` may be stored and sent; 0 for control characters, DEL or ";". Pure.
int kvo_cookie_acceptable(const char* cookie);
// Stores a non-empty cookie in the login record (cut to its 255 characters) and writes
// the login file when it differs, ignoring case, from the one held. Nothing is logged.
// Takes ctx->lock.
kvo_cookie_result kvo_store_cookie(LinkContext* ctx, const char* cookie);

// Error codes of the login command's reply.
constexpr int KVO_CMD_UNKNOWN = -1;         // a command code other than 1
constexpr int KVO_CMD_NO_BODY = -2;         // code 1 without a body
constexpr int KVO_CMD_COOKIE_REFUSED = -3;  // the cookie was not acceptable (kvo_cookie_acceptable)

// The cloud-drive command of an RTMP-command request: code 1 (login) stores the body's
// "qzuss". Returns the reply {"type":4,"deviceId":...,"body":{"responseCode":code,
// "description":"accept"|"deny","errorCode":result}} printed unformatted, in a heap
// block the caller frees (free()); nullptr when memory is exhausted.
char* kvo_cmd_process(LinkContext* ctx, int code, const cJSON* body);
