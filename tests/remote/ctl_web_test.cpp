// The web page's interface and gate without a daemon: each interface request against
// a stand-in command port answer (what it must ask the daemon, what it must send back),
// and the Host/Origin/password judgement of requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/cmd_process.h"
#include "remote/ctl_web.h"

namespace {

// What the stand-in command port answers, and what it was asked.
struct Exchange {
    // rc is what fake_exchange returns, and description and error are copied into the handler's
    // outputs. codes and params grow by one entry per command sent.
    int rc = CTL_EXIT_OK;
    std::string description;
    std::string error;
    std::vector<int> codes;
    std::vector<std::string> params;
};
// Shared by call(), fake_exchange and the checks after each call. call() resets it, so codes holds
// only the commands of the current request.
Exchange g_port;

// Records the command code and its parameters, with "-" when none are passed, so a case expecting
// "-" shows that no parameters were sent. It then hands back the set description and error and
// returns rc. The last output string is left untouched.
int fake_exchange(const ctl_options&, int code, const std::string* params_json, std::string* description,
                  std::string* error, std::string*) {
    g_port.codes.push_back(code);
    g_port.params.push_back(params_json != nullptr ? *params_json : "-");
    *description = g_port.description;
    *error = g_port.error;
    return g_port.rc;
}

// Resets g_port, sets the exchange result and the daemon's answer, and runs ctl_web_handle with
// default options. The error text is always connection refused.
ctl_web_reply call(const char* method, const char* path, const char* body, int rc, const char* description) {
    g_port = Exchange{};
    g_port.rc = rc;
    g_port.description = description;
    g_port.error = "connection refused";
    return ctl_web_handle(ctl_options{}, fake_exchange, method, path, body);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CtlWebInterface, MapsEachRequestOntoOneCommandAndItsAnswer) {
    // One request, what fake_exchange answers, and what the reply and the command sent must be.
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int rc;                   // of the command port exchange
        const char* description;  // the daemon's result
        int status;
        const char* reply_has;
        int code;            // command sent, 0: none
        const char* params;  // parameters sent
    };
    // Worked through the first case: state 1 becomes downloading and state 4 becomes no disk.
    // totalSize, downloadSize and speed pass unchanged as sizeKiB, doneKiB and speedKiB (2048,
    // 512, 300), md5 becomes key, and id and url are dropped. An empty name is left out of the add
    // parameters. The key keeps its letter case in the md5 parameter. A deny means no_disk (503)
    // for start but refused (409) for delete-file. A null files list or disk errorCode -2 means
    // no_disk, and errorCode -1 means 502.
    const Case cases[] = {
        // Queries, reshaped for the page.
        {"GET", "/api/tasks", "", 0,
         R"([{"speed":300,"state":1,"errorCode":0,"totalSize":2048,"downloadSize":512,"id":"","name":"a.mp4","url":null,"md5":"k1"},)"
         R"({"speed":99,"state":4,"errorCode":13,"totalSize":0,"downloadSize":0,"id":"","name":"b","url":null,"md5":"k2"}])",
         200,
         R"({"tasks":[{"key":"k1","name":"a.mp4","state":"downloading","errorCode":0,"sizeKiB":2048,"doneKiB":512,"speedKiB":300},)"
         R"({"key":"k2","name":"b","state":"no disk","errorCode":13,"sizeKiB":0,"doneKiB":0,"speedKiB":0}]})",
         CMD_GET_DOWNLOADING_LIST, "-"},
        {"GET", "/api/tasks", "", 0, "[]", 200, R"({"tasks":[]})", CMD_GET_DOWNLOADING_LIST, "-"},
        {"GET", "/api/files", "", 0, R"([{"name":"a.mp4","totalSize":2048,"id":"","dlna":"http://d/a","md5":"k1"}])", 200,
         R"({"files":[{"name":"a.mp4","sizeKiB":2048,"dlna":"http://d/a","key":"k1"}]})", CMD_GET_FILE_VIDEOS, "-"},
        {"GET", "/api/files", "", 0, "null", 503, R"("code":"no_disk")", CMD_GET_FILE_VIDEOS, "-"},
        {"GET", "/api/disk", "", 0, R"({"errorCode":0,"usedSize":100,"totalSize":400,"disk":"sda1","path":"dl"})", 200,
         R"({"disk":"sda1","path":"dl","usedMiB":100,"totalMiB":400})", CMD_GET_PARTITION_INFO, "-"},
        {"GET", "/api/disk", "", 0, R"({"errorCode":-2,"usedSize":-1,"totalSize":-1,"disk":"","path":""})", 503,
         R"("code":"no_disk")", CMD_GET_PARTITION_INFO, "-"},
        {"GET", "/api/disk", "", 0, R"({"errorCode":-1,"usedSize":0,"totalSize":0,"disk":"x","path":"y"})", 502,
         "cannot read the disk size", CMD_GET_PARTITION_INFO, "-"},
        // Changes.
        {"POST", "/api/add", R"({"url":"http://h/a.mp4","name":"film"})", 0, R"({"errorCode":0,"md5":"abc"})", 200,
         R"({"key":"abc"})", CMD_ADD_DOWNLOAD, R"({"url":"http://h/a.mp4","name":"film"})"},
        {"POST", "/api/add", R"({"url":"http://h/a.mp4","name":""})", 0, R"({"errorCode":0,"md5":"abc"})", 200,
         R"({"key":"abc"})", CMD_ADD_DOWNLOAD, R"({"url":"http://h/a.mp4"})"},
        {"POST", "/api/add", R"({"url":"http://h/a.mp4"})", 0, R"({"errorCode":1})", 409, R"("code":"list_full")",
         CMD_ADD_DOWNLOAD, R"({"url":"http://h/a.mp4"})"},
        {"POST", "/api/start", R"({"key":"0123456789abcdef0123456789ABCDEF"})", 0, R"("accept")", 200,
         R"({"key":"0123456789abcdef0123456789ABCDEF","result":"accepted"})", CMD_START_DOWNLOAD,
         R"({"md5":"0123456789abcdef0123456789ABCDEF"})"},
        {"POST", "/api/start", R"({"key":"0123456789abcdef0123456789ABCDEF"})", 0, R"("deny")", 503,
         R"("code":"no_disk")", CMD_START_DOWNLOAD, nullptr},
        {"POST", "/api/pause", R"({"key":"0123456789abcdef0123456789ABCDEF"})", 0, R"("accept")", 200, "accepted",
         CMD_PAUSE_DOWNLOAD, nullptr},
        {"POST", "/api/remove", R"({"key":"0123456789abcdef0123456789ABCDEF"})", 0, R"("accept")", 200, "accepted",
         CMD_REMOVE_DOWNLOADING, nullptr},
        {"POST", "/api/delete-file", R"({"name":"<b>x</b>.mp4"})", 0, R"("accept")", 200,
         R"({"name":"<b>x</b>.mp4","result":"accepted"})", CMD_REMOVE_DOWNLOADED, R"({"name":"<b>x</b>.mp4"})"},
        {"POST", "/api/delete-file", R"({"name":"../etc/passwd"})", 0, R"("deny")", 409, R"("code":"refused")",
         CMD_REMOVE_DOWNLOADED, nullptr},
        // The daemon away, silent or strange: a clear error, never a blank answer.
        {"GET", "/api/tasks", "", CTL_EXIT_UNREACHABLE, "", 502, R"("code":"unreachable")", CMD_GET_DOWNLOADING_LIST,
         nullptr},
        {"POST", "/api/pause", R"({"key":"0123456789abcdef0123456789ABCDEF"})", CTL_EXIT_REFUSED, "", 502,
         R"("code":"refused")", CMD_PAUSE_DOWNLOAD, nullptr},
        {"GET", "/api/tasks", "", 0, R"({"not":"a list"})", 502, "unexpected answer", CMD_GET_DOWNLOADING_LIST, nullptr},
        {"GET", "/api/files", "", 0, "not json", 502, "malformed", CMD_GET_FILE_VIDEOS, nullptr},
        {"POST", "/api/add", R"({"url":"http://h/a.mp4"})", 0, R"({"errorCode":0})", 502, "unexpected answer",
         CMD_ADD_DOWNLOAD, nullptr},
        // Refused before the daemon is asked.
        {"POST", "/api/add", R"({"name":"film"})", 0, "", 400, R"(\"url\")", 0, nullptr},
        {"POST", "/api/add", R"({"url":7})", 0, "", 400, R"("code":"bad_request")", 0, nullptr},
        {"POST", "/api/add", "url=http://h/a.mp4", 0, "", 400, "JSON object", 0, nullptr},
        {"POST", "/api/add", "", 0, "", 400, "JSON object", 0, nullptr},
        {"POST", "/api/start", R"({"key":"0123456789abcdef0123456789abcdeg"})", 0, "", 400, "32 hexadecimal", 0, nullptr},
        {"POST", "/api/remove", R"({"key":"0123"})", 0, "", 400, "32 hexadecimal", 0, nullptr},
        {"POST", "/api/delete-file", R"({"name":""})", 0, "", 400, R"(\"name\")", 0, nullptr},
        {"GET", "/api/add", "", 0, "", 405, "POST only", 0, nullptr},
        {"GET", "/api/delete-file", "", 0, "", 405, "POST only", 0, nullptr},
        {"POST", "/api/tasks", "{}", 0, "", 405, "Use GET", 0, nullptr},
        {"DELETE", "/api/files", "", 0, "", 405, "Use GET", 0, nullptr},
        {"GET", "/api/unmount", "", 0, "", 404, R"("code":"not_found")", 0, nullptr},
        {"GET", "/api/tasks/", "", 0, "", 404, R"("code":"not_found")", 0, nullptr},
    };
    for (const Case& c : cases) {
        // The trace names the request and the daemon's answer, so a failing row can be found.
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body + " <- " + c.description);
        ctl_web_reply r = call(c.method, c.path, c.body, c.rc, c.description);
        EXPECT_EQ(r.status, c.status);
        // Every reply of the interface, errors included, is JSON.
        EXPECT_STREQ(r.content_type, "application/json");
        EXPECT_TRUE(contains(r.body, c.reply_has)) << r.body;
        if (r.status >= 400) {
            // Each error status carries an error field in its body.
            EXPECT_TRUE(contains(r.body, R"("error":")")) << r.body;
        }
        if (r.status == 405) {
            // A 405 must name the allowed method.
            EXPECT_NE(r.allow, nullptr);
        }
        if (c.code == 0) {
            // Rows with code 0 are refused by ctl_web_handle before any command is sent.
            EXPECT_TRUE(g_port.codes.empty());
            continue;
        }
        // Each request that gets through sends exactly one command.
        ASSERT_EQ(g_port.codes.size(), 1u);
        EXPECT_EQ(g_port.codes[0], c.code);
        // nullptr leaves the parameters unchecked, while "-" checks that none were sent.
        if (c.params != nullptr) {
            EXPECT_EQ(g_port.params[0], c.params);
        }
    }
}

// The page, its style and its script come from the program itself, and no command is sent for any
// of them.
TEST(CtlWebInterface, ServesThePageFromTheProgram) {
    struct Case {
        const char* path;
        const char* type;
        const char* has;
    };
    const Case cases[] = {
        {"/", "text/html", "<script src=\"/app.js\""},
        {"/index.html", "text/html", "id=\"add-form\""},
        {"/app.css", "text/css", "@media"},
        {"/app.js", "text/javascript", "textContent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ctl_web_reply r = call("GET", c.path, "", 0, "");
        EXPECT_EQ(r.status, 200);
        // rfind at position 0 is a prefix test, so a content type with a charset after the type
        // still passes.
        EXPECT_EQ(std::string(r.content_type).rfind(c.type, 0), 0u) << r.content_type;
        EXPECT_TRUE(contains(r.body, c.has));
        // Nothing is fetched from elsewhere.
        EXPECT_FALSE(contains(r.body, "//cdn")) << c.path;
        EXPECT_FALSE(contains(r.body, "https://")) << c.path;
        EXPECT_TRUE(g_port.codes.empty());
    }
    // Data never becomes markup in the script.
    EXPECT_FALSE(contains(call("GET", "/app.js", "", 0, "").body, "innerHTML"));
    // Only GET serves the page, and a file the program does not hold gets 404.
    EXPECT_EQ(call("POST", "/", "", 0, "").status, 405);
    EXPECT_EQ(call("GET", "/favicon.ico", "", 0, "").status, 404);
}

TEST(CtlWebGate, AcceptsOnlyThisServerItsPageAndThePassword) {
    // open has no password, so it passes requests without a user. locked copies its hosts and user
    // and adds a password.
    ctl_web_gate open;
    open.hosts = {"router.lan", "box.home:9000"};
    open.user = "admin";
    ctl_web_gate locked = open;
    locked.password = "s3cret";
    // Lets the table write absent headers and credentials as no.
    const char* no = nullptr;
    struct Case {
        const ctl_web_gate* gate;
        const char* local;
        const char* host;
        const char* origin;
        const char* user;
        const char* password;
        int verdict;
    };
    // The rows show these rules. Names compare without letter case. A Host without a port means
    // port 80, so it matches only a local :80. A configured host with a port matches only with
    // that port, whatever the local port is. A configured name does not match as part of a longer
    // one. An absent Origin passes, but null, empty, https or another port fails. User and
    // password must match exactly. A bad Host wins over the right credentials.
    const Case cases[] = {
        {&open, "127.0.0.1:8090", "127.0.0.1:8090", no, no, no, CTL_WEB_PASS},
        {&open, "127.0.0.1:8090", "127.0.0.1:8090", "http://127.0.0.1:8090", no, no, CTL_WEB_PASS},
        {&open, "192.168.1.1:8090", "192.168.1.1:8090", "http://192.168.1.1:8090", no, no, CTL_WEB_PASS},
        {&open, "[fd00::1]:8090", "[FD00::1]:8090", "http://[fd00::1]:8090", no, no, CTL_WEB_PASS},
        {&open, "192.168.1.1:80", "192.168.1.1", "http://192.168.1.1", no, no, CTL_WEB_PASS},  // port 80 left out
        {&open, "192.168.1.1:8090", "Router.LAN:8090", "http://router.lan:8090", no, no, CTL_WEB_PASS},
        {&open, "192.168.1.1:8090", "box.home:9000", no, no, no, CTL_WEB_PASS},  // behind a port forward
        // A name re-pointed at the router by another site, or no Host at all.
        {&open, "192.168.1.1:8090", "evil.example:8090", no, no, no, CTL_WEB_BAD_HOST},
        {&open, "192.168.1.1:8090", "router.lan.evil.example:8090", no, no, no, CTL_WEB_BAD_HOST},
        {&open, "192.168.1.1:8090", "192.168.1.1", no, no, no, CTL_WEB_BAD_HOST},  // means port 80
        {&open, "192.168.1.1:8090", "192.168.1.1:8091", no, no, no, CTL_WEB_BAD_HOST},
        {&open, "192.168.1.1:8090", "box.home:8090", no, no, no, CTL_WEB_BAD_HOST},
        {&open, "192.168.1.1:8090", "", no, no, no, CTL_WEB_BAD_HOST},
        {&open, "192.168.1.1:8090", no, no, no, no, CTL_WEB_BAD_HOST},
        // A page of another site posting to the router.
        {&open, "192.168.1.1:8090", "192.168.1.1:8090", "http://evil.example", no, no, CTL_WEB_BAD_ORIGIN},
        {&open, "192.168.1.1:8090", "192.168.1.1:8090", "https://192.168.1.1:8090", no, no, CTL_WEB_BAD_ORIGIN},
        {&open, "192.168.1.1:8090", "192.168.1.1:8090", "http://192.168.1.1:8091", no, no, CTL_WEB_BAD_ORIGIN},
        {&open, "192.168.1.1:8090", "192.168.1.1:8090", "null", no, no, CTL_WEB_BAD_ORIGIN},
        {&open, "192.168.1.1:8090", "192.168.1.1:8090", "", no, no, CTL_WEB_BAD_ORIGIN},
        // The password; the Host and Origin checks come first.
        {&locked, "127.0.0.1:8090", "127.0.0.1:8090", no, "admin", "s3cret", CTL_WEB_PASS},
        {&locked, "127.0.0.1:8090", "127.0.0.1:8090", no, no, no, CTL_WEB_NEED_AUTH},
        {&locked, "127.0.0.1:8090", "127.0.0.1:8090", no, "admin", "s3cre", CTL_WEB_NEED_AUTH},
        {&locked, "127.0.0.1:8090", "127.0.0.1:8090", no, "admin", "s3cret!", CTL_WEB_NEED_AUTH},
        {&locked, "127.0.0.1:8090", "127.0.0.1:8090", no, "root", "s3cret", CTL_WEB_NEED_AUTH},
        {&locked, "127.0.0.1:8090", "127.0.0.1:8090", no, "admin", no, CTL_WEB_NEED_AUTH},
        {&locked, "127.0.0.1:8090", "evil.example:8090", no, "admin", "s3cret", CTL_WEB_BAD_HOST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.local) + " host " + (c.host ? c.host : "(none)") + " origin " +
                     (c.origin ? c.origin : "(none)") + " user " + (c.user ? c.user : "(none)"));
        // The Host, Origin, user and password arguments may each be null, as the rows with no
        // show.
        EXPECT_EQ(ctl_web_check(*c.gate, c.local, c.host, c.origin, c.user, c.password), c.verdict);
    }
}

TEST(CtlWebGate, ReadsItsSettings) {
    // Hosts are split at commas, spaces are trimmed and empty items dropped, so this list gives
    // exactly router.lan and box.home:9000.
    setenv("TARSA_WEB_HOSTS", " router.lan , ,box.home:9000,", 1);
    setenv("TARSA_WEB_PASSWORD", "pw", 1);
    ctl_web_gate gate = ctl_web_gate_from_settings();
    // The variables are unset before the checks, so the second read below sees no settings and
    // later tests are not affected.
    unsetenv("TARSA_WEB_HOSTS");
    unsetenv("TARSA_WEB_PASSWORD");
    EXPECT_EQ(gate.hosts, (std::vector<std::string>{"router.lan", "box.home:9000"}));
    // The user is admin even though no setting names it.
    EXPECT_EQ(gate.user, "admin");
    EXPECT_EQ(gate.password, "pw");
    // With neither variable set there are no extra hosts and no password.
    ctl_web_gate defaults = ctl_web_gate_from_settings();
    EXPECT_TRUE(defaults.hosts.empty());
    EXPECT_TRUE(defaults.password.empty());
}

}  // namespace
