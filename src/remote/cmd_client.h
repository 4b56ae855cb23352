// The client side of the command port: one framed request, one framed reply, with a
// deadline on the whole exchange. Used by tarsa_ctl, the tests and the benchmark.
//
// Any thread; no shared state.
#pragma once

#include <string>

enum : int {
    CMD_CLIENT_OK = 0,
    CMD_CLIENT_UNREACHABLE = -1,  // no connection could be made (nothing listening, bad host)
    CMD_CLIENT_NO_REPLY = -2,     // connected, but the daemon closed without a reply frame
    CMD_CLIENT_BAD_REPLY = -3,    // the reply frame or its envelope is malformed
    CMD_CLIENT_TIMEOUT = -4,      // the deadline passed
};

// Connects to host:port (a name or address; a port number or service name), sends
// `request` in one frame, reads the reply frame into `reply`. One of CMD_CLIENT_*;
// `error` says what went wrong in words.
int cmd_client_exchange(const char* host, const char* port, const std::string& request, int timeout_ms,
                        std::string* reply, std::string* error);

// The text of a type 1 request: {"type":1,"body":"{\"cmdCode\":code,\"cmdBody\":\"params\"}"}.
// `params_json` is the JSON text of the parameter object, or null for none.
std::string cmd_client_request_text(int code, const char* params_json);

// Takes a reply envelope apart: the response code and the description's JSON text
// ("null" when the description is null). CMD_CLIENT_OK or CMD_CLIENT_BAD_REPLY.
int cmd_client_parse_reply(const std::string& reply, int* response_code, std::string* description);
