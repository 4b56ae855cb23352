/*
 * Checks the tarsa_ctl formatting helpers: sizes given in KiB, fixed-width progress bars with a
 * percentage, and column fitting, including negative, NaN, over-full and unknown-total inputs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "remote/tarsa_ctl.h"

namespace {

TEST(TarsaCtlFormat, SizesBarsAndColumns) {
    EXPECT_EQ(ctl_format_kib(512), "512 KiB");
    // 1536 KiB shows as 1.5 MiB, with one decimal, while 512 stays in KiB.
    EXPECT_EQ(ctl_format_kib(1536), "1.5 MiB");
    EXPECT_EQ(ctl_format_kib(3.0 * 1024 * 1024), "3.0 GiB");
    EXPECT_EQ(ctl_format_kib(-5), "0 KiB");

    EXPECT_EQ(ctl_progress_bar(50, 100, 10), "[#####     ]  50%");
    EXPECT_EQ(ctl_progress_bar(100, 100, 4), "[####] 100%");
    EXPECT_EQ(ctl_progress_bar(300, 100, 4), "[####] 100%");  // sizes from a restarted transfer
    EXPECT_EQ(ctl_progress_bar(-1, 100, 4), "[    ]   0%");
    EXPECT_EQ(ctl_progress_bar(10, 0, 4), "[    ]     ");    // total unknown
    EXPECT_EQ(ctl_progress_bar(std::nan(""), 100, 4), "[    ]   0%");

    EXPECT_EQ(ctl_fit("abc", 5), "abc  ");
    // Text too long for the width keeps width minus 3 characters plus "..."; at width 2 it is
    // simply cut.
    EXPECT_EQ(ctl_fit("abcdefgh", 6), "abc...");
    EXPECT_EQ(ctl_fit("abcdefgh", 2), "ab");
}

}  // namespace
