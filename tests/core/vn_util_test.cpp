/*
 * Tests the vn_util string, logging, path, file-check and condition-wait helpers in process. Log
 * output is captured from stderr. VN_LogSetLevel is called before every check on log text, because
 * the level is global and carries over from one test to the next.
 */
#include "core/vn_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_dir.h"

TEST(VnStrings, StrncpyCutsAndReportsSourceLength) {
    char buf[4];
    // Like strlcpy, the return is the source length, so 6 against a 4-byte buffer signals the cut.
    // A size of 1 leaves only the terminator, and a null source gives an empty string and 0.
    EXPECT_EQ(vn_strncpy(buf, "abcdef", sizeof buf), 6u);
    EXPECT_STREQ(buf, "abc");
    char one[1] = {'x'};
    EXPECT_EQ(vn_strncpy(one, "abc", 1), 3u);
    EXPECT_STREQ(one, "");
    EXPECT_EQ(vn_strncpy(buf, nullptr, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
}

TEST(VnStrings, CaseInsensitiveCompare) {
    EXPECT_EQ(vn_strcasecmp("ABC", "abc"), 0);
    // A null first argument compares as 1 instead of crashing.
    EXPECT_EQ(vn_strcasecmp(nullptr, "abc"), 1);
    EXPECT_LT(vn_strcasecmp("abc", "abd"), 0);
    EXPECT_EQ(vn_strncasecmp("abcX", "ABCy", 3), 0);
}

TEST(VnLog, LevelFilterAndCut) {
    // At level 3, level-3 messages are written and level-4 messages are dropped.
    VN_LogSetLevel(3);
    testing::internal::CaptureStderr();
    VN_Log(4, "hidden");
    VN_Log(3, "%s", std::string(2000, 'x').c_str());
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.rfind("[I-", 0), 0u);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    // The line is a prefix as long as "[I-dd hh:mm:ss] ", then 1022 characters of the
    // 2000-character message, then a newline.
    EXPECT_EQ(out.size(), std::string("[I-dd hh:mm:ss] ").size() + 1022 + 1);
}

TEST(VnPaths, AbspathGenerate) {
    // Level 4 lets the "Filename too long" and "Invalid path" messages through to the captured
    // stderr.
    VN_LogSetLevel(4);
    struct Case {
        const char* dir;
        const char* name;
        size_t size;
        int rc;
        const char* out;
    } cases[] = {
        {"/media/sda1/", "a.mp4", 64, 1, "/media/sda1/a.mp4"},
        {"/media/sda1", "a.mp4", 64, 1, "/media/sda1/a.mp4"},
        {"", "a.mp4", 64, 0, ""},
        {"/media", "", 64, 0, ""},
        {"/media", "abcdef", 12, 0, nullptr},  // needs 14 bytes
        {"/media", "abcd", 12, 1, "/media/abcd"},  // exactly fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
        // Prefilled so that a case can show what the call wrote. The too-long case has no expected
        // text, so its buffer is not checked.
        char out[64] = "unchanged";
        testing::internal::CaptureStderr();
        EXPECT_EQ(vn_abspath_generate(out, c.size, c.dir, c.name), c.rc);
        std::string log = testing::internal::GetCapturedStderr();
        if (c.out != nullptr) {
            EXPECT_STREQ(out, c.out);
        }
        // "Filename too long" is only expected when both parts are non-empty. An empty directory
        // is reported as "Invalid path" instead.
        if (c.rc == 0 && c.dir[0] != '\0' && c.name[0] != '\0') {
            EXPECT_NE(log.find("Filename too long"), std::string::npos);
        }
        if (c.dir[0] == '\0') {
            EXPECT_NE(log.find("Invalid path"), std::string::npos);
        }
    }
    char same[64] = "/media/";  // the destination may be the directory itself
    EXPECT_EQ(vn_abspath_generate(same, sizeof same, same, "disk"), 1);
    EXPECT_STREQ(same, "/media/disk");
    std::string big(1100, 'x');
    std::vector<char> dst(2048);
    EXPECT_EQ(vn_abspath_generate(dst.data(), dst.size(), "/m", big.c_str()), 0);  // 1024 is the path limit
}

TEST(VnPaths, VideoNamesAndUrls) {
    struct Case {
        const char* name;
        int video;
    } videos[] = {
        {"a.MP4", 1},  {"b.mpeg", 1}, {"c.ts", 1},   {"d.m2ts", 1}, {"e.m3u8", 1}, {"f.mpe", 1},  {"g.rm", 1},
        {"h.tsv", 0},  {"i.txt", 0},  {"noext", 0},  {"j.rmx", 0},  {"k.mp4.txt", 0}, {"l.", 0},
        // Entries of four or more characters are decided by their first four: a longer
        // extension matches as ".mpeg" matches ".mpe"; a shorter one does not.
        {"m.mp4x", 1}, {"n.m3u", 1},  {"o.AVIX", 1}, {"p.mp", 0},  {"q.m2", 0},
    };
    // Matching ignores case, as in a.MP4 and o.AVIX, and only the last extension counts, so
    // k.mp4.txt is not a video.
    for (const Case& c : videos) EXPECT_EQ(is_file_video(c.name), c.video) << c.name;
    EXPECT_EQ(is_file_video(nullptr), 0);

    EXPECT_EQ(string_is_url("HTTP://host/a"), 1);
    EXPECT_EQ(string_is_url("http://"), 1);
    EXPECT_EQ(string_is_url("https://host/a"), 0);
    EXPECT_EQ(string_is_url("ftp://host/a"), 0);
    EXPECT_EQ(string_is_url(nullptr), 0);
}

TEST(VnPaths, ExistenceAndDirectoryChecks) {
    TempDir dir;
    std::string file = dir.sub("f");
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);

    EXPECT_EQ(isAbsFileExist(file.c_str()), 1);
    EXPECT_EQ(isAbsFileExist(""), 0);
    EXPECT_EQ(isAbsFileExist(dir.sub("missing").c_str()), 0);

    // isFileExist edits its directory argument in place, so the test passes a writable copy.
    std::string with_slash = dir.path() + "/";
    std::vector<char> text(with_slash.begin(), with_slash.end());
    text.push_back('\0');
    EXPECT_EQ(isFileExist(text.data(), "f"), 1);
    EXPECT_STREQ(text.data(), dir.path().c_str());  // the trailing slash is gone
    EXPECT_EQ(isFileExist(text.data(), "g"), 0);
    char empty[1] = "";
    EXPECT_EQ(isFileExist(empty, "f"), 0);

    // Gives 1 only for an existing directory. A regular file gives 0 and logs "Not a directory".
    EXPECT_EQ(vn_checkDir(dir.path().c_str()), 1);
    EXPECT_EQ(vn_checkDir(""), 0);
    EXPECT_EQ(vn_checkDir(dir.sub("missing").c_str()), 0);
    testing::internal::CaptureStderr();
    VN_LogSetLevel(3);
    EXPECT_EQ(vn_checkDir(file.c_str()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Not a directory"), std::string::npos);
}

TEST(VnSystem, WaitSignalTimesOut) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c;
    ASSERT_EQ(vn_cond_init(&c), 0);
    pthread_mutex_lock(&m);
    // Nothing signals the condition, so the 20 ms wait returns non-zero. The mutex is held around
    // the wait, as pthread_cond waits require.
    EXPECT_NE(vn_wait_signal(&c, &m, 20), 0);
    pthread_mutex_unlock(&m);
    pthread_cond_destroy(&c);
}
