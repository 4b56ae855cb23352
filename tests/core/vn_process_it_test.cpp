/*
 * Tests vn_run_program, which runs an argv with a deadline and captures its standard output, and
 * the helpers that read disk, mount and memory figures from tool output. The tools are replaced by
 * shell scripts in a TempDir and chosen through environment variables. Each test unsets those
 * variables at its end so later tests see the defaults. A result is either the child's exit status
 * or one of the VN_RUN_* codes.
 */
#include "core/vn_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/vn_util.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes an executable shell script (a stand-in for a system utility).
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    // The script is the shebang line plus the body. Mode 0755 lets it be executed directly.
    std::string path = dir.sub(name);
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
}

}  // namespace

TEST(RunProgram, ResultsAndOutput) {
    TempDir dir;
    struct Case {
        std::vector<std::string> argv;
        int rc;
        std::string out;
    } cases[] = {
        {{"sh", "-c", "printf 'a\\nb\\n'"}, 0, "a\nb\n"},
        {{"sh", "-c", "echo x; exit 3"}, 3, "x\n"},
        {{"sh", "-c", "kill -9 $$"}, VN_RUN_SIGNALLED, ""},
        {{dir.sub("no-such-program")}, VN_RUN_NOT_STARTED, ""},
        {{"no-such-program-on-path-xyz"}, VN_RUN_NOT_STARTED, ""},
        {{}, VN_RUN_NOT_STARTED, ""},
    };
    for (const Case& c : cases) {
        // Traces each case by its last argument, or by "(empty)" for an empty argv.
        SCOPED_TRACE(c.argv.empty() ? std::string("(empty)") : c.argv.back());
        std::string out;
        // An exit status such as 3 is passed through with its output. A child killed by a signal
        // gives VN_RUN_SIGNALLED, and a missing program (by path or by search) or an empty argv
        // gives VN_RUN_NOT_STARTED with no output.
        EXPECT_EQ(vn_run_program(c.argv, 5000, &out), c.rc);
        EXPECT_EQ(out, c.out);
    }
    std::string out;
    // The fourth argument caps the captured text at 10 bytes. The child still exits 0, which shows
    // the remaining output is read and dropped rather than leaving it blocked on a full pipe.
    EXPECT_EQ(vn_run_program({"sh", "-c", "head -c 100000 /dev/zero"}, 5000, &out, 10), 0);  // rest drained
    EXPECT_EQ(out.size(), 10u);
}

TEST(RunProgram, HungProgramIsKilledAtTheDeadline) {
    TempDir dir;
    std::string marker = dir.sub("survived");
    auto t0 = Clock::now();
    std::string out;
    // The 300 ms deadline ends the run long before the 2 s sleep finishes. The text written before
    // the kill is kept.
    EXPECT_EQ(vn_run_program({"sh", "-c", "echo early; sleep 2; touch '" + marker + "'"}, 300, &out),
              VN_RUN_TIMEOUT);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_LT(ms, 1500);
    EXPECT_EQ(out, "early\n");
    // A child that exits while a background grandchild holds the pipe open is not waited for.
    t0 = Clock::now();
    // The background sleep keeps the pipe's write end open, yet the call returns 0 well before it
    // ends.
    EXPECT_EQ(vn_run_program({"sh", "-c", "sleep 3 & echo done"}, 5000, &out), 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 2500);
}

TEST(RunProgram, LastLine) {
    // A trailing newline or CR LF is removed; empty input and a lone newline both give an empty
    // string.
    EXPECT_EQ(vn_last_line("one\ntwo\n"), "two");
    EXPECT_EQ(vn_last_line("one\ntwo"), "two");
    EXPECT_EQ(vn_last_line("value\r\n"), "value");
    EXPECT_EQ(vn_last_line(""), "");
    EXPECT_EQ(vn_last_line("\n"), "");
}

TEST(SystemFigures, DiskSizeFromDf) {
    TempDir dir;
    std::string args = dir.sub("df.args");
    // The fake df writes its arguments one per line to df.args, then prints a header and one data
    // row.
    setenv("TARSA_DF_PROGRAM",
           script(dir, "df",
                  "printf '%s\\n' \"$@\" > '" + args +
                      "'\necho 'Filesystem 1K-blocks Used Available Use% Mounted on'\n"
                      "echo '/dev/sda1 4194304 1049600 3144704 25% /media/sda1'\n")
               .c_str(),
           1);
    uint32_t used = 0, total = 0;
    std::string odd = dir.sub("a dir; $(touch x)");
    mkdir(odd.c_str(), 0755);
    // Sizes come from the 1K-block columns divided by 1024: 4194304 / 1024 = 4096 total and
    // 1049600 / 1024 = 1025 used.
    EXPECT_EQ(getFsSize(odd.c_str(), &used, &total), 0);
    EXPECT_EQ(total, 4096u);
    EXPECT_EQ(used, 1025u);
    std::ifstream in(args);
    std::string line;
    std::getline(in, line);
    // A name with spaces, a semicolon and $(...) reaches df as one argument, unchanged.
    EXPECT_EQ(line, odd);  // one argument, uninterpreted

    // Each of these gives -1: a missing path, a regular file, a null path, df output with only a
    // header, and a df program that does not exist.
    EXPECT_EQ(getFsSize(dir.sub("missing").c_str(), &used, &total), -1);
    EXPECT_EQ(getFsSize(args.c_str(), &used, &total), -1);  // not a directory
    EXPECT_EQ(getFsSize(nullptr, &used, &total), -1);
    setenv("TARSA_DF_PROGRAM", script(dir, "df1", "echo 'Filesystem only'\n").c_str(), 1);
    EXPECT_EQ(getFsSize(dir.path().c_str(), &used, &total), -1);
    setenv("TARSA_DF_PROGRAM", dir.sub("missing-df").c_str(), 1);
    EXPECT_EQ(getFsSize(dir.path().c_str(), &used, &total), -1);
    unsetenv("TARSA_DF_PROGRAM");
}

TEST(SystemFigures, FatMountAndMemory) {
    TempDir dir;
    setenv("TARSA_MOUNT_PROGRAM",
           script(dir, "mount",
                  "echo '/dev/sda1 on /media/sda1 type vfat (rw)'\necho '/dev/sdb1 on /media/sdb1 type ext4 (rw)'\n")
               .c_str(),
           1);
    // The mount point is looked up in the fake mount output. vfat gives 1, while ext4, an empty
    // path and a missing mount tool give 0.
    EXPECT_EQ(is_type_fat("/media/sda1"), 1);
    EXPECT_EQ(is_type_fat("/media/sdb1"), 0);
    EXPECT_EQ(is_type_fat(""), 0);
    setenv("TARSA_MOUNT_PROGRAM", dir.sub("missing").c_str(), 1);
    EXPECT_EQ(is_type_fat("/media/sda1"), 0);
    unsetenv("TARSA_MOUNT_PROGRAM");

    // Both start at 1 so the failure case shows that the values are reset to 0.
    uint32_t total = 1, used = 1;
    setenv("TARSA_FREE_PROGRAM",
           script(dir, "free",
                  "echo '              total        used        free'\n"
                  "echo 'Mem:         125000       64999        60001'\n")
               .c_str(),
           1);
    vn_get_memory_info(&total, &used);
    // The figures are the Mem row divided by 1000 and truncated: 125000 gives 125 and 64999 gives
    // 64.
    EXPECT_EQ(total, 125u);
    EXPECT_EQ(used, 64u);
    setenv("TARSA_FREE_PROGRAM", dir.sub("missing").c_str(), 1);
    vn_get_memory_info(&total, &used);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(used, 0u);
    unsetenv("TARSA_FREE_PROGRAM");
}
