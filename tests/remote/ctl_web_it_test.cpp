// `tarsa_ctl serve` against the real daemon and nginx: a download added through the
// JSON interface is watched to its end and its file deleted again; requests from other
// sites, under other host names or without the password are refused; a daemon without
// disk or not running gives a clear error object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/daemon_process.h"
#include "support/servers.h"
#include "support/temp_dir.h"
#include "support/web_serve.h"

namespace {

using namespace std::chrono_literals;
using tarsa_test::http_exchange;
using tarsa_test::HttpReply;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A plain GET with no body and no extra headers. The gate test calls http_exchange itself when it
// needs its own headers.
HttpReply get(int port, const std::string& path) { return http_exchange(port, "GET", path); }

// Every POST outside the gate test goes through http_post_from_page. The gate test sets
// Authorization, Origin and Host itself through http_exchange.
HttpReply post(int port, const std::string& path, const std::string& body) {
    return tarsa_test::http_post_from_page(port, path, body);
}

// Polls the path through http_get_until until done holds or the limit runs out, turning seconds
// into milliseconds (the default 30s becomes 30000). A reply comes back either way, so each caller
// still asserts on it.
HttpReply get_until(int port, const std::string& path, const std::function<bool(const HttpReply&)>& done,
                    std::chrono::seconds limit = 30s) {
    return tarsa_test::http_get_until(port, path, done, static_cast<int>(limit.count() * 1000));
}

TEST(CtlWeb, AddsWatchesAndDeletesThroughTheInterface) {
    TempDir www;
    // 2 * 1024 * 1024 bytes is 2048 KiB, the sizeKiB the files list must report below.
    ASSERT_TRUE(tarsa_test::write_random_file(www.sub("movie.mp4"), 2 * 1024 * 1024));
    tarsa_test::NginxServer nginx(www.path());
    ASSERT_TRUE(nginx.ok());
    DaemonProcess d;
    ASSERT_TRUE(d.start());
    // serve is started only after the daemon logs its event loop, so the command port already
    // answers the first request.
    ASSERT_TRUE(d.wait_for_log("Enter event_loop"));
    tarsa_test::CtlServe web(d.cmd_port());
    ASSERT_TRUE(web.ok()) << web.output();
    int port = web.port();

    HttpReply r = get(port, "/api/tasks");
    EXPECT_EQ(r.status, 200);
    // A fresh daemon has no tasks, and the whole body is compared, not just a part of it.
    EXPECT_EQ(r.body, R"({"tasks":[]})");
    EXPECT_TRUE(contains(r.headers, "Content-Type: application/json")) << r.headers;

    r = post(port, "/api/add", R"({"url":")" + nginx.url("/movie.mp4") + R"(","name":"clip.mp4"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // {"key":""} is 10 characters, so the reply must be 42: one 32-character key and nothing else.
    // The key then starts at index 8, just after {"key":", which the substr on the next line
    // relies on.
    ASSERT_EQ(r.body.size(), std::string(R"({"key":""})").size() + 32) << r.body;
    std::string key = r.body.substr(8, 32);

    // The task leaves the list and comes back as a file with its size and, once the
    // media server has answered, its link.
    r = get_until(port, "/api/files", [](const HttpReply& x) { return contains(x.body, R"("dlna":"http://)"); });
    // The dlna link is waited for because the test expects it only once the media server has
    // answered. The status check and the daemon log make a timeout readable.
    ASSERT_EQ(r.status, 200) << r.body << d.log();
    // The name is the added clip.mp4, not the URL's movie.mp4, and sizeKiB follows from the 2 MiB
    // file.
    EXPECT_TRUE(contains(r.body, R"("name":"clip.mp4","sizeKiB":2048,"dlna":"http://)")) << r.body;
    EXPECT_TRUE(contains(r.body, R"("key":")" + key + "\"")) << r.body;
    // The daemon saves under its disk directory in downloads, the path /api/disk reports below.
    std::string saved = d.disk_dir() + "/downloads/clip.mp4";
    // Equal MD5 sums show the bytes went through the daemon unchanged.
    EXPECT_EQ(tarsa_test::file_md5(saved), tarsa_test::file_md5(www.sub("movie.mp4")));
    // The finished download has left the task list.
    EXPECT_EQ(get(port, "/api/tasks").body, R"({"tasks":[]})");
    r = get(port, "/api/disk");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, R"("disk":"disk1","path":"downloads","usedMiB":)")) << r.body;

    // A download that cannot finish is listed, paused, started and removed by its key.
    r = post(port, "/api/add", R"({"url":")" + nginx.url("/missing.mp4") + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The key is taken at the same offset as the first one, because the add reply has the same
    // shape.
    std::string missing = r.body.substr(8, 32);
    // The missing file cannot finish, so the task stays listed. 10s is the limit for it to appear.
    r = get_until(port, "/api/tasks", [&](const HttpReply& x) { return contains(x.body, missing); }, 10s);
    EXPECT_TRUE(contains(r.body, R"({"key":")" + missing + R"(","name":)")) << r.body;
    // Pause, start and remove are sent in that order to the same task, and each is answered with
    // the key and accepted. Remove comes last so that the list empties below.
    for (const char* action : {"/api/pause", "/api/start", "/api/remove"}) {
        r = post(port, action, R"({"key":")" + missing + R"("})");
        EXPECT_EQ(r.status, 200) << action << r.body;
        EXPECT_EQ(r.body, R"({"key":")" + missing + R"(","result":"accepted"})");
    }
    // The remove is accepted before the task leaves, so the empty list is waited for rather than
    // read once.
    r = get_until(port, "/api/tasks", [](const HttpReply& x) { return x.body == R"({"tasks":[]})"; }, 10s);
    EXPECT_EQ(r.body, R"({"tasks":[]})");

    // A name outside the download folder is refused; the file itself goes.
    r = post(port, "/api/delete-file", R"({"name":"../downloads/clip.mp4"})");
    // The ../ name is refused with 409. The next line checks that the file is still on disk.
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(access(saved.c_str(), F_OK), 0);
    r = post(port, "/api/delete-file", R"({"name":"clip.mp4"})");
    EXPECT_EQ(r.status, 200) << r.body;
    // The empty files list is waited for, not read once. access failing afterwards shows the file
    // is gone from disk.
    r = get_until(port, "/api/files", [](const HttpReply& x) { return x.body == R"({"files":[]})"; }, 10s);
    EXPECT_EQ(r.body, R"({"files":[]})");
    EXPECT_NE(access(saved.c_str(), F_OK), 0);

    // The daemon gone: the interface says so in an error object.
    EXPECT_EQ(d.stop(), 0);
    r = get(port, "/api/tasks");
    // With the daemon stopped, serve still answers, with 502 and the unreachable code rather than
    // a blank body.
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(contains(r.body, R"("code":"unreachable")")) << r.body;
}

TEST(CtlWeb, RefusesOtherSitesOtherHostNamesAndMissingPasswords) {
    DaemonProcess d;
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_for_log("Enter event_loop"));
    // The password holds a colon, so the check must split Basic credentials at the first colon
    // only.
    tarsa_test::CtlServe web(d.cmd_port(), {{"TARSA_WEB_PASSWORD", "pa:ss"}});
    ASSERT_TRUE(web.ok()) << web.output();
    int port = web.port();
    // The server's own http origin, used for the one post that must pass.
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    const std::string auth = "Authorization: Basic YWRtaW46cGE6c3M=";  // admin:pa:ss
    // Any refused post that reached the daemon would show as CMD_ADD_DOWNLOAD in its log, which is
    // checked after the loop.
    const std::string add = R"({"url":"http://127.0.0.1:9/x.mp4"})";

    struct Case {
        const char* what;
        const char* method;
        const char* path;
        std::vector<std::string> headers;
        int status;
    };
    const Case cases[] = {
        {"the page with the password", "GET", "/", {auth}, 200},
        {"no password", "GET", "/", {}, 401},
        {"a wrong password", "GET", "/api/tasks", {"Authorization: Basic YWRtaW46cGE="}, 401},
        {"a post from another site", "POST", "/api/add", {auth, "Origin: http://evil.example"}, 403},
        {"a post from the https twin", "POST", "/api/add", {auth, "Origin: https://127.0.0.1:" + std::to_string(port)}, 403},
        {"a name re-pointed at the router", "GET", "/api/tasks", {auth, "Host: evil.example:" + std::to_string(port)}, 403},
        {"a re-pointed name posting as itself", "POST", "/api/add",
         {auth, "Host: evil.example:" + std::to_string(port), "Origin: http://evil.example:" + std::to_string(port)}, 403},
        {"no Host at all (HTTP/1.0 style)", "GET", "/api/tasks", {auth, "Host:"}, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only POST cases send the add body. GETs go without one.
        HttpReply r = http_exchange(port, c.method, c.path, c.method == std::string("POST") ? add : "", c.headers);
        EXPECT_EQ(r.status, c.status) << r.headers << r.body;
        if (c.status == 401) {
            // Each 401 must name Basic in WWW-Authenticate so a browser asks for the password.
            EXPECT_TRUE(contains(r.headers, "WWW-Authenticate: Basic")) << r.headers;
        }
    }
    // Nothing of the refused posts reached the daemon; the page's own post does.
    EXPECT_EQ(http_exchange(port, "GET", "/api/tasks", "", {auth}).body, R"({"tasks":[]})");
    // This is checked before the accepted post on the next line, because that post would log the
    // command itself.
    EXPECT_FALSE(contains(d.log(), "CMD_ADD_DOWNLOAD"));
    // The same request with the right password and the server's own Origin is let through.
    HttpReply r = http_exchange(port, "POST", "/api/add", add, {auth, "Origin: " + self});
    EXPECT_EQ(r.status, 200) << r.body;
    // serve writes a line for each refusal to its output, with the reason.
    EXPECT_TRUE(contains(web.output(), "refused POST /api/add: it comes from another web site")) << web.output();
    EXPECT_TRUE(contains(web.output(), "refused GET /api/tasks: its Host is not this server")) << web.output();
}

TEST(CtlWeb, ADaemonWithoutDiskIsReportedNotBlank) {
    DaemonProcess d;
    // The daemon is started with -d nodisk and -o downloads. Every disk-dependent request below
    // must then answer with no_disk.
    ASSERT_TRUE(d.start({"-d", "nodisk", "-o", "downloads"}));
    ASSERT_TRUE(d.wait_for_log("Enter event_loop"));
    tarsa_test::CtlServe web(d.cmd_port());
    ASSERT_TRUE(web.ok()) << web.output();
    for (const char* path : {"/api/files", "/api/disk"}) {
        HttpReply r = get(web.port(), path);
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_TRUE(contains(r.body, R"("code":"no_disk")")) << path << r.body;
    }
    // A well-formed 32-digit hexadecimal key passes the interface's own checks, so the command
    // reaches the daemon, and the 503 must mention the USB disk.
    HttpReply r = post(web.port(), "/api/start", R"({"key":"0123456789abcdef0123456789abcdef"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(contains(r.body, "USB disk")) << r.body;
}

TEST(CtlWeb, ServeUsageAndAnAddressInUse) {
    // first only has to hold a listen port. This test never asks a daemon through it.
    tarsa_test::CtlServe first(1);
    ASSERT_TRUE(first.ok()) << first.output();
    // A second server on the same port cannot start.
    tarsa_test::ChildProcess second;
    TempDir tmp;
    ASSERT_TRUE(second.start({TARSA_BINARY_DIR "/tarsa_ctl", "serve", "--listen", "127.0.0.1:" + std::to_string(first.port())},
                             tmp.sub("out")));
    // An address in use ends serve with exit code 4 and a message naming the address.
    EXPECT_EQ(second.wait_exit(10000), 4);
    EXPECT_TRUE(contains(read_file(tmp.sub("out")), "cannot serve on 127.0.0.1:")) << read_file(tmp.sub("out"));
    // A bare port after --listen and the --port-of-web option must both end with exit code 1.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"serve", "--listen", "8090"},
                                                 std::vector<std::string>{"serve", "--port-of-web", "1"}}) {
        tarsa_test::ChildProcess bad;
        std::vector<std::string> argv = {TARSA_BINARY_DIR "/tarsa_ctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(bad.start(argv, tmp.sub("bad")));
        // args[1] names the failing case in the message.
        EXPECT_EQ(bad.wait_exit(10000), 1) << args[1];
    }
}

}  // namespace
