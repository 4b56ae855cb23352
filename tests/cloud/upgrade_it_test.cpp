// The upgrade check's state machine against the fake upgrade service, on a clock the
// test moves; the image download is played by the test (it writes the file), the
// upgrade command by a recording executor.
#include "cloud/upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"

namespace {

int64_t g_now = 1000;
int64_t fake_clock() { return g_now; }

struct Calls {
    std::vector<std::string> offers;  // "url|length|md5|path"
    std::vector<std::string> runs;
    int offer_result = 0;
    int run_result = 0;
} g_calls;

int record_offer(mem_pool*, const version_info* v, const char* path) {
    g_calls.offers.push_back(v->url + "|" + std::to_string(v->length) + "|" + v->md5 + "|" + path);
    return g_calls.offer_result;
}
int record_run(const char* path) {
    g_calls.runs.push_back(path);
    return g_calls.run_result;
}

// 2048 bytes and their MD5.
const std::string kImage(2048, 'I');
const char* const kImageMd5 = "53c96faaedd37f5a2f845c8f18aa4938";

class Upgrade : public ::testing::Test {
protected:
    FakeCloud cloud;
    TempDir dir;
    std::string image() const { return dir.sub("tarsa_daemon.bin"); }

    void SetUp() override {
        ASSERT_TRUE(cloud.ok());
        setenv("TARSA_UPGRADE_HOST", cloud.host().c_str(), 1);
        g_now = 1000;
        g_calls = Calls{};
        event_loop_set_clock(fake_clock);
        ASSERT_EQ(init_upgrade("D1", "hw", "fw1", 100, dir.path().c_str(), record_offer, record_run), 0);
        cloud.set("upgrade.url", "http://files.example/tarsa_daemon.bin");
        cloud.set("upgrade.length", "2048");
        cloud.set("upgrade.md5", kImageMd5);
    }
    void TearDown() override {
        event_loop_set_clock(nullptr);
        unsetenv("TARSA_UPGRADE_HOST");
    }
    void write_image(const std::string& bytes) { std::ofstream(image(), std::ios::binary) << bytes; }
    bool image_exists() const { return access(image().c_str(), F_OK) == 0; }
};

TEST_F(Upgrade, QuestionIsSentAsTheServiceExpectsAndOncePerInterval) {
    cloud.set("upgrade.mode", "error");
    EXPECT_EQ(check_upgrade(), -14001);
    const std::string body = "swv=1.1.0&hwv=fw1&hwn=VANTO-hw&device_id=D1";
    EXPECT_EQ(cloud.get("upgrade.last_request"),
              "POST /zedadivi/update HTTP/1.1\r\nConnection:close\r\nContent-Length:" + std::to_string(body.size()) +
                  "\r\nUser-Agent:VANTO-DEVICE\r\nHost:" + cloud.host() +
                  "\r\nContent-Type:application/x-www-form-urlencoded\r\n\r\n" + body);
    // Within the interval nothing is asked; once it has passed, the next check asks.
    g_now += 99;
    EXPECT_EQ(check_upgrade(), 0);
    EXPECT_EQ(cloud.count("upgrade.update"), 1);
    g_now += 1;
    EXPECT_EQ(check_upgrade(), -14001);
    EXPECT_EQ(cloud.count("upgrade.update"), 2);
}

TEST_F(Upgrade, ServiceAnswers) {
    struct Case {
        const char* mode;
        const char* error_code;
        int rc;
        size_t offers;
    } cases[] = {
        {"error", "1", -14001, 0},    {"error", "404", -14404, 0}, {"error", "-7", -13993, 0},
        {"noerror", "", -13999, 0},   {"garbage", "", -10004, 0},  {"close", "", -13000, 0},
        {"nooffer", "", UPGRADE_ERR_NO_MD5, 0},
        {"nomd5", "", UPGRADE_ERR_NO_MD5, 0},  // never fetched: it could not be verified
        {"nourl", "", -1 - 20000, 1},          // refused by the callback
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.error_code);
        g_calls = Calls{};
        if (c.mode == std::string("nourl")) g_calls.offer_result = -1;
        cloud.set("upgrade.mode", c.mode);
        cloud.set("upgrade.error_code", c.error_code);
        long before = cloud.count("upgrade.update");
        g_now += 100;
        EXPECT_EQ(check_upgrade(), c.rc);
        EXPECT_EQ(cloud.count("upgrade.update"), before + 1);
        EXPECT_EQ(g_calls.offers.size(), c.offers);
        EXPECT_FALSE(upgrade_state().downloading);
        // Every failure waits a full interval before the next question.
        g_now += 99;
        EXPECT_EQ(check_upgrade(), 0);
        EXPECT_EQ(cloud.count("upgrade.update"), before + 1);
    }
}

TEST_F(Upgrade, VerifiedImageIsRunOnce) {
    // The digest is compared without regard to case.
    std::string upper = kImageMd5;
    for (char& ch : upper) ch = static_cast<char>(toupper(ch));
    cloud.set("upgrade.md5", upper);
    write_image("stale");
    ASSERT_EQ(check_upgrade(), 0);
    ASSERT_EQ(g_calls.offers.size(), 1u);
    EXPECT_EQ(g_calls.offers[0], "http://files.example/tarsa_daemon.bin|2048|" + upper + "|" + image());
    EXPECT_FALSE(image_exists());  // a stale image is removed before the offer is taken
    EXPECT_TRUE(upgrade_state().downloading);

    EXPECT_EQ(check_upgrade(), 0);  // nothing there yet: waits
    write_image(kImage);
    EXPECT_EQ(check_upgrade(), 0);
    EXPECT_EQ(g_calls.runs, std::vector<std::string>{image()});
    g_now += 1000;
    EXPECT_EQ(check_upgrade(), 0);
    EXPECT_EQ(check_upgrade(), 0);
    EXPECT_EQ(g_calls.runs.size(), 1u);  // handed over once, never again while it installs
    EXPECT_EQ(cloud.count("upgrade.update"), 1);
}

TEST_F(Upgrade, ImagesThatFailVerificationAreNeverRun) {
    struct Case {
        const char* mode;
        const char* length;
        const char* md5;
        std::string bytes;
        int rc;
    } cases[] = {
        {"ok", "2048", kImageMd5, kImage.substr(1), UPGRADE_ERR_SHORT},      // one byte short, length as text
        {"number", "2048", kImageMd5, kImage.substr(1), UPGRADE_ERR_SHORT},  // ... as a number
        {"ok", "2048", "0123456789abcdef0123456789abcdef", kImage, UPGRADE_ERR_MD5},
        {"ok", "2048", kImageMd5, kImage + "x", UPGRADE_ERR_MD5},  // longer than announced: digest differs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.md5 + " " + std::to_string(c.bytes.size()));
        g_calls = Calls{};
        cloud.set("upgrade.mode", c.mode);
        cloud.set("upgrade.length", c.length);
        cloud.set("upgrade.md5", c.md5);
        g_now += 100;
        ASSERT_EQ(check_upgrade(), 0);
        ASSERT_TRUE(upgrade_state().downloading);
        write_image(c.bytes);
        EXPECT_EQ(check_upgrade(), c.rc);
        EXPECT_TRUE(g_calls.runs.empty());
        EXPECT_FALSE(image_exists());  // the reset removes the image
        EXPECT_FALSE(upgrade_state().downloading);
    }
}

TEST_F(Upgrade, LengthThatIsNotAnnouncedSkipsTheSizeTest) {
    struct Case {
        const char* mode;
        const char* length;
    } cases[] = {{"ok", "0"}, {"number", "0"}, {"number", "-5"}, {"number", "\"\""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.length);
        ASSERT_EQ(init_upgrade("D1", "hw", "fw1", 100, dir.path().c_str(), record_offer, record_run), 0);
        g_calls = Calls{};
        cloud.set("upgrade.mode", c.mode);
        cloud.set("upgrade.length", c.length);
        cloud.set("upgrade.md5", "7fc56270e7a70fa81a5935b72eacbe29");  // md5("A")
        ASSERT_EQ(check_upgrade(), 0);
        write_image("A");
        EXPECT_EQ(check_upgrade(), 0);
        EXPECT_EQ(g_calls.runs.size(), 1u);
    }
}

TEST_F(Upgrade, CommandFailureAndTheDownloadLimitReset) {
    g_calls.run_result = 1;
    ASSERT_EQ(check_upgrade(), 0);
    write_image(kImage);
    EXPECT_EQ(check_upgrade(), UPGRADE_ERR_EXECUTE);
    EXPECT_FALSE(image_exists());
    EXPECT_FALSE(upgrade_state().downloading);

    // No image six hours after the offer: still waiting at 21600 s, reset after that,
    // and the next question comes a full interval after the reset.
    g_now += 100;
    ASSERT_EQ(check_upgrade(), 0);
    ASSERT_TRUE(upgrade_state().downloading);
    g_now += 21600;
    EXPECT_EQ(check_upgrade(), 0);
    EXPECT_TRUE(upgrade_state().downloading);
    g_now += 1;
    EXPECT_EQ(check_upgrade(), 0);
    EXPECT_FALSE(upgrade_state().downloading);
    long asked = cloud.count("upgrade.update");
    g_now += 99;
    EXPECT_EQ(check_upgrade(), 0);
    EXPECT_EQ(cloud.count("upgrade.update"), asked);
    g_now += 1;
    check_upgrade();
    EXPECT_EQ(cloud.count("upgrade.update"), asked + 1);
}

TEST_F(Upgrade, SetUpAndDigest) {
    EXPECT_EQ(init_upgrade(nullptr, "h", "v", 0, nullptr, record_offer, nullptr), -1);
    EXPECT_EQ(init_upgrade("d", "h", "v", 0, nullptr, nullptr, nullptr), -1);
    ASSERT_EQ(init_upgrade("d", "h", "v", 0, nullptr, record_offer, nullptr), 0);
    EXPECT_EQ(upgrade_state().check_interval, 300);
    EXPECT_EQ(upgrade_state().image_path, "/var/tarsa_daemon.bin");
    std::string slash = dir.path() + "/";
    write_image("old");
    // What an earlier, unfinished image download left is never resumed for a new offer.
    std::ofstream(image() + ".bcache") << "part";
    std::ofstream(image() + ".bcache.st") << "state";
    ASSERT_EQ(init_upgrade("d", "h", "v", 5, slash.c_str(), record_offer, nullptr), 0);
    EXPECT_EQ(upgrade_state().image_path, image());
    EXPECT_FALSE(image_exists());  // a stale image never counts as the new one
    EXPECT_NE(access((image() + ".bcache").c_str(), F_OK), 0);
    EXPECT_NE(access((image() + ".bcache.st").c_str(), F_OK), 0);

    char md5[33];
    write_image(kImage);
    ASSERT_EQ(calc_file_md5(image().c_str(), md5), 0);
    EXPECT_STREQ(md5, kImageMd5);
    EXPECT_EQ(calc_file_md5(dir.sub("missing").c_str(), md5), -1);
    EXPECT_EQ(calc_file_md5(dir.path().c_str(), md5), -2);  // opens, but every read fails
}

}  // namespace
