// Vendor video links against the fake transcoding service, which recomputes the
// signature on its own and reports what it received.
#include "tasks/video_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/fake_cloud.h"

namespace {

// Points TARSA_VIDEO_HOST at the fake cloud. `out` is reset to "(init)" so a test can see whether
// `url_qzhd_2_mp4` wrote to it.
class VideoLink : public ::testing::Test {
protected:
    FakeCloud cloud;
    // 1024 bytes; the 1100-character reply URL in ReplyShapesAndFailures is longer than this.
    char out[1024];

    void SetUp() override {
        ASSERT_TRUE(cloud.ok());
        setenv("TARSA_VIDEO_HOST", cloud.host().c_str(), 1);
        std::strcpy(out, "(init)");
    }
    void TearDown() override { unsetenv("TARSA_VIDEO_HOST"); }
};

TEST_F(VideoLink, RequestIsSignedAndOrderedAsTheServiceExpects) {
    cloud.set("video.url", "http://media.example/abc.mp4");
    // The media identifier is the field after the first '|', here "ABC123".
    ASSERT_EQ(url_qzhd_2_mp4("qzhd://size|ABC123|name.rmvb", out, sizeof out), 0);
    EXPECT_STREQ(out, "http://media.example/abc.mp4");
    // md5("TarsaAccessKey16" "ABC123" "3114" "tarsa_video_sign_suffix25")
    EXPECT_EQ(cloud.get("video.last_request"),
              "GET /video/tran.mp4?query=1&json=1&ak=TarsaAccessKey16&sign=b6c5cd5829d77291a4b77d4e9d7d18d2"
              "&src_media_id=ABC123&output_format=3114&type=1&src=XXX HTTP/1.1\r\n"
              "Connection:close\r\nUser-Agent:VANTO-DEVICE\r\nHost:" + cloud.host() + "\r\n\r\n");

    // Key and suffix are settings; the fake signs with its own copy of them.
    setenv("TARSA_VIDEO_ACCESS_KEY", "Key0123456789abc", 1);
    setenv("TARSA_VIDEO_SIGN_SUFFIX", "Suffix_0123456789abcdefgh", 1);
    cloud.set("video.ak", "Key0123456789abc");
    cloud.set("video.suffix", "Suffix_0123456789abcdefgh");
    EXPECT_EQ(url_qzhd_2_mp4("qzhd://s|ABC123|n", out, sizeof out), 0);
    // `rfind` with position 0 tests for a prefix.
    EXPECT_EQ(cloud.requests().back().rfind("/video/tran.mp4 ok ", 0), 0u) << cloud.requests().back();
    unsetenv("TARSA_VIDEO_ACCESS_KEY");
    unsetenv("TARSA_VIDEO_SIGN_SUFFIX");
}

TEST_F(VideoLink, MediaIdentifiers) {
    cloud.set("video.url", "http://media.example/v.mp4");
    struct Case {
        const char* link;
        int rc;
        const char* sent_id;  // as the service decoded it; nullptr: no request at all
        const char* raw_param;
    } cases[] = {
        {"qzhd://s||n", 0, "", "&src_media_id=&"},                       // empty identifier
        {"qzhd://s|a&b#c d|n", 0, "a&b#c d", "&src_media_id=a%26b%23c%20d&"},  // escaped, signed raw
        {"qzhd://s|x|y|z", 0, "x", "&src_media_id=x&"},
        {"qzhd://nothing", QZHD_ERR_NO_ID, nullptr, nullptr},
        {"qzhd://one|only", QZHD_ERR_NO_ID, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        // Counting before each case is how the no-request cases are checked.
        long before = cloud.count("video.tran");
        std::strcpy(out, "(init)");
        EXPECT_EQ(url_qzhd_2_mp4(c.link, out, sizeof out), c.rc);
        if (c.sent_id == nullptr) {
            EXPECT_EQ(cloud.count("video.tran"), before);
            EXPECT_STREQ(out, "(init)");
            continue;
        }
        EXPECT_EQ(cloud.requests().back().rfind("/video/tran.mp4 ok ", 0), 0u) << cloud.requests().back();
        EXPECT_EQ(cloud.get("video.last_id"), c.sent_id);
        EXPECT_NE(cloud.get("video.last_request").find(c.raw_param), std::string::npos) << cloud.get("video.last_request");
    }
}

TEST_F(VideoLink, ReplyShapesAndFailures) {
    cloud.set("video.url", "http://media.example/v.mp4");
    struct Case {
        const char* mode;
        int rc;
        const char* out;
    } cases[] = {
        {"ok", 0, "http://media.example/v.mp4"},  {"chunked", 0, "http://media.example/v.mp4"},
        {"500", 0, "http://media.example/v.mp4"}, {"null", QZHD_ERR_NOT_TEXT, "(init)"},
        {"number", QZHD_ERR_NOT_TEXT, "(init)"},  {"missing", QZHD_ERR_NO_URL, "(init)"},
        {"garbage", QZHD_ERR_NOT_JSON, "(init)"}, {"close", -3000, "(init)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        cloud.set("video.mode", c.mode);
        std::strcpy(out, "(init)");
        EXPECT_EQ(url_qzhd_2_mp4("qzhd://s|id|n", out, sizeof out), c.rc);
        EXPECT_STREQ(out, c.out);
    }
    cloud.set("video.mode", "ok");
    // The prefix plus 1100 'v' characters cannot fit in the 1024-byte `out`, so the call fails
    // without writing a partial URL.
    cloud.set("video.url", "http://media.example/" + std::string(1100, 'v'));
    EXPECT_EQ(url_qzhd_2_mp4("qzhd://s|id|n", out, sizeof out), QZHD_ERR_TOO_LONG);
    EXPECT_STREQ(out, "(init)");
    EXPECT_EQ(url_qzhd_2_mp4(nullptr, out, sizeof out), QZHD_ERR_ARGS);
    EXPECT_EQ(url_qzhd_2_mp4("qzhd://s|id|n", out, 0), QZHD_ERR_ARGS);
    // Port 0 cannot be connected to, and the call returns -3.
    setenv("TARSA_VIDEO_HOST", "127.0.0.1:0", 1);
    EXPECT_EQ(url_qzhd_2_mp4("qzhd://s|id|n", out, sizeof out), -3);
}

}  // namespace
