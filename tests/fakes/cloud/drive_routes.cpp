// The cloud-drive file-metadata service: the direct link of a file in the user's drive.
// Settings:
//   drive.mode    ok | errno (a failed item with a link, then a good one) | empty (items
//                 with empty links) | noinfo ({"errno":0}) | prefix (text before the
//                 JSON) | any generic mode of apply_mode (silent, close, garbage,
//                 chunked, slow, 500)
//   drive.dlink   the link answered (default "http://127.0.0.1:1/none")
//   drive.cookie  when set, the only login cookie that gets a link
//   drive.logid, drive.cuid  the client identification expected in the query
//                 (defaults: the daemon's defaults)
// After each request: "drive.last_request" holds the request as received and
// "drive.last_path" the cloud-drive path read from the body.
// A request that fails a check gets {"errno":9001,"check":"<what>"} (no link).
// Counter: "drive.filemetas".
#include <cjson/cJSON.h>

#include "cloud/cloud.h"

namespace fake_cloud {
namespace {

// The path inside target=["..."], or "\x01" + what is wrong with the body.
std::string body_path(const Request& r) {
    if (r.fields.size() != 2 || r.fields[0].first != "target" || r.fields[1].first != "dlink" ||
        r.fields[1].second != "1")
        return "\x01" "body fields";
    cJSON* list = cJSON_Parse(r.fields[0].second.c_str());
    std::string out = "\x01" "target";
    if (cJSON_IsArray(list) && cJSON_GetArraySize(list) == 1 && cJSON_IsString(cJSON_GetArrayItem(list, 0)))
        out = cJSON_GetArrayItem(list, 0)->valuestring;
    cJSON_Delete(list);
    return out;
}

std::string check(const Request& r, const std::string& path) {
    if (r.method != "POST") return "method";
    const std::string query = "devuid=&clienttype=1&channel=android_2.3.4_HTC+Sensation+Z710e_qz-folvo_1003382b"
                              "&version=1.1.0&logid=" +
                              setting("drive.logid", "dGFyc2EtZHJpdmUtbG9naWQtcGxhY2Vob2xkZXIh") + "&cuid=" +
                              setting("drive.cuid", "0123456789ABCDEF0123456789ABCDEF%7C100000000000001");
    if (r.query != query) return "query";
    // Headers go on the wire in the reverse order of their addition.
    const char* order[] = {"Cookie", "Connection", "Content-Length", "User-Agent", "Host", "Content-Type"};
    if (r.header_lines.size() != 6) return "header count";
    for (size_t i = 0; i < 6; ++i)
        if (r.header_lines[i].first != order[i]) return std::string("header order ") + order[i];
    auto h = r.headers;
    if (h["content-type"] != "application/x-www-form-urlencoded") return "content-type";
    if (h["user-agent"] != "folvo;1.1.0;HTC Sensation z710e;android-android;2.3.4") return "user-agent";
    if (h["connection"] != "close") return "connection";
    if (h["host"].empty()) return "host";
    if (std::to_string(r.body.size()) != h["content-length"]) return "content-length";
    if (h["cookie"].compare(0, 6, "QZUSS=") != 0) return "cookie";
    if (!path.empty() && path[0] == '\x01') return path.substr(1);
    const std::string want = setting("drive.cookie");
    if (!want.empty() && h["cookie"] != "QZUSS=" + want) return "login";
    return "";
}

Reply filemetas(const Request& req) {
    bump("drive.filemetas");
    const std::string path = body_path(req);
    set_setting("drive.last_request", req.raw);
    set_setting("drive.last_path", path);
    std::string problem = check(req, path);
    log_request(req, problem);
    const std::string mode = setting("drive.mode", "ok");
    const std::string link = json_escape(setting("drive.dlink", "http://127.0.0.1:1/none"));
    const std::string item = "{\"errno\":0,\"path\":\"" + json_escape(path) + "\",\"dlink\":\"" + link + "\"}";
    Reply r;
    if (!problem.empty()) {
        r.body = "{\"errno\":9001,\"check\":\"" + json_escape(problem) + "\"}";
    } else if (mode == "errno") {
        r.body = "{\"errno\":0,\"info\":[7,{\"errno\":2,\"dlink\":\"http://127.0.0.1:1/failed\"},"
                 "{\"path\":\"p\",\"dlink\":\"" + link + "\"}]}";
    } else if (mode == "empty") {
        r.body = "{\"errno\":0,\"info\":[{\"errno\":0,\"dlink\":\"\"},{\"dlink\":\"\"}]}";
    } else if (mode == "noinfo") {
        r.body = "{\"errno\":0}";
    } else if (mode == "prefix") {
        r.body = "callback({\"errno\":0,\"info\":[" + item + "]})";
    } else {
        r.body = "{\"errno\":0,\"info\":[" + item + "]}";
    }
    return apply_mode("drive", mode, r);
}

}  // namespace

void register_drive_routes() { add_route("/api/filemetas", filemetas); }

}  // namespace fake_cloud
