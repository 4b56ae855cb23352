#include "router/vn_router_tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/vn_util.h"
#include "support/daemon_process.h"
#include "support/temp_dir.h"

namespace {

// Points both wrappers at the stand-ins, with their key=value file and call log in a
// temporary folder.
class RouterTools : public testing::Test {
protected:
    void SetUp() override {
        setenv("TARSA_DB_PROGRAM", TARSA_BINARY_DIR "/tests/tarsa_db", 1);
        setenv("TARSA_EVENT_PROGRAM", TARSA_BINARY_DIR "/tests/tarsa_event", 1);
        setenv("TARSA_FAKE_DB_FILE", dir_.sub("db.conf").c_str(), 1);
        setenv("TARSA_FAKE_EVENT_LOG", dir_.sub("event.log").c_str(), 1);
        setenv("TARSA_TOOL_TIMEOUT_MS", "3000", 1);
        VN_LogSetLevel(3);
    }
    // The hang and reply switches are unset as well, although only some tests set them, so they
    // cannot leak into later tests in the same process.
    void TearDown() override {
        for (const char* n : {"TARSA_DB_PROGRAM", "TARSA_EVENT_PROGRAM", "TARSA_FAKE_DB_FILE", "TARSA_FAKE_EVENT_LOG",
                              "TARSA_TOOL_TIMEOUT_MS", "TARSA_FAKE_DB_HANG", "TARSA_FAKE_EVENT_REPLY"})
            unsetenv(n);
    }
    // Replaces the whole file; the temporary ofstream is flushed and closed at the end of the
    // statement, before any tarsa_db call reads it.
    void db(const std::string& text) { std::ofstream(dir_.sub("db.conf")) << text; }
    std::string calls() { return read_file(dir_.sub("event.log")); }

    TempDir dir_;
};

}  // namespace

TEST_F(RouterTools, DbValues) {
    // The "\\r" and "\\n" here are literal backslash sequences in the file; the expectations show
    // the first is dropped at the line end and the second splits the value. The dlna name has 80
    // characters, more than the 64-byte output buffer holds.
    db("device_id=AB12CD\\r\nfw_version=V1.0-RC\npassword=Se Cret\ndevice_name=first\\nSecond Line\n"
       "dlna_name=" + std::string(80, 'd') + "\n");
    struct Case {
        int key;
        const char* want;
    } cases[] = {
        {TARSA_DB_DEVICEID, "ab12cd"},           // lower-cased, line end cut
        {TARSA_DB_FW_VERSION, "v1.0-rc"},
        {TARSA_DB_PASSWORD, "Se Cret"},          // kept as stored
        {TARSA_DB_DEVICENAME, "Second Line"},    // the last line wins
        {TARSA_DB_DLNA_NAME, nullptr},           // cut at 63 characters
        {TARSA_DB_DEVICE_SSID, "keep"},          // nothing printed: unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Each case starts from "keep", so a key the tool prints nothing for can be told apart
        // from one that writes an empty string.
        char out[64] = "keep";
        tarsa_db(c.key, out);
        // A null want stands for 63 'd' characters: the 80-character value cut to fit out[64] with
        // its terminator.
        EXPECT_EQ(std::string(out), c.want != nullptr ? std::string(c.want) : std::string(63, 'd'));
    }
    char out[64] = "keep";
    // Keys 0 and 8 are expected to return 0 without writing to out, which the STREQ after both
    // calls confirms.
    EXPECT_EQ(tarsa_db(0, out), 0);
    EXPECT_EQ(tarsa_db(8, out), 0);
    EXPECT_STREQ(out, "keep");
}

TEST_F(RouterTools, DbToolMissingOrHung) {
    char out[64] = "";
    // With nothing at this path the tool cannot start; the test expects a negative result, a log
    // line quoting the whole command, and out left empty.
    setenv("TARSA_DB_PROGRAM", dir_.sub("missing").c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_LT(tarsa_db(TARSA_DB_DEVICEID, out), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[tarsa_db]Failed to run command[" + dir_.sub("missing") + " get device_id]"), std::string::npos);
    EXPECT_STREQ(out, "");

    setenv("TARSA_DB_PROGRAM", TARSA_BINARY_DIR "/tests/tarsa_db", 1);
    setenv("TARSA_FAKE_DB_HANG", "1", 1);
    // With the hang switch on and a 200 ms deadline, the call must give up and return in well
    // under 2 s.
    setenv("TARSA_TOOL_TIMEOUT_MS", "200", 1);
    auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_LT(tarsa_db(TARSA_DB_DEVICEID, out), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_STREQ(out, "");
}

TEST_F(RouterTools, EventArgumentReachesToolUnchanged) {
    std::string marker = dir_.sub("ran");
    // The name mixes spaces, quotes, command substitution, a semicolon, backticks and a newline;
    // if any shell parsed it, one of the touch commands would create marker.
    std::string name = dir_.path() + "/a b 'q' \"d\" $(touch " + marker + ") ; touch " + marker + " `x`\nline2.mp4";
    EXPECT_EQ(tarsa_event(TARSA_EVENT_UPDATE_DLNA, name.c_str(), nullptr), 0);
    std::string escaped = name;
    escaped.replace(escaped.find('\n'), 1, "\\n");
    EXPECT_EQ(calls(), "argc=2 [update_dlna] [" + escaped + "]\n");
    EXPECT_FALSE(isAbsFileExist(marker.c_str()));

    // The unmount command carries no argument, not an empty one.
    EXPECT_EQ(tarsa_event(TARSA_EVENT_UNMOUNT, "", nullptr), 0);
    // find is used rather than equality because the log still holds the first call's line.
    EXPECT_NE(calls().find("argc=1 [unmount]\n"), std::string::npos) << calls();
}

TEST_F(RouterTools, GetDlnaKeepsOnlyUrls) {
    char url[1024] = "";
    tarsa_event(TARSA_EVENT_GET_DLNA, "/media/disk1/dl/a b.mp4", url);
    EXPECT_STREQ(url, "http://127.0.0.1:8200/MediaItems/a b.mp4");

    // A two-line reply whose last line is not a URL is expected to empty url, not keep the first
    // line.
    setenv("TARSA_FAKE_EVENT_REPLY", "first\\nnot a url", 1);
    tarsa_event(TARSA_EVENT_GET_DLNA, "/x.mp4", url);
    EXPECT_STREQ(url, "");

    setenv("TARSA_FAKE_EVENT_REPLY", "junk\\nhttp://10.1.1.1/x", 1);
    tarsa_event(TARSA_EVENT_GET_DLNA, "/x.mp4", url);
    EXPECT_STREQ(url, "http://10.1.1.1/x");  // the last line counts
}

TEST_F(RouterTools, EventRefusals) {
    testing::internal::CaptureStderr();
    // Type 5 is refused as unknown and a 1010-character argument as too long, both before any tool
    // runs, so the call log stays empty.
    EXPECT_LT(tarsa_event(5, "para", nullptr), 0);
    std::string long_arg(1010, 'a');
    EXPECT_LT(tarsa_event(TARSA_EVENT_UPDATE_DLNA, long_arg.c_str(), nullptr), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Got unknown command type[5] para[para]"), std::string::npos);
    EXPECT_NE(log.find("[tarsa_event]command too long"), std::string::npos);
    EXPECT_EQ(calls(), "");  // nothing ran

    setenv("TARSA_EVENT_PROGRAM", dir_.sub("missing").c_str(), 1);
    // url starts non-empty to show that a tool which fails to start leaves the caller's buffer as
    // it was.
    char url[1024] = "not a url";
    testing::internal::CaptureStderr();
    EXPECT_LT(tarsa_event(TARSA_EVENT_GET_DLNA, "/x.mp4", url), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[tarsa_event] Failed to run command["), std::string::npos);
    EXPECT_STREQ(url, "not a url");  // emptied only when the tool ran
}
