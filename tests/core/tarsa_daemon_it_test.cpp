// The real tarsa_daemon binary in a temporary root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/daemon_process.h"

namespace {

// The exact block the daemon prints for usage. Tests match it as a prefix, and after it they
// expect exactly one more line: the bug-report line.
const std::string kUsage =
    "Usage: tarsa_daemon [options]\n"
    "\n"
    "-d d\tSpecify download disk\n"
    "-o d\tSpecify output directory\n"
    "-h\tThis information\n"
    "-v\tVersion information\n"
    "\n";

// Gives false both for a missing path and for an entry that is not a directory. The name tests use
// this to show that a directory was not made.
bool is_dir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(DaemonCommandLine, OptionsThatEndTheProcess) {
    // One option list that ends the daemon before its event loop. status is the expected exit
    // code, usage says whether the output must be the usage text, and log is a fragment that must
    // appear in the daemon's log (nullptr to skip that check).
    struct Case {
        std::vector<std::string> args;
        int status;
        bool usage;
        const char* log;
    } cases[] = {
        {{"-h"}, 0, true, nullptr},
        {{"-x"}, 1, true, nullptr},
        {{"-d"}, 1, true, nullptr},  // missing argument
        {{"-v"}, 0, false, "] Vanto version: 1.1.0, arch: UCLINUX\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        DaemonProcess d;
        ASSERT_TRUE(d.start(c.args));
        // wait_exit returns the exit status. An unknown option and a missing option argument both
        // give 1, while -h and -v give 0.
        EXPECT_EQ(d.wait_exit(), c.status);
        std::string out = d.output();
        if (c.usage) {
            // rfind with position 0 only matches at the start, so this proves the output begins
            // with the usage block. The remainder is then checked to be a single
            // newline-terminated line.
            ASSERT_EQ(out.rfind(kUsage, 0), 0u) << out;
            std::string last = out.substr(kUsage.size());
            EXPECT_EQ(last.rfind("Please report bugs at http://", 0), 0u) << last;
            EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1);
            EXPECT_EQ(last.back(), '\n');
        } else {
            // -v writes nothing to the output; the version text is looked for in the log instead.
            EXPECT_EQ(out, "");
        }
        if (c.log != nullptr) {
            EXPECT_NE(d.log().find(c.log), std::string::npos) << d.log();
        }
        // None of these options reaches the normal shutdown, so the goodbye message must be
        // absent.
        EXPECT_EQ(d.log().find("Tarsa download say bye!"), std::string::npos);  // no shutdown
    }
}

// Each signal gets a fresh daemon whose fake database answers the five keys set below. The log
// shows the device id and firmware version lower-cased, so AABBCC001122 appears as aabbcc001122
// and V2.0.1B as v2.0.1b, while both names keep their case.
TEST(DaemonStartup, PreparesDiskReadsIdentityAndEndsOnSignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        DaemonProcess d;
        d.set_db("device_id", "AABBCC001122");
        d.set_db("password", "pw-SECRET-123");
        d.set_db("device_name", "Router One");
        d.set_db("dlna_name", "Living Room");
        d.set_db("fw_version", "V2.0.1B");
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(d.wait_for_log("Enter event_loop")) << d.log();
        std::string log = d.log();
        EXPECT_NE(log.find("got TARSA_DB_DEVICEID: aabbcc001122\n"), std::string::npos);
        EXPECT_NE(log.find("got TARSA_DB_DEVICENAME: Router One\n"), std::string::npos);
        EXPECT_NE(log.find("got TARSA_DB_DLNA_NAME: Living Room\n"), std::string::npos);
        EXPECT_NE(log.find("got TARSA_DB_FW_VERSION: v2.0.1b\n"), std::string::npos);
        // The "[I-" prefix marks info-level log lines, so info messages are being written.
        EXPECT_NE(log.find("[I-"), std::string::npos);

        // The pid file holds the daemon's own pid followed by one newline.
        EXPECT_EQ(read_file(d.pid_file()), std::to_string(d.pid()) + "\n");
        std::string dl = d.disk_dir() + "/downloads";
        ASSERT_TRUE(is_dir(dl));
        struct stat st {};
        stat(dl.c_str(), &st);
        // The mode bits, with the file type masked off, must be exactly 0775.
        EXPECT_EQ(st.st_mode & 0777, 0775u);
        EXPECT_TRUE(is_dir(dl + "/.TarsaDownloadCache"));

        // stop sends the given signal and returns the exit status, which must be 0 for both
        // SIGTERM and SIGINT.
        EXPECT_EQ(d.stop(sig), 0);
        log = d.log();
        EXPECT_NE(log.find("Tarsa download say bye!"), std::string::npos);
        EXPECT_EQ(log.find("SECRET"), std::string::npos);  // the password is never logged
    }
}

TEST(DaemonStartup, GoesOnWithoutToolsOrPidFile) {
    // Each case breaks one outside dependency through an environment variable. The daemon must
    // still reach its event loop.
    struct Case {
        const char* name;
        const char* env;
        const char* value;
    } cases[] = {
        {"tool missing", "TARSA_DB_PROGRAM", "/nonexistent/tarsa_db"},
        {"tool hangs", "TARSA_FAKE_DB_HANG", "1"},
        {"pid file unwritable", "TARSA_PID_FILE", "/nonexistent/dir/tarsa_daemon.pid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonProcess d;
        d.set_db("device_id", "AABB");
        d.set_env(c.env, c.value);
        // Only the hang case gets a 300 ms tool timeout, so the hanging fake tool is abandoned
        // quickly. The other cases keep 5000 ms so that a slow start is not mistaken for a
        // failure.
        d.set_env("TARSA_TOOL_TIMEOUT_MS", std::string(c.env) == "TARSA_FAKE_DB_HANG" ? "300" : "5000");
        ASSERT_TRUE(d.start());
        // The 20 s wait leaves room for the time spent on tool timeouts before the loop starts.
        ASSERT_TRUE(d.wait_for_log("Enter event_loop", 20000)) << d.log();
        std::string log = d.log();
        // With only the pid file unwritable, the database tool still works and the id is read. In
        // the tool cases the id line is logged with an empty value.
        if (std::string(c.env) == "TARSA_PID_FILE") {
            EXPECT_NE(log.find("[storePID]Can't write to file[/nonexistent/dir/tarsa_daemon.pid]."), std::string::npos);
            EXPECT_NE(log.find("got TARSA_DB_DEVICEID: aabb\n"), std::string::npos);
        } else {
            EXPECT_NE(log.find("[tarsa_db]Failed to run command["), std::string::npos);
            EXPECT_NE(log.find("got TARSA_DB_DEVICEID: \n"), std::string::npos);
        }
        EXPECT_EQ(d.stop(), 0);
    }
}

TEST(DaemonStartup, DiskAndDirectoryNames) {
    // Seventy characters, more than the 63 the daemon keeps for a disk name. The first case makes
    // the 63-character folder and expects "dl" inside it, which shows the name was cut.
    const std::string long_disk(70, 'k');
    struct Case {
        std::vector<std::string> args;
        std::string disk_folder;  // made in the media root before start ("" for none)
        std::string expect_dir;   // made by the daemon, relative to the media root ("" for none)
    } cases[] = {
        {{"-d", long_disk, "-o", "dl"}, long_disk.substr(0, 63), long_disk.substr(0, 63) + "/dl"},
        {{"-d", "disk1", "-o", ".."}, "", ""},
        {{"-d", "..", "-o", "escape"}, "", ""},
        {{"-d", "disk1", "-o", "a/b"}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[3]);
        DaemonProcess d;
        // The folder is made before start so that the cut disk name refers to an existing
        // directory.
        if (!c.disk_folder.empty()) mkdir((d.media_root() + "/" + c.disk_folder).c_str(), 0755);
        ASSERT_TRUE(d.start(c.args));
        ASSERT_TRUE(d.wait_for_log("Enter event_loop")) << d.log();
        if (!c.expect_dir.empty()) {
            EXPECT_TRUE(is_dir(d.media_root() + "/" + c.expect_dir)) << d.log();
        } else {
            // The three refused cases use ".." or a slash in a name. Each must log "Invalid disk"
            // and create neither a directory above the root nor a nested "a" directory.
            EXPECT_NE(d.log().find("Invalid disk"), std::string::npos) << d.log();
            EXPECT_FALSE(is_dir(d.root() + "/escape"));
            EXPECT_FALSE(is_dir(d.disk_dir() + "/a"));
        }
        EXPECT_EQ(d.stop(), 0);
    }
}
