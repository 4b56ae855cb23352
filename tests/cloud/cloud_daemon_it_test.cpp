// The real daemon with the fake vendor cloud and nginx: cloud-drive tasks, vendor video
// links and the self-upgrade from end to end.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "remote/cmd_client.h"
#include "support/daemon_process.h"
#include "support/fake_cloud.h"
#include "support/servers.h"
#include "support/temp_dir.h"

namespace {

using tarsa_test::NginxServer;


// The bytes are deterministic for each seed, and each one keeps only the low 8 bits of a 32-bit
// draw; distinct seeds keep the test files distinguishable from one another.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search restarts one past each hit, so overlapping matches all count: "aa" occurs twice
    // in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Children of `pid` that ended without being reaped.
int zombie_children(pid_t pid) {
    int zombies = 0;
    DIR* proc = opendir("/proc");
    // -1 can never equal the 0 that callers expect, so an unreadable /proc fails the check instead
    // of passing it.
    if (proc == nullptr) return -1;
    while (dirent* e = readdir(proc)) {
        std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        // The command name sits in parentheses and may itself hold blanks or ")", so the state and
        // parent pid are read after the last ")".
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        // Only unreaped children of pid count; zombies of other parents and live children are
        // ignored.
        if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == pid && state == 'Z') ++zombies;
    }
    closedir(proc);
    return zombies;
}

class CloudDaemon : public ::testing::Test {
protected:
    TempDir www;
    std::unique_ptr<NginxServer> nginx;
    FakeCloud cloud{{{"upgrade.mode", "error"}}};  // no offer unless a test makes one
    DaemonProcess d;

    std::string dl() const { return d.disk_dir() + "/downloads"; }

    void SetUp() override {
        ::mkdir(www.sub("img").c_str(), 0755);
        nginx = std::make_unique<NginxServer>(www.path());
        ASSERT_TRUE(nginx->ok());
        ASSERT_TRUE(cloud.ok());
        d.set_db("device_id", "dev-7");
        // All three vendor services are served by the one fake cloud, so the daemon never reaches
        // a real host.
        for (const char* host : {"TARSA_DRIVE_HOST", "TARSA_VIDEO_HOST", "TARSA_UPGRADE_HOST"})
            d.set_env(host, cloud.host());
        // A short stop-check interval lets the upgrade tests see several checks within a few
        // seconds of sleep.
        d.set_env("TARSA_STOP_CHECK_INTERVAL", "1");
    }
    void start() {
        ASSERT_TRUE(d.start());
        // Commands are sent only after this log line, so the command port is already being served
        // when a test talks to it.
        ASSERT_TRUE(d.wait_for_log("Enter event_loop")) << d.log();
    }
    // One command port exchange; the reply text ("" when it failed).
    std::string send(const std::string& text) {
        std::string reply, error;
        std::string port = std::to_string(d.cmd_port());
        // Connection and timeout failures collapse to "", which no expected reply equals.
        if (cmd_client_exchange("127.0.0.1", port.c_str(), text, 5000, &reply, &error) != CMD_CLIENT_OK) return "";
        return reply;
    }
    // Adds a task by wrapping the JSON parameters in a type-3 command request.
    std::string add(const std::string& params) { return send(cmd_client_request_text(3, params.c_str())); }
    bool has_file(const std::string& name, const std::string& bytes, int timeout_ms = 20000) {
        // The file must match in full, so a partly written download keeps the poll going until the
        // timeout.
        return wait_until([&] { return read_file(dl() + "/" + name) == bytes; }, timeout_ms);
    }
};

TEST_F(CloudDaemon, DriveTasksAreResolvedWithTheLoginAndRefreshedAfterAFailure) {
    // Two different sizes and seeds, so a file fetched through the wrong link can never match.
    const std::string saved = random_bytes(700 * 1024, 1), fresh = random_bytes(300 * 1024, 2);
    write_file(www.sub("saved.mp4"), saved);
    write_file(www.sub("fresh.mp4"), fresh);
    // A saved cloud-drive task without a link, and the saved login.
    ::mkdir(dl().c_str(), 0755);
    // The saved task has an empty Url, so the daemon has to resolve it through KVO_path with the
    // saved login before downloading.
    write_file(dl() + "/.tarsa_daemon_dl.cache",
               R"([{"Filename":"saved.mp4","Url":"","Refer":"r1","KVO_path":"/movies/saved.mp4","Type":"video",)"
               R"("Downloaded":0,"Filesize":0,"id":"mrkvo-1","MD5":"0123456789abcdef0123456789abcdef"}])");
    write_file(dl() + "/.tarsa_daemon_qz.cache", R"({"qz":"cookie-SECRET-1"})");
    cloud.set("drive.cookie", "cookie-SECRET-1");
    // The link's token holds "SECRET" on purpose, so the final log check also covers links.
    cloud.set("drive.dlink", nginx->url("/saved.mp4?token=TOKEN-SECRET-1"));
    start();
    ASSERT_TRUE(has_file("saved.mp4", saved)) << d.log();
    EXPECT_EQ(cloud.get("drive.last_path"), "/movies/saved.mp4");

    // A new login arrives as an RTMP command; a task whose link has expired fails once,
    // gets a fresh link with the new login and downloads.
    EXPECT_EQ(send(R"({"type":3,"deviceId":"DEV-7","body":{"cmdCode":1,"cmdBody":{"qzuss":"cookie-SECRET-2"}}})"),
              R"({"type":4,"deviceId":"dev-7","body":{"responseCode":1,"description":"accept","errorCode":0}})");
    cloud.set("drive.cookie", "cookie-SECRET-2");
    cloud.set("drive.dlink", nginx->url("/fresh.mp4?token=TOKEN-SECRET-2"));
    // expired.mp4 is not under the nginx root, so the first download fails and forces a fresh
    // link; this line only checks that the reply carries an errorCode field.
    EXPECT_NE(add(R"({"url":")" + nginx->url("/expired.mp4") +
                  R"(","path":"/movies/b.mp4","id":"mrkvo-2","name":"b.mp4"})")
                  .find("errorCode"),
              std::string::npos);
    ASSERT_TRUE(has_file("b.mp4", fresh)) << d.log();
    EXPECT_EQ(cloud.get("drive.last_path"), "/movies/b.mp4");
    // One file-meta lookup for the saved task and one for the refresh; a second lookup per task
    // would raise the count.
    EXPECT_EQ(cloud.count("drive.filemetas"), 2);
    // The new login must have been written to the login cache, not only held in memory.
    EXPECT_EQ(read_file(dl() + "/.tarsa_daemon_qz.cache").find("cookie-SECRET-2") != std::string::npos, true);

    // Neither the login nor the links' tokens are ever logged.
    EXPECT_EQ(d.stop(), 0);
    // Proves the daemon reached its update-link path, so the SECRET check below is not passing
    // just because that path never logged.
    EXPECT_NE(d.log().find("######update video url######refer[]"), std::string::npos) << d.log();
    EXPECT_EQ(d.log().find("SECRET"), std::string::npos) << d.log();
}

TEST_F(CloudDaemon, VideoLinkBecomesAnMp4Task) {
    const std::string clip = random_bytes(500 * 1024, 3);
    write_file(www.sub("clip.mp4"), clip);
    cloud.set("video.url", nginx->url("/clip.mp4"));
    start();
    // The identifier is the text between the first two bars, "ABC123", and it is what the fake
    // cloud records.
    add(R"({"url":"qzhd://size|ABC123|clip.rmvb","name":"clip.mp4"})");
    ASSERT_TRUE(has_file("clip.mp4", clip)) << d.log();
    EXPECT_EQ(cloud.get("video.last_id"), "ABC123");
    // The last request the fake cloud saw must be the transcoding path, answered "ok".
    EXPECT_EQ(cloud.requests().back().rfind("/video/tran.mp4 ok ", 0), 0u);

    // A failed conversion keeps the vendor link, which then fails as a download.
    cloud.set("video.mode", "null");
    add(R"({"url":"qzhd://size|XYZ|other.rmvb","name":"other.mp4"})");
    // The log line quotes the original qzhd link, showing the task kept it after the conversion
    // failed.
    EXPECT_TRUE(d.wait_for_log("qzhd->mp4 failed >>>>> url[qzhd://size|XYZ|other.rmvb]")) << d.log();
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(CloudDaemon, OfferedImageIsDownloadedVerifiedAndHandedOverOnce) {
    const std::string image = random_bytes(400 * 1024, 4);
    write_file(www.sub("img/tarsa_daemon.bin"), image);
    // A directory whose name has a blank: the path reaches the tool as one argument.
    const std::string dir = d.var_dir() + "/up grade";
    ::mkdir(dir.c_str(), 0755);
    d.set_env("TARSA_UPGRADE_DIR", dir);
    cloud.set("upgrade.mode", "ok");
    cloud.set("upgrade.url", nginx->url("/img/tarsa_daemon.bin"));
    cloud.set("upgrade.length", std::to_string(image.size()));
    cloud.set("upgrade.md5", tarsa_test::file_md5(www.sub("img/tarsa_daemon.bin")));
    start();
    // The event log brackets each argument; with argc=2 and the whole path inside one bracket, the
    // blank did not split it.
    const std::string call = "argc=2 [upgrade] [" + dir + "/tarsa_daemon.bin]";
    ASSERT_TRUE(wait_until([&] { return read_file(d.event_log()).find(call) != std::string::npos; }, 20000))
        << read_file(d.event_log()) << d.log();
    EXPECT_EQ(read_file(dir + "/tarsa_daemon.bin"), image);
    // Later stop-state checks neither run it again nor ask the service again.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(count_of(read_file(d.event_log()), "[upgrade]"), 1u);
    EXPECT_EQ(cloud.count("upgrade.update"), 1);
    // The handed-over tool must have been reaped, not left as a zombie of the daemon.
    EXPECT_EQ(zombie_children(d.pid()), 0);
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(CloudDaemon, ImagesThatFailVerificationAreNeverRun) {
    const std::string image = random_bytes(200 * 1024, 5);
    write_file(www.sub("img/tarsa_daemon.bin"), image);
    const std::string md5 = tarsa_test::file_md5(www.sub("img/tarsa_daemon.bin"));
    struct Case {
        const char* name;
        std::string length, md5;
        int code;
    } cases[] = {
        {"one byte short", std::to_string(image.size() + 1), md5, -30001},
        {"wrong md5", std::to_string(image.size()), "00000000000000000000000000000000", -30002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh daemon for each case, so no upgrade state carries over; the fake cloud is
        // shared.
        DaemonProcess daemon;
        daemon.set_db("device_id", "dev-7");
        daemon.set_env("TARSA_UPGRADE_HOST", cloud.host());
        daemon.set_env("TARSA_STOP_CHECK_INTERVAL", "1");
        cloud.set("upgrade.mode", "ok");
        cloud.set("upgrade.url", nginx->url("/img/tarsa_daemon.bin"));
        cloud.set("upgrade.length", c.length);
        cloud.set("upgrade.md5", c.md5);
        // The fake cloud's counter keeps growing across cases, so each case measures against its
        // own baseline.
        long asked = cloud.count("upgrade.update");
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(daemon.wait_for_log("[check_upgrade]check result[" + std::to_string(c.code) + "]", 20000))
            << daemon.log();
        // The reset removes the image and waits a full interval before asking again.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(read_file(daemon.event_log()).find("[upgrade]"), std::string::npos);
        EXPECT_NE(access((daemon.var_dir() + "/tarsa_daemon.bin").c_str(), F_OK), 0);
        // Exactly one question per case: the reset does not ask again within the sleep above.
        EXPECT_EQ(cloud.count("upgrade.update"), asked + 1);
        EXPECT_EQ(daemon.stop(), 0);
    }
}

}  // namespace
