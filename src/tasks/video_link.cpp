/*
 * Turns a vendor video link into an MP4 address by asking the transcoding service once. The media
 * identifier is cut from the link first, and only then is the service endpoint resolved. The
 * request is signed with an MD5 over the key, the identifier, the format code and a suffix, all
 * read from settings. Its query carries the identifier percent-encoded. The "video_url" string
 * from the JSON reply is copied into the caller's buffer only if it fits whole.
 */
#include "tasks/video_link.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "core/settings.h"
#include "core/vn_util.h"
#include "net/cloud_call.h"
#include "net/encode.h"

namespace {

constexpr int kTimeoutMs = 5000;

// The text between the first and the second "|"; false without two of them.
bool media_id(const char* link, std::string* id) {
    // An identifier can only exist once a first "|" is found; with none, the second search is
    // skipped and the result is false.
    const char* first = strchr(link, '|');
    const char* second = first != nullptr ? strchr(first + 1, '|') : nullptr;
    if (second == nullptr) return false;
    id->assign(first + 1, static_cast<size_t>(second - first - 1));
    return true;
}

// `text` percent-encoded with the query-argument set, in the pool.
char* pool_escaped(mem_pool* pool, const std::string& text) {
    auto src = reinterpret_cast<const unsigned char*>(text.data());
    // With a null destination, escape_uri only counts the bytes that need escaping, so sizing
    // needs no second buffer.
    size_t n = escape_uri(nullptr, src, text.size(), ESCAPE_ARGS);
    // Each escaped byte grows from one character to three, so it needs two extra bytes, plus one
    // for the terminator: "A&B" has n = 1 and needs 3 + 2 + 1 = 6 bytes, just enough for "A%26B"
    // and its terminator.
    auto* buf = static_cast<char*>(mem_palloc(pool, text.size() + 2 * n + 1));
    if (buf == nullptr) return nullptr;
    // The second call writes into buf and returns the position just past the last written byte,
    // where the terminator goes.
    auto* end = reinterpret_cast<char*>(escape_uri(reinterpret_cast<unsigned char*>(buf), src, text.size(), ESCAPE_ARGS));
    *end = '\0';
    return buf;
}

}  // namespace

int url_qzhd_2_mp4(const char* link, char* out, size_t out_size) {
    // Checked before any pool is made, so bad arguments cost no allocation.
    if (link == nullptr || out == nullptr || out_size == 0) return QZHD_ERR_ARGS;
    // The escaped identifier and both header lists below are allocated from this pool, so none of
    // them outlives this call.
    cloud_pool pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
    if (!pool) return QZHD_ERR_POOL;
    // Cut before the endpoint is resolved, so a link without an identifier costs no lookup.
    std::string id;
    if (!media_id(link, &id)) return QZHD_ERR_NO_ID;
    // The host comes from a setting so that tests can aim it at a local server; the path is fixed.
    const std::string url = "http://" + vn_setting("TARSA_VIDEO_HOST", "video.tarsa-cloud.net") + "/video/tran.mp4";
    cloud_endpoint ep;
    int r = cloud_endpoint_resolve(pool.get(), url.c_str(), &ep);
    if (r != 0) return r;

    const std::string ak = vn_setting("TARSA_VIDEO_ACCESS_KEY", "TarsaAccessKey16");
    // The identifier is signed as it stands in the link, before escaping, whereas the query
    // carries the escaped form.
    const std::string signed_text =
        ak + id + QZHD_OUTPUT_FORMAT + vn_setting("TARSA_VIDEO_SIGN_SUFFIX", "tarsa_video_sign_suffix25");
    // Room for the 32 hex digits of an MD5 digest and a terminator.
    char sign[33];
    md5_string(signed_text.data(), signed_text.size(), sign);
    // The parameters are written as given, so the identifier is escaped here: a "&" or
    // "#" in it must not end the value.
    char* id_param = pool_escaped(pool.get(), id);
    // A failed pool allocation is reported as a generation-step error through the cloud_call
    // offset, not with its own code.
    if (id_param == nullptr) return -1 + CLOUD_OFF_GENERATE;

    // The query arguments and the HTTP headers are kept in two separate lists, and cloud_exchange
    // gets both.
    http_header_elem* params = nullptr;
    http_header_list_add_elem(pool.get(), &params, "src", "XXX");
    http_header_list_add_elem(pool.get(), &params, "type", "1");
    http_header_list_add_elem(pool.get(), &params, "output_format", QZHD_OUTPUT_FORMAT);
    http_header_list_add_elem(pool.get(), &params, "src_media_id", id_param);
    http_header_list_add_elem(pool.get(), &params, "sign", sign);
    http_header_list_add_elem(pool.get(), &params, "ak", ak.c_str());
    http_header_list_add_elem(pool.get(), &params, "json", "1");
    http_header_list_add_elem(pool.get(), &params, "query", "1");
    http_header_elem* headers = nullptr;
    // The Host header uses the host from the resolved endpoint, so a host:port setting is sent as
    // it was given.
    http_header_list_add_elem(pool.get(), &headers, "Host", ep.host);
    http_header_list_add_elem(pool.get(), &headers, "User-Agent", "VANTO-DEVICE");
    http_header_list_add_elem(pool.get(), &headers, "Connection", "close");

    cloud_reply reply;
    // The request is a GET to the endpoint's path with no body; one timeout of kTimeoutMs bounds
    // the exchange.
    r = cloud_exchange(pool.get(), ep, "GET", ep.path, headers, params, nullptr, 0, kTimeoutMs, &reply);
    if (r != 0) return r;
    cloud_json root(cJSON_ParseWithLength(reply.body, reply.body_len));
    if (!root) return QZHD_ERR_NOT_JSON;
    const cJSON* video = cJSON_GetObjectItemCaseSensitive(root.get(), "video_url");
    if (video == nullptr) return QZHD_ERR_NO_URL;
    if (!cJSON_IsString(video) || video->valuestring == nullptr) return QZHD_ERR_NOT_TEXT;
    // The URL must fit together with its terminator: with out_size 64, a 64-character URL is
    // refused and out is left untouched.
    if (strlen(video->valuestring) >= out_size) return QZHD_ERR_TOO_LONG;
    vn_strncpy(out, video->valuestring, out_size);
    return 0;
}
