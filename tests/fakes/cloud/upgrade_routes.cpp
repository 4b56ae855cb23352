// The upgrade service: offers a newer daemon image.
// Settings:
//   upgrade.mode    ok ("length" as text) | number ("length" as a number) | nomd5 |
//                   nourl | nooffer ({"error_code":200} alone) | error ("error_code" =
//                   upgrade.error_code, default 1) | noerror (no "error_code") | any
//                   generic mode of apply_mode
//   upgrade.url, upgrade.length, upgrade.md5, upgrade.version  the offer (defaults
//                   "http://127.0.0.1:1/tarsa_daemon.bin", "0", 32 zeros, "1.2.0")
// After each request "upgrade.last_request" holds the request as received.
// A request that fails a check gets {"error_code":9001,"check":"<what>"}.
// Counter: "upgrade.update".
#include "cloud/cloud.h"

namespace fake_cloud {
namespace {

std::string check(const Request& r) {
    if (r.method != "POST") return "method";
    auto h = r.headers;
    const char* headers[] = {"Connection", "Content-Length", "User-Agent", "Host", "Content-Type"};
    if (r.header_lines.size() != 5) return "header count";
    for (size_t i = 0; i < 5; ++i)
        if (r.header_lines[i].first != headers[i]) return std::string("header order ") + headers[i];
    if (h["content-type"] != "application/x-www-form-urlencoded") return "content-type";
    if (h["user-agent"] != "VANTO-DEVICE" || h["connection"] != "close" || h["host"].empty()) return "header values";
    if (std::to_string(r.body.size()) != h["content-length"]) return "content-length";
    const char* fields[] = {"swv", "hwv", "hwn", "device_id"};
    if (r.fields.size() != 4) return "field count";
    for (size_t i = 0; i < 4; ++i)
        if (r.fields[i].first != fields[i]) return std::string("field order ") + fields[i];
    if (field(r.fields, "swv") != "1.1.0") return "swv";
    if (field(r.fields, "hwn").compare(0, 6, "VANTO-") != 0) return "hwn";
    return "";
}

Reply update(const Request& req) {
    bump("upgrade.update");
    set_setting("upgrade.last_request", req.raw);
    std::string problem = check(req);
    log_request(req, problem);
    const std::string mode = setting("upgrade.mode", "ok");
    const std::string url = "\"url\":\"" + json_escape(setting("upgrade.url", "http://127.0.0.1:1/tarsa_daemon.bin")) + "\"";
    const std::string md5 = "\"md5\":\"" + json_escape(setting("upgrade.md5", std::string(32, '0'))) + "\"";
    const std::string length = setting("upgrade.length", "0");
    const std::string version = "\"version\":\"" + json_escape(setting("upgrade.version", "1.2.0")) + "\"";
    Reply r;
    if (!problem.empty()) {
        r.body = "{\"error_code\":9001,\"check\":\"" + json_escape(problem) + "\"}";
    } else if (mode == "error") {
        r.body = "{\"error_code\":" + setting("upgrade.error_code", "1") + "}";
    } else if (mode == "noerror") {
        r.body = "{" + version + "," + url + "}";
    } else if (mode == "nooffer") {
        r.body = "{\"error_code\":200}";
    } else {
        std::string len = mode == "number" ? "\"length\":" + length : "\"length\":\"" + json_escape(length) + "\"";
        r.body = "{\"error_code\":200," + version + "," + len + ",\"feature\":\"fixes\"";
        if (mode != "nourl") r.body += "," + url;
        if (mode != "nomd5") r.body += "," + md5;
        r.body += "}";
    }
    return apply_mode("upgrade", mode, r);
}

}  // namespace

void register_upgrade_routes() { add_route("/zedadivi/update", update); }

}  // namespace fake_cloud
