// The download page in a real browser: headless Chromium loads the page served beside a
// daemon that holds a few tasks and files, and the document after the page's script ran
// shows them, with a file name that looks like markup shown as text. With the daemon
// gone the page shows an error message instead of going blank.
//
// With TARSA_WEB_SCREENSHOT_DIR set, the test also saves the page as web-page.png
// (desktop) and web-page-phone.png (phone width) there: the pictures of the README.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/servers.h"
#include "support/temp_dir.h"
#include "support/web_serve.h"

namespace {

using namespace std::chrono_literals;
using tarsa_test::HttpReply;

constexpr const char* kChromium = "/usr/bin/chromium";
const std::string kMarkupName = "<img src=x onerror=alert(1)>.mp4";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs headless Chromium on `url` with `what` ("--dump-dom" or "--screenshot=PATH") and
// returns its output (the document for --dump-dom, mixed with its own log lines).
std::string chromium(const std::string& url, const std::vector<std::string>& what) {
    TempDir profile;
    std::vector<std::string> argv = {kChromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.sub("profile"),
                                     // Time for the first refresh to come back and be drawn.
                                     "--virtual-time-budget=3000"};
    argv.insert(argv.end(), what.begin(), what.end());
    argv.push_back(url);
    tarsa_test::ChildProcess proc;
    if (!proc.start(argv, profile.sub("out"))) return "";
    if (proc.wait_exit(60000) < 0) proc.stop();
    return read_file(profile.sub("out"));
}

// The document once it shows `expected` (the first refresh may come back late).
std::string dom_showing(const std::string& url, const std::string& expected) {
    std::string dom;
    for (int i = 0; i < 5; i++) {
        dom = chromium(url, {"--dump-dom"});
        if (contains(dom, expected)) break;
        std::this_thread::sleep_for(500ms);
    }
    return dom;
}

// The text of the first non-empty cell labelled `label` (" " when there is none).
std::string first_cell(const std::string& dom, const std::string& label) {
    const std::string open = "data-label=\"" + label + "\">";
    for (size_t at = dom.find(open); at != std::string::npos; at = dom.find(open, at + 1)) {
        size_t start = at + open.size();
        size_t end = dom.find('<', start);
        if (end != std::string::npos && end > start) return dom.substr(start, end - start);
    }
    return " ";
}

HttpReply post(int port, const std::string& path, const std::string& body) {
    return tarsa_test::http_post_from_page(port, path, body);
}

std::string add_body(const std::string& url, const std::string& name) {
    return R"({"url":")" + url + R"(","name":")" + name + R"("})";
}

bool wait_for(int port, const std::string& path, const std::string& text) {
    auto shows = [&](const HttpReply& r) { return contains(r.body, text); };
    return shows(tarsa_test::http_get_until(port, path, shows));
}

TEST(CtlWebBrowser, ThePageShowsTasksAndFilesAndEscapesNames) {
    ASSERT_EQ(access(kChromium, X_OK), 0) << "chromium is missing: run scripts/install_deps.sh";
    TempDir www;
    ASSERT_TRUE(tarsa_test::write_random_file(www.sub("holiday.mp4"), 3 * 1024 * 1024 / 2));
    ASSERT_TRUE(tarsa_test::write_random_file(www.sub("small.mp4"), 64 * 1024, 2));
    ASSERT_TRUE(tarsa_test::write_random_file(www.sub("film.mp4"), 64 * 1024 * 1024, 3));
    tarsa_test::NginxServer fast(www.path());
    // A slow server keeps one download going while the page is looked at.
    tarsa_test::NginxServer slow(www.path(), "limit_rate 256k;");
    ASSERT_TRUE(fast.ok() && slow.ok());
    DaemonProcess d;
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_for_log("Enter event_loop"));
    tarsa_test::CtlServe web(d.cmd_port());
    ASSERT_TRUE(web.ok()) << web.output();
    int port = web.port();

    // Two finished files, one of them named like markup.
    ASSERT_EQ(post(port, "/api/add", add_body(fast.url("/holiday.mp4"), "holiday.mp4")).status, 200);
    ASSERT_EQ(post(port, "/api/add", add_body(fast.url("/small.mp4"), kMarkupName)).status, 200);
    ASSERT_TRUE(wait_for(port, "/api/files", "onerror")) << d.log();
    ASSERT_TRUE(wait_for(port, "/api/files", "holiday.mp4")) << d.log();
    // One download paused, one running, one waiting behind it.
    HttpReply first = post(port, "/api/add", add_body(slow.url("/film.mp4"), "film.mp4"));
    ASSERT_EQ(first.status, 200);
    ASSERT_TRUE(wait_for(port, "/api/tasks", R"("state":"downloading")")) << d.log();
    ASSERT_EQ(post(port, "/api/pause", R"({"key":")" + first.body.substr(8, 32) + R"("})").status, 200);
    ASSERT_TRUE(wait_for(port, "/api/tasks", R"("state":"paused")")) << d.log();
    ASSERT_EQ(post(port, "/api/add", add_body(slow.url("/film.mp4?2"), "second film.mp4")).status, 200);
    ASSERT_EQ(post(port, "/api/add", add_body(slow.url("/film.mp4?3"), "third film.mp4")).status, 200);
    // Until the running one has its size and a speed, so that the page can tell the time left.
    auto measured = [](const HttpReply& r) {
        size_t at = r.body.find(R"("name":"second film.mp4","state":"downloading")");
        if (at == std::string::npos) return false;
        std::string task = r.body.substr(at, r.body.find('}', at) - at);
        return contains(task, R"("sizeKiB":65536)") && !contains(task, R"("speedKiB":0)");
    };
    ASSERT_TRUE(measured(tarsa_test::http_get_until(port, "/api/tasks", measured))) << d.log();

    std::string dom = dom_showing(web.url(), "third film.mp4");
    const std::string state_cell = "</td><td class=\"state-";
    EXPECT_TRUE(contains(dom, ">film.mp4" + state_cell + "paused\" data-label=\"State\">paused</td>")) << dom;
    EXPECT_TRUE(contains(dom, ">second film.mp4" + state_cell + "downloading\" data-label=\"State\">downloading</td>")) << dom;
    EXPECT_TRUE(contains(dom, ">third film.mp4" + state_cell + "waiting\" data-label=\"State\">waiting</td>")) << dom;
    std::string speed = first_cell(dom, "Speed");
    EXPECT_TRUE(isdigit(speed[0]) && (speed.ends_with(" KiB/s") || speed.ends_with(" MiB/s"))) << speed << dom;
    std::string left = first_cell(dom, "Time left");
    EXPECT_TRUE(isdigit(left[0]) && (contains(left, " s") || contains(left, " min"))) << left << dom;
    EXPECT_TRUE(contains(dom, "<td class=\"name\">holiday.mp4</td><td class=\"num\" data-label=\"Size\">1.5 MiB</td>")) << dom;
    EXPECT_TRUE(contains(dom, "<a href=\"http://")) << dom;  // the media server link
    EXPECT_TRUE(contains(dom, "id=\"disk-text\">disk disk1: ")) << dom;
    EXPECT_TRUE(contains(dom, "id=\"message\" class=\"message\" role=\"alert\" hidden=\"\"")) << dom;
    // The markup-like name is text: no element was made of it.
    EXPECT_TRUE(contains(dom, "<td class=\"name\">&lt;img src=x onerror=alert(1)&gt;.mp4</td>")) << dom;
    EXPECT_FALSE(contains(dom, "<img")) << dom;

    if (const char* dir = getenv("TARSA_WEB_SCREENSHOT_DIR")) {
        chromium(web.url(), {"--screenshot=" + std::string(dir) + "/web-page.png", "--window-size=1100,720",
                             "--hide-scrollbars"});
        chromium(web.url(), {"--screenshot=" + std::string(dir) + "/web-page-phone.png", "--window-size=390,844",
                             "--hide-scrollbars"});
    }

    // The daemon gone: a clear message, and the page is still there.
    EXPECT_EQ(d.stop(), 0);
    dom = dom_showing(web.url(), "does not answer");
    EXPECT_TRUE(contains(dom, "role=\"alert\">The download service does not answer")) << dom;
    EXPECT_TRUE(contains(dom, "id=\"add-form\"")) << dom;
}

}  // namespace
