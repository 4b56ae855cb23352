/*
 * Drives vn_cmd_process, which turns a request text into a malloc'd reply envelope or null,
 * against a hand-filled CmdContext. Requests come from cmd_client_request_text. Expected replies
 * come from reply(), which escapes the description into a body string inside the envelope. Queued
 * messages are read through take_messages, which also empties the queue between cases. Partition,
 * cookie and login tests steer the code with environment variables and with files in a TempDir,
 * and reset what they change.
 */
#include "remote/cmd_process.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/vn_util.h"
#include "remote/cmd_client.h"
#include "remote/cmd_context.h"
#include "support/temp_dir.h"
#include "tasks/cloud_drive.h"

namespace {

// A text that no JSON reply can equal, so a missing reply shows up as a plain string mismatch.
constexpr const char* kNoReply = "<no reply>";

// Escapes only quotes and backslashes; for example a"b becomes a\"b. The expected texts here need
// nothing more.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The expected reply envelope for a description given as JSON text ("null" for none).
std::string reply(int code, const std::string& description) {
    // The text "null" stays a JSON null. Anything else is wrapped as a JSON string, so
    // R"("alive")" becomes "\"alive\"".
    std::string desc = description == "null" ? "null" : "\"" + escape(description) + "\"";
    std::string body = "{\"responseCode\":" + std::to_string(code) + ",\"description\":" + desc + "}";
    // The body object is escaped once more to sit as a string inside the envelope, which has no
    // userId.
    return "{\"type\":2,\"deviceId\":\"dev-1\",\"body\":\"" + escape(body) + "\"}";
}

std::string request(int code, const char* params) { return cmd_client_request_text(code, params); }

std::string process(CmdContext& c, const std::string& text) {
    // The reply is malloc'd by vn_cmd_process and freed here; a null reply maps to kNoReply.
    std::unique_ptr<char, decltype(&free)> r(vn_cmd_process(&c.ctx, text.c_str()), free);
    return r ? r.get() : kNoReply;
}

class CmdProcess : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir, so the context is destroyed before the temporary directory.
    CmdContext c;
    void with_download_dir() { vn_copy(c.conf.download_dir, dir.path().c_str()); }
};

TEST_F(CmdProcess, MalformedRequestsGetNoReply) {
    with_download_dir();
    // A type 1 request needs a body string holding an object with a nonzero numeric cmdCode. A
    // type 3 request needs a text deviceId naming this device and a body object with both cmdCode
    // and cmdBody.
    const char* cases[] = {
        "not json",
        R"({"type":2,"body":"{\"cmdCode\":9}"})",
        R"({"body":"{\"cmdCode\":9}"})",
        R"({"type":"1","body":"{\"cmdCode\":9}"})",
        R"({"type":1})",
        R"({"type":1,"body":{"cmdCode":9}})",
        R"({"type":1,"body":""})",
        R"({"type":1,"body":"{cmdCode"})",
        R"({"type":1,"body":"[9]"})",
        R"({"type":1,"body":"{\"cmdCode\":0}"})",
        R"({"type":1,"body":"{\"cmdCode\":\"9\"}"})",
        R"({"type":1,"body":"{}"})",
        // RTMP commands: device id missing, not text, or another device; bad body shapes.
        R"({"type":3,"body":{"cmdCode":1,"cmdBody":{}}})",
        R"({"type":3,"deviceId":7,"body":{"cmdCode":1,"cmdBody":{}}})",
        R"({"type":3,"deviceId":"dev-2","body":{"cmdCode":1,"cmdBody":{}}})",
        R"({"type":3,"deviceId":"dev-1","body":"{}"})",
        R"({"type":3,"deviceId":"dev-1","body":{"cmdCode":0,"cmdBody":{}}})",
        R"({"type":3,"deviceId":"dev-1","body":{"cmdCode":1}})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(process(c, text), kNoReply);
    }
    EXPECT_TRUE(c.take_messages().empty());
}

struct CommandCase {
    const char* what;
    bool download_dir;
    int code;
    const char* params;  // cmdBody text, null for none
    int response_code;
    std::string description;
    std::vector<std::string> messages;
};

TEST_F(CmdProcess, CommandsAnswerAndQueue) {
    // Shared prefix of the message queued for an add by url alone; these messages carry from=400.
    const std::string add_url = "from=400 type=100 op=2 md5=\"46a031da1eba2acf8ec285d177c677da\" url=\"http://h/a.mp4\"";
    // Start, remove and update-url queue an op with the md5. Start without a key or a usable body
    // is still accepted but queues nothing. Add answers an object with errorCode and the derived
    // md5: both cases with the same refer get the same md5 whatever the url. totalSize 3145728.9
    // becomes 3145728 and -5 becomes 0. The ids "-1" and "-" are sent as empty.
    const CommandCase cases[] = {
        {"keep-alive", true, 9, nullptr, 9, R"("alive")", {}},
        {"play is not supported", true, 5, nullptr, 5, R"("not_support")", {}},
        {"unknown code", true, 77, nullptr, 77, "null", {}},
        {"start", true, 1, R"({"md5":"abc"})", 1, R"("accept")",
         {"from=400 type=100 op=1 md5=\"abc\" url=- name=- type=- id=- refer=- path=- size=0"}},
        {"start without download directory", false, 1, R"({"md5":"abc"})", 1, R"("deny")", {}},
        {"start without key", true, 1, R"({"md5":""})", 1, R"("accept")", {}},
        {"start with a body that is not JSON", true, 1, "{md5", 1, R"("accept")", {}},
        {"start without body", true, 1, nullptr, 1, R"("accept")", {}},
        {"pause without download directory", false, 2, R"({"md5":"abc"})", 2, R"("accept")",
         {"from=400 type=100 op=3 md5=\"abc\" url=- name=- type=- id=- refer=- path=- size=0"}},
        {"remove", true, 4, R"({"md5":"abc"})", 4, R"("accept")",
         {"from=400 type=100 op=4 md5=\"abc\" url=- name=- type=- id=- refer=- path=- size=0"}},
        {"update url", true, 13, R"({"md5":"abc","url":"http://new/x"})", 13, R"("accept")",
         {"from=400 type=100 op=15 md5=\"abc\" url=\"http://new/x\" name=- type=- id=- refer=- path=- size=0"}},
        {"update url without url", true, 13, R"({"md5":"abc"})", 13, R"("accept")", {}},
        {"add with url only", false, 3, R"({"url":"http://h/a.mp4"})", 3,
         R"({"errorCode":0,"md5":"46a031da1eba2acf8ec285d177c677da"})",
         {add_url + " name=\"\" type=\"\" id=\"\" refer=- path=- size=0"}},
        {"add with everything", true, 3,
         R"({"url":"http://h/a.mp4","refer":"http://page/ref","path":"/p","name":"a.mp4","id":"tarsavel-1","resourceType":"video","totalSize":3145728.9})",
         3, R"({"errorCode":0,"md5":"9e4307fe75cce1bc2d74230786e2cd3b"})",
         {"from=400 type=100 op=2 md5=\"9e4307fe75cce1bc2d74230786e2cd3b\" url=\"http://h/a.mp4\" name=\"a.mp4\" "
          "type=\"video\" id=\"tarsavel-1\" refer=\"http://page/ref\" path=\"/p\" size=3145728"}},
        {"add with refer only", true, 3, R"({"refer":"http://page/ref","totalSize":-5})", 3,
         R"({"errorCode":0,"md5":"9e4307fe75cce1bc2d74230786e2cd3b"})",
         {"from=400 type=100 op=2 md5=\"9e4307fe75cce1bc2d74230786e2cd3b\" url=- name=\"\" type=\"\" id=\"\" "
          "refer=\"http://page/ref\" path=- size=0"}},
        {"add with neither url nor refer", true, 3, R"({"name":"x"})", 3, R"({"errorCode":0})", {}},
        {"add without body", true, 3, nullptr, 3, R"({"errorCode":0})", {}},
        {"add with the upgrade id", true, 3, R"({"url":"http://h/a.mp4","id":"-1"})", 3,
         R"({"errorCode":0,"md5":"46a031da1eba2acf8ec285d177c677da"})",
         {add_url + " name=\"\" type=\"\" id=\"\" refer=- path=- size=0"}},
        {"add with the short upgrade id", true, 3, R"({"url":"http://h/a.mp4","id":"-"})", 3,
         R"({"errorCode":0,"md5":"46a031da1eba2acf8ec285d177c677da"})",
         {add_url + " name=\"\" type=\"\" id=\"\" refer=- path=- size=0"}},
        {"remove file", true, 8, R"({"name":"a.mp4"})", 8, R"("accept")",
         {"from=400 type=100 op=5 md5=- url=- name=\"a.mp4\" type=- id=- refer=- path=- size=0"}},
        {"remove file by key", true, 8, R"({"md5":"abc"})", 8, R"("accept")",
         {"from=400 type=100 op=5 md5=\"abc\" url=- name=- type=- id=- refer=- path=- size=0"}},
        {"remove file outside the download directory", true, 8, R"({"name":"../a.mp4"})", 8, R"("deny")", {}},
        {"remove a cache file of the daemon", true, 8, R"({"name":".tarsa_daemon_qz.cache"})", 8, R"("deny")", {}},
        {"remove file without download directory", false, 8, R"({"name":"a.mp4"})", 8, R"("deny")", {}},
        {"unmount", true, 11, nullptr, 11, R"("accept")", {"from=400 type=200 op=14 mode=1 disk=- dir=-"}},
        {"unmount without download directory", false, 11, nullptr, 11, R"("deny")", {}},
        {"device", true, 50, nullptr, 50, R"({"FW_version":"fw-2.0","HW_version":"R1","Manager_version":"1.1.0"})", {}},
        {"files without download directory", false, 7, nullptr, 7, "null", {}},
        {"empty file list", true, 7, nullptr, 7, "[]", {}},
        {"empty task list", false, 6, nullptr, 6, "[]", {}},
        {"item query without keys", true, 12, R"({"x":1})", 12, "null", {}},
        {"item query without match", true, 12, R"({"md5":"nothing"})", 12, "null", {}},
    };
    for (const CommandCase& k : cases) {
        SCOPED_TRACE(k.what);
        // The directory is cleared before every case so that a previous case's setting cannot
        // carry over.
        c.conf.download_dir[0] = '\0';
        if (k.download_dir) with_download_dir();
        EXPECT_EQ(process(c, request(k.code, k.params)), reply(k.response_code, k.description));
        EXPECT_EQ(c.take_messages(), k.messages);
    }
}

TEST_F(CmdProcess, AddRefusesOnlyBeyondAHundredTasks) {
    // Exactly 100 tasks still allow an add; a 101st task makes the next add refused with errorCode
    // 1.
    for (int i = 0; i < 100; i++) c.add_task(std::to_string(i).c_str(), "t", TASK_WAITING);
    const std::string add = request(3, R"({"url":"http://h/a.mp4"})");
    EXPECT_EQ(process(c, add), reply(3, R"({"errorCode":0,"md5":"46a031da1eba2acf8ec285d177c677da"})"));
    c.add_task("100", "t", TASK_WAITING);
    EXPECT_EQ(process(c, add), reply(3, R"({"errorCode":1})"));
    // Only the accepted add queued a message.
    EXPECT_EQ(c.take_messages().size(), 1u);
}

TEST_F(CmdProcess, TaskListReportsStatesSizesAndSkipsTheUpgradeTask) {
    with_download_dir();
    VantoNodeInfo* t = c.add_task("k1", "a.mp4", TASK_DOWNLOADING, "id1");
    t->filesize = 3.0 * 1024 * 1024;  // 3 GiB in KiB fits
    t->downloaded = 1536.7;
    t->speed = 99.9;
    // The task with id -1 is left out of the list below.
    c.add_task("up", "daemon.bin", TASK_DOWNLOADING, "-1");
    VantoNodeInfo* big = c.add_task("k2", "b", TASK_WAIT_URL);
    big->filesize = 1e13;  // beyond 32 bits: clamped
    big->downloaded = -1e13;
    big->error_code = 7;
    c.add_task("k3", "c", TASK_DELETED);
    // State 12 lies beyond the states convert_dl_state is checked for, and it is reported as 5.
    c.add_task("k4", "d", 12);

    const std::string list = request(6, nullptr);
    // Speed 99.9 and downloaded 1536.7 are truncated to 99 and 1536, and the 1e13 sizes are
    // clamped to the int32 limits.
    EXPECT_EQ(process(c, list),
              reply(6, R"([{"speed":99,"state":1,"errorCode":0,"totalSize":3145728,"downloadSize":1536,"id":"id1","name":"a.mp4","url":null,"md5":"k1"},)"
                       R"({"speed":0,"state":1,"errorCode":7,"totalSize":2147483647,"downloadSize":-2147483648,"id":"","name":"b","url":null,"md5":"k2"},)"
                       R"({"speed":0,"state":6,"errorCode":0,"totalSize":0,"downloadSize":0,"id":"","name":"c","url":null,"md5":"k3"},)"
                       R"({"speed":0,"state":5,"errorCode":0,"totalSize":0,"downloadSize":0,"id":"","name":"d","url":null,"md5":"k4"}])"));

    // Without a download directory every task shows state 4 and error 13.
    c.conf.download_dir[0] = '\0';
    int code = 0;
    std::string desc;
    // cmd_client_parse_reply pulls the response code and the description text out of the envelope.
    ASSERT_EQ(cmd_client_parse_reply(process(c, list), &code, &desc), CMD_CLIENT_OK);
    EXPECT_EQ(desc.find(R"("state":1)"), std::string::npos);
    EXPECT_EQ(desc.find(R"("errorCode":0)"), std::string::npos);
    EXPECT_NE(desc.find(R"("state":4,"errorCode":13)"), std::string::npos);
}

TEST(CmdProcessState, ConvertDlState) {
    // expected[s] is the reported state for internal state s.
    const int expected[] = {5, 4, 2, 1, 1, 3, 4, 4, 1, 6, 5, 5};
    for (int s = 0; s < 12; s++) EXPECT_EQ(convert_dl_state(s), expected[s]) << s;
    // A negative state is reported as 5, like the unmapped ones.
    EXPECT_EQ(convert_dl_state(-1), 5);
}

TEST_F(CmdProcess, FileListAndItemQueries) {
    with_download_dir();
    c.add_file("movie.mp4", 2048.5, "fid", "fk", "http://dlna/1");
    c.add_task("tk", "run.mp4", TASK_STOPPED, "TID");
    // The deleted-task record is filled in place rather than through add_task.
    vn_copy(c.ctx.task_list->deleted->md5, "dk");
    vn_copy(c.ctx.task_list->deleted->id, "tarsavel-9");
    vn_copy(c.ctx.task_list->deleted->filename, "gone.mp4");
    vn_copy(c.ctx.task_list->deleted->kvo_path, "/p/gone.mp4");
    c.ctx.task_list->deleted->state = TASK_DELETED;
    c.ctx.task_list->deleted->filesize = 10;

    EXPECT_EQ(process(c, request(7, nullptr)),
              reply(7, R"([{"name":"movie.mp4","totalSize":2048,"id":"fid","dlna":"http://dlna/1","md5":"fk"}])"));
    // Item queries match id and md5 ignoring case. A task match answers 12, a file 112 and the
    // deleted record 212, each with a state and the record's own fields. A non-string id is
    // ignored, and no match gives 12 with null.
    struct {
        const char* params;
        int code;
        const char* description;
    } items[] = {
        {R"({"id":"tid"})", 12,
         R"({"speed":0,"state":2,"errorCode":0,"totalSize":0,"downloadSize":0,"id":"TID","name":"run.mp4","url":null,"md5":"tk"})"},
        {R"({"md5":"FK"})", 112, R"({"state":3,"name":"movie.mp4","totalSize":2048,"id":"fid","dlna":"http://dlna/1","md5":"fk"})"},
        {R"({"md5":"dk","id":7})", 212, R"({"state":6,"name":"gone.mp4","totalSize":10,"id":"tarsavel-9","md5":"dk","path":"/p/gone.mp4"})"},
        {R"({"md5":"none","id":"none"})", 12, "null"},
    };
    for (const auto& i : items) {
        SCOPED_TRACE(i.params);
        EXPECT_EQ(process(c, request(12, i.params)), reply(i.code, i.description));
    }
}

TEST_F(CmdProcess, PartitionReportsTheDiskOrWhyNot) {
    // Disk and directory are echoed back as configured in every case below.
    vn_copy(c.conf.disk, "sda1");
    vn_copy(c.conf.dir, "dl");
    // The disk is not configured under the media root: no download directory.
    setenv("TARSA_MEDIA_ROOT", dir.sub("media").c_str(), 1);
    // With no download directory, both sizes are -1 and errorCode is -2.
    EXPECT_EQ(process(c, request(10, nullptr)),
              reply(10, R"({"errorCode":-2,"usedSize":-1,"totalSize":-1,"disk":"sda1","path":"dl"})"));

    with_download_dir();
    std::string df = dir.sub("df");
    // A df script that prints a header and one line for the disk in 1K blocks; 2097152 and 1048576
    // come back as 2048 and 1024, divided by 1024.
    std::ofstream(df) << "#!/bin/sh\necho 'Filesystem 1K-blocks Used Available Use% Mounted on'\n"
                         "echo '/dev/sda1 2097152 1048576 1048576 50% /media/sda1'\n";
    chmod(df.c_str(), 0755);
    setenv("TARSA_DF_PROGRAM", df.c_str(), 1);
    EXPECT_EQ(process(c, request(10, nullptr)),
              reply(10, R"({"errorCode":0,"usedSize":1024,"totalSize":2048,"disk":"sda1","path":"dl"})"));
    // A df that fails gives errorCode -1 and sizes 0.
    setenv("TARSA_DF_PROGRAM", "/bin/false", 1);
    EXPECT_EQ(process(c, request(10, nullptr)),
              reply(10, R"({"errorCode":-1,"usedSize":0,"totalSize":0,"disk":"sda1","path":"dl"})"));
    // Both variables are removed so later tests are not affected.
    unsetenv("TARSA_DF_PROGRAM");
    unsetenv("TARSA_MEDIA_ROOT");
}

TEST_F(CmdProcess, HardwareObjectKeepsItsKeyOrder) {
    // The memory total is not pinned, so only the prefix up to it and the trailing null fields are
    // compared.
    std::string r = process(c, request(51, nullptr));
    int code = 0;
    std::string desc;
    ASSERT_EQ(cmd_client_parse_reply(r, &code, &desc), CMD_CLIENT_OK);
    EXPECT_EQ(code, 51);
    // rfind at position 0 tests that desc starts with this text.
    EXPECT_EQ(desc.rfind(R"({"CPU_type":"MT7620A","CPU_number":1,"CPU_speed":580,"CPU_vendor":"MediaTek","Memory_totalSize":)", 0), 0u);
    EXPECT_NE(desc.find(R"("Flash_totalSize":null,"Flash_usedSize":null,"Disk_totalSize":null,"Disk_usedSize":null})"),
              std::string::npos);
}

TEST_F(CmdProcess, CookieIsStoredWhenChangedAndRefusedWithControlCharacters) {
    std::string file = dir.sub(".tarsa_daemon_qz.cache");
    vn_copy(c.ctx.auth->path, file.c_str());
    // Takes the keep-alive request and adds the cookie as a top-level qzuss member.
    auto with_cookie = [](const char* cookie) {
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> env(cJSON_Parse(request(9, nullptr).c_str()), cJSON_Delete);
        cJSON_AddStringToObject(env.get(), "qzuss", cookie);
        std::unique_ptr<char, decltype(&free)> text(cJSON_PrintUnformatted(env.get()), free);
        return std::string(text.get());
    };
    // Cookies are compared ignoring case, so ABC keeps the stored abc and writes nothing. A
    // semicolon, CR/LF or an empty value is refused and leaves the old cookie.
    struct {
        const char* cookie;
        const char* stored;
        bool file_written;
    } cases[] = {
        {"abc", "abc", true},
        {"ABC", "abc", false},  // same cookie ignoring case: the file is not rewritten
        {"x;Path=/", "abc", false},
        {"x\r\nSet: y", "abc", false},
        {"", "abc", false},
        {"def", "def", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.cookie);
        // Removing the file first lets access show whether this very case wrote it.
        unlink(file.c_str());
        EXPECT_EQ(process(c, with_cookie(k.cookie)), reply(9, R"("alive")"));  // the command runs in every case
        EXPECT_STREQ(c.ctx.auth->qzuss, k.stored);
        EXPECT_EQ(access(file.c_str(), F_OK) == 0, k.file_written);
    }
}

TEST(CmdProcessLog, CookiesAreHiddenFromLoggedTexts) {
    struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {R"({"type":1,"body":"x"})", R"({"type":1,"body":"x"})"},
        {R"({"type":1,"qzuss":"SECRET","body":"x"})", R"({"type":1,"qzuss":"<hidden>","body":"x"})"},
        {R"({"type":3,"body":{"cmdBody":{"QZUSS":{"a":"SECRET"}}}})",
         R"({"type":3,"body":{"cmdBody":{"QZUSS":"<hidden>"}}})"},
        {R"({"body":"{\"qzuss\":\"SECRET\"}"})", R"({"body":"{\"qzuss\":\"<hidden>\"}"})"},
        {R"({"body":"qzuss=SECRET"})", R"({"body":"<hidden: names a login cookie>"})"},
        {R"({"qzuss":"SECRET")", "<hidden: names a login cookie>"},
    };
    // The qzuss value, matched ignoring case, is replaced by <hidden>, even when it is an object
    // or sits inside a body string. When the cookie appears in a body that is not JSON, the whole
    // body is replaced; when the whole text does not parse, all of it is.
    for (const auto& k : cases) EXPECT_EQ(vn_cmd_loggable(k.text), k.shown);
}

// The cloud-drive login arrives as an RTMP command and is answered by the cloud-drive
// processing itself, without the command envelope.
TEST_F(CmdProcess, RtmpLoginCommandReplies) {
    std::string file = dir.sub(".tarsa_daemon_qz.cache");
    vn_copy(c.ctx.auth->path, file.c_str());
    // Builds an RTMP command with an upper-case device id, which is still accepted, and with the
    // body as an object rather than a string.
    auto rtmp = [](int code, const char* cmd_body) {
        return std::string(R"({"type":3,"deviceId":"DEV-1","body":{"cmdCode":)") + std::to_string(code) +
               R"(,"cmdBody":)" + cmd_body + "}}";
    };
    // The cloud-drive answer is type 4 with a body object, not a string, and an errorCode after
    // the description.
    auto answer = [](int code, const char* description, int error) {
        return std::string(R"({"type":4,"deviceId":"dev-1","body":{"responseCode":)") + std::to_string(code) +
               R"(,"description":")" + description + R"(","errorCode":)" + std::to_string(error) + "}}";
    };
    // Only code 1 is known; others get -1. A cookie with a semicolon is denied with -3. A missing,
    // empty or non-string qzuss is accepted without storing anything.
    struct {
        int code;
        const char* cmd_body;
        const char* description;
        int error;
        const char* stored;
        bool file_written;
    } cases[] = {
        {1, R"({"qzuss":"Cookie-1"})", "accept", 0, "Cookie-1", true},
        {1, R"({"qzuss":"COOKIE-1"})", "accept", 0, "Cookie-1", false},  // same ignoring case: no write
        {1, R"({})", "accept", 0, "Cookie-1", false},                    // no "qzuss": nothing to store
        {1, R"({"qzuss":""})", "accept", 0, "Cookie-1", false},
        {1, R"({"qzuss":7})", "accept", 0, "Cookie-1", false},
        {1, R"({"qzuss":"a;b=c"})", "deny", -3, "Cookie-1", false},      // would add a second cookie
        {2, R"({"qzuss":"other"})", "deny", -1, "Cookie-1", false},      // only the login is known
        {1, R"({"qzuss":"next"})", "accept", 0, "next", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.cmd_body);
        unlink(file.c_str());
        EXPECT_EQ(process(c, rtmp(k.code, k.cmd_body)), answer(k.code, k.description, k.error));
        EXPECT_STREQ(c.ctx.auth->qzuss, k.stored);
        EXPECT_EQ(access(file.c_str(), F_OK) == 0, k.file_written);
    }
    // A login without a body can only come from a caller of its own.
    unlink(file.c_str());
    // Calling kvo_cmd_process directly with a null body is denied with -2 and writes no file.
    std::unique_ptr<char, decltype(&free)> r(kvo_cmd_process(&c.ctx, 1, nullptr), free);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r.get()), answer(1, "deny", -2));
    EXPECT_NE(access(file.c_str(), F_OK), 0);
}

TEST(CmdProcessReply, Int32Clamping) {
    // Values are truncated toward zero, so 3145728.99 gives 3145728 and -1.5 gives -1. They are
    // clamped to the int32 range, and NaN maps to 0.
    EXPECT_EQ(vn_reply_int32(3145728.99), 3145728);
    EXPECT_EQ(vn_reply_int32(-1.5), -1);
    EXPECT_EQ(vn_reply_int32(2147483647.5), 2147483647);
    EXPECT_EQ(vn_reply_int32(1e300), 2147483647);
    EXPECT_EQ(vn_reply_int32(-1e300), -2147483647 - 1);
    EXPECT_EQ(vn_reply_int32(std::nan("")), 0);
}

}  // namespace

namespace {

// Replies are written by hand: they must be the bytes cJSON's printer gives, also for
// names with quotes, backslashes, control characters and UTF-8.
TEST_F(CmdProcess, RepliesAreTheBytesOfTheJsonPrinter) {
    // Each reply is reparsed and reprinted with cJSON; equal bytes show the handwritten text
    // matches the printer. The inner description is checked the same way.
    with_download_dir();
    // The name holds a quote, a backslash, a newline, a tab, two control bytes, a two-byte UTF-8
    // sequence and a slash.
    const char* name = "a\"b\\c\n\t\x01\x1f \xc3\xa9/x.mp4";
    c.add_task("k1", name, TASK_WAITING, "i\"d");
    // The dlna url ends in byte 0x7f.
    c.add_file(name, 1, "i\\d", "k2", "http://d/\x7f");
    // Code 6 lists tasks and code 7 lists files; both carry the name.
    for (int code : {6, 7}) {
        std::string r = process(c, request(code, nullptr));
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> env(cJSON_Parse(r.c_str()), cJSON_Delete);
        ASSERT_NE(env, nullptr);
        std::unique_ptr<char, decltype(&free)> again(cJSON_PrintUnformatted(env.get()), free);
        EXPECT_EQ(r, again.get());
        int rc = 0;
        std::string desc;
        ASSERT_EQ(cmd_client_parse_reply(r, &rc, &desc), CMD_CLIENT_OK);
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> list(cJSON_Parse(desc.c_str()), cJSON_Delete);
        std::unique_ptr<char, decltype(&free)> printed(cJSON_PrintUnformatted(list.get()), free);
        EXPECT_EQ(desc, printed.get());
        // The name comes through escaping and parsing unchanged.
        EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(list.get(), 0), "name")->valuestring, name);
    }
}

}  // namespace
