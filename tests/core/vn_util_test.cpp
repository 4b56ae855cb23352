#include "core/vn_util.h"

#include <gtest/gtest.h>

#include <string>

TEST(VnStrings, StrncpyCutsAndReportsSourceLength) {
    char buf[4];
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
    EXPECT_EQ(vn_strcasecmp(nullptr, "abc"), 1);
    EXPECT_LT(vn_strcasecmp("abc", "abd"), 0);
    EXPECT_EQ(vn_strncasecmp("abcX", "ABCy", 3), 0);
}

TEST(VnLog, LevelFilterAndCut) {
    VN_LogSetLevel(3);
    testing::internal::CaptureStderr();
    VN_Log(4, "hidden");
    VN_Log(3, "%s", std::string(2000, 'x').c_str());
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.rfind("[I-", 0), 0u);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_EQ(out.size(), std::string("[I-dd hh:mm:ss] ").size() + 1022 + 1);
}
