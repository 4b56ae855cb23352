/*
 * Talks to the push REST service: fetches the application list and decrypts each application's
 * keys, requests a channel token by posting the RSA-sealed device id, binds the channel, and posts
 * push messages signed with an MD5 digest. Each call resolves its URL from the settings, builds
 * its request with generate, sends and parses it with exchange, and numbers failures by adding a
 * per-step offset to the helper's code. Every buffer lives in the caller's mem_pool, and cJSON
 * trees are freed by json_ptr on every return path. Failed replies are logged with the form shown
 * by size only and with key and token members hidden.
 */
#include "PUSH_SDK_LINUX/push_rest.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "PUSH_SDK_LINUX/push_rsa.h"
#include "core/settings.h"
#include "core/vn_util.h"
#include "net/encode.h"
#include "net/http_request.h"

namespace {

// Limit of every http_connect made here, so each exchange and each send attempt waits at most this
// long.
constexpr int kTimeoutMs = 10000;
constexpr const char* kChannelPath = "/rest/2.0/channel/";
constexpr const char* kAppsPath = "/vanto/apps";
// send_push_msg sends its request up to this many times and stops early only on success.
constexpr int kSendAttempts = 3;

struct json_deleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;
using pool_ptr = std::unique_ptr<mem_pool, mem_pool_deleter>;

// Read from the settings on each call and not cached here.
std::string push_host() { return vn_setting("TARSA_PUSH_HOST", "push.tarsa-cloud.net"); }
std::string verify_const() { return vn_setting("TARSA_PUSH_VERIFY_CONST", "V4nT"); }
// The setting names a key file. Its text is passed to the RSA helpers as the key for sealing the
// device id and opening the token.
std::string token_key() {
    return push_read_key_file(vn_setting("TARSA_PUSH_TOKEN_KEY", "/etc/tarsa/push_token_key.pem"));
}
std::string app_key() { return push_read_key_file(vn_setting("TARSA_PUSH_APP_KEY", "/etc/tarsa/push_app_key.pem")); }

// ---- Log texts with the secrets withheld ------------------------------------------

// The request line and headers; the form (signature, verification code, encrypted
// device id) is shown by its size only.
std::string loggable_request(const char* request, size_t len) {
    // Without the blank line that ends the headers, the body cannot be separated, so the whole
    // request is withheld. Example: a 120-byte request whose terminator starts at 80 gives body =
    // 120 - 84 = 36, logged as "<form of 36 bytes withheld>". A GET ends at the headers, so
    // nothing is appended.
    if (request == nullptr) return "";
    std::string text(request, len);
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return "<request withheld>";
    size_t body = len - (end + 4);
    text.resize(end);
    if (body > 0) text += "\r\n\r\n<form of " + std::to_string(body) + " bytes withheld>";
    return text;
}

// Walks every level of the tree. A string member with one of the four names has its value
// overwritten in place; every other child, objects and arrays included, is searched in turn.
void hide_secret_members(cJSON* node) {
    for (cJSON* c = node != nullptr ? node->child : nullptr; c != nullptr; c = c->next) {
        if (c->string != nullptr && cJSON_IsString(c) &&
            (strcmp(c->string, "ak") == 0 || strcmp(c->string, "sk") == 0 ||
             strcmp(c->string, "rsa_channel_token") == 0 || strcmp(c->string, "channel_token") == 0)) {
            cJSON_SetValuestring(c, "<hidden>");
        } else {
            hide_secret_members(c);
        }
    }
}

// A reply body as it may be logged: JSON with the key and token members hidden; any
// other text cut to 256 characters.
std::string loggable_body(const char* body, size_t len) {
    // A body that is not JSON is cut to its first 256 bytes. If printing fails, the result is an
    // empty text.
    if (body == nullptr) return "";
    json_ptr root(cJSON_ParseWithLength(body, len));
    if (!root) return std::string(body, len < 256 ? len : 256);
    hide_secret_members(root.get());
    std::unique_ptr<char, decltype(&free)> text(cJSON_PrintUnformatted(root.get()), free);
    return text ? text.get() : "";
}

void log_exchange(const char* what, const char* request, size_t request_len, const char* body, size_t body_len) {
    VN_Log(VN_LOG_WARN, "%s: HTTP_REQUEST: %s", what, loggable_request(request, request_len).c_str());
    VN_Log(VN_LOG_WARN, "%s: HTTP_BODY: %s", what, loggable_body(body, body_len).c_str());
}

// ---- One exchange ----------------------------------------------------------------

// Where an exchange failed, and the helper's code there.
enum class rest_step { kOk, kGenerate, kExchange, kParse };

// Filled by resolve_url; the strings point into the pool.
struct rest_target {
    char* host = nullptr;
    char* addr = nullptr;
    int port = 0;
    char* path = nullptr;
};

// The request text stays here so that it can be sent again and logged. The body points into the
// pool.
struct rest_reply {
    char* request = nullptr;
    size_t request_len = 0;
    int status = 0;
    char* body = nullptr;
    size_t body_len = 0;
};

// Generates the request. A form body gets Content-Type and Content-Length; every
// request names the host, the user agent and asks the server to close.
int generate(mem_pool* pool, const char* method, const rest_target& t, const char* body, size_t body_len,
             rest_reply* out) {
    // 24 characters hold any decimal size_t (at most 20 digits). The text is used only when a body
    // is given.
    char length[24];
    std::snprintf(length, sizeof length, "%zu", body_len);
    http_header_elem* headers = nullptr;
    if (body != nullptr) http_header_list_add_elem(pool, &headers, "Content-Type", "application/x-www-form-urlencoded");
    http_header_list_add_elem(pool, &headers, "Host", t.host);
    http_header_list_add_elem(pool, &headers, "User-Agent", "VANTO-DEVICE");
    if (body != nullptr) http_header_list_add_elem(pool, &headers, "Content-Length", length);
    http_header_list_add_elem(pool, &headers, "Connection", "close");
    // The helper's code is returned as is; callers add their own offset.
    return generate_http_request(pool, method, t.path, headers, nullptr, body, body_len, &out->request,
                                 &out->request_len);
}

// Sends the generated request and parses the answer. kOk with status and body (the
// body may be empty); kExchange or kParse with the helper's code in *code.
rest_step exchange(mem_pool* pool, const rest_target& t, rest_reply* out, int* code) {
    char* response = nullptr;
    size_t response_len = 0;
    // Even a zero code counts as a failure when the response is empty. *code is then 0, so the
    // caller returns its bare offset, e.g. -3000 from request_apps.
    int r = http_connect(pool, t.addr, t.port, out->request, out->request_len, &response, &response_len, kTimeoutMs);
    *code = r;
    if (r != 0 || response == nullptr || response_len == 0) return rest_step::kExchange;
    r = parse_http_response(pool, response, response_len, &out->status, nullptr, nullptr, &out->body, &out->body_len,
                            1);
    *code = r;
    if (r != 0) return rest_step::kParse;
    return rest_step::kOk;
}

// The verification fields that open every push REST form; `now` is the timestamp.
void add_verification(mem_pool* pool, http_header_elem** form, long long now) {
    // The two 24-byte buffers hold any long long in decimal. If any allocation fails, no field is
    // added and the form goes out without them.
    auto* ts = static_cast<char*>(mem_palloc(pool, 24));
    auto* expires = static_cast<char*>(mem_palloc(pool, 24));
    auto* vcode = static_cast<char*>(mem_palloc(pool, 33));
    if (ts == nullptr || expires == nullptr || vcode == nullptr) return;
    std::snprintf(ts, 24, "%lld", now);
    // Example: now = 1000 gives timestamp "1000" and expires "87400", one day later in seconds.
    std::snprintf(expires, 24, "%lld", now + 86400);
    // vcode is the MD5 text of the timestamp followed by the verification constant.
    std::string v = std::string(ts) + verify_const();
    md5_string(v.data(), v.size(), vcode);
    http_header_list_add_elem(pool, form, "timestamp", ts);
    http_header_list_add_elem(pool, form, "expires", expires);
    http_header_list_add_elem(pool, form, "v", "1");
    http_header_list_add_elem(pool, form, "vcode", vcode);
}

// One form POST with the result numbering of its caller: `offsets` are the
// generation, exchange and parse offsets. 0 with the reply parsed as JSON in *json;
// -4 when the body is not JSON (logged under `what`).
struct offsets {
    int generate;
    int exchange;
    int parse;
};

// Example with request_token's offsets {-1000, -2000, -3000}: an exchange code of -1 returns
// -2001. An empty body returns -3000 alone. The HTTP status is not checked: any JSON body counts
// as success.
int post_form(mem_pool* pool, const rest_target& t, http_header_elem* form, offsets off, const char* what,
              rest_reply* reply, json_ptr* json) {
    char* body = nullptr;
    size_t body_len = 0;
    int r = http_encode_post_data(pool, form, &body, &body_len);
    if (r != 0) return r + off.generate;
    r = generate(pool, "POST", t, body, body_len, reply);
    if (r != 0) return r + off.generate;
    int code = 0;
    switch (exchange(pool, t, reply, &code)) {
    case rest_step::kExchange: return code + off.exchange;
    case rest_step::kParse: return code + off.parse;
    default: break;
    }
    // An empty body is reported at the parse offset with no helper code added.
    if (reply->body == nullptr || reply->body_len == 0) return off.parse;
    json->reset(cJSON_ParseWithLength(reply->body, reply->body_len));
    if (!*json) {
        log_exchange(what, reply->request, reply->request_len, reply->body, reply->body_len);
        return -4;
    }
    return 0;
}

// nullptr when the member is missing or not a string, so callers can test and copy in one step.
const char* string_member(const cJSON* obj, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

// One "apps" element into the map; false when its keys do not open.
bool take_app(mem_pool* pool, const cJSON* app, const char* pem, push_app_map* apps) {
    // All three members must be strings and both keys must decrypt before operator[] creates or
    // touches an entry. A failing application therefore leaves the map unchanged. Entries with the
    // same id are overwritten, and entries absent from the list are kept.
    const char* id = string_member(app, "appid");
    const char* ak = string_member(app, "ak");
    const char* sk = string_member(app, "sk");
    if (id == nullptr || ak == nullptr || sk == nullptr) return false;
    char* api_key = nullptr;
    char* secret = nullptr;
    if (decrypt_rsa_str(pool, ak, pem, &api_key) != 0 || decrypt_rsa_str(pool, sk, pem, &secret) != 0) return false;
    app_rbtree_t& rec = (*apps)[id];
    rec.app_id = id;
    if (rec.api_key != api_key) rec.api_key = api_key;
    if (rec.secret_key != secret) rec.secret_key = secret;
    return true;
}

// The fields of a form in wire order, "name=value" each, without separators.
std::string signature_fields(const http_header_elem* form) {
    // Example: user_id=u1 then timestamp=5 gives "user_id=u1timestamp=5". Elements lacking a name
    // or value are skipped.
    std::string text;
    for (const http_header_elem* e = form; e != nullptr; e = e->next) {
        if (e->name == nullptr || e->value == nullptr) continue;
        text += e->name;
        text += '=';
        text += e->value;
    }
    return text;
}

// Form-style encoding of a whole text into the pool, zero-terminated.
char* form_encode(mem_pool* pool, const char* text, size_t len) {
    // url_encode with a null output counts the bytes it will escape. Each escaped byte takes two
    // more characters. Example: "a b" with one escape allocates 3 + 2 + 1 = 6 bytes, the last for
    // the terminator.
    size_t extra = url_encode(nullptr, reinterpret_cast<const unsigned char*>(text), len);
    auto* out = static_cast<unsigned char*>(mem_palloc(pool, len + 2 * extra + 1));
    if (out == nullptr) return nullptr;
    auto* end = reinterpret_cast<unsigned char*>(url_encode(out, reinterpret_cast<const unsigned char*>(text), len));
    *end = 0;
    return reinterpret_cast<char*>(out);
}

}  // namespace

// The channel endpoint shared by request_token and send_push_msg.
std::string push_rest_url() { return "http://" + push_host() + "/rest/2.0/channel/channel"; }

std::string push_api_key() { return vn_setting("TARSA_PUSH_API_KEY", "Tavwx2Bc6Nl9Ry6Am5Mf3Rg6"); }

// A plain GET without a form or verification fields. Codes: -1001 for a missing argument or
// unresolved URL; generation code - 1000; exchange code - 3000; parse code - 2000; -2000 for an
// empty body; -4 when the reply is not JSON; -5 without "apps". Applications whose keys fail are
// only logged, so 0 can come back with no application added.
int request_apps(mem_pool* pool, push_app_map* apps) {
    if (pool == nullptr || apps == nullptr) return -1 - 1000;
    std::string url = "http://" + vn_setting("TARSA_DEVICE_HOST", "device.tarsa-cloud.net") + kAppsPath;
    rest_target t;
    resolve_url(pool, url.c_str(), &t.host, &t.addr, &t.port, &t.path);
    if (t.host == nullptr || t.path == nullptr) return -1 - 1000;
    rest_reply reply;
    int r = generate(pool, "GET", t, nullptr, 0, &reply);
    if (r != 0) return r - 1000;
    int code = 0;
    switch (exchange(pool, t, &reply, &code)) {
    case rest_step::kExchange: return code - 3000;
    case rest_step::kParse: return code - 2000;
    default: break;
    }
    if (reply.body == nullptr || reply.body_len == 0) {
        log_exchange("request_apps", reply.request, reply.request_len, reply.body, reply.body_len);
        return -2000;
    }
    json_ptr json(cJSON_ParseWithLength(reply.body, reply.body_len));
    if (!json) {
        log_exchange("request_apps", reply.request, reply.request_len, reply.body, reply.body_len);
        return -4;
    }
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(json.get(), "apps");
    if (list == nullptr) {
        log_exchange("request_apps", reply.request, reply.request_len, reply.body, reply.body_len);
        return -5;
    }
    const std::string pem = app_key();
    const cJSON* app = nullptr;
    cJSON_ArrayForEach(app, list) {
        if (!take_app(pool, app, pem.c_str(), apps)) {
            const char* id = string_member(app, "appid");
            VN_Log(VN_LOG_WARN, "[%s]application[%s] skipped: its keys do not open", "request_apps",
                   id != nullptr ? id : "");
        }
    }
    return 0;
}

int request_token(mem_pool* pool, const char* device_id, const char* device_name, push_channel_t* out) {
    if (pool == nullptr || device_id == nullptr || device_name == nullptr || out == nullptr) return -2;
    rest_target t;
    resolve_url(pool, push_rest_url().c_str(), &t.host, &t.addr, &t.port, &t.path);
    if (t.host == nullptr || t.addr == nullptr || t.path == nullptr) return -2;

    // The same key seals the device id and opens the returned token.
    const std::string pem = token_key();
    unsigned char* sealed = nullptr;
    size_t sealed_len = 0;
    if (rsa_encrypt_public(pool, pem.c_str(), reinterpret_cast<const unsigned char*>(device_id), strlen(device_id),
                           &sealed, &sealed_len) != 0)
        return -3;
    // Base64 size: four characters per started group of three bytes, plus the terminator. Example:
    // 256 sealed bytes need 4 * 86 + 1 = 345. encode_base64's returned length places the
    // terminator.
    auto* b64 = static_cast<char*>(mem_palloc(pool, 4 * ((sealed_len + 2) / 3) + 1));
    if (b64 == nullptr) return -3;
    b64[encode_base64(sealed, sealed_len, b64, nullptr)] = '\0';

    http_header_elem* form = nullptr;
    add_verification(pool, &form, static_cast<long long>(std::time(nullptr)));
    http_header_list_add_elem(pool, &form, "method", "token");
    http_header_list_add_elem(pool, &form, "device_type", "3");
    http_header_list_add_elem(pool, &form, "device_name", device_name);
    http_header_list_add_elem(pool, &form, "rsa_device_id", b64);

    rest_reply reply;
    json_ptr json;
    // Here exchange failures are numbered from -2000 and parse failures from -3000.
    int r = post_form(pool, t, form, {-1000, -2000, -3000}, "request_token", &reply, &json);
    if (r != 0) return r;
    const cJSON* params = cJSON_GetObjectItemCaseSensitive(json.get(), "response_params");
    // Past this point a failure returns -7, -5 or -6, and *out is left unchanged on every failure.
    if (params == nullptr) {
        log_exchange("request_token", reply.request, reply.request_len, reply.body, reply.body_len);
        return -7;
    }
    push_channel_t ch;
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(params, "channel_id");
    // JSON numbers arrive as doubles. The range check and "%.0f" of the truncated value give plain
    // integer text without an exponent, e.g. 123456789012 becomes "123456789012". A string id is
    // copied as is; any other type leaves the id empty.
    if (cJSON_IsNumber(id) && id->valuedouble > 0 && id->valuedouble < 1e18) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f", std::trunc(id->valuedouble));
        ch.channel_id = text;
    } else if (cJSON_IsString(id) && id->valuestring != nullptr) {
        ch.channel_id = id->valuestring;
    }
    // Without this member the token stays empty and the call still returns 0. bind_channel then
    // refuses the channel with -1.
    const char* sealed_token = string_member(params, "rsa_channel_token");
    if (sealed_token != nullptr) {
        char* token = nullptr;
        int d = decrypt_rsa_str(pool, sealed_token, pem.c_str(), &token);
        // decrypt_rsa_str's -2 is reported as -5; any other failure, or an empty token, as -6.
        if (d == -2) return -5;
        if (d != 0 || token == nullptr || token[0] == '\0') return -6;
        ch.channel_token = token;
    }
    const char* expires = string_member(params, "expires_time");
    if (expires != nullptr) ch.expires = expires;
    *out = std::move(ch);
    return 0;
}

// Codes: -1 for an empty channel id or token or a missing argument; -1001 for an unresolved URL;
// post_form's codes with exchange failures from -3000 and parse failures from -2000; -5 without
// response_params. The channel id becomes the last segment of the path.
int bind_channel(mem_pool* pool, const push_channel_t& channel, const char* api_key, const char* bind_name,
                 int bind_status, push_bind_t* out) {
    if (channel.channel_id.empty() || channel.channel_token.empty()) return -1;
    if (pool == nullptr || api_key == nullptr || bind_name == nullptr || out == nullptr) return -1;
    std::string url = "http://" + push_host() + kChannelPath + channel.channel_id;
    rest_target t;
    resolve_url(pool, url.c_str(), &t.host, &t.addr, &t.port, &t.path);
    if (t.host == nullptr || t.path == nullptr) return -1 - 1000;

    char status[16];
    // 16 characters hold any int in decimal.
    std::snprintf(status, sizeof status, "%d", bind_status);
    http_header_elem* form = nullptr;
    add_verification(pool, &form, static_cast<long long>(std::time(nullptr)));
    http_header_list_add_elem(pool, &form, "method", "bind");
    http_header_list_add_elem(pool, &form, "bind_name", bind_name);
    http_header_list_add_elem(pool, &form, "bind_status", status);
    http_header_list_add_elem(pool, &form, "apikey", api_key);

    rest_reply reply;
    json_ptr json;
    int r = post_form(pool, t, form, {-1000, -3000, -2000}, "bind_channel", &reply, &json);
    if (r != 0) return r;
    const cJSON* params = cJSON_GetObjectItemCaseSensitive(json.get(), "response_params");
    if (params == nullptr) {
        log_exchange("bind_channel", reply.request, reply.request_len, reply.body, reply.body_len);
        return -5;
    }
    // As in request_token, *out is replaced only on success, and missing members become empty.
    push_bind_t b;
    if (const char* user = string_member(params, "user_id")) b.user_id = user;
    if (const char* app = string_member(params, "appid")) b.app_id = app;
    *out = std::move(b);
    return 0;
}

// Codes: -1 for a missing argument; -2 for an unresolved URL; -1001 or helper code - 1000 while
// building; then the last attempt's code.
int send_push_msg(mem_pool* pool, const char* api_key, const char* secret_key, const char* user_id,
                  const char* msg_key, const char* msg) {
    if (pool == nullptr || api_key == nullptr || secret_key == nullptr || user_id == nullptr || msg_key == nullptr ||
        msg == nullptr)
        return -1;
    const std::string url = push_rest_url();
    rest_target t;
    resolve_url(pool, url.c_str(), &t.host, &t.addr, &t.port, &t.path);
    if (t.host == nullptr || t.addr == nullptr || t.path == nullptr) return -2;

    char now[24];
    std::snprintf(now, sizeof now, "%lld", static_cast<long long>(std::time(nullptr)));
    http_header_elem* form = nullptr;
    http_header_list_add_elem(pool, &form, "user_id", user_id);
    http_header_list_add_elem(pool, &form, "timestamp", now);
    http_header_list_add_elem(pool, &form, "tag", "vanto-device-push-msg");
    http_header_list_add_elem(pool, &form, "push_type", "1");
    http_header_list_add_elem(pool, &form, "msg_keys", msg_key);
    http_header_list_add_elem(pool, &form, "method", "push_msg");
    http_header_list_add_elem(pool, &form, "messages", msg);
    http_header_list_add_elem(pool, &form, "message_type", "0");
    http_header_list_add_elem(pool, &form, "message_expires", "120");
    http_header_list_add_elem(pool, &form, "device_type", "3");
    http_header_list_add_elem(pool, &form, "apikey", api_key);

    // The signature covers the raw values; the whole text is form-encoded, then hashed.
    std::string text = "POST" + url + signature_fields(form) + secret_key;
    // Example of the hashed text: "POST", the URL, "user_id=u1timestamp=...apikey=..." in list
    // order, then the secret, all form-encoded. The sign field is added only after hashing, so it
    // is not part of its own input.
    char* encoded = form_encode(pool, text.data(), text.size());
    auto* sign = static_cast<char*>(mem_palloc(pool, 33));
    if (encoded == nullptr || sign == nullptr) return -1 - 1000;
    md5_string(encoded, strlen(encoded), sign);
    http_header_list_add_elem(pool, &form, "sign", sign);

    // The message text goes last and form-encoded; every other field is escaped as a
    // query argument.
    http_header_list_del_elem(pool, &form, "messages");
    char* fields = nullptr;
    size_t fields_len = 0;
    int r = http_encode_post_data(pool, form, &fields, &fields_len);
    if (r != 0) return r - 1000;
    // Only the message text is form-encoded here. It is appended by hand as the last field, after
    // the fields encoded by http_encode_post_data.
    char* message = form_encode(pool, msg, strlen(msg));
    if (message == nullptr) return -1 - 1000;
    std::string body = std::string(fields, fields_len) + "&messages=" + message;

    rest_reply reply;
    r = generate(pool, "POST", t, body.data(), body.size(), &reply);
    if (r != 0) return r - 1000;
    int result = 0;
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        // The copy starts each attempt with the unsent reply's zero status and empty body, so a
        // previous attempt's answer cannot be taken for this one.
        rest_reply got = reply;  // the same request text (timestamp, signature) each time
        int code = 0;
        rest_step step = exchange(pool, t, &got, &code);
        if (step == rest_step::kExchange) {
            result = code - 3000;
            VN_Log(VN_LOG_WARN, "send_push_msg: rv = %d. HTTP_REQUEST: %s", result,
                   loggable_request(got.request, got.request_len).c_str());
            continue;
        }
        if (step == rest_step::kOk && got.status == 200 && got.body != nullptr && got.body_len > 0) return 0;
        // Example: a 404 reply gives -4404. A 200 reply with an empty body gives -2000, and a
        // parse failure gives its code - 2000. These are logged and retried like exchange
        // failures.
        result = step == rest_step::kParse ? code - 2000 : got.status == 200 ? -2000 : -4000 - got.status;
        log_exchange("send_push_msg", got.request, got.request_len, got.body, got.body_len);
    }
    return result;
}
