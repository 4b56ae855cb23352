// The push client against the fake cloud, which checks every header, form field,
// verification code and signature on its own and counts what it refused: the REST
// calls' results, and the work thread's start and stop.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "PUSH_SDK_LINUX/push_method.h"
#include "PUSH_SDK_LINUX/push_rest.h"
#include "push/push_env.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"

namespace {

using pool_ptr = std::unique_ptr<mem_pool, mem_pool_deleter>;

// Each test starts with the fake cloud reachable, every push setting exported to this process's
// environment, and the fake expecting device "dev-7". SetUp overwrites each variable that
// push_fake_settings returns, so a test that changes one of them (the token key, the agent host)
// does not carry that change into the next test.
class PushRest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud_.ok());
        for (auto& [k, v] : push_fake_settings(cloud_, keys_.path())) setenv(k.c_str(), v.c_str(), 1);
        cloud_.set("push.device_id", "dev-7");
    }
    // The fake counts the requests whose headers, fields, codes or signatures it refused. A
    // nonzero count fails the test even when every return value matched.
    void TearDown() override { EXPECT_EQ(cloud_.count("push.check_failed"), 0); }
    // A fresh pool for each call. Used as `pool().get()` in an argument, the temporary owner lives
    // until the end of the full expression, so the pool outlasts the REST call it is passed to and
    // is destroyed right after it.
    static pool_ptr pool() { return pool_ptr(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0)); }
    // A channel bound the way start-up binds it.
    push_channel_t token() {
        push_channel_t ch;
        EXPECT_EQ(request_token(pool().get(), "dev-7", "DUDA-RID-AVERE", &ch), 0);
        return ch;
    }

    FakeCloud cloud_;
    TempDir keys_;
};

// One fake behaviour, selected by its mode name, and the return code the call must give under it.
struct Case {
    const char* mode;
    int want;
};

TEST_F(PushRest, ApplicationListResults) {
    // Each failure has its own code from request_apps. A connection closed without an answer gives
    // -3000 here, but -2000 for the token request in TokenResults, so the same transport failure
    // can be told apart by call.
    const Case cases[] = {
        {"ok", 0}, {"500", 0},  // the status is not examined, only the body
        {"noapps", -5}, {"garbage", -4}, {"close", -3000},
    };
    for (const Case& c : cases) {
        cloud_.set("push.apps_mode", c.mode);
        // A new map per case, so entries left by an earlier mode cannot hide a missing result.
        push_app_map apps;
        EXPECT_EQ(request_apps(pool().get(), &apps), c.want) << c.mode;
    }
}

TEST_F(PushRest, ApplicationKeysOpenWithTheApplicationKeyAndABadOneIsSkipped) {
    push_app_map apps;
    ASSERT_EQ(request_apps(pool().get(), &apps), 0);
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps["app-1"].api_key, "ak-app-one");
    EXPECT_EQ(apps["app-1"].secret_key, "sk-app-one-secret");
    EXPECT_EQ(apps["app-2"].secret_key, "sk-app-two-secret");

    // "badsk" spoils only app-2's secret key. The call still returns 0: app-2 is left out and
    // app-1 is kept intact.
    cloud_.set("push.apps_mode", "badsk");
    push_app_map fresh;
    ASSERT_EQ(request_apps(pool().get(), &fresh), 0);
    EXPECT_EQ(fresh.count("app-2"), 0u);
    EXPECT_EQ(fresh["app-1"].secret_key, "sk-app-one-secret");
}

TEST_F(PushRest, TokenResults) {
    const Case cases[] = {
        {"noparams", -7}, {"garbage", -4}, {"badbase64", -5}, {"badtoken", -6}, {"close", -2000},
    };
    for (const Case& c : cases) {
        cloud_.set("push.token_mode", c.mode);
        push_channel_t ch;
        EXPECT_EQ(request_token(pool().get(), "dev-7", "DUDA-RID-AVERE", &ch), c.want) << c.mode;
    }
    // A key path that does not exist gives -3. The next test's SetUp restores the real path.
    setenv("TARSA_PUSH_TOKEN_KEY", (keys_.path() + "/missing.pem").c_str(), 1);
    push_channel_t ch;
    EXPECT_EQ(request_token(pool().get(), "dev-7", "DUDA-RID-AVERE", &ch), -3);
}

TEST_F(PushRest, ChannelIdAsNumberOrTextAndTheTokenOpened) {
    // The fake sends the channel id as a JSON number in "ok" mode and as text in "string" mode.
    // Both must come out as the text "12345".
    for (const char* mode : {"ok", "string"}) {
        cloud_.set("push.token_mode", mode);
        push_channel_t ch = token();
        EXPECT_EQ(ch.channel_id, "12345") << mode;
        // The fake numbers its tokens by the requests it has served: the first round expects
        // "tok-1" and the second "tok-2", so a token kept from an earlier request would fail.
        EXPECT_EQ(ch.channel_token, "tok-" + std::to_string(cloud_.count("push.token"))) << mode;
        EXPECT_EQ(ch.expires, "2099-01-01");
    }
}

TEST_F(PushRest, BindResults) {
    push_channel_t ch = token();
    push_bind_t b;
    ASSERT_EQ(bind_channel(pool().get(), ch, "Tarsa8Rv2Kq7Xw4Mn6Pz3Ld5", "DUDA-RID-AVERE", 0, &b), 0);
    EXPECT_EQ(b.user_id, "user-dev");
    EXPECT_EQ(b.app_id, "app-1");

    // The successful bind above already gave `ch`. These modes only change the bind answer, so
    // each failure comes from the bind itself and not from the token.
    const Case cases[] = {{"noparams", -5}, {"garbage", -4}, {"close", -3000}};
    for (const Case& c : cases) {
        cloud_.set("push.bind_mode", c.mode);
        EXPECT_EQ(bind_channel(pool().get(), ch, "Tarsa8Rv2Kq7Xw4Mn6Pz3Ld5", "DUDA-RID-AVERE", 0, &b), c.want)
            << c.mode;
    }
    // A default channel is rejected with -1, a code none of the server-side failures use.
    EXPECT_EQ(bind_channel(pool().get(), push_channel_t{}, "k", "DUDA-RID-AVERE", 0, &b), -1);
}

TEST_F(PushRest, SignedMessageReachesTheUserWithBothEncodings) {
    // Blanks, "&", "+" and "=" in the text and the key exercise both escapings; the fake
    // recomputes the signature over the raw values.
    const std::string text = "{\"body\":\"a b&c+d=e/f\"}";
    // The user id and the message key contain blanks, and the text contains "&", "+" and "=". The
    // fake checks the signature over the raw values, so a value escaped once too often or too
    // rarely shows up as a refusal in TearDown.
    ASSERT_EQ(send_push_msg(pool().get(), "ak-app-two", "sk-app-two-secret", "user 9", "key one", text.c_str()), 0);
    // The fake names app-2 from the api key alone, and stores the message text as a JSON string
    // with its inner quotes escaped.
    EXPECT_EQ(cloud_.control("GET", "/_fake/push/messages"),
              "[{\"user_id\":\"user 9\",\"app\":\"app-2\",\"msg_keys\":\"key one\",\"messages\":\"{\\\"body\\\":"
              "\\\"a b&c+d=e/f\\\"}\"}]");
}

TEST_F(PushRest, SendResultsAfterThreeAttempts) {
    // A failing HTTP status s returns -(4000 + s): 500 gives -4500 and 404 gives -4404. "garbage"
    // returns 0 after one attempt, so the answer body is not what decides success.
    const Case cases[] = {{"500", -4500}, {"404", -4404}, {"close", -3000}, {"garbage", 0}};
    for (const Case& c : cases) {
        cloud_.set("push.msg_mode", c.mode);
        long before = cloud_.count("push.push_msg");
        EXPECT_EQ(send_push_msg(pool().get(), "ak-app-one", "sk-app-one-secret", "u", "k", "m"), c.want) << c.mode;
        // The attempts are counted as the change in the fake's counter, which is 3 for each
        // failure and 1 for success.
        EXPECT_EQ(cloud_.count("push.push_msg") - before, c.want == 0 ? 1 : 3) << c.mode;
    }
}

TEST_F(PushRest, SenderLooksUpTheApplication) {
    std::unique_ptr<push_sdk_t, void (*)(push_sdk_t*)> sdk(push_sdk_create_instance("k", "dev-7", "DUDA-RID-AVERE"),
                                                            push_sdk_destroy_instance);
    ASSERT_TRUE(sdk);
    // With no application list loaded, the call returns -2 before any request is made.
    EXPECT_EQ(push_sdk_send_push_msg(sdk.get(), "app-1", "u", "k", 1, "m", 1, 0), -2);  // no applications yet
    // request_apps fills the instance's own map, which the send then looks the application id up
    // in.
    ASSERT_EQ(request_apps(pool().get(), &sdk->apps), 0);
    EXPECT_EQ(push_sdk_send_push_msg(sdk.get(), "app-9", "u", "k", 1, "m", 1, 0), -3);
    EXPECT_EQ(cloud_.count("push.push_msg"), 0);
    // With the last argument 1, the fake receives the message base64-encoded: "aGVsbG8=" is
    // "hello".
    EXPECT_EQ(push_sdk_send_push_msg(sdk.get(), "app-1", "u", "k", 1, "hello", 5, 1), 0);
    EXPECT_NE(cloud_.control("GET", "/_fake/push/messages").find("\"messages\":\"aGVsbG8=\""), std::string::npos);
}

TEST_F(PushRest, NoSecondWorkThreadWhileTheFirstIsStillConnecting) {
    // Port 1 on the loopback refuses, so the work thread never connects and stays in its retry
    // loop for the whole test.
    setenv("TARSA_PUSH_AGENT_HOST", "127.0.0.1:1", 1);  // refused: the thread keeps retrying
    setenv("TARSA_PUSH_RETRY_PAUSE_MS", "200", 1);
    std::unique_ptr<push_sdk_t, void (*)(push_sdk_t*)> sdk(push_sdk_create_instance("Tarsa8Rv2Kq7Xw4Mn6Pz3Ld5", "dev-7",
                                                                                    "DUDA-RID-AVERE"),
                                                            push_sdk_destroy_instance);
    // Removed once the instance exists, so later tests in this process do not inherit the short
    // pause.
    unsetenv("TARSA_PUSH_RETRY_PAUSE_MS");
    ASSERT_EQ(push_sdk_start_work_thread(sdk.get()), 0);
    EXPECT_EQ(sdk->connected.load(), 0);  // what the event loop's check sees
    // A second start is refused even though the first thread never connected.
    EXPECT_EQ(push_sdk_start_work_thread(sdk.get()), PUSH_SDK_ALREADY_RUNNING);
    // Only the first start requested a token and bound, once each. The refused second start sent
    // nothing.
    EXPECT_EQ(cloud_.count("push.token"), 1);
    EXPECT_EQ(cloud_.count("push.bind"), 1);

    auto t0 = std::chrono::steady_clock::now();
    // Stopping a thread that is pausing between retries returns within 2 s. A second stop finds
    // nothing running and returns -1.
    EXPECT_EQ(push_sdk_terminal_work_thread(sdk.get()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(push_sdk_terminal_work_thread(sdk.get()), -1);

    // Once it has ended, a start binds again and runs a new thread.
    ASSERT_EQ(push_sdk_start_work_thread(sdk.get()), 0);
    EXPECT_EQ(cloud_.count("push.token"), 2);
}

}  // namespace
