// One vendor cloud call as every service client makes it (device service, upgrade
// service, cloud-drive metadata, video transcoding): split the endpoint, build the
// request, exchange it, parse the reply, with the failing step told by an offset in
// the result. Built on the HTTP request helper (http_request.h); everything returned
// lives in the caller's pool.
//
// No state and no lock: any thread may call these, each with its own pool. Each call
// blocks for at most the connect timeout plus one read timeout per read (and the
// helper's overall exchange deadline).
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <memory>

#include "net/http_request.h"
#include "net/mem_pool.h"

// Result offsets of the steps, added to the helper's own (negative) result.
constexpr int CLOUD_ERR_ENDPOINT = -3;     // the endpoint has no host part or no port
constexpr int CLOUD_OFF_GENERATE = -1000;  // generate_http_request failed with r: r - 1000
constexpr int CLOUD_OFF_PARSE = -2000;     // parse_http_response failed with r: r - 2000; no body: -2000
constexpr int CLOUD_OFF_EXCHANGE = -3000;  // http_connect failed with r: r - 3000; no data: -3000

struct cloud_json_deleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using cloud_json = std::unique_ptr<cJSON, cloud_json_deleter>;

// A pool for one exchange: cloud_pool pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0)).
using cloud_pool = std::unique_ptr<mem_pool, mem_pool_deleter>;

struct cloud_endpoint {
    char* host = nullptr;  // host part as written, with its port: the Host header
    char* addr = nullptr;  // dotted IPv4 address; nullptr when the name did not resolve
    int port = 0;
    char* path = nullptr;  // path and query as written, "/" when absent
};

struct cloud_reply {
    int status = 0;          // HTTP status code (not examined by the callers)
    char* body = nullptr;    // zero-terminated, in the pool
    size_t body_len = 0;
};

// Splits "http://host[:port]/path" and resolves the host. 0, or CLOUD_ERR_ENDPOINT.
int cloud_endpoint_resolve(mem_pool* pool, const char* url, cloud_endpoint* ep);

// Generates `method` `path` with the headers, parameters and body (each list goes on the
// wire in the reverse order of addition), exchanges it with `ep` and parses the reply
// with chunk decoding. 0 with a body of at least one byte; otherwise the offset codes
// above. `reply->status` is filled whenever a status line was read.
int cloud_exchange(mem_pool* pool, const cloud_endpoint& ep, const char* method, const char* path,
                   http_header_elem* headers, http_header_elem* params, const char* body, size_t body_len,
                   int timeout_ms, cloud_reply* reply);

struct cloud_field {
    const char* name;
    const char* value;
};

// The form POST of the device and upgrade services: `fields` added in the order given
// and form-encoded; headers Content-Type "application/x-www-form-urlencoded", Host,
// User-Agent "VANTO-DEVICE", Content-Length, Connection "close" (added in that order);
// the reply body parsed as JSON. 0 with *json set; the offset codes above; -1 - 1000
// when a field could not be listed; CLOUD_ERR_NOT_JSON.
constexpr int CLOUD_ERR_NOT_JSON = -4;
int cloud_post_form(mem_pool* pool, const char* url, const cloud_field* fields, size_t count, int timeout_ms,
                    cloud_json* json);
