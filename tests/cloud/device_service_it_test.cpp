// Registration and bind queries against the stand-in device service, which checks the
// form fields and recomputes the signatures on its own.
#include "cloud/device_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud/fake_device_process.h"

namespace {

class DeviceService : public ::testing::Test {
protected:
    void use(const FakeDeviceService& svc) { setenv("TARSA_DEVICE_HOST", svc.host().c_str(), 1); }
    void TearDown() override {
        // Both variables are cleared after every test, so one test's host or salt never leaks into
        // the next.
        unsetenv("TARSA_DEVICE_HOST");
        unsetenv("TARSA_DEVICE_SALT");
    }
};

TEST_F(DeviceService, RegistrationIsSignedAndChecked) {
    setenv("TARSA_DEVICE_SALT", "ABCDE-FGHIJ-KLMNO-PQR", 1);
    FakeDeviceService svc("ok", {"--password", "s3cret pass", "--salt", "ABCDE-FGHIJ-KLMNO-PQR"});
    ASSERT_GT(svc.port(), 0);
    use(svc);
    // A null hardware name is allowed and is sent as an empty field.
    EXPECT_EQ(register_device("D0001", nullptr, "My Router", "2.0", "s3cret pass", "U77", "1.1.0"), 0);
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].rfind("/vanto/RegisterDevice ok ", 0), 0u) << reqs[0];
    EXPECT_NE(reqs[0].find("&deviceHardwareName=&"), std::string::npos) << "absent hardware name is sent empty";

    // A wrong password gives a proof the service rejects.
    EXPECT_EQ(register_device("D0001", "hw", "n", "v", "wrong", "U77", "1.1.0"), 9001);
    // A different salt on our side also breaks both proofs.
    setenv("TARSA_DEVICE_SALT", "ZZZZZ-FGHIJ-KLMNO-PQR", 1);
    EXPECT_EQ(register_device("D0001", "hw", "n", "v", "s3cret pass", "U77", "1.1.0"), 9001);
    // The request was still sent with its bindPasswd field, so the rejection came from the
    // service, not from a local check.
    EXPECT_NE(svc.requests().back().find("bindPasswd"), std::string::npos);
}

TEST_F(DeviceService, BindInfoReplies) {
    struct Case {
        const char* mode;
        int rc;
        const char* id;    // expected first half
        const char* name;  // expected second half
    };
    // "(init)" marks a half that must stay untouched: every failing mode leaves both halves as
    // they were, and "noname" fills only the identifier.
    Case cases[] = {
        {"ok", 0, "1001", "alice"},      {"chunked", 0, "1001", "alice"}, {"numeric", 0, "42", "alice"},
        {"noname", 0, "1001", "(init)"}, {"errno", 7, "(init)", "(init)"}, {"noerrno", -1, "(init)", "(init)"},
        {"garbage", -4, "(init)", "(init)"}, {"close", -3000, "(init)", "(init)"},
    };
    for (auto& c : cases) {
        FakeDeviceService svc(c.mode);
        ASSERT_GT(svc.port(), 0) << c.mode;
        use(svc);
        char out[DEVICE_BIND_INFO_SIZE];
        // Both halves get the sentinel; the second half starts at DEVICE_BIND_FIELD_SIZE, not
        // right after the first string.
        std::strcpy(out, "(init)");
        std::strcpy(out + DEVICE_BIND_FIELD_SIZE, "(init)");
        EXPECT_EQ(get_device_bind_info("D0001", out), c.rc) << c.mode;
        EXPECT_STREQ(out, c.id) << c.mode;
        EXPECT_STREQ(out + DEVICE_BIND_FIELD_SIZE, c.name) << c.mode;
        auto reqs = svc.requests();
        ASSERT_EQ(reqs.size(), 1u) << c.mode;
        EXPECT_EQ(reqs[0].rfind("/vanto/GetDeviceBindInfo ok ", 0), 0u) << reqs[0];
    }
}

TEST_F(DeviceService, LongNamesAreCut) {
    // A 40-character identifier and a 50-character name are each cut to 31 characters in their own
    // half.
    FakeDeviceService svc("ok", {"--tarsaid", std::string(40, '9'), "--tarsaname", std::string(50, 'n')});
    use(svc);
    char out[DEVICE_BIND_INFO_SIZE] = {};
    ASSERT_EQ(get_device_bind_info("D0001", out), 0);
    EXPECT_EQ(std::string(out), std::string(31, '9'));
    EXPECT_EQ(std::string(out + DEVICE_BIND_FIELD_SIZE), std::string(31, 'n'));
}

TEST_F(DeviceService, ArgumentAndEndpointFailures) {
    char out[DEVICE_BIND_INFO_SIZE];
    // A port that refuses connections: the -2 argument checks below must return before any
    // connection is tried.
    setenv("TARSA_DEVICE_HOST", "127.0.0.1:1", 1);  // must not be reached
    EXPECT_EQ(get_device_bind_info("", out), -2);
    EXPECT_EQ(get_device_bind_info("D", nullptr), -2);
    EXPECT_EQ(register_device(nullptr, nullptr, nullptr, nullptr, "p", "u", "1"), -2);
    EXPECT_EQ(register_device("D", nullptr, nullptr, nullptr, nullptr, "u", "1"), -2);
    EXPECT_EQ(register_device("D", nullptr, nullptr, nullptr, "p", nullptr, "1"), -2);
    setenv("TARSA_DEVICE_HOST", "127.0.0.1:0", 1);
    // Port 0 fails when the endpoint is resolved, which gives -3 instead of an exchange error.
    EXPECT_EQ(get_device_bind_info("D", out), -3);
}

TEST_F(DeviceService, SilentServiceTimesOut) {
    FakeDeviceService svc("silent");
    use(svc);
    // The exchange timeout is cut to 1000 ms, so a silent service ends within the 5 s bound
    // checked below.
    setenv("TARSA_HTTP_EXCHANGE_MS", "1000", 1);
    char out[DEVICE_BIND_INFO_SIZE];
    auto t0 = std::chrono::steady_clock::now();
    // The silent service's timeout comes back as -303 shifted by the -3000 step offset.
    EXPECT_EQ(get_device_bind_info("D0001", out), -303 - 3000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    unsetenv("TARSA_HTTP_EXCHANGE_MS");
}

}  // namespace
