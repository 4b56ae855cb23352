/*
 * Runs one request over the command port. connect_with_deadline tries each resolved address under
 * a single deadline. cmd_client_exchange then sends the request as one frame and feeds received
 * bytes to a frame reader until it stops asking for more. Every wait goes through wait_ready
 * against that same deadline. The two JSON helpers build and take apart a doubly encoded envelope,
 * whose body is JSON text carried as a string.
 */
#include "remote/cmd_client.h"

#include <cjson/cJSON.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "core/unique_fd.h"
#include "remote/cmd_frame.h"

namespace {

using steady = std::chrono::steady_clock;

struct json_deleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// Clamped at 0 so that a passed deadline makes poll return at once; a negative timeout would block
// forever.
int ms_left(steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for `events`; false when the deadline passed.
bool wait_ready(int fd, short events, steady::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        // An EINTR retry recomputes the remaining time, so interruptions never extend the
        // deadline.
        int n = poll(&p, 1, ms_left(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

// A connected non-blocking socket, or an empty one with `error` set.
unique_fd connect_with_deadline(const char* host, const char* port, steady::time_point deadline, std::string* error,
                                bool* timed_out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, port, &hints, &res);
    if (rc != 0) {
        *error = std::string("cannot resolve ") + host + ":" + port + ": " + gai_strerror(rc);
        return unique_fd();
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    *error = std::string("cannot connect to ") + host + ":" + port;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        // Each address gets its own socket, which unique_fd closes on every continue.
        unique_fd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) continue;
        if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                *error += std::string(": ") + strerror(errno);
                continue;
            }
            // Once the deadline has passed, later addresses are polled with 0 and time out at once
            // unless their connect has already finished. timed_out stays set even if a later
            // address connects, but the fd is returned then and the flag goes unread.
            if (!wait_ready(fd.get(), POLLOUT, deadline)) {
                *timed_out = true;
                *error += ": timed out";
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            // When getsockopt itself fails, err stays 0 and the message uses errno instead.
            if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                *error += std::string(": ") + strerror(err != 0 ? err : errno);
                continue;
            }
        }
        error->clear();
        return fd;
    }
    return unique_fd();
}

}  // namespace

int cmd_client_exchange(const char* host, const char* port, const std::string& request, int timeout_ms,
                        std::string* reply, std::string* error) {
    // One deadline covers connecting, sending and receiving; a zero or negative timeout_ms makes
    // every wait give up at once.
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    reply->clear();
    bool timed_out = false;
    unique_fd fd = connect_with_deadline(host, port, deadline, error, &timed_out);
    // Any address that timed out makes the whole attempt a timeout; otherwise it counts as
    // unreachable.
    if (!fd) return timed_out ? CMD_CLIENT_TIMEOUT : CMD_CLIENT_UNREACHABLE;

    std::string frame;
    if (cmd_frame_build(&frame, request.data(), request.size()) != 0) {
        *error = "request too large for one frame";
        return CMD_CLIENT_BAD_REPLY;
    }
    size_t sent = 0;
    while (sent < frame.size()) {
        // On the non-blocking socket a full send buffer gives EAGAIN and a wait for room rather
        // than a stall. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        ssize_t n = send(fd.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd.get(), POLLOUT, deadline)) {
                *error = "timed out sending the request";
                return CMD_CLIENT_TIMEOUT;
            }
        } else {
            *error = std::string("the daemon closed the connection: ") + strerror(errno);
            return CMD_CLIENT_NO_REPLY;
        }
    }

    cmd_frame_reader reader;
    char buf[8192];
    // A close or a reset stops reading early, and the reader's state decides the result below.
    while (reader.status == CMD_FRAME_MORE) {
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n > 0) {
            cmd_frame_feed(&reader, buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_ready(fd.get(), POLLIN, deadline)) {
                *error = "timed out waiting for the reply";
                return CMD_CLIENT_TIMEOUT;
            }
        } else {
            break;  // a reset: judged below like a close
        }
    }
    if (reader.status == CMD_FRAME_DONE) {
        *reply = std::move(reader.text);
        return CMD_CLIENT_OK;
    }
    // A connection that ended before any header byte arrived counts as a refusal; a partial or
    // rejected frame counts as malformed.
    if (reader.head_got == 0) {
        *error = "the daemon closed the connection without a reply (request refused)";
        return CMD_CLIENT_NO_REPLY;
    }
    *error = "malformed reply frame";
    return CMD_CLIENT_BAD_REPLY;
}

// The body is printed first and stored as a string, so it is escaped inside the envelope. Code 5
// with params {} gives {"type":1,"body":"{\"cmdCode\":5,\"cmdBody\":\"{}\"}"}. Null params give an
// empty cmdBody, and a failed print gives an empty result.
std::string cmd_client_request_text(int code, const char* params_json) {
    json_ptr body(cJSON_CreateObject());
    cJSON_AddNumberToObject(body.get(), "cmdCode", code);
    cJSON_AddStringToObject(body.get(), "cmdBody", params_json != nullptr ? params_json : "");
    std::unique_ptr<char, decltype(&free)> body_text(cJSON_PrintUnformatted(body.get()), free);
    json_ptr envelope(cJSON_CreateObject());
    cJSON_AddNumberToObject(envelope.get(), "type", 1);
    cJSON_AddStringToObject(envelope.get(), "body", body_text ? body_text.get() : "");
    std::unique_ptr<char, decltype(&free)> text(cJSON_PrintUnformatted(envelope.get()), free);
    return text ? text.get() : "";
}

int cmd_client_parse_reply(const std::string& reply, int* response_code, std::string* description) {
    // A parse failure leaves a null tree; cJSON lookups on null yield null, so the string check
    // below rejects it.
    json_ptr envelope(cJSON_Parse(reply.c_str()));
    const cJSON* body_text = cJSON_GetObjectItemCaseSensitive(envelope.get(), "body");
    if (!cJSON_IsString(body_text) || body_text->valuestring == nullptr) return CMD_CLIENT_BAD_REPLY;
    // The body string is parsed again as JSON, reversing the nesting built by
    // cmd_client_request_text.
    json_ptr body(cJSON_Parse(body_text->valuestring));
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(body.get(), "responseCode");
    const cJSON* desc = cJSON_GetObjectItemCaseSensitive(body.get(), "description");
    // Both fields must be present, and the description must be null or a string; any other type is
    // rejected below.
    if (!cJSON_IsNumber(code) || desc == nullptr) return CMD_CLIENT_BAD_REPLY;
    *response_code = code->valueint;
    // A null description comes back as the text null, and a string comes back as its content
    // without quotes.
    if (cJSON_IsNull(desc)) {
        *description = "null";
    } else if (cJSON_IsString(desc) && desc->valuestring != nullptr) {
        *description = desc->valuestring;
    } else {
        return CMD_CLIENT_BAD_REPLY;
    }
    return CMD_CLIENT_OK;
}
