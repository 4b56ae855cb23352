// The video transcoding service: the MP4 address of a vendor video link.
// Settings:
//   video.mode    ok | null ("video_url": null) | missing (no "video_url") | number
//                 ("video_url": 5) | any generic mode of apply_mode
//   video.url     the address answered (default "http://127.0.0.1:1/none.mp4")
//   video.ak, video.suffix  access key and signing suffix expected (defaults: the
//                 daemon's defaults)
// After each request: "video.last_request" holds the request as received and
// "video.last_id" the decoded media identifier.
// A request that fails a check gets {"check":"<what>"} (no address).
// Counter: "video.tran".
#include "cloud/cloud.h"

namespace fake_cloud {
namespace {

std::string check(const Request& r) {
    if (r.method != "GET") return "method";
    // Parameters and headers go on the wire in the reverse order of their addition.
    const char* params[] = {"query", "json", "ak", "sign", "src_media_id", "output_format", "type", "src"};
    if (r.params.size() != 8) return "param count";
    for (size_t i = 0; i < 8; ++i)
        if (r.params[i].first != params[i]) return std::string("param order ") + params[i];
    const std::string ak = setting("video.ak", "TarsaAccessKey16");
    if (field(r.params, "query") != "1" || field(r.params, "json") != "1" || field(r.params, "type") != "1" ||
        field(r.params, "output_format") != "3114" || field(r.params, "src") != "XXX")
        return "fixed params";
    if (field(r.params, "ak") != ak) return "ak";
    const std::string id = field(r.params, "src_media_id");
    if (field(r.params, "sign") != md5_hex(ak + id + "3114" + setting("video.suffix", "tarsa_video_sign_suffix25")))
        return "sign";
    const char* headers[] = {"Connection", "User-Agent", "Host"};
    if (r.header_lines.size() != 3) return "header count";
    for (size_t i = 0; i < 3; ++i)
        if (r.header_lines[i].first != headers[i]) return std::string("header order ") + headers[i];
    auto h = r.headers;
    if (h["user-agent"] != "VANTO-DEVICE" || h["connection"] != "close" || h["host"].empty()) return "header values";
    if (!r.body.empty()) return "body";
    return "";
}

Reply tran(const Request& req) {
    bump("video.tran");
    set_setting("video.last_request", req.raw);
    set_setting("video.last_id", field(req.params, "src_media_id"));
    std::string problem = check(req);
    log_request(req, problem);
    const std::string mode = setting("video.mode", "ok");
    Reply r;
    if (!problem.empty()) {
        r.body = "{\"check\":\"" + json_escape(problem) + "\"}";
    } else if (mode == "null") {
        r.body = "{\"video_url\":null}";
    } else if (mode == "missing") {
        r.body = "{\"result\":0}";
    } else if (mode == "number") {
        r.body = "{\"video_url\":5}";
    } else {
        r.body = "{\"video_url\":\"" + json_escape(setting("video.url", "http://127.0.0.1:1/none.mp4")) + "\"}";
    }
    return apply_mode("video", mode, r);
}

}  // namespace

void register_video_routes() { add_route("/video/tran.mp4", tran); }

}  // namespace fake_cloud
