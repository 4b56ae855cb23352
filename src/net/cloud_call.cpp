/*
 * Makes one HTTP exchange with a vendor endpoint in fixed steps: resolve, generate, connect,
 * parse. It stops at the first failing step and returns the helper's result shifted by that step's
 * offset. cloud_post_form runs the whole chain for a form POST and hands back the reply as owned
 * JSON.
 */
#include "net/cloud_call.h"

#include <cstdio>

int cloud_endpoint_resolve(mem_pool* pool, const char* url, cloud_endpoint* ep) {
    *ep = cloud_endpoint{};
    resolve_url(pool, url, &ep->host, &ep->addr, &ep->port, &ep->path);
    if (ep->host == nullptr || ep->host[0] == '\0' || ep->port <= 0) return CLOUD_ERR_ENDPOINT;
    return 0;
}

int cloud_exchange(mem_pool* pool, const cloud_endpoint& ep, const char* method, const char* path,
                   http_header_elem* headers, http_header_elem* params, const char* body, size_t body_len,
                   int timeout_ms, cloud_reply* reply) {
    *reply = cloud_reply{};
    char* request = nullptr;
    size_t request_len = 0;
    int r = generate_http_request(pool, method, path, headers, params, body, body_len, &request, &request_len);
    // A helper result of -2 here would come back as -1002: the thousands name the step, the rest
    // is the helper's code.
    if (r != 0) return r + CLOUD_OFF_GENERATE;

    char* response = nullptr;
    size_t response_len = 0;
    r = http_connect(pool, ep.addr, ep.port, request, request_len, &response, &response_len, timeout_ms);
    if (r != 0) return r + CLOUD_OFF_EXCHANGE;
    // A successful exchange that returned no bytes still fails, with the bare offset -3000.
    if (response == nullptr || response_len == 0) return CLOUD_OFF_EXCHANGE;

    // The final 1 asks for chunk decoding of the body; an empty body is reported as the bare
    // -2000.
    r = parse_http_response(pool, response, response_len, &reply->status, nullptr, nullptr, &reply->body,
                            &reply->body_len, 1);
    if (r != 0) return r + CLOUD_OFF_PARSE;
    if (reply->body == nullptr || reply->body_len == 0) return CLOUD_OFF_PARSE;
    return 0;
}

int cloud_post_form(mem_pool* pool, const char* url, const cloud_field* fields, size_t count, int timeout_ms,
                    cloud_json* json) {
    cloud_endpoint ep;
    int r = cloud_endpoint_resolve(pool, url, &ep);
    if (r != 0) return r;

    http_header_elem* form = nullptr;
    for (size_t i = 0; i < count; ++i)
        if (http_header_list_add_elem(pool, &form, fields[i].name, fields[i].value) != 0) return -1 + CLOUD_OFF_GENERATE;
    char* body = nullptr;
    size_t body_len = 0;
    r = http_encode_post_data(pool, form, &body, &body_len);
    if (r != 0) return r + CLOUD_OFF_GENERATE;

    // 24 bytes hold any 64-bit length in decimal (20 digits at most) plus the terminator.
    char length[24];
    std::snprintf(length, sizeof length, "%zu", body_len);
    http_header_elem* headers = nullptr;
    http_header_list_add_elem(pool, &headers, "Content-Type", "application/x-www-form-urlencoded");
    http_header_list_add_elem(pool, &headers, "Host", ep.host);
    http_header_list_add_elem(pool, &headers, "User-Agent", "VANTO-DEVICE");
    http_header_list_add_elem(pool, &headers, "Content-Length", length);
    http_header_list_add_elem(pool, &headers, "Connection", "close");

    cloud_reply reply;
    r = cloud_exchange(pool, ep, "POST", ep.path, headers, nullptr, body, body_len, timeout_ms, &reply);
    if (r != 0) return r;
    // reset frees any JSON the caller held; a body that is not JSON leaves *json empty and gives
    // CLOUD_ERR_NOT_JSON.
    json->reset(cJSON_ParseWithLength(reply.body, reply.body_len));
    return *json ? 0 : CLOUD_ERR_NOT_JSON;
}
