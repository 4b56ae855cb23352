// The push service's REST calls: the application list, the channel token, the channel
// binding and the signed "push_msg" that carries a reply to the phone. Each call is one
// HTTP exchange (10 s limits) in the caller's pool on the caller's thread; nothing is
// shared, so any thread may call them. Secrets (channel token, application secret keys,
// signatures) never reach a log line: request and reply texts are logged with them
// withheld.
//
// Settings:
//   TARSA_PUSH_HOST          push REST endpoint host[:port] (default "push.tarsa-cloud.net")
//   TARSA_DEVICE_HOST        the application list "/vanto/apps" is fetched here (device_service.h)
//   TARSA_PUSH_API_KEY       API key of the device software, 24 characters
//                            (default "Tarsa8Rv2Kq7Xw4Mn6Pz3Ld5")
//   TARSA_PUSH_VERIFY_CONST  appended to the timestamp before hashing "vcode" (default "V4nT")
//   TARSA_PUSH_TOKEN_KEY     PEM file of the token key (default "/etc/tarsa/push_token_key.pem")
//   TARSA_PUSH_APP_KEY       PEM file of the application key (default "/etc/tarsa/push_app_key.pem")
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "net/mem_pool.h"

// ---- Records the calls fill ---------------------------------------------------------

// One push application: its id and the opened "ak" and "sk".
struct app_rbtree_t {
    std::string app_id;
    std::string api_key;
    std::string secret_key;  // never logged
};
// Keyed by app_id, compared byte by byte (case-sensitive).
using push_app_map = std::map<std::string, app_rbtree_t>;

struct push_channel_t {
    std::string channel_id;
    std::string channel_token;  // never logged
    std::string expires;
};

struct push_bind_t {
    std::string app_id;
    std::string user_id;
};

// ---- Calls ---------------------------------------------------------------------------

// The endpoint settings, read at each call.
std::string push_rest_url();       // "http://" TARSA_PUSH_HOST "/rest/2.0/channel/channel"
std::string push_api_key();

// Fetches "/vanto/apps" and adds or updates each application whose "ak" and "sk" open
// with the application key. 0; request generation r-1000; exchange r-3000; parsing or
// an empty body r-2000; -4 not JSON; -5 no "apps".
int request_apps(mem_pool* pool, push_app_map* apps);

// Asks for a channel token. 0 with `out` filled; -2 no host, address or path; -3 the
// device id could not be encrypted; generation r-1000; exchange r-2000; parsing r-3000;
// -4 not JSON; -5 the token is not base64; -6 it does not open (or opens empty); -7 no
// "response_params".
int request_token(mem_pool* pool, const char* device_id, const char* device_name, push_channel_t* out);

// Binds the channel. 0 with `out` filled from "user_id" and "appid"; -1 without channel
// id or token; generation r-1000; exchange r-3000; parsing r-2000; -4 not JSON; -5 no
// "response_params".
int bind_channel(mem_pool* pool, const push_channel_t& channel, const char* api_key, const char* bind_name,
                 int bind_status, push_bind_t* out);

// The signed "push_msg" call, sent up to three times. 0 when the service answered 200
// with a body; -2 no host, address or path; generation r-1000; after three failures the
// last one: -4000 - status, parse code r-2000, exchange code r-3000.
int send_push_msg(mem_pool* pool, const char* api_key, const char* secret_key, const char* user_id,
                  const char* msg_key, const char* msg);

