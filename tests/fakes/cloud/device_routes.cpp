// The device service: registration and bind queries.
// Settings:
//   device.mode       ok | numeric ("tarsaid" as the number 42) | noname (no "tarsaname")
//                     | errno ({"errno":7}) | noerrno ({"result":"none"}) | any generic
//                     mode of apply_mode (silent, close, garbage, chunked, slow, 500)
//   device.salt       salt of the signatures (default "TARSA-7F3K-29QX-B8MZ1")
//   device.password   the router password the bind proof is made from (default "admin")
//   device.tarsaid, device.tarsaname  the bound user (defaults "1001", "alice")
// A request that fails a check is answered {"errno":9001,"check":"<what>"}.
// Counters: "device.register", "device.bindinfo" (requests received).
#include <cstdlib>
#include <ctime>

#include "cloud/cloud.h"

namespace fake_cloud {
namespace {

// "" when the request is sound, else what is wrong with it.
std::string check(const Request& r) {
    if (r.method != "POST") return "method";
    auto h = r.headers;
    if (h["content-type"] != "application/x-www-form-urlencoded") return "content-type";
    if (h["user-agent"] != "VANTO-DEVICE") return "user-agent";
    if (h["connection"] != "close") return "connection";
    if (h["host"].empty()) return "host";
    if (std::to_string(r.body.size()) != h["content-length"]) return "content-length";
    const std::string salt = setting("device.salt", "TARSA-7F3K-29QX-B8MZ1");
    std::string d = field(r.fields, "deviceid");
    if (d.empty() || d[0] == '\x01') return "deviceid";
    if (r.path == "/vanto/RegisterDevice") {
        // Fields go on the wire in the reverse order of their addition.
        const char* order[] = {"di", "bindPasswd", "swVersion", "deviceVersion", "deviceSysVersion", "deviceName",
                               "deviceHardwareName", "cloudPushId", "deviceid"};
        if (r.fields.size() != 9) return "field count";
        for (size_t i = 0; i < 9; ++i)
            if (r.fields[i].first != order[i]) return std::string("order ") + order[i];
        if (field(r.fields, "deviceVersion") != "0") return "deviceVersion";
        std::string bp = md5_hex(d + setting("device.password", "admin") + salt);
        if (field(r.fields, "bindPasswd") != bp) return "bindPasswd";
        if (field(r.fields, "di") != md5_hex(d + field(r.fields, "cloudPushId") + "0" + bp + salt)) return "di";
        return "";
    }
    if (r.fields.size() != 3 || r.fields[0].first != "di" || r.fields[1].first != "time") return "order";
    long long t = std::atoll(field(r.fields, "time").c_str());
    if (std::llabs(t - static_cast<long long>(std::time(nullptr))) > 300) return "time";
    if (field(r.fields, "di") != md5_hex(d + field(r.fields, "time") + salt)) return "di";
    return "";
}

Reply answer(const Request& req, bool bind) {
    bump(bind ? "device.bindinfo" : "device.register");
    std::string problem = check(req);
    log_request(req, problem);
    const std::string mode = setting("device.mode", "ok");
    const std::string id = setting("device.tarsaid", "1001"), name = setting("device.tarsaname", "alice");
    Reply r;
    if (!problem.empty()) {
        r.body = "{\"errno\":9001,\"check\":\"" + json_escape(problem) + "\"}";
    } else if (mode == "errno") {
        r.body = "{\"errno\":7}";
    } else if (mode == "noerrno") {
        r.body = "{\"result\":\"none\"}";
    } else if (!bind) {
        r.body = "{\"errno\":0}";
    } else if (mode == "numeric") {
        r.body = "{\"errno\":0,\"tarsaid\":42,\"tarsaname\":\"" + json_escape(name) + "\"}";
    } else if (mode == "noname") {
        r.body = "{\"errno\":0,\"tarsaid\":\"" + json_escape(id) + "\"}";
    } else {
        r.body = "{\"errno\":0,\"tarsaid\":\"" + json_escape(id) + "\",\"tarsaname\":\"" + json_escape(name) + "\"}";
    }
    return apply_mode("device", mode, r);
}

Reply register_device(const Request& req) { return answer(req, false); }
Reply bind_info(const Request& req) { return answer(req, true); }

}  // namespace

void register_device_routes() {
    add_route("/vanto/RegisterDevice", register_device);
    add_route("/vanto/GetDeviceBindInfo", bind_info);
}

}  // namespace fake_cloud
