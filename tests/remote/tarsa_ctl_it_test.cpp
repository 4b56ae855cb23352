// tarsa_ctl against the real daemon: a download from nginx is added, watched to its end,
// listed with its DLNA link and removed again; refusals and an absent daemon give clear
// messages and non-zero exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/ctl_process.h"
#include "support/daemon_process.h"
#include "support/servers.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Runs tarsa_ctl with `args`; with `interrupt_after` > 0 it is sent SIGINT then.
CtlRun ctl(const std::vector<std::string>& args, std::chrono::milliseconds interrupt_after = 0ms) {
    return run_tarsa_ctl(args, interrupt_after);
}

// Polls until `pred` holds on a tarsa_ctl result, for at most `limit`.
template <typename Pred>
CtlRun ctl_until(const std::vector<std::string>& args, Pred pred, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    CtlRun r;
    do {
        r = ctl(args);
        if (pred(r)) return r;
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < end);
    return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(TarsaCtl, DownloadsListsAndRemovesThroughTheDaemon) {
    TempDir www;
    ASSERT_TRUE(tarsa_test::write_random_file(www.sub("movie.mp4"), 2 * 1024 * 1024));
    tarsa_test::NginxServer nginx(www.path());
    ASSERT_TRUE(nginx.ok());

    DaemonProcess d;
    std::string port = std::to_string(tarsa_test::free_port());
    d.set_env("TARSA_CMD_BIND", "127.0.0.1");
    d.set_env("TARSA_CMD_PORT", port);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_for_log("Enter event_loop"));
    const std::vector<std::string> at = {"--port", port};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), at.begin(), at.end());
        return args;
    };

    CtlRun r = ctl(with({"ping"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "alive\n");

    std::string url = nginx.url("/movie.mp4");
    r = ctl(with({"add", url, "--name", "movie.mp4"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string key = r.out.substr(6, 32);  // "added <key>"
    EXPECT_EQ(r.out, "added " + key + "\n");

    // The task shows in the list until it is finished, then in the files; its link
    // follows once the DLNA server has been told.
    r = ctl_until(with({"files"}), [](const CtlRun& x) {
        return contains(x.out, "movie.mp4") && contains(x.out, "http://127.0.0.1:8200/MediaItems/");
    });
    ASSERT_EQ(r.status, 0) << r.err << d.log();
    EXPECT_TRUE(contains(r.out, "http://127.0.0.1:8200/MediaItems/")) << r.out;
    EXPECT_TRUE(contains(r.out, "2.0 MiB")) << r.out;
    std::string saved = d.disk_dir() + "/downloads/movie.mp4";
    EXPECT_EQ(tarsa_test::file_md5(saved), tarsa_test::file_md5(www.sub("movie.mp4")));
    r = ctl(with({"list"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "(no tasks)")) << r.out;
    r = ctl(with({"--json", "files"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(R"({"type":2,"deviceId":)", 0), 0u) << r.out;

    // Names outside the download folder are refused; the file itself can go.
    for (const char* bad : {"../downloads/movie.mp4", "/etc/passwd", "..", ".tarsa_daemon_file.cache"}) {
        r = ctl(with({"rm-file", bad}));
        EXPECT_EQ(r.status, 3) << bad;
        EXPECT_TRUE(contains(r.err, "refused")) << r.err;
    }
    EXPECT_EQ(access(saved.c_str(), F_OK), 0);
    r = ctl(with({"rm-file", "movie.mp4"}));
    EXPECT_EQ(r.status, 0) << r.err;
    r = ctl_until(with({"files"}), [](const CtlRun& x) { return contains(x.out, "(no files)"); }, 10s);
    EXPECT_TRUE(contains(r.out, "(no files)")) << r.out;
    EXPECT_NE(access(saved.c_str(), F_OK), 0);

    // A download that cannot finish stays listed until it is removed by a key prefix.
    r = ctl(with({"add", nginx.url("/missing.mp4")}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string missing_key = r.out.substr(6, 32);
    r = ctl_until(with({"list"}), [&](const CtlRun& x) { return contains(x.out, missing_key.substr(0, 5)); }, 10s);
    r = ctl(with({"watch", "--interval", "0.2"}), 700ms);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "\x1b[H\x1b[2J")) << r.out;
    EXPECT_TRUE(contains(r.out, "PROGRESS")) << r.out;
    r = ctl(with({"remove", "zzzz"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "no task key starts with zzzz")) << r.err;
    r = ctl(with({"remove", missing_key.substr(0, 6)}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "remove " + missing_key + ": accepted\n");
    r = ctl_until(with({"list"}), [](const CtlRun& x) { return contains(x.out, "(no tasks)"); }, 10s);
    EXPECT_TRUE(contains(r.out, "(no tasks)")) << r.out;

    r = ctl(with({"partition"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "disk disk1, directory downloads:")) << r.out;
    r = ctl(with({"info"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "daemon version    1.1.0")) << r.out;

    EXPECT_EQ(d.stop(), 0);
    // Nothing listens any more: a clear message and exit status 2.
    r = ctl(with({"list"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "cannot reach the daemon")) << r.err;
}

TEST(TarsaCtl, UsageErrorsExitWithOne) {
    struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "Usage: tarsa_ctl"},
        {{"frobnicate"}, "unknown command frobnicate"},
        {{"add"}, "add needs a URL"},
        {{"add", "http://h/x", "--colour", "red"}, "unknown option --colour"},
        {{"start"}, "start takes one task key"},
        {{"--port"}, "option --port needs a value"},
    };
    for (const auto& k : cases) {
        CtlRun r = ctl(k.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, k.message)) << r.err;
    }
}

}  // namespace
