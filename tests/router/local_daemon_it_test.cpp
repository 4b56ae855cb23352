// The real daemon driven through its local control socket in a temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <thread>

#include "cloud/fake_device_process.h"
#include "router/local_control.h"
#include "router/local_ctl_client.h"
#include "support/ctl_process.h"
#include "support/daemon_process.h"

namespace {

using namespace std::chrono_literals;

class LocalDaemon : public ::testing::Test {
protected:
    DaemonProcess d;
    std::string sock = d.root() + "/ctl.susock";

    // One task in the list of the starting folder, so the list has something to carry.
    void seed_task() {
        std::filesystem::create_directories(d.disk_dir() + "/downloads");
        std::ofstream(d.disk_dir() + "/downloads/.tarsa_daemon_dl.cache")
            << R"([{"Filename":"seed.mp4","Url":"http://127.0.0.1:1/seed.mp4","MD5":")" << std::string(32, 'a')
            << R"(","id":"","Type":"video","Refer":"","KVO_path":"","Downloaded":0,"Filesize":0}])";
    }
    static bool holds_seed(const std::string& file) { return read_file(file).find("seed.mp4") != std::string::npos; }

    void start() {
        d.set_db("device_id", "ab12");
        d.set_env("TARSA_LOCAL_SOCKET", sock);
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(d.wait_for_log("Local thread working...")) << d.log();
        ASSERT_TRUE(d.wait_for_log("Enter event_loop")) << d.log();
    }
    std::string ask(int command, const std::string& param = "", int timeout_ms = 15000) {
        std::string reply;
        int rc = local_ctl_request(sock, local_ctl_format(command, param), &reply, timeout_ms);
        return rc == LOCAL_CTL_OK ? reply : "<rc " + std::to_string(rc) + ">";
    }
    static bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
};

TEST_F(LocalDaemon, DirectoryChangeMovesTheListsAndUnmountSavesThem) {
    seed_task();
    start();
    struct stat st;
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    EXPECT_EQ(ask(TYPE_GET_DISK), "disk1");
    EXPECT_EQ(ask(TYPE_GET_DIR), "downloads");
    EXPECT_EQ(ask(TYPE_SET_DIR, "Films"), "ok");
    std::string films = d.disk_dir() + "/Films";
    for (int i = 0; i < 100 && ask(TYPE_GET_DIR) != "Films"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ask(TYPE_GET_DIR), "Films");
    EXPECT_TRUE(std::filesystem::is_directory(films));

    // Unmount answers once the lists are saved, in the new folder.
    EXPECT_EQ(ask(TYPE_UNMOUNT_DISK), "ok");
    EXPECT_TRUE(holds_seed(films + "/.tarsa_daemon_dl.cache")) << d.log();
    EXPECT_EQ(d.wait_exit(), 0);
}

// The router's unmount script waits for this "ok" before it unmounts: the daemon,
// which ends right after the unmount, must never end before the reply is out.
TEST_F(LocalDaemon, EveryUnmountIsAnswered) {
    d.set_db("device_id", "ab12");
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(d.wait_for_log("Enter event_loop")) << d.log();
        CtlRun r = run_tarsa_ctl({"unmount", "--socket", d.local_socket()});
        ASSERT_EQ(r.status, 0) << r.err << d.log();
        ASSERT_EQ(d.wait_exit(), 0) << d.log();
    }
}

TEST_F(LocalDaemon, DiskChangeSwitchesTheListsOver) {
    std::filesystem::create_directories(d.media_root() + "/disk2");
    seed_task();
    start();
    EXPECT_EQ(ask(TYPE_SET_DISK, "disk2"), "ok");
    EXPECT_EQ(d.wait_exit(), 0) << d.log();  // a new disk while one works: the daemon starts afresh
    EXPECT_TRUE(holds_seed(d.media_root() + "/disk2/downloads/.tarsa_daemon_dl.cache")) << d.log();
}

TEST_F(LocalDaemon, SpeedStopVersionAndBind) {
    FakeDeviceService svc("ok", {"--tarsaid", "31", "--tarsaname", "carol"});
    d.set_env("TARSA_DEVICE_HOST", svc.host());
    start();
    EXPECT_EQ(ask(TYPE_SET_SPEED, "640"), "ok");
    for (int i = 0; i < 100 && ask(TYPE_GET_SPEED) != "640"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ask(TYPE_GET_SPEED), "640");
    EXPECT_EQ(ask(TYPE_STOP_DOWNLOAD), "ok");
    EXPECT_TRUE(d.log().find("Got stop download message") < d.log().find("[do_local_command]Got sem!")) << d.log();
    EXPECT_EQ(ask(TYPE_GET_VERSION), "1.1.0");
    EXPECT_EQ(ask(TYPE_GET_BIND_STATUS), "31\ncarol");
    // The push channel asks the same host for its application list: count the bind queries.
    std::vector<std::string> reqs;
    for (const std::string& r : svc.requests())
        if (r.rfind("/vanto/GetDeviceBindInfo", 0) == 0) reqs.push_back(r);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].rfind("/vanto/GetDeviceBindInfo ok ", 0), 0u) << reqs[0];
    EXPECT_NE(reqs[0].find("deviceid=ab12&"), std::string::npos) << reqs[0];
    EXPECT_EQ(ask(999), "failure");
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
