// The web page's routes and JSON interface, and the request gate (see ctl_web.h).
#include "remote/ctl_web.h"

#include <cjson/cJSON.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/settings.h"
#include "remote/cmd_process.h"
#include "remote/ctl_web_page.h"

namespace {

// Every JSON answer is built here: the body is the printed cJSON tree and the Allow header stays
// unset, so a 405 answer sets it afterwards.
ctl_web_reply json_reply(int status, const cJSON* body) { return {status, "application/json", ctl_json_print(body), nullptr}; }

// Error codes of the interface, for the page to tell cases apart.
constexpr const char* kErrUnreachable = "unreachable";  // the daemon does not answer
constexpr const char* kErrRefused = "refused";          // it answered with no reply or a refusal
constexpr const char* kErrNoDisk = "no_disk";           // it has no download directory
constexpr const char* kErrListFull = "list_full";
constexpr const char* kErrBadRequest = "bad_request";
constexpr const char* kErrNotFound = "not_found";
constexpr const char* kErrMethod = "method";

// Builds the failure shape of the whole interface, {"error": message, "code": code}: the page
// shows `error` to the user and can tell cases apart by `code`.
ctl_web_reply error_reply(int status, const char* code, const std::string& message) {
    ctl_json body(cJSON_CreateObject());
    cJSON_AddStringToObject(body.get(), "error", message.c_str());
    cJSON_AddStringToObject(body.get(), "code", code);
    return json_reply(status, body.get());
}

// Shared by /api/files, /api/disk and the by-key changes, which all answer 503 with code no_disk
// in the cases they map to a missing download disk.
constexpr const char* kNoDiskText = "The router has no download disk: attach the USB disk, or check its folder.";

// One command port exchange; on success `result` holds the daemon's result value
// and the reply is empty, otherwise the reply is the error to send.
struct port_result {
    // Owns the parsed daemon answer; it stays null whenever the exchange or the parse failed, and
    // ok() tests exactly that.
    ctl_json result;
    // Left at its defaults (status 200, empty body) when `result` is set; it is meant to be read
    // only when ok() is false.
    ctl_web_reply failure;
    bool ok() const { return result != nullptr; }
};

// Prints `params` to text, or passes no text when it is null, then runs one exchange.
// CTL_EXIT_UNREACHABLE becomes 502 unreachable; any other non-OK code becomes 502 refused, with
// the exchange's error text appended. On success the description is parsed as JSON.
port_result ask_daemon(const ctl_options& opts, ctl_web_exchange_fn exchange, int code, const cJSON* params) {
    std::string params_text = params != nullptr ? ctl_json_print(params) : "";
    std::string description;
    std::string error;
    port_result r;
    int rc = exchange(opts, code, params != nullptr ? &params_text : nullptr, &description, &error, nullptr);
    if (rc == CTL_EXIT_UNREACHABLE) {
        r.failure = error_reply(502, kErrUnreachable, "The download service does not answer: " + error);
    } else if (rc != CTL_EXIT_OK) {
        r.failure = error_reply(502, kErrRefused, "The download service refused the request: " + error);
    } else {
        // A literal JSON null parses to a non-null cJSON item, so ok() is still true for it;
        // api_files depends on this to see its no-disk answer.
        r.result.reset(cJSON_Parse(description.c_str()));
        if (!r.result) r.failure = error_reply(502, kErrRefused, "The download service sent a malformed answer.");
    }
    return r;
}

// For an answer of the wrong shape; the printed answer goes into the message so the page shows
// what arrived.
ctl_web_reply unexpected(const cJSON* result) {
    return error_reply(502, kErrRefused, "The download service gave an unexpected answer: " + ctl_json_print(result));
}

// ---- Queries ---------------------------------------------------------------------

ctl_web_reply api_tasks(const ctl_options& opts, ctl_web_exchange_fn exchange) {
    // The daemon's list is an array of task objects. Each is copied under the page's names: md5
    // becomes key, totalSize sizeKiB, downloadSize doneKiB.
    port_result r = ask_daemon(opts, exchange, CMD_GET_DOWNLOADING_LIST, nullptr);
    if (!r.ok()) return std::move(r.failure);
    if (!cJSON_IsArray(r.result.get())) return unexpected(r.result.get());
    ctl_json body(cJSON_CreateObject());
    cJSON* tasks = cJSON_AddArrayToObject(body.get(), "tasks");
    const cJSON* t = nullptr;
    cJSON_ArrayForEach(t, r.result.get()) {
        // Both numbers go to ctl_state_name, so the name the page sees can depend on the error
        // code as well as the state.
        int state = static_cast<int>(ctl_json_number(t, "state"));
        int error_code = static_cast<int>(ctl_json_number(t, "errorCode"));
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "key", ctl_json_text(t, "md5"));
        cJSON_AddStringToObject(o, "name", ctl_json_text(t, "name"));
        cJSON_AddStringToObject(o, "state", ctl_state_name(state, error_code));
        cJSON_AddNumberToObject(o, "errorCode", error_code);
        cJSON_AddNumberToObject(o, "sizeKiB", ctl_json_number(t, "totalSize"));
        cJSON_AddNumberToObject(o, "doneKiB", ctl_json_number(t, "downloadSize"));
        // Speed is passed on only for state 1; for every other state 0 is sent, whatever the
        // daemon reported.
        cJSON_AddNumberToObject(o, "speedKiB", state == 1 ? ctl_json_number(t, "speed") : 0);
        cJSON_AddItemToArray(tasks, o);
    }
    return json_reply(200, body.get());
}

ctl_web_reply api_files(const ctl_options& opts, ctl_web_exchange_fn exchange) {
    port_result r = ask_daemon(opts, exchange, CMD_GET_FILE_VIDEOS, nullptr);
    if (!r.ok()) return std::move(r.failure);
    // A null result is the no-disk answer. It is tested before the array test, which would
    // otherwise report it as unexpected.
    if (cJSON_IsNull(r.result.get())) return error_reply(503, kErrNoDisk, kNoDiskText);
    if (!cJSON_IsArray(r.result.get())) return unexpected(r.result.get());
    ctl_json body(cJSON_CreateObject());
    cJSON* files = cJSON_AddArrayToObject(body.get(), "files");
    const cJSON* f = nullptr;
    cJSON_ArrayForEach(f, r.result.get()) {
        cJSON* o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "name", ctl_json_text(f, "name"));
        cJSON_AddNumberToObject(o, "sizeKiB", ctl_json_number(f, "totalSize"));
        cJSON_AddStringToObject(o, "dlna", ctl_json_text(f, "dlna"));
        cJSON_AddStringToObject(o, "key", ctl_json_text(f, "md5"));
        cJSON_AddItemToArray(files, o);
    }
    return json_reply(200, body.get());
}

ctl_web_reply api_disk(const ctl_options& opts, ctl_web_exchange_fn exchange) {
    port_result r = ask_daemon(opts, exchange, CMD_GET_PARTITION_INFO, nullptr);
    if (!r.ok()) return std::move(r.failure);
    const cJSON* p = r.result.get();
    if (!cJSON_IsObject(p)) return unexpected(p);
    int error_code = static_cast<int>(ctl_json_number(p, "errorCode"));
    // errorCode -2 is answered as no disk (503); any other non-zero code is a failure to read the
    // disk size (502).
    if (error_code == -2) return error_reply(503, kErrNoDisk, kNoDiskText);
    if (error_code != 0) return error_reply(502, kErrRefused, "The download service cannot read the disk size.");
    ctl_json body(cJSON_CreateObject());
    // The size numbers are passed on unchanged from usedSize and totalSize, under the page's MiB
    // names.
    cJSON_AddStringToObject(body.get(), "disk", ctl_json_text(p, "disk"));
    cJSON_AddStringToObject(body.get(), "path", ctl_json_text(p, "path"));
    cJSON_AddNumberToObject(body.get(), "usedMiB", ctl_json_number(p, "usedSize"));
    cJSON_AddNumberToObject(body.get(), "totalMiB", ctl_json_number(p, "totalSize"));
    return json_reply(200, body.get());
}

// ---- Changes ---------------------------------------------------------------------

// The text member `key` of the request body, which must be a JSON object holding it
// non-empty; null with `failure` set otherwise. `req` keeps the parsed body.
const char* body_text(std::string_view body, const char* key, ctl_json* req, ctl_web_reply* failure) {
    // `req` owns the parsed tree and the returned text is read from it, so the caller keeps `req`
    // alive while it uses that text. Invalid JSON, an array or a bare string all fail the object
    // test and get 400.
    req->reset(cJSON_ParseWithLength(body.data(), body.size()));
    if (!cJSON_IsObject(req->get())) {
        *failure = error_reply(400, kErrBadRequest, "The request body must be a JSON object.");
        return nullptr;
    }
    const char* v = ctl_json_text(req->get(), key);
    // An empty text is refused like a wrong body, with a 400 that names the member the request
    // needs.
    if (*v != '\0') return v;
    *failure = error_reply(400, kErrBadRequest, std::string("The request needs a \"") + key + "\" text.");
    return nullptr;
}

bool is_task_key(const char* key) {
    // strspn counts the leading hex digits, so with a length of 32 it reaches 32 only when every
    // character is hex. "0123456789abcdef0123456789abcdeg" counts 31 and is refused; both letter
    // cases pass.
    return strlen(key) == 32 && strspn(key, "0123456789abcdefABCDEF") == 32;
}

ctl_web_reply api_add(const ctl_options& opts, ctl_web_exchange_fn exchange, std::string_view body) {
    ctl_web_reply failure;
    ctl_json req;
    const char* url = body_text(body, "url", &req, &failure);
    if (url == nullptr) return failure;
    ctl_json params(cJSON_CreateObject());
    cJSON_AddStringToObject(params.get(), "url", url);
    const char* name = ctl_json_text(req.get(), "name");
    // `name` is optional and is added to the parameters only when non-empty, so the daemon never
    // receives an empty name.
    if (*name != '\0') cJSON_AddStringToObject(params.get(), "name", name);

    port_result r = ask_daemon(opts, exchange, CMD_ADD_DOWNLOAD, params.get());
    if (!r.ok()) return std::move(r.failure);
    // errorCode 1 is answered as a full list (409). Otherwise the answer must carry the new task's
    // md5, which the page gets back as `key`; without it the answer is unexpected.
    if (ctl_json_number(r.result.get(), "errorCode") == 1) {
        return error_reply(409, kErrListFull, "The download list is full: remove a download first.");
    }
    const char* key = ctl_json_text(r.result.get(), "md5");
    if (*key == '\0') return unexpected(r.result.get());
    ctl_json out(cJSON_CreateObject());
    cJSON_AddStringToObject(out.get(), "key", key);
    return json_reply(200, out.get());
}

// The body of every accepted change: the member that named the target, echoed back, plus "result":
// "accepted".
ctl_web_reply accepted(const char* what, const char* value) {
    ctl_json out(cJSON_CreateObject());
    cJSON_AddStringToObject(out.get(), what, value);
    cJSON_AddStringToObject(out.get(), "result", "accepted");
    return json_reply(200, out.get());
}

ctl_web_reply api_by_key(const ctl_options& opts, ctl_web_exchange_fn exchange, std::string_view body, int code) {
    ctl_web_reply failure;
    ctl_json req;
    const char* key = body_text(body, "key", &req, &failure);
    if (key == nullptr) return failure;
    // The key's format is checked here, so a malformed key is a 400 and never reaches the daemon.
    if (!is_task_key(key)) return error_reply(400, kErrBadRequest, "A task key is 32 hexadecimal digits.");
    ctl_json params(cJSON_CreateObject());
    cJSON_AddStringToObject(params.get(), "md5", key);
    port_result r = ask_daemon(opts, exchange, code, params.get());
    if (!r.ok()) return std::move(r.failure);
    // One function serves /api/start, /api/pause and /api/remove with their own command codes. A
    // deny from any of them is answered as no disk, accept as success, and anything else as
    // unexpected.
    if (ctl_json_is(r.result.get(), "deny")) return error_reply(503, kErrNoDisk, kNoDiskText);
    if (!ctl_json_is(r.result.get(), "accept")) return unexpected(r.result.get());
    return accepted("key", key);
}

// The name is sent to the daemon as given. Whether it is a file of the download folder is left to
// the daemon, and its deny becomes a 409.
ctl_web_reply api_delete_file(const ctl_options& opts, ctl_web_exchange_fn exchange, std::string_view body) {
    ctl_web_reply failure;
    ctl_json req;
    const char* name = body_text(body, "name", &req, &failure);
    if (name == nullptr) return failure;
    ctl_json params(cJSON_CreateObject());
    cJSON_AddStringToObject(params.get(), "name", name);
    port_result r = ask_daemon(opts, exchange, CMD_REMOVE_DOWNLOADED, params.get());
    if (!r.ok()) return std::move(r.failure);
    if (ctl_json_is(r.result.get(), "deny")) {
        return error_reply(409, kErrRefused,
                           std::string("The download service refused to delete \"") + name +
                               "\": it is not a file of the download folder, or there is no download disk.");
    }
    if (!ctl_json_is(r.result.get(), "accept")) return unexpected(r.result.get());
    return accepted("name", name);
}

// ---- Routes ----------------------------------------------------------------------

enum class route_kind { page, query, change };

// One entry of the route table. content_type and text are set only for page routes; query and
// change routes leave them null.
struct route {
    const char* path;
    route_kind kind;
    const char* content_type;  // of a page route
    const char* text;          // of a page route
};

// ctl_web_handle scans this table in order and matches paths exactly. Every query and change path
// listed here also needs a case in run_route, whose last line takes whatever is left.
const route kRoutes[] = {
    {"/", route_kind::page, "text/html; charset=utf-8", kCtlWebHtml},
    {"/app.css", route_kind::page, "text/css; charset=utf-8", kCtlWebCss},
    {"/app.js", route_kind::page, "text/javascript; charset=utf-8", kCtlWebJs},
    {"/api/tasks", route_kind::query, nullptr, nullptr},
    {"/api/files", route_kind::query, nullptr, nullptr},
    {"/api/disk", route_kind::query, nullptr, nullptr},
    {"/api/add", route_kind::change, nullptr, nullptr},
    {"/api/start", route_kind::change, nullptr, nullptr},
    {"/api/pause", route_kind::change, nullptr, nullptr},
    {"/api/remove", route_kind::change, nullptr, nullptr},
    {"/api/delete-file", route_kind::change, nullptr, nullptr},
};

// Called only with a query or change path from kRoutes, so the final fall-through can only be
// /api/delete-file. A path added to the table without a case here would be sent there as well.
ctl_web_reply run_route(const ctl_options& opts, ctl_web_exchange_fn exchange, std::string_view path,
                        std::string_view body) {
    if (path == "/api/tasks") return api_tasks(opts, exchange);
    if (path == "/api/files") return api_files(opts, exchange);
    if (path == "/api/disk") return api_disk(opts, exchange);
    if (path == "/api/add") return api_add(opts, exchange, body);
    if (path == "/api/start") return api_by_key(opts, exchange, body, CMD_START_DOWNLOAD);
    if (path == "/api/pause") return api_by_key(opts, exchange, body, CMD_PAUSE_DOWNLOAD);
    if (path == "/api/remove") return api_by_key(opts, exchange, body, CMD_REMOVE_DOWNLOADING);
    return api_delete_file(opts, exchange, body);
}

// Host names compare without regard to case. The lengths are checked first, so strncasecmp
// compares the whole of both: "Router.LAN:8090" equals "router.lan:8090".
bool host_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The port of "host:port" or "[v6]:port"; empty when none is given.
std::string_view port_of(std::string_view host) {
    // The last colon is used, so an IPv6 address keeps its inner colons: "[::1]:8090" gives
    // "8090", and "router.lan" gives nothing.
    size_t colon = host.rfind(':');
    if (colon == std::string_view::npos) return {};
    size_t bracket = host.rfind(']');
    // A bracket after the last colon means that colon lies inside an IPv6 literal with no port, as
    // in "[::1]".
    if (bracket != std::string_view::npos && bracket > colon) return {};
    return host.substr(colon + 1);
}

bool names_this_server(const ctl_web_gate& gate, std::string_view local, std::string_view host) {
    if (host.empty()) return false;
    // A browser leaves out port 80.
    std::string_view local_port = port_of(local);
    std::string with_port(host);
    if (port_of(host).empty()) with_port += ":80";
    if (host_equal(with_port, local)) return true;
    for (const std::string& h : gate.hosts) {
        std::string name = h;
        if (port_of(name).empty()) name += ":" + std::string(local_port);
        if (host_equal(with_port, name)) return true;
    }
    return false;
}

// The lengths are compared first, so CRYPTO_memcmp runs only over data of equal length; its
// running time does not depend on where the bytes differ. A value the request did not carry (null)
// never matches.
bool same_secret(const std::string& want, const char* given) {
    return given != nullptr && strlen(given) == want.size() && CRYPTO_memcmp(want.data(), given, want.size()) == 0;
}

}  // namespace

ctl_web_reply ctl_web_handle(const ctl_options& opts, ctl_web_exchange_fn exchange, std::string_view method,
                             std::string_view path, std::string_view body) {
    // /index.html is answered as the page at "/".
    if (path == "/index.html") path = "/";
    for (const route& r : kRoutes) {
        if (path != r.path) continue;
        // Page and query routes take GET or HEAD, and change routes take POST only. A wrong method
        // gets a 405 whose Allow header lists the methods that route takes.
        bool reading = method == "GET" || method == "HEAD";
        if (r.kind != route_kind::change && !reading) {
            ctl_web_reply e = error_reply(405, kErrMethod, "Use GET here.");
            e.allow = "GET, HEAD";
            return e;
        }
        if (r.kind == route_kind::change && method != "POST") {
            ctl_web_reply e = error_reply(405, kErrMethod, "Changes are made with POST only.");
            e.allow = "POST";
            return e;
        }
        // Page routes answer with the built-in text, copied into the reply body; the daemon is not
        // asked.
        if (r.kind == route_kind::page) return {200, r.content_type, r.text, nullptr};
        return run_route(opts, exchange, path, body);
    }
    return error_reply(404, kErrNotFound, "No such page.");
}

// The checks run in the order Host, Origin, password, and the first one that fails decides the
// answer.
int ctl_web_check(const ctl_web_gate& gate, std::string_view local, const char* host, const char* origin,
                  const char* user, const char* password) {
    // The Host is checked first: a page of another site that re-points its own name
    // at the router sends that name, and same-origin rules do not protect us then.
    if (host == nullptr || !names_this_server(gate, local, host)) return CTL_WEB_BAD_HOST;
    if (origin != nullptr) {
        std::string_view o = origin;
        constexpr std::string_view scheme = "http://";
        if (o.substr(0, scheme.size()) != scheme || !names_this_server(gate, local, o.substr(scheme.size()))) {
            return CTL_WEB_BAD_ORIGIN;
        }
    }
    // With no password set, user and password are not looked at; otherwise both must match the
    // settings exactly.
    if (!gate.password.empty() && !(same_secret(gate.user, user) && same_secret(gate.password, password))) {
        return CTL_WEB_NEED_AUTH;
    }
    return CTL_WEB_PASS;
}

ctl_web_gate ctl_web_gate_from_settings() {
    ctl_web_gate gate;
    std::string hosts = vn_setting("TARSA_WEB_HOSTS", "");
    size_t start = 0;
    // Splits on commas and trims spaces and tabs from each piece, skipping empty pieces:
    // "router.lan, nas.lan:8090," gives two names and an empty setting gives none. The loop runs
    // while start <= size so that the last piece, after the final comma, is read.
    while (start <= hosts.size()) {
        size_t comma = hosts.find(',', start);
        if (comma == std::string::npos) comma = hosts.size();
        std::string name = hosts.substr(start, comma - start);
        name.erase(0, name.find_first_not_of(" \t"));
        name.erase(name.find_last_not_of(" \t") + 1);
        if (!name.empty()) gate.hosts.push_back(name);
        start = comma + 1;
    }
    // The user defaults to "admin". The password's empty default turns authentication off.
    gate.user = vn_setting("TARSA_WEB_USER", "admin");
    gate.password = vn_setting("TARSA_WEB_PASSWORD", "");
    return gate;
}
