// The segdl program: exit status 0 complete, 1 failed, 2 stopped by a signal with a
// resumable state that the next run continues.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "download_test_util.h"
#include "support/servers.h"

using namespace tarsa_test;

namespace {

const std::string kSegdl = TARSA_BINARY_DIR "/segdl";


int run(const std::vector<std::string>& args, const std::string& log) {
    ChildProcess p;
    if (!p.start(args, log)) return -1;
    return p.wait_exit(60000);
}

TEST(SegdlProgram, ExitStatusAndResumeAfterSignal) {
    TempDir www, out, logs;
    NginxServer http(www.path());
    ASSERT_TRUE(http.ok());
    ASSERT_TRUE(write_random_file(www.sub("f.bin"), 3 * 1024 * 1024, 41));
    EXPECT_EQ(run({kSegdl, "-p", out.path(), "-f", "copy", http.url("/f.bin")}, logs.sub("1.log")), 0);
    EXPECT_EQ(file_md5(out.sub("copy.bin")), file_md5(www.sub("f.bin")));
    EXPECT_EQ(run({kSegdl, "-p", out.path(), http.url("/missing")}, logs.sub("2.log")), 1);
    EXPECT_EQ(run({kSegdl, "-p", out.path()}, logs.sub("3.log")), 1);

    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        unlink(out.sub("f.bin").c_str());
        ChildProcess p;
        ASSERT_TRUE(p.start({kSegdl, "-p", out.path(), "--limit", "512", http.url("/f.bin")}, logs.sub("4.log")));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        kill(p.pid(), sig);
        // It ends within a few seconds, reporting the stop.
        EXPECT_EQ(p.wait_exit(3000), 2) << read_file(logs.sub("4.log"));
        EXPECT_TRUE(file_exists(out.sub("f.bin.bcache.st")));
        long long partial = file_size(out.sub("f.bin.bcache"));
        EXPECT_GT(partial, 0);
        EXPECT_EQ(run({kSegdl, "-p", out.path(), http.url("/f.bin")}, logs.sub("5.log")), 0);
        EXPECT_EQ(file_md5(out.sub("f.bin")), file_md5(www.sub("f.bin")));
        EXPECT_FALSE(file_exists(out.sub("f.bin.bcache.st")));
    }
}

}  // namespace
