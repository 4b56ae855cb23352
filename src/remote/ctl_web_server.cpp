// `tarsa_ctl serve`: the HTTP side of the web page (libmicrohttpd). The routes and the
// interface are in ctl_web.cpp; this file listens, judges each request at its
// headers, collects a POST body and sends the answer.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/settings.h"
#include "remote/ctl_web.h"
#include "remote/tarsa_ctl.h"

namespace {

// Read-only once the server runs; the polling thread reads it for every request.
struct serve_state {
    // The options used to reach the daemon, handed unchanged to ctl_web_handle for each request
    // that passes the gate.
    ctl_options opts;
    // The rules that ctl_web_check applies to each request's local address, headers and
    // credentials, built once from the settings.
    ctl_web_gate gate;
};

// A command body larger than this is refused: the daemon keeps at most 1 KiB of a URL.
constexpr size_t kMaxBody = 16 * 1024;
// Passed as MHD_OPTION_CONNECTION_LIMIT, so libmicrohttpd accepts at most this many connections at
// once.
constexpr unsigned kMaxConnections = 32;
// Passed as MHD_OPTION_CONNECTION_TIMEOUT: a connection idle this many seconds is closed by
// libmicrohttpd.
constexpr unsigned kIdleSeconds = 30;

// Per-request state, created only after the gate passes the headers and freed in on_completed. A
// non-null *req_cls tells on_request that the headers were already judged.
struct request_state {
    std::string body;
    // Set once a chunk would push the body past kMaxBody; that chunk is not appended, and the
    // final call answers 413.
    bool too_large = false;
};

// unique_ptr deleters that hand each libmicrohttpd object back to its own release function.
struct mhd_stopper {
    void operator()(MHD_Daemon* d) const { MHD_stop_daemon(d); }
};
using mhd_ptr = std::unique_ptr<MHD_Daemon, mhd_stopper>;

struct mhd_response_deleter {
    void operator()(MHD_Response* r) const { MHD_destroy_response(r); }
};
using response_ptr = std::unique_ptr<MHD_Response, mhd_response_deleter>;

struct mhd_text_deleter {
    void operator()(char* p) const { MHD_free(p); }
};
using mhd_text = std::unique_ptr<char, mhd_text_deleter>;

// Sent with every answer. The page's script and style come from this server only,
// so an injected tag could not run even if a name slipped through unescaped.
const char* const kCommonHeaders[][2] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
     "base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
};

// MHD_RESPMEM_MUST_COPY makes libmicrohttpd keep its own copy of the body, so r may be destroyed
// once this returns. The result is null when the response cannot be created, and no headers are
// added then.
response_ptr make_response(const ctl_web_reply& r) {
    response_ptr resp(MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()),
                                                      MHD_RESPMEM_MUST_COPY));
    if (!resp) return resp;
    MHD_add_response_header(resp.get(), MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type);
    for (const auto& h : kCommonHeaders) MHD_add_response_header(resp.get(), h[0], h[1]);
    // The Allow header is added only for replies that name one.
    if (r.allow != nullptr) MHD_add_response_header(resp.get(), MHD_HTTP_HEADER_ALLOW, r.allow);
    return resp;
}

// MHD_queue_response takes its own reference, so releasing resp on return is expected. Returning
// MHD_NO when no response could be built makes libmicrohttpd close the connection.
MHD_Result send_reply(MHD_Connection* c, const ctl_web_reply& r) {
    response_ptr resp = make_response(r);
    if (!resp) return MHD_NO;
    return MHD_queue_response(c, static_cast<unsigned>(r.status), resp.get());
}

// Example: error_json(413, "bad_request", "The request body is too large.") gives status 413 and
// {"error":"The request body is too large.","code":"bad_request"}, with no Allow header.
ctl_web_reply error_json(int status, const char* code, const char* message) {
    return {status, "application/json",
            std::string("{\"error\":\"") + message + "\",\"code\":\"" + code + "\"}", nullptr};
}

// "192.168.1.1:8090" or "[fd00::1]:8090": where this connection came in.
std::string local_address(MHD_Connection* c) {
    // This is the connection's own socket, so getsockname below gives the local end (the address
    // the client connected to), not the client's address.
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    // Every failure here yields an empty string, and that empty string is what ctl_web_check then
    // receives.
    if (info == nullptr) return "";
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "";
    }
    // IPv6 hosts are bracketed so that the colon before the port stays unambiguous.
    if (ss.ss_family == AF_INET6) return std::string("[") + host + "]:" + port;
    return std::string(host) + ":" + port;
}

// Answers a request that the gate turned away.
MHD_Result refuse(MHD_Connection* c, int verdict, const char* method, const char* url) {
    // A missing or wrong password gets a 401 with a Basic challenge for the realm "tarsa
    // downloads", so a browser prompts and retries. Unlike the 403 below, it is not logged.
    if (verdict == CTL_WEB_NEED_AUTH) {
        ctl_web_reply r = error_json(401, "auth", "This page needs the password of the download service.");
        response_ptr resp = make_response(r);
        if (!resp) return MHD_NO;
        return MHD_queue_basic_auth_fail_response(c, "tarsa downloads", resp.get());
    }
    // Every other verdict is logged to stderr and answered 403; any verdict other than
    // CTL_WEB_BAD_HOST is reported as a request from another site.
    const char* why = verdict == CTL_WEB_BAD_HOST ? "its Host is not this server" : "it comes from another web site";
    fprintf(stderr, "tarsa_ctl: refused %s %s: %s\n", method, url, why);
    return send_reply(c, error_json(403, "forbidden",
                                    "Refused: this request does not come from the download page of this router."));
}

// libmicrohttpd calls this several times per request. The first call has headers only (*req_cls
// null), then there is one call per body chunk. The last call has *upload_data_size 0 and must
// queue the answer.
MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char* /*version*/,
                      const char* upload_data, size_t* upload_data_size, void** req_cls) {
    const auto* st = static_cast<const serve_state*>(cls);
    auto* rs = static_cast<request_state*>(*req_cls);
    if (rs == nullptr) {
        // First call, headers only: judge the request before reading any body.
        const char* host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        const char* origin = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ORIGIN);
        char* password = nullptr;
        // Both texts come from libmicrohttpd and are released with MHD_free when these guards
        // leave scope. Without Basic credentials, user is null and password stays null.
        mhd_text user(MHD_basic_auth_get_username_password(c, &password));
        mhd_text password_owner(password);
        // The gate sees the local address, the Host and Origin headers (either may be null) and
        // the credentials.
        int verdict = ctl_web_check(st->gate, local_address(c), host, origin, user.get(), password);
        // Answering at the headers means a refused POST never has its body buffered.
        if (verdict != CTL_WEB_PASS) return refuse(c, verdict, method, url);
        *req_cls = new request_state;
        return MHD_YES;
    }
    // Each chunk must be marked consumed by zeroing *upload_data_size, or libmicrohttpd offers it
    // again.
    if (*upload_data_size > 0) {
        // Example: with 15360 bytes held, a 2048-byte chunk makes 17408 > 16384, so the request is
        // marked too large and that chunk is dropped.
        if (rs->body.size() + *upload_data_size > kMaxBody) {
            rs->too_large = true;  // the rest is read and dropped; the answer comes at the end
        } else {
            rs->body.append(upload_data, *upload_data_size);
        }
        *upload_data_size = 0;
        return MHD_YES;
    }
    // The final call: an oversized body is answered 413 only here, after all of it has been read.
    if (rs->too_large) return send_reply(c, error_json(413, "bad_request", "The request body is too large."));
    // Otherwise the route handler builds the reply from the method, the URL and the collected
    // body, with ctl_port_exchange passed as its exchange function.
    return send_reply(c, ctl_web_handle(st->opts, ctl_port_exchange, method, url, rs->body));
}

// Runs when a request ends for any reason, including a refusal. For a refusal no state was
// created, and deleting the null pointer does nothing.
void on_completed(void* /*cls*/, MHD_Connection* /*c*/, void** req_cls, MHD_RequestTerminationCode /*why*/) {
    delete static_cast<request_state*>(*req_cls);
    *req_cls = nullptr;
}

// Every libmicrohttpd log line goes to stderr behind this prefix.
void on_log(void* /*cls*/, const char* fmt, va_list ap) {
    fputs("tarsa_ctl: web server: ", stderr);
    vfprintf(stderr, fmt, ap);
}

// A resolved listen address; ipv6 selects MHD_USE_IPv6 so that the daemon opens a socket of the
// matching family.
struct listen_address {
    sockaddr_storage addr{};
    bool ipv6 = false;
};

// "ADDR:PORT" or "[V6ADDR]:PORT" (ADDR may be a name) into a socket address.
bool parse_listen(const std::string& text, listen_address* out, std::string* error) {
    // The last colon splits host from port, so the colons inside a bracketed IPv6 address stay
    // with the host: "[fd00::1]:8090" gives host "[fd00::1]" and port "8090".
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        *error = "--listen needs ADDRESS:PORT, not " + text;
        return false;
    }
    std::string host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    // Brackets are stripped for getaddrinfo.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With an empty host (":8090"), AI_PASSIVE yields the wildcard address; AI_NUMERICSERV makes a
    // port name fail instead of being looked up.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        *error = "cannot use " + text + " as the address to serve: " + gai_strerror(rc);
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    // Only the first result is used, so a name resolving to several addresses is served on the
    // first one only.
    memcpy(&out->addr, res->ai_addr, res->ai_addrlen);
    out->ipv6 = res->ai_family == AF_INET6;
    return true;
}

int run_serve(const ctl_options& opts, const std::vector<std::string>& args) {
    // The setting gives the default and --listen overrides it; when --listen is repeated, the last
    // one wins.
    std::string listen = vn_setting("TARSA_WEB_LISTEN", "127.0.0.1:8090");
    for (size_t i = 0; i < args.size(); i++) {
        // Any other argument, including --listen without a value, is a usage error.
        if (args[i] == "--listen" && i + 1 < args.size()) {
            listen = args[++i];
        } else {
            return ctl_fail(CTL_EXIT_USAGE, "serve takes only --listen ADDRESS:PORT");
        }
    }
    listen_address where;
    std::string error;
    if (!parse_listen(listen, &where, &error)) return ctl_fail(CTL_EXIT_USAGE, error);

    serve_state state{opts, ctl_web_gate_from_settings()};
    // The server's thread inherits this mask: the signals that end serving reach the
    // main thread's sigwait below, and a client that hangs up does not end the program.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // MHD_USE_AUTO_INTERNAL_THREAD gives libmicrohttpd its own thread, so on_request runs off the
    // main thread while the main thread waits in sigwait.
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG | (where.ipv6 ? MHD_USE_IPv6 : 0);
    // state lives on this stack frame and must outlive the daemon; daemon.reset() below stops the
    // server before the frame ends.
    mhd_ptr daemon(MHD_start_daemon(flags, 0, nullptr, nullptr, on_request, &state,
                                    MHD_OPTION_EXTERNAL_LOGGER, on_log, nullptr,
                                    MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&where.addr),
                                    MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
                                    MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
                                    MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr,
                                    MHD_OPTION_END));
    if (!daemon) return ctl_fail(CTL_EXIT_LISTEN, "cannot serve on " + listen + " (address in use or not of this host?)");
    // The bound port is read back from the daemon, so a listen port of 0 shows the port the system
    // chose.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon.get(), MHD_DAEMON_INFO_BIND_PORT);
    unsigned port = info != nullptr ? info->port : 0;
    // The shown host is the listen text before its last colon, with any brackets kept.
    std::string shown = listen.substr(0, listen.rfind(':'));
    printf("serving http://%s:%u/ for the daemon at %s:%s (Ctrl-C ends)\n", shown.c_str(), port, opts.host.c_str(),
           opts.port.c_str());
    fflush(stdout);

    int sig = 0;
    // Blocks until SIGINT or SIGTERM arrives; which of the two arrived is not used.
    sigwait(&stop_signals, &sig);
    // Stops the server while state is still alive.
    daemon.reset();
    return CTL_EXIT_OK;
}

// The one command this file adds to tarsa_ctl's command table.
const ctl_command kWebCommands[] = {
    {"serve", "[--listen ADDRESS:PORT]", "serve the download page to browsers (default 127.0.0.1:8090)", run_serve},
};

}  // namespace

std::span<const ctl_command> ctl_web_commands() { return kWebCommands; }
