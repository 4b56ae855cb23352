// Push commands in on_push_message: which requests are answered, the reply envelope,
// the lists in parts and the push handler's own answers, with the sender replaced by a
// recorder.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PUSH_SDK_LINUX/push_method.h"
#include "core/link_context.h"
#include "remote/cmd_common.h"
#include "remote/cmd_context.h"
#include "remote/push_handler.h"

namespace {

// One recorded call to the sender. The C strings are copied into std::string so the record
// outlives the call.
struct Sent {
    std::string app, user, key, text;
};
// Every reply the handler sends during a test, in order. It is global because the sender is a
// plain function pointer with no user data; SetUp clears it.
std::vector<Sent> g_sent;
// What recorder hands back to the handler. UndeliveredReplyIsLoggedAsAFailure sets it to -3 so the
// handler sees a failed send.
int g_send_result = 0;

// Installed as the sender in SetUp: records the call and returns g_send_result instead of sending
// anything.
int recorder(const char* app, const char* user, const char* key, const std::string& text) {
    g_sent.push_back({app, user, key, text});
    return g_send_result;
}

// The reply body text inside an envelope (unescaped), or "" when it is not one.
std::string body_of(const std::string& envelope) {
    // If the text does not parse, e holds null and cJSON's lookups on null yield null, so an empty
    // string comes back rather than a crash.
    cmd_json_ptr e(cJSON_Parse(envelope.c_str()));
    const cJSON* b = cJSON_GetObjectItemCaseSensitive(e.get(), "body");
    return cJSON_IsString(b) ? b->valuestring : "";
}

class PushHandler : public ::testing::Test {
protected:
    void SetUp() override {
        g_sent.clear();
        g_send_result = 0;
        // The recorder is installed before any push, so every reply lands in g_sent.
        push_handler_set_sender(recorder);
        // The handler works on the context cur_link points at. Here that is c_, whose queue and
        // lists the tests inspect.
        cur_link = &c_.ctx;
        push_sdk = push_sdk_create_instance("k", "dev-1", PUSH_DEVICE_NAME);
        // The binding supplies the reply's app ("app-1") and the userId inside the envelope
        // ("user-dev"), as the first test checks.
        push_sdk->bind = {"app-1", "user-dev"};
        // A download directory is set by default, so commands that need one are accepted unless a
        // case empties it.
        vn_copy(c_.conf.download_dir, "/tmp");
    }
    void TearDown() override {
        // Undone in reverse. The sender goes back to null and the globals are cleared, so no later
        // test sees this fixture's instance or context.
        push_handler_set_sender(nullptr);
        push_sdk_destroy_instance(push_sdk);
        push_sdk = nullptr;
        cur_link = nullptr;
    }
    // A push request around a command.
    static std::string request(int code, const std::string& params = "", const std::string& extra = "") {
        // The command object always carries cmdBody as a string, empty when no params are given.
        cmd_json_ptr cmd(cJSON_CreateObject());
        cJSON_AddNumberToObject(cmd.get(), "cmdCode", code);
        cJSON_AddStringToObject(cmd.get(), "cmdBody", params.c_str());
        // cJSON_PrintUnformatted returns malloc'd text, hence free as the deleter.
        std::unique_ptr<char, decltype(&free)> body(cJSON_PrintUnformatted(cmd.get()), free);
        cmd_json_ptr req(cJSON_CreateObject());
        cJSON_AddStringToObject(req.get(), "userId", "u-9");
        cJSON_AddNumberToObject(req.get(), "type", 1);
        // The command text is placed in body as a JSON string, so its quotes are escaped once more
        // in the final payload.
        cJSON_AddStringToObject(req.get(), "body", body.get());
        std::unique_ptr<char, decltype(&free)> text(cJSON_PrintUnformatted(req.get()), free);
        std::string out = text.get();
        // extra is spliced in right after the opening brace, making it the first member. For
        // example, "\"app_id\":\"app-2\"" yields {"app_id":"app-2","userId":"u-9",...}. It must be
        // a complete member.
        if (!extra.empty()) out.insert(1, extra + ",");
        return out;
    }
    static int push(const std::string& payload) {
        // Only the payload and its length are given; the other arguments are null. The result is 0
        // for anything handled or ignored and -1 for text that is not JSON, as
        // MalformedRequestsGetNoAnswer expects.
        return on_push_message(nullptr, nullptr, nullptr, payload.c_str(), payload.size());
    }

    CmdContext c_;
};

TEST_F(PushHandler, ReplyEnvelopeNamesTheBoundUserAndGoesToTheRequester) {
    // Code 9 is the keep-alive, answered with "alive".
    EXPECT_EQ(push(request(9)), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].user, "u-9");
    EXPECT_EQ(g_sent[0].app, "app-1");  // no "app_id": the device's own binding
    // The envelope carries the device's bound user, type 2 and the device id. Its body is a string
    // holding an object whose description is itself the JSON string "alive", which is why the
    // quotes are escaped three levels deep.
    EXPECT_EQ(g_sent[0].text,
              "{\"userId\":\"user-dev\",\"type\":2,\"deviceId\":\"dev-1\","
              "\"body\":\"{\\\"responseCode\\\":9,\\\"description\\\":\\\"\\\\\\\"alive\\\\\\\"\\\"}\"}");
    // The message key starts with "vanto-" and is at most 31 characters long.
    EXPECT_EQ(g_sent[0].key.compare(0, 6, "vanto-"), 0);
    EXPECT_LE(g_sent[0].key.size(), 31u);

    // An app_id in the request overrides the bound app for the reply.
    EXPECT_EQ(push(request(9, "", "\"app_id\":\"app-2\"")), 0);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].app, "app-2");
}

TEST_F(PushHandler, MalformedRequestsGetNoAnswer) {
    // None of these reaches a command: a missing or empty userId, a type other than 1, no body, a
    // body that is not an object, or cmdCode 0. Only the unparseable text returns -1.
    const std::pair<std::string, int> cases[] = {
        {"not json", -1},
        {"{\"type\":1,\"body\":\"{\\\"cmdCode\\\":9}\"}", 0},                   // no userId
        {"{\"userId\":\"\",\"type\":1,\"body\":\"{\\\"cmdCode\\\":9}\"}", 0},   // empty userId
        {"{\"userId\":\"u\",\"type\":2,\"body\":\"{\\\"cmdCode\\\":9}\"}", 0},  // wrong type
        {"{\"userId\":\"u\",\"type\":1}", 0},                                   // no body
        {"{\"userId\":\"u\",\"type\":1,\"body\":\"[1]\"}", 0},                  // body not an object
        {"{\"userId\":\"u\",\"type\":1,\"body\":\"{\\\"cmdCode\\\":0}\"}", 0},  // no command
    };
    for (auto& [payload, want] : cases) EXPECT_EQ(push(payload), want) << payload;
    EXPECT_TRUE(g_sent.empty());
    // Rejected requests queue nothing either.
    EXPECT_TRUE(c_.take_messages().empty());
}

TEST_F(PushHandler, CommandAnswers) {
    struct Case {
        const char* what;
        int code;
        std::string params;
        bool with_dir;
        std::string body;
    };
    // Without a download directory, start, file listing and file removal are refused with
    // errorCode 1, while pause is still accepted. A name with a parent path is denied without an
    // errorCode, play gets not_support, and an unknown code gets a null description.
    const Case cases[] = {
        {"start without directory", 1, "{\"md5\":\"m\"}", false,
         "{\"responseCode\":1,\"errorCode\":1,\"description\":\"\\\"deny\\\"\"}"},
        {"pause without directory", 2, "{\"md5\":\"m\"}", false,
         "{\"responseCode\":2,\"description\":\"\\\"accept\\\"\"}"},
        {"files without directory", 7, "", false, "{\"responseCode\":7,\"errorCode\":1,\"description\":null}"},
        {"remove file without directory", 8, "{\"name\":\"a.mp4\"}", false,
         "{\"responseCode\":8,\"errorCode\":1,\"description\":\"\\\"deny\\\"\"}"},
        {"remove a path", 8, "{\"name\":\"../etc/passwd\"}", true,
         "{\"responseCode\":8,\"description\":\"\\\"deny\\\"\"}"},
        {"play", 5, "", true, "{\"responseCode\":5,\"description\":\"\\\"not_support\\\"\"}"},
        {"unknown", 44, "", true, "{\"responseCode\":44,\"description\":null}"},
        {"add", 3, "{\"url\":\"http://h/a\"}", true, "{\"responseCode\":3,\"description\":\"\\\"accept\\\"\"}"},
    };
    for (const Case& c : cases) {
        g_sent.clear();
        // An empty string clears the directory for the cases that run without one.
        vn_copy(c_.conf.download_dir, c.with_dir ? "/tmp" : "");
        push(request(c.code, c.params));
        ASSERT_EQ(g_sent.size(), 1u) << c.what;
        EXPECT_EQ(body_of(g_sent[0].text), c.body) << c.what;
        // Commands such as add queue a message; dropping them keeps each case's queue independent.
        c_.drop_messages();
    }
}

TEST_F(PushHandler, QueuedMessagesCarryOnlyWhatPushSends) {
    // Push forwards only part of an add: url, refer, name and id reach the message, while path,
    // resourceType and totalSize show as - and size 0.
    push(request(3, "{\"url\":\"http://h/a\",\"refer\":\"r\",\"name\":\"n\",\"id\":\"7\",\"path\":\"/p\","
                    "\"resourceType\":\"video\",\"totalSize\":9}"));
    // Remove-file forwards only the name; the given md5 is dropped.
    push(request(8, "{\"name\":\"a.mp4\",\"md5\":\"ignored\"}"));
    push(request(3, "{\"url\":\"http://h/b\",\"id\":\"-1\"}"));  // the upgrade task's id is not a client's
    // Each add message carries an md5 the code derives from the request. A missing name becomes an
    // empty string, and the id -1 becomes empty. All messages carry from=100.
    EXPECT_EQ(c_.take_messages(),
              (std::vector<std::string>{
                  "from=100 type=100 op=2 md5=\"4b43b0aee35624cd95b910189b3dc231\" url=\"http://h/a\" name=\"n\" "
                  "type=- id=\"7\" refer=\"r\" path=- size=0",
                  "from=100 type=100 op=5 md5=- url=- name=\"a.mp4\" type=- id=- refer=- path=- size=0",
                  "from=100 type=100 op=2 md5=\"9eb7218839b91c098ab0e2d8c080c379\" url=\"http://h/b\" name=\"\" "
                  "type=- id=\"\" refer=- path=- size=0",
              }));
}

TEST_F(PushHandler, FullTaskListIsRefused) {
    // The loop runs PUSH_MAX_TASKS + 1 times (i from 0 through the limit), so the list already
    // holds more than the limit.
    for (int i = 0; i <= PUSH_MAX_TASKS; ++i) c_.add_task(("m" + std::to_string(i)).c_str(), "f", 0);
    push(request(3, "{\"url\":\"http://h/a\"}"));
    ASSERT_EQ(g_sent.size(), 1u);
    // A full list is refused with errorCode 2, apart from the missing-directory errorCode 1.
    EXPECT_EQ(body_of(g_sent[0].text), "{\"responseCode\":3,\"errorCode\":2,\"description\":\"\\\"deny\\\"\"}");
    // Nothing is queued for a refused add.
    EXPECT_TRUE(c_.take_messages().empty());
}

TEST_F(PushHandler, TaskObjectsInTheirOrder) {
    VantoNodeInfo* t = c_.add_task("0123456789abcdef0123456789abcdef", "film.mp4", TASK_DOWNLOADING, "id-1");
    // Fractional speed and downloaded size are reported as whole numbers: 12.9 becomes 12 and
    // 1024.5 becomes 1024.
    t->speed = 12.9;
    t->filesize = 2048;
    t->downloaded = 1024.5;
    push(request(6));
    ASSERT_EQ(g_sent.size(), 1u);
    cmd_json_ptr body(cJSON_Parse(body_of(g_sent[0].text).c_str()));
    EXPECT_EQ(cJSON_GetObjectItem(body.get(), "responseCode")->valueint, 6);
    // A downloading task is reported as state 1. The object's keys come in this order and url is
    // null.
    EXPECT_EQ(std::string(cJSON_GetObjectItem(body.get(), "description")->valuestring),
              "[{\"state\":1,\"errorCode\":0,\"speed\":12,\"totalSize\":2048,\"downloadSize\":1024,\"id\":\"id-1\","
              "\"name\":\"film.mp4\",\"url\":null,\"md5\":\"0123456789abcdef0123456789abcdef\"}]");
}

TEST_F(PushHandler, LongListsGoOutInParts) {
    // Each task counts 32 (key) + 180 (name) + 4 (id) = 216: the running size passes
    // 2001 after ten tasks, so the eleventh starts a second part.
    std::set<std::string> keys;
    for (int i = 0; i < 23; ++i) {
        char md5[33];
        // %032d zero-pads i to 32 digits, giving distinct 32-character keys such as thirty zeros
        // followed by 22 for i = 22.
        snprintf(md5, sizeof md5, "%032d", i);
        // Names of 180 characters make each task large enough that the list must be split; the
        // letter cycles only to vary the text.
        c_.add_task(md5, std::string(180, 'a' + i % 26).c_str(), TASK_STOPPED, "id-x");
        keys.insert(md5);
    }
    push(request(6));
    // 23 tasks at ten per part give three replies.
    ASSERT_EQ(g_sent.size(), 3u);
    std::vector<int> codes;
    std::vector<int> counts;
    std::set<std::string> seen;
    for (const Sent& s : g_sent) {
        cmd_json_ptr body(cJSON_Parse(body_of(s.text).c_str()));
        codes.push_back(cJSON_GetObjectItem(body.get(), "responseCode")->valueint);
        cmd_json_ptr list(cJSON_Parse(cJSON_GetObjectItem(body.get(), "description")->valuestring));
        counts.push_back(cJSON_GetArraySize(list.get()));
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, list.get()) seen.insert(cJSON_GetObjectItem(item, "md5")->valuestring);
    }
    // Only the first part keeps the request's code; each following part carries 100 plus it, here
    // 106.
    EXPECT_EQ(codes, (std::vector<int>{6, 106, 106}));
    EXPECT_EQ(counts, (std::vector<int>{10, 10, 3}));
    // Every added key shows up across the parts, and no other key does.
    EXPECT_EQ(seen, keys);

    g_sent.clear();
    // Twelve files with names of 176 or 177 characters also overflow one part, so the file list
    // goes out in two.
    for (int i = 0; i < 12; ++i) c_.add_file(("file-" + std::to_string(i) + std::string(170, 'f')).c_str(), 1, "i", "m", "http://dlna/x");
    push(request(7));
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_NE(body_of(g_sent[0].text).find("\"responseCode\":7,"), std::string::npos);
    // The second file part carries 107, the same 100-plus rule as for tasks.
    EXPECT_NE(body_of(g_sent[1].text).find("\"responseCode\":107,"), std::string::npos);
    EXPECT_EQ(body_of(g_sent[0].text).find("md5"), std::string::npos);  // file objects carry no key
}

TEST_F(PushHandler, UndeliveredReplyIsLoggedAsAFailure) {
    // The recorder now reports -3, so every send counts as failed.
    g_send_result = -3;
    // At debug level a success line would show if one were logged, so its absence below means
    // something.
    VN_LogSetLevel(VN_LOG_DEBUG);
    testing::internal::CaptureStderr();
    push(request(9));
    push(request(6));
    std::string log = testing::internal::GetCapturedStderr();
    // The level goes back to error so later tests do not run at debug level.
    VN_LogSetLevel(VN_LOG_ERROR);
    EXPECT_NE(log.find("to user[u-9] failed, rv = -3"), std::string::npos) << log;
    // Neither the keep-alive reply nor the task list reply is logged as a success.
    EXPECT_EQ(log.find("success"), std::string::npos) << log;
}

}  // namespace
