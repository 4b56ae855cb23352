/*
 * Fetches a direct download link for a cloud-drive path, and handles the login command that
 * supplies the cookie for that fetch. get_kvo_dl_url builds the form body with kvo_request_body
 * and the URL from settings, then posts them with the cookie from the AuthRecord it is given. It
 * reads the reply from its first brace and takes the first usable link through first_dlink.
 * kvo_cmd_process passes an incoming cookie to kvo_store_cookie, which checks it with
 * kvo_cookie_acceptable and changes the shared login record under ctx->lock.
 */
#include "tasks/cloud_drive.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/link_context.h"
#include "core/settings.h"
#include "core/vn_util.h"
#include "net/cloud_call.h"
#include "tasks/list_cache.h"

namespace {

constexpr int kTimeoutMs = 5000;
constexpr const char* kTag = "get_kvo_dl_url";
constexpr const char* kDashes42 = "------------------------------------------";

// The fixed client identification of the metadata request, in the service's order.
std::string endpoint_url() {
    return "http://" + vn_setting("TARSA_DRIVE_HOST", "drive.tarsa-cloud.net") +
           "/api/filemetas?devuid=&clienttype=1&channel=android_2.3.4_HTC+Sensation+Z710e_qz-folvo_1003382b"
           "&version=1.1.0&logid=" +
           vn_setting("TARSA_DRIVE_LOGID", "dGFyc2EtZHJpdmUtbG9naWQtcGxhY2Vob2xkZXIh") +
           "&cuid=" + vn_setting("TARSA_DRIVE_CUID", "0123456789ABCDEF0123456789ABCDEF%7C100000000000001");
}

// The first usable link of a metadata reply, or nullptr: an "info" array item that is
// an object, has no failing "errno" and a non-empty "dlink" string.
const char* first_dlink(const cJSON* root) {
    const cJSON* info = cJSON_GetObjectItemCaseSensitive(root, "info");
    // A reply without "info" is logged as a warning. One whose "info" is not an array gives no
    // link silently.
    if (info == nullptr) {
        VN_Log(VN_LOG_WARN, "[%s]Error before: [%s]", "get_kvo_dink", "info");
        return nullptr;
    }
    if (!cJSON_IsArray(info)) return nullptr;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, info) {
        if (!cJSON_IsObject(item)) continue;
        const cJSON* err = cJSON_GetObjectItemCaseSensitive(item, "errno");
        // An item with a non-zero numeric "errno" is skipped; a missing or non-numeric "errno"
        // counts as success.
        if (cJSON_IsNumber(err) && err->valuedouble != 0) continue;
        const cJSON* link = cJSON_GetObjectItemCaseSensitive(item, "dlink");
        if (cJSON_IsString(link) && link->valuestring != nullptr && link->valuestring[0] != '\0')
            return link->valuestring;
    }
    return nullptr;
}

}  // namespace

std::string kvo_request_body(const char* kvo_path) {
    // The JSON printer escapes what JSON reads as syntax and leaves every other byte.
    cloud_json target(cJSON_CreateArray());
    if (!target || !cJSON_AddItemToArray(target.get(), cJSON_CreateString(kvo_path != nullptr ? kvo_path : "")))
        return {};
    std::unique_ptr<char, decltype(&free)> json(cJSON_PrintUnformatted(target.get()), free);
    if (!json) return {};
    std::string body = "target=";
    // Only the three form-significant bytes are percent-encoded. For example, the path a&b prints
    // as ["a&b"] and is sent as target=["a%26b"]&dlink=1.
    for (const char* p = json.get(); *p != '\0'; ++p) {
        switch (*p) {  // what a form reader would take for a separator or an escape
        case '%': body += "%25"; break;
        case '&': body += "%26"; break;
        case '+': body += "%2B"; break;
        default: body += *p;
        }
    }
    return body + "&dlink=1";
}

int get_kvo_dl_url(const AuthRecord* auth, const char* kvo_path, char* out, size_t out_size) {
    // The pool is made before the arguments are checked, so a missing pool is reported as
    // KVO_ERR_POOL even when the arguments are also bad.
    cloud_pool pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
    if (!pool) return KVO_ERR_POOL;
    if (kvo_path == nullptr || out == nullptr || out_size == 0) return KVO_ERR_ARGS;

    // Neither text is cut: a cut cookie is a wrong login, a cut body a broken request.
    const std::string cookie = std::string("QZUSS=") + (auth != nullptr ? auth->qzuss : "");
    const std::string body = kvo_request_body(kvo_path);
    if (body.empty()) return KVO_ERR_POOL;
    const std::string url = endpoint_url();
    cloud_endpoint ep;
    int r = cloud_endpoint_resolve(pool.get(), url.c_str(), &ep);
    if (r != 0) return r;

    char length[24];
    // The length is the body's byte count. For the path /a, the body target=["/a"]&dlink=1 gives
    // 21.
    std::snprintf(length, sizeof length, "%zu", body.size());
    http_header_elem* headers = nullptr;
    http_header_list_add_elem(pool.get(), &headers, "Content-Type", "application/x-www-form-urlencoded");
    http_header_list_add_elem(pool.get(), &headers, "Host", ep.host);
    http_header_list_add_elem(pool.get(), &headers, "User-Agent", "folvo;1.1.0;HTC Sensation z710e;android-android;2.3.4");
    http_header_list_add_elem(pool.get(), &headers, "Content-Length", length);
    http_header_list_add_elem(pool.get(), &headers, "Connection", "close");
    http_header_list_add_elem(pool.get(), &headers, "Cookie", cookie.c_str());

    cloud_reply reply;
    r = cloud_exchange(pool.get(), ep, "POST", ep.path, headers, nullptr, body.data(), body.size(), kTimeoutMs, &reply);
    // Codes from CLOUD_OFF_PARSE down to just above CLOUD_OFF_EXCHANGE have the reply's HTTP
    // status logged before they are returned; any other non-zero code is returned without logging.
    if (r <= CLOUD_OFF_PARSE && r > CLOUD_OFF_EXCHANGE) {
        VN_Log(VN_LOG_DEBUG, "\n\n%s http_code:%d", kTag, reply.status);
        return r;
    }
    if (r != 0) return r;

    // The reply is read from its first "{"; anything that is not JSON gives no link.
    const char* link = nullptr;
    const char* brace = static_cast<const char*>(memchr(reply.body, '{', reply.body_len));
    cloud_json root;
    if (brace != nullptr) {
        const char* end = nullptr;
        // The length counts only the bytes from the brace to the body's end. The zero last
        // argument lets text follow the object without failing the parse.
        root.reset(cJSON_ParseWithLengthOpts(brace, reply.body_len - static_cast<size_t>(brace - reply.body), &end, 0));
        if (!root) VN_Log(VN_LOG_DEBUG, "[%s]Error before: [%.32s]", "get_kvo_dink", end != nullptr ? end : "");
    } else {
        VN_Log(VN_LOG_DEBUG, "[%s]Error before: [%.32s]", "get_kvo_dink", reply.body);
    }
    if (cJSON_IsObject(root.get())) link = first_dlink(root.get());
    // No link is not an error: an empty string is copied and 0 returned, and it always fits
    // because out_size is at least 1.
    if (link == nullptr) link = "";
    // A link cut to the buffer would fetch some other address, or nothing: refused.
    if (strlen(link) >= out_size) return KVO_ERR_TOO_LONG;
    VN_Log(VN_LOG_DEBUG, "\n\n%s dlink:\n%s", kTag, vn_url_for_log(link).c_str());
    // This is reached only when the link and its terminator fit. For example, with out_size 256 a
    // 255-character link is copied, while a 256-character one returns KVO_ERR_TOO_LONG.
    vn_strncpy(out, link, out_size);
    return 0;
}

int kvo_cookie_acceptable(const char* cookie) {
    if (cookie == nullptr) return 0;
    // Bytes are read unsigned, so bytes of 0x80 and above pass. An empty cookie is accepted here;
    // the caller checks for that case.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(cookie); *p != '\0'; ++p)
        if (*p < 0x20 || *p == 0x7f || *p == ';') return 0;
    return 1;
}

kvo_cookie_result kvo_store_cookie(LinkContext* ctx, const char* cookie) {
    if (kvo_cookie_acceptable(cookie) == 0) return KVO_COOKIE_REFUSED;
    // The check runs before the lock. The recursive mutex lets a caller that already holds
    // ctx->lock call this.
    std::lock_guard<std::recursive_mutex> guard(ctx->lock);
    if (ctx->auth == nullptr) return KVO_COOKIE_REFUSED;
    // The comparison ignores case and reads at most the field's size, so a cookie that differs
    // only in letter case writes nothing.
    if (vn_strncasecmp(cookie, ctx->auth->qzuss, sizeof ctx->auth->qzuss) == 0) return KVO_COOKIE_SAME;
    vn_copy(ctx->auth->qzuss, cookie);
    store_auth_file(ctx->auth);
    return KVO_COOKIE_UPDATED;
}

char* kvo_cmd_process(LinkContext* ctx, int code, const cJSON* body) {
    const char* tag = "kvo_cmd_process";
    int result = KVO_CMD_UNKNOWN;
    // Any other code keeps KVO_CMD_UNKNOWN, but a reply is still built and returned.
    if (code == 1) {
        if (body == nullptr) {
            result = KVO_CMD_NO_BODY;
        } else {
            VN_Log(VN_LOG_DEBUG, "%s", kDashes42);
            result = 0;
            // A body without a non-empty "qzuss" string is accepted with errorCode 0 and nothing
            // stored. For example, {"qzuss":"a;b"} gives errorCode -3 and "deny".
            const cJSON* q = cJSON_GetObjectItemCaseSensitive(body, "qzuss");
            if (cJSON_IsString(q) && q->valuestring != nullptr && q->valuestring[0] != '\0') {
                switch (kvo_store_cookie(ctx, q->valuestring)) {
                case KVO_COOKIE_SAME: VN_Log(VN_LOG_DEBUG, "[%s]QZUSS stay the same!", tag); break;
                case KVO_COOKIE_UPDATED: VN_Log(VN_LOG_DEBUG, "[%s]QZUSS updated!", tag); break;
                case KVO_COOKIE_REFUSED:
                    VN_Log(VN_LOG_WARN, "[%s]QZUSS refused: it holds control characters or \";\"", tag);
                    result = KVO_CMD_COOKIE_REFUSED;
                    break;
                }
            }
            VN_Log(VN_LOG_DEBUG, "%s", kDashes42);
        }
    }
    // The reply carries the request's code back as responseCode, and says "accept" only when
    // result is 0.
    cloud_json reply(cJSON_CreateObject());
    if (!reply) return nullptr;
    cJSON_AddNumberToObject(reply.get(), "type", 4);
    cJSON_AddStringToObject(reply.get(), "deviceId", ctx->device_id);
    cJSON* b = cJSON_AddObjectToObject(reply.get(), "body");
    if (b == nullptr) return nullptr;
    cJSON_AddNumberToObject(b, "responseCode", code);
    cJSON_AddStringToObject(b, "description", result == 0 ? "accept" : "deny");
    cJSON_AddNumberToObject(b, "errorCode", result);
    char* printed = cJSON_PrintUnformatted(reply.get());
    if (printed == nullptr) return nullptr;
    // cJSON's allocator is the C heap here, so the caller's free() releases it.
    VN_Log(VN_LOG_DEBUG, "[%s]cmd process result:\n  [%s", tag, printed);
    return printed;
}
