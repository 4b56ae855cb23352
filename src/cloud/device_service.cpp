#include "cloud/device_service.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "core/settings.h"
#include "core/vn_util.h"
#include "net/encode.h"
#include "net/http_request.h"

namespace {

constexpr int kTimeoutMs = 10000;
constexpr char kRegisterPath[] = "/vanto/RegisterDevice";
constexpr char kBindInfoPath[] = "/vanto/GetDeviceBindInfo";

using pool_ptr = std::unique_ptr<mem_pool, mem_pool_deleter>;

struct json_deleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

std::string salt() { return vn_setting("TARSA_DEVICE_SALT", "TARSA-7F3K-29QX-B8MZ1"); }

std::string endpoint(const char* path) { return "http://" + vn_setting("TARSA_DEVICE_HOST", "device.tarsa-cloud.net") + path; }

// MD5 of a concatenation, as 32 lower-case hex digits in the pool.
char* pool_md5(mem_pool* pool, const std::string& text) {
    auto* buf = static_cast<char*>(mem_palloc(pool, 33));
    if (buf != nullptr) md5_string(text.data(), text.size(), buf);
    return buf;
}

struct field {
    const char* name;
    const char* value;
};

// Posts `fields` (added in the order given) to `url` and parses the reply as JSON.
// 0 with *reply set, or a result code of the header.
int post_form(mem_pool* pool, const std::string& url, const field* fields, int count, json_ptr* reply) {
    char* host = nullptr;
    char* addr = nullptr;
    char* path = nullptr;
    int port = 0;
    resolve_url(pool, url.c_str(), &host, &addr, &port, &path);
    if (host == nullptr || host[0] == '\0' || port <= 0) return -3;

    http_header_elem* form = nullptr;
    for (int i = 0; i < count; ++i)
        if (http_header_list_add_elem(pool, &form, fields[i].name, fields[i].value) != 0) return -1 - 1000;
    char* body = nullptr;
    size_t body_len = 0;
    int r = http_encode_post_data(pool, form, &body, &body_len);
    if (r != 0) return r - 1000;

    char length[24];
    std::snprintf(length, sizeof length, "%zu", body_len);
    http_header_elem* headers = nullptr;
    http_header_list_add_elem(pool, &headers, "Content-Type", "application/x-www-form-urlencoded");
    http_header_list_add_elem(pool, &headers, "Host", host);
    http_header_list_add_elem(pool, &headers, "User-Agent", "VANTO-DEVICE");
    http_header_list_add_elem(pool, &headers, "Content-Length", length);
    http_header_list_add_elem(pool, &headers, "Connection", "close");
    char* request = nullptr;
    size_t request_len = 0;
    r = generate_http_request(pool, "POST", path, headers, nullptr, body, body_len, &request, &request_len);
    if (r != 0) return r - 1000;

    char* response = nullptr;
    size_t response_len = 0;
    r = http_connect(pool, addr, port, request, request_len, &response, &response_len, kTimeoutMs);
    if (r != 0) return r - 3000;
    if (response == nullptr || response_len == 0) return -3000;

    int status = 0;
    char* reply_body = nullptr;
    size_t reply_len = 0;
    r = parse_http_response(pool, response, response_len, &status, nullptr, nullptr, &reply_body, &reply_len, 1);
    if (r != 0) return r - 2000;
    if (reply_body == nullptr || reply_len == 0) return -2000;
    reply->reset(cJSON_ParseWithLength(reply_body, reply_len));
    if (!*reply) return -4;
    return 0;
}

// A JSON number as int, clamped so an absurd value cannot overflow the conversion.
int as_int(const cJSON* n) {
    double v = n->valuedouble;
    if (std::isnan(v)) return -1;
    if (v > 2147483647.0) return 2147483647;
    if (v < -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(v);
}

// The reply's "errno" when it is a number, else nullptr.
const cJSON* errno_of(const cJSON* reply) {
    const cJSON* e = cJSON_GetObjectItemCaseSensitive(reply, "errno");
    return cJSON_IsNumber(e) ? e : nullptr;
}

}  // namespace

int register_device(const char* device_id, const char* hw_name, const char* dev_name, const char* sys_version,
                    const char* password, const char* push_uid, const char* sw_version) {
    pool_ptr pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
    if (!pool) return -1;
    if (device_id == nullptr || password == nullptr || push_uid == nullptr) return -2;
    const std::string s = salt();
    char* bind_passwd = pool_md5(pool.get(), std::string(device_id) + password + s);
    if (bind_passwd == nullptr) return -1;
    char* di = pool_md5(pool.get(), std::string(device_id) + push_uid + "0" + bind_passwd + s);
    if (di == nullptr) return -1;
    const field fields[] = {
        {"deviceid", device_id},
        {"cloudPushId", push_uid},
        {"deviceHardwareName", hw_name != nullptr ? hw_name : ""},
        {"deviceName", dev_name != nullptr ? dev_name : ""},
        {"deviceSysVersion", sys_version != nullptr ? sys_version : ""},
        {"deviceVersion", "0"},
        {"swVersion", sw_version != nullptr ? sw_version : ""},
        {"bindPasswd", bind_passwd},
        {"di", di},
    };
    json_ptr reply;
    int r = post_form(pool.get(), endpoint(kRegisterPath), fields, static_cast<int>(std::size(fields)), &reply);
    if (r != 0) return r;
    const cJSON* e = errno_of(reply.get());
    return e != nullptr ? as_int(e) : -1;
}

int get_device_bind_info(const char* device_id, char* out) {
    pool_ptr pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
    if (!pool) return -1;
    if (device_id == nullptr || device_id[0] == '\0' || out == nullptr) return -2;
    char now[24];
    std::snprintf(now, sizeof now, "%lld", static_cast<long long>(std::time(nullptr)));
    char* di = pool_md5(pool.get(), std::string(device_id) + now + salt());
    if (di == nullptr) return -1;
    const field fields[] = {{"deviceid", device_id}, {"time", now}, {"di", di}};
    json_ptr reply;
    int r = post_form(pool.get(), endpoint(kBindInfoPath), fields, static_cast<int>(std::size(fields)), &reply);
    if (r != 0) return r;
    const cJSON* e = errno_of(reply.get());
    if (e == nullptr) return -1;
    if (as_int(e) != 0) return as_int(e);

    const cJSON* id = cJSON_GetObjectItemCaseSensitive(reply.get(), "tarsaid");
    if (cJSON_IsString(id)) {
        vn_strncpy(out, id->valuestring, DEVICE_BIND_FIELD_SIZE);
    } else if (cJSON_IsNumber(id)) {
        std::snprintf(out, DEVICE_BIND_FIELD_SIZE, "%.0f", std::trunc(id->valuedouble));
    }
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(reply.get(), "tarsaname");
    if (cJSON_IsString(name)) vn_strncpy(out + DEVICE_BIND_FIELD_SIZE, name->valuestring, DEVICE_BIND_FIELD_SIZE);
    return 0;
}
