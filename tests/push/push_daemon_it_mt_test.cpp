// The real daemon's push channel against the fake cloud: start-up binds the channel and
// registers the device, pushed commands are run and answered with signed messages,
// the agent connection is renewed when the agent refuses, drops or goes silent, and an
// old token is renewed first. The fake counts every request it refused.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/encode.h"
#include "push/push_env.h"
#include "support/daemon_process.h"
#include "support/fake_cloud.h"
#include "support/servers.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using env_list = std::vector<std::pair<std::string, std::string>>;

// Polls every 50 ms until the deadline, then tests once more after it, so a condition that turns
// true just as time runs out still counts. Returns false only when that last test fails.
bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

// Returns the 32 hex digits that md5_string writes (plus its terminator). These match the "md5"
// keys the daemon lists for download tasks.
std::string md5_of(const std::string& s) {
    char out[33];
    md5_string(s.data(), s.size(), out);
    return out;
}

// One push message as the fake received it, with its reply body unpacked.
struct Reply {
    // `user` and `app` are the addressee and the application as the fake recorded them.
    // `envelope_user` is the "userId" inside the pushed message itself.
    std::string user, app, envelope_user;
    int code = 0;
    std::string body;         // the reply body text
    std::string description;  // its "description" text ("" for null)
};

// Returns "" when the member is missing or is not a string. replies relies on this when a message
// or its body fails to parse.
std::string json_string(const cJSON* o, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

// Runs the real daemon against the fake cloud. The device id and password are written both into
// the daemon's database and into the fake, so the fake can check the registration and the
// signatures the daemon produces.
class PushDaemon : public ::testing::Test {
protected:
    void start(const env_list& extra = {}) {
        ASSERT_TRUE(cloud_.ok());
        d_.set_db("device_id", "dev-7");
        d_.set_db("password", "s3cret-pass");
        d_.set_db("fw_version", "fw-1");
        d_.set_db("device_name", "R1");
        cloud_.set("push.device_id", "dev-7");
        cloud_.set("device.password", "s3cret-pass");
        for (auto& [k, v] : push_fake_settings(cloud_, keys_.path())) d_.set_env(k, v);
        // The read limit is short by default so the work thread notices a closed or refused
        // connection quickly. The extra settings come next, so a test's own value (3000 ms in the
        // stop tests) replaces this one.
        d_.set_env("TARSA_PUSH_READ_MS", "500");
        for (auto& [k, v] : extra) d_.set_env(k, v);
        ASSERT_TRUE(d_.start());
        // start returns only after the work thread has logged its start and the fake has seen at
        // least one handshake, so every test begins with a connected agent.
        ASSERT_TRUE(d_.wait_for_log("push_sdk_start_work_thread runing")) << d_.log();
        ASSERT_TRUE(wait_until([&] { return cloud_.count("push.handshake") >= 1; }, 5000)) << d_.log();
    }
    void TearDown() override {
        EXPECT_EQ(cloud_.count("push.check_failed"), 0) << d_.log();
        // Nothing secret reaches the log: the password, the channel tokens, the
        // applications' secret keys.
        const std::string log = d_.log();
        // A sanitizer report in the daemon's log fails the test even when every other check
        // passed.
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        for (const char* secret : {"s3cret-pass", "tok-1", "tok-2", "sk-app-one-secret", "sk-app-two-secret"})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }

    // Sends one push request for `code`; extra members go first into the request.
    bool push(int code, const std::string& params = "", const std::string& extra = "\"userId\":\"u-9\",") {
        // The request is JSON wrapped twice. push(9) builds body {"cmdCode":9,"cmdBody":""}, and
        // that text is quoted again inside the payload
        // {"userId":"u-9","type":1,"body":"{\"cmdCode\":9,...}"}. The payload is then form-escaped
        // for the fake.
        std::string body = "{\"cmdCode\":" + std::to_string(code) + ",\"cmdBody\":" + quoted(params) + "}";
        std::string payload = "{" + extra + "\"type\":1,\"body\":" + quoted(body) + "}";
        // rfind with position 0 tests only whether the fake's answer begins with "ok".
        return cloud_.control("POST", "/_fake/push/send", "payload=" + fake_cloud_form_escape(payload)).rfind("ok", 0) == 0;
    }
    // cJSON writes `s` as a JSON string literal, quotes and escapes included. The printed text is
    // freed with free and the item with cJSON_Delete.
    static std::string quoted(const std::string& s) {
        cJSON* str = cJSON_CreateString(s.c_str());
        char* text = cJSON_PrintUnformatted(str);
        std::string out = text;
        free(text);
        cJSON_Delete(str);
        return out;
    }
    // Parses the fake's whole message list again on each call. A reply without a numeric
    // "responseCode" gets code 0, and a missing text member is "".
    std::vector<Reply> replies() const {
        std::vector<Reply> out;
        cJSON* list = cJSON_Parse(cloud_.control("GET", "/_fake/push/messages").c_str());
        const cJSON* m = nullptr;
        cJSON_ArrayForEach(m, list) {
            Reply r;
            r.user = json_string(m, "user_id");
            r.app = json_string(m, "app");
            cJSON* env = cJSON_Parse(json_string(m, "messages").c_str());
            r.envelope_user = json_string(env, "userId");
            r.body = json_string(env, "body");
            cJSON* body = cJSON_Parse(r.body.c_str());
            const cJSON* code = cJSON_GetObjectItemCaseSensitive(body, "responseCode");
            r.code = cJSON_IsNumber(code) ? code->valueint : 0;
            r.description = json_string(body, "description");
            cJSON_Delete(body);
            cJSON_Delete(env);
            out.push_back(r);
        }
        cJSON_Delete(list);
        return out;
    }
    // At least `n` replies, so a late extra reply does not make the wait fail.
    bool wait_replies(size_t n, int timeout_ms = 10000) {
        return wait_until([&] { return replies().size() >= n; }, timeout_ms);
    }
    std::string dl() const { return d_.disk_dir() + "/downloads"; }

    FakeCloud cloud_;
    TempDir keys_;
    DaemonProcess d_;
};

TEST_F(PushDaemon, StartBindsRegistersAndAnswersThroughTheRightApplication) {
    start();
    EXPECT_EQ(cloud_.count("push.apps"), 1);
    EXPECT_EQ(cloud_.count("push.token"), 1);
    EXPECT_EQ(cloud_.count("push.bind"), 1);
    // Registration runs after the bind and is awaited separately, because start only waits for the
    // handshake.
    ASSERT_TRUE(wait_until([&] { return cloud_.count("device.register") == 1; }, 5000));
    bool registered = false;
    // The registration must carry the user id from the bind ("user-dev") as cloudPushId, and the
    // fake's log must show it accepted.
    for (const std::string& line : cloud_.requests())
        if (line.find("/vanto/RegisterDevice ok ") == 0 && line.find("cloudPushId=user-dev&") != std::string::npos)
            registered = true;
    EXPECT_TRUE(registered) << d_.log();

    ASSERT_TRUE(push(9));                                             // answered through the bound application
    // This request has no "userId", so the daemon sends no reply to it. Yet the fake still expects
    // it acknowledged, which is why three acknowledgements are awaited for two replies.
    ASSERT_TRUE(push(9, "", "\"type\":1,"));                          // no "userId": dropped
    ASSERT_TRUE(push(9, "", "\"userId\":\"u-5\",\"app_id\":\"app-2\","));
    ASSERT_TRUE(wait_replies(2)) << d_.log();
    ASSERT_TRUE(wait_until([&] { return cloud_.count("push.ack") == 3; }, 5000));
    std::vector<Reply> r = replies();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].user, "u-9");
    EXPECT_EQ(r[0].app, "app-1");
    EXPECT_EQ(r[0].envelope_user, "user-dev");  // the device's own binding, not the requester
    EXPECT_EQ(r[0].body, "{\"responseCode\":9,\"description\":\"\\\"alive\\\"\"}");
    EXPECT_EQ(r[1].user, "u-5");
    EXPECT_EQ(r[1].app, "app-2");
    // The three pushes are acknowledged in the order they were sent, each with result 0, the
    // unanswered one included.
    EXPECT_EQ(cloud_.control("GET", "/_fake/push/acks"), "1000 0\n1001 0\n1002 0");
}

TEST_F(PushDaemon, LongDownloadListArrivesInParts) {
    start();
    std::set<std::string> keys;
    // Twelve tasks with 180-character names. Task i is named with the letter 'a' + i, so the last
    // one (i = 11) is all 'l'.
    for (int i = 0; i < 12; ++i) {
        // Nothing listens on port 1: the tasks fail and stay listed.
        std::string url = "http://127.0.0.1:1/file-" + std::to_string(i);
        keys.insert(md5_of(url));
        ASSERT_TRUE(push(3, "{\"url\":\"" + url + "\",\"name\":\"" + std::string(180, 'a' + i) + ".mp4\"}"));
    }
    ASSERT_TRUE(wait_replies(12)) << d_.log();
    // The log line for the last task's add command shows that the daemon has handed on all twelve
    // tasks before the listing is asked for.
    ASSERT_TRUE(wait_until(
        [&] { return d_.log().find("Send VN_VIDEOOPERATION CMD_ADD_DOWNLOAD  id[] name[" + std::string(180, 'l')) !=
                     std::string::npos; },
        5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the event loop takes the last one
    ASSERT_TRUE(push(6));
    ASSERT_TRUE(wait_replies(14)) << d_.log();
    std::vector<Reply> r = replies();
    std::vector<int> codes;
    std::set<std::string> seen;
    // Replies 0 to 11 answer the twelve adds. Those after them are the parts of the one listing.
    for (size_t i = 12; i < r.size(); ++i) {
        codes.push_back(r[i].code);
        cJSON* list = cJSON_Parse(r[i].description.c_str());
        const cJSON* t = nullptr;
        cJSON_ArrayForEach(t, list) seen.insert(json_string(t, "md5"));
        cJSON_Delete(list);
    }
    // The listing arrives as two messages: the first with the command's code 6 and the
    // continuation with 106. Together they hold every task's md5 key, and nothing more.
    EXPECT_EQ(codes, (std::vector<int>{6, 106}));
    EXPECT_EQ(seen, keys);
}

TEST_F(PushDaemon, AddedDownloadIsServedToCompletion) {
    TempDir www;
    std::string content;
    // 300000 bytes that cycle through 23 letters, so a file that is cut short, doubled or shifted
    // does not compare equal.
    for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 23);
    std::ofstream(www.sub("movie.mp4"), std::ios::binary) << content;
    tarsa_test::NginxServer nginx(www.path());
    ASSERT_TRUE(nginx.ok());
    start();
    ASSERT_TRUE(push(3, "{\"url\":\"" + nginx.url("/movie.mp4") + "\",\"name\":\"movie.mp4\",\"id\":\"clip-1\"}"));
    ASSERT_TRUE(wait_replies(1)) << d_.log();
    EXPECT_EQ(replies()[0].description, "\"accept\"");
    ASSERT_TRUE(wait_until([&] { return read_file(dl() + "/movie.mp4") == content; }, 30000)) << d_.log();
    // Each round sends a listing command (7), waits 300 ms and looks at the newest reply. Every
    // round therefore adds a request and a reply until the finished file is listed by name.
    ASSERT_TRUE(wait_until(
        [&] {
            push(7);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return replies().back().description.find("\"name\":\"movie.mp4\"") != std::string::npos;
        },
        15000))
        << d_.log();
    EXPECT_EQ(replies().back().code, 7);
}

TEST_F(PushDaemon, RefusedHandshakeReconnectsAfterThePauseAndAcceptedOneStays) {
    start();
    // With ret 2002 the daemon treats the handshake as refused. The drop forces a new handshake,
    // which is refused in its turn.
    cloud_.set("push.agent_ret", "2002");
    cloud_.control("POST", "/_fake/push/drop");
    ASSERT_TRUE(wait_until([&] { return cloud_.count("push.handshake") >= 2; }, 5000));
    auto refused_at = Clock::now();
    ASSERT_TRUE(wait_until([&] { return cloud_.count("push.handshake") >= 3; }, 6000)) << d_.log();
    // The third handshake may come only after the pause. 1800 ms leaves room for the 50 ms polling
    // and the time it takes to record the moment of refusal.
    EXPECT_GE(Clock::now() - refused_at, std::chrono::milliseconds(1800));  // the 2 s pause

    cloud_.set("push.agent_ret", "5003");
    // Read after switching to 5003, which the daemon accepts, so the next handshake is the
    // accepted one. After it, 3 s must pass with no further handshake.
    long now = cloud_.count("push.handshake");
    ASSERT_TRUE(wait_until([&] { return cloud_.count("push.handshake") > now; }, 6000));
    long accepted = cloud_.count("push.handshake");
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(cloud_.count("push.handshake"), accepted);
    EXPECT_EQ(cloud_.count("push.token"), 1);  // a young token is kept
    ASSERT_TRUE(push(9));
    EXPECT_TRUE(wait_replies(1)) << d_.log();
}

TEST_F(PushDaemon, SilentAgentIsReplacedAfterTheAnswerLimit) {
    // Heartbeats every 1 s and an answer limit of 2 s, so both the kept and the replaced
    // connection are seen within a few seconds.
    start({{"TARSA_PUSH_HEARTBEAT_S", "1"}, {"TARSA_PUSH_HEART_ANSWER_S", "2"}});
    ASSERT_TRUE(wait_until([&] { return cloud_.count("push.tiny") >= 2; }, 5000));
    EXPECT_EQ(cloud_.count("push.handshake"), 1);  // answered heartbeats keep the connection
    cloud_.set("push.agent_mode", "silent");
    auto silent_at = Clock::now();
    ASSERT_TRUE(wait_until([&] { return cloud_.count("push.handshake") >= 2; }, 10000)) << d_.log();
    // The fake stops answering, and the daemon may give up on the connection only after the 2 s
    // answer limit has passed.
    EXPECT_GE(Clock::now() - silent_at, std::chrono::milliseconds(2000));
}

TEST_F(PushDaemon, OldTokenIsRenewedBeforeReconnecting) {
    // The token counts as old after 2 s, and the wait of 2.5 s passes that age before the drop.
    start({{"TARSA_PUSH_TOKEN_RENEW_S", "2"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    cloud_.control("POST", "/_fake/push/drop");
    ASSERT_TRUE(wait_until([&] { return cloud_.count("push.handshake") >= 2; }, 8000)) << d_.log();
    EXPECT_EQ(cloud_.count("push.token"), 2);
    // The fake lists the handshakes as channel id and token. The reconnect uses the renewed token
    // on the same channel.
    EXPECT_EQ(cloud_.control("GET", "/_fake/push/handshakes"), "12345 tok-1\n12345 tok-2");
}

TEST_F(PushDaemon, StopEndsTheWorkThreadWithinOneReadLimit) {
    start({{"TARSA_PUSH_READ_MS", "3000"}});
    auto t0 = Clock::now();
    // Stop must end the daemon and return 0 within one read limit of the work thread, plus the
    // event loop's wait.
    EXPECT_EQ(d_.stop(), 0);
    // One second for the event loop's wait, one read limit for the work thread.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(4500));
}

TEST_F(PushDaemon, StopIsNotHeldByAReplyToASilentService) {
    start({{"TARSA_PUSH_READ_MS", "3000"}});
    // The daemon's reply to the push is held by a service that never answers.
    cloud_.set("push.msg_mode", "silent");  // each of the three attempts would wait 10 s
    ASSERT_TRUE(push(9));
    ASSERT_TRUE(wait_until([&] { return cloud_.count("push.push_msg") >= 1; }, 5000)) << d_.log();
    auto t0 = Clock::now();
    EXPECT_EQ(d_.stop(), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(4500));
    // The log must show that the send to u-9 failed, so the stop cut the reply short rather than
    // waiting for it to finish.
    EXPECT_NE(d_.log().find("to user[u-9] failed"), std::string::npos) << d_.log();
}

TEST(PushDaemonOffline, UnreachableCloudLeavesTheDaemonWorking) {
    // No fake cloud at all: push start-up fails, yet the daemon must reach its event loop and
    // still stop with 0.
    DaemonProcess d;  // every cloud host is a name that never resolves
    d.set_db("device_id", "dev-7");
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_for_log("Enter event_loop")) << d.log();
    EXPECT_NE(d.log().find("push_sdk_start_work_thread fail! rv = -3"), std::string::npos) << d.log();
    EXPECT_NE(d.log().find("init push thread failed with error code[-2]"), std::string::npos) << d.log();
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
