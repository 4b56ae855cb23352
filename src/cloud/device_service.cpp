/*
 * Builds the two signed form posts to the device service and reads the numeric "errno" of their
 * JSON replies. Each call creates its own pool and derives MD5 proofs from the request values plus
 * the salt setting. It then posts through cloud_post_form and returns that helper's endpoint,
 * exchange, parsing and JSON codes unchanged. The host and the salt are read from the settings at
 * every call, so a changed setting applies to the next request.
 */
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
#include "net/cloud_call.h"

namespace {

constexpr int kTimeoutMs = 10000;
constexpr char kRegisterPath[] = "/vanto/RegisterDevice";
constexpr char kBindInfoPath[] = "/vanto/GetDeviceBindInfo";

std::string salt() { return vn_setting("TARSA_DEVICE_SALT", "TARSA-7F3K-29QX-B8MZ1"); }

std::string endpoint(const char* path) { return "http://" + vn_setting("TARSA_DEVICE_HOST", "device.tarsa-cloud.net") + path; }

// MD5 of a concatenation, as 32 lower-case hex digits in the pool.
char* pool_md5(mem_pool* pool, const std::string& text) {
    // 33 bytes hold 32 hex digits and the terminating zero. nullptr when the pool is exhausted,
    // which the callers turn into -1.
    auto* buf = static_cast<char*>(mem_palloc(pool, 33));
    if (buf != nullptr) md5_string(text.data(), text.size(), buf);
    return buf;
}

// A JSON number as int, clamped so an absurd value cannot overflow the conversion.
int as_int(const cJSON* n) {
    double v = n->valuedouble;
    // NaN has no int value, so it maps to -1. Out-of-range values are pinned (3e9 gives
    // 2147483647), and fractions truncate toward zero.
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
    cloud_pool pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
    if (!pool) return -1;
    // The pool is created before this check, so a failed pool answers -1 even when arguments are
    // also missing.
    if (device_id == nullptr || password == nullptr || push_uid == nullptr) return -2;
    const std::string s = salt();
    char* bind_passwd = pool_md5(pool.get(), std::string(device_id) + password + s);
    if (bind_passwd == nullptr) return -1;
    // The second proof covers the first. It hashes the device id, push id, the "0" also sent as
    // deviceVersion, bindPasswd and the salt. If deviceVersion changes, this text must change with
    // it.
    char* di = pool_md5(pool.get(), std::string(device_id) + push_uid + "0" + bind_passwd + s);
    if (di == nullptr) return -1;
    const cloud_field fields[] = {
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
    cloud_json reply;
    int r = cloud_post_form(pool.get(), endpoint(kRegisterPath).c_str(), fields, std::size(fields), kTimeoutMs, &reply);
    if (r != 0) return r;
    const cJSON* e = errno_of(reply.get());
    return e != nullptr ? as_int(e) : -1;
}

int get_device_bind_info(const char* device_id, char* out) {
    cloud_pool pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
    if (!pool) return -1;
    if (device_id == nullptr || device_id[0] == '\0' || out == nullptr) return -2;
    char now[24];
    // The same decimal seconds go out as the "time" field and inside di, so the service can
    // recompute the proof. 24 bytes hold any 64-bit value with its sign.
    std::snprintf(now, sizeof now, "%lld", static_cast<long long>(std::time(nullptr)));
    char* di = pool_md5(pool.get(), std::string(device_id) + now + salt());
    if (di == nullptr) return -1;
    const cloud_field fields[] = {{"deviceid", device_id}, {"time", now}, {"di", di}};
    cloud_json reply;
    int r = cloud_post_form(pool.get(), endpoint(kBindInfoPath).c_str(), fields, std::size(fields), kTimeoutMs, &reply);
    if (r != 0) return r;
    const cJSON* e = errno_of(reply.get());
    if (e == nullptr) return -1;
    // A non-zero errno returns before `out` is written, so the caller's area keeps its old
    // contents.
    if (as_int(e) != 0) return as_int(e);

    const cJSON* id = cJSON_GetObjectItemCaseSensitive(reply.get(), "tarsaid");
    if (cJSON_IsString(id)) {
        vn_strncpy(out, id->valuestring, DEVICE_BIND_FIELD_SIZE);
    } else if (cJSON_IsNumber(id)) {
        // A numeric id is written without decimals: 12345.9 becomes "12345". Both branches stop at
        // 31 characters plus a zero.
        std::snprintf(out, DEVICE_BIND_FIELD_SIZE, "%.0f", std::trunc(id->valuedouble));
    }
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(reply.get(), "tarsaname");
    // The name goes into the second half of the DEVICE_BIND_INFO_SIZE area, right after the id
    // field.
    if (cJSON_IsString(name)) vn_strncpy(out + DEVICE_BIND_FIELD_SIZE, name->valuestring, DEVICE_BIND_FIELD_SIZE);
    return 0;
}
