// The cloud-drive link request against the fake metadata service, which reads the
// request the way a server would (form body, JSON inside it) and reports what it saw.
#include "tasks/cloud_drive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/vn_util.h"
#include "support/fake_cloud.h"
#include "tasks/list_cache.h"

namespace {

class CloudDrive : public ::testing::Test {
protected:
    FakeCloud cloud;
    AuthRecord auth{};
    char out[1024];

    void SetUp() override {
        ASSERT_TRUE(cloud.ok());
        setenv("TARSA_DRIVE_HOST", cloud.host().c_str(), 1);
        vn_copy(auth.qzuss, "abc");
        std::strcpy(out, "(init)");
    }
    void TearDown() override {
        unsetenv("TARSA_DRIVE_HOST");
        unsetenv("TARSA_HTTP_EXCHANGE_MS");
    }
};

TEST_F(CloudDrive, RequestIsSentAsTheServiceExpectsIt) {
    ASSERT_TRUE(cloud.set("drive.dlink", "http://files.example/a.mp4?token=T1"));
    ASSERT_EQ(get_kvo_dl_url(&auth, "/movies/a.mp4", out, sizeof out), 0);
    EXPECT_STREQ(out, "http://files.example/a.mp4?token=T1");
    const std::string body = "target=[\"/movies/a.mp4\"]&dlink=1";
    EXPECT_EQ(cloud.get("drive.last_request"),
              "POST /api/filemetas?devuid=&clienttype=1&channel=android_2.3.4_HTC+Sensation+Z710e_qz-folvo_1003382b"
              "&version=1.1.0&logid=dGFyc2EtZHJpdmUtbG9naWQtcGxhY2Vob2xkZXIh"
              "&cuid=0123456789ABCDEF0123456789ABCDEF%7C100000000000001 HTTP/1.1\r\n"
              "Cookie:QZUSS=abc\r\n"
              "Connection:close\r\n"
              "Content-Length:" + std::to_string(body.size()) + "\r\n"
              "User-Agent:folvo;1.1.0;HTC Sensation z710e;android-android;2.3.4\r\n"
              "Host:" + cloud.host() + "\r\n"
              "Content-Type:application/x-www-form-urlencoded\r\n\r\n" + body);
    EXPECT_EQ(cloud.requests().back().rfind("/api/filemetas ok ", 0), 0u) << cloud.requests().back();

    // The identification is the router's setting; an empty cookie is sent as such.
    setenv("TARSA_DRIVE_LOGID", "TE9HSUQtTE9HSUQtTE9HSUQtTE9HSUQtTE9HSUQh", 1);
    setenv("TARSA_DRIVE_CUID", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF%7C999999999999999", 1);
    cloud.set("drive.logid", "TE9HSUQtTE9HSUQtTE9HSUQtTE9HSUQtTE9HSUQh");
    cloud.set("drive.cuid", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF%7C999999999999999");
    auth.qzuss[0] = '\0';
    EXPECT_EQ(get_kvo_dl_url(&auth, "/b", out, sizeof out), 0);
    EXPECT_EQ(cloud.requests().back().rfind("/api/filemetas ok ", 0), 0u) << cloud.requests().back();
    EXPECT_NE(cloud.get("drive.last_request").find("\r\nCookie:QZUSS=\r\n"), std::string::npos);
    unsetenv("TARSA_DRIVE_LOGID");
    unsetenv("TARSA_DRIVE_CUID");
}

// Whatever a path holds, it stays one string inside the body: the service reads back
// exactly the path that was asked for.
TEST_F(CloudDrive, PathsCannotChangeTheBody) {
    const char* paths[] = {
        "/a \"quoted\" name.mp4", "/back\\slash", "/x&dlink=0&target=[\"/etc\"]", "/100% sure+plus=eq",
        "/line\nbreak\ttab",      "/brackets]\"]", "/\xe7\x94\xb5\xe5\xbd\xb1/film.mkv",
    };
    cloud.set("drive.dlink", "http://files.example/ok");
    for (const char* p : paths) {
        SCOPED_TRACE(p);
        std::strcpy(out, "(init)");
        EXPECT_EQ(get_kvo_dl_url(&auth, p, out, sizeof out), 0);
        EXPECT_STREQ(out, "http://files.example/ok") << cloud.requests().back();
        EXPECT_EQ(cloud.get("drive.last_path"), p);
    }
    // Ordinary paths go out byte for byte; only syntax characters are escaped.
    EXPECT_EQ(kvo_request_body("/movies/a.mp4"), "target=[\"/movies/a.mp4\"]&dlink=1");
    EXPECT_EQ(kvo_request_body("/\xe7\x94\xb5 (1).mp4"), "target=[\"/\xe7\x94\xb5 (1).mp4\"]&dlink=1");
    EXPECT_EQ(kvo_request_body("a\"b\\c&d%e+f\x01\n"), "target=[\"a\\\"b\\\\c%26d%25e%2Bf\\u0001\\n\"]&dlink=1");
}

TEST_F(CloudDrive, ReplyShapesAndFailures) {
    setenv("TARSA_HTTP_EXCHANGE_MS", "1000", 1);
    cloud.set("drive.dlink", "http://files.example/good");
    struct Case {
        const char* mode;
        int rc;
        const char* out;
    } cases[] = {
        {"ok", 0, "http://files.example/good"},
        {"errno", 0, "http://files.example/good"},  // a failed item's link is passed over
        {"prefix", 0, "http://files.example/good"}, // read from the first "{"
        {"chunked", 0, "http://files.example/good"},
        {"500", 0, "http://files.example/good"},    // the status is not examined
        {"empty", 0, ""},
        {"noinfo", 0, ""},
        {"garbage", 0, ""},
        {"close", -3000, "(init)"},
        {"silent", -303 - 3000, "(init)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        cloud.set("drive.mode", c.mode);
        std::strcpy(out, "(init)");
        EXPECT_EQ(get_kvo_dl_url(&auth, "/m.mp4", out, sizeof out), c.rc);
        EXPECT_STREQ(out, c.out);
    }
    cloud.set("drive.mode", "ok");
    // A link longer than the buffer would be cut into another address: refused.
    const std::string long_link = "http://files.example/" + std::string(1100, 'x');
    cloud.set("drive.dlink", long_link);
    std::strcpy(out, "(init)");
    EXPECT_EQ(get_kvo_dl_url(&auth, "/m.mp4", out, sizeof out), KVO_ERR_TOO_LONG);
    EXPECT_STREQ(out, "(init)");
    std::string big(2048, '\0');
    EXPECT_EQ(get_kvo_dl_url(&auth, "/m.mp4", big.data(), big.size()), 0);
    EXPECT_EQ(std::string(big.c_str()), long_link);

    setenv("TARSA_DRIVE_HOST", "127.0.0.1:0", 1);
    EXPECT_EQ(get_kvo_dl_url(&auth, "/m.mp4", out, sizeof out), -3);
    EXPECT_EQ(get_kvo_dl_url(&auth, nullptr, out, sizeof out), KVO_ERR_ARGS);
}

// The cookie and the link's access token never reach the log, even at the debug level.
TEST_F(CloudDrive, SecretsStayOutOfTheLog) {
    vn_copy(auth.qzuss, "COOKIE-SECRET");
    cloud.set("drive.dlink", "http://files.example/a.mp4?sign=TOKEN-SECRET&x=1");
    VN_LogSetLevel(4);
    ::testing::internal::CaptureStderr();
    int rc = get_kvo_dl_url(&auth, "/a.mp4", out, sizeof out);
    cloud.set("drive.mode", "garbage");
    get_kvo_dl_url(&auth, "/a.mp4", out, sizeof out);
    std::string log = ::testing::internal::GetCapturedStderr();
    VN_LogSetLevel(1);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(log.find("http://files.example/a.mp4"), std::string::npos) << log;
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

}  // namespace
