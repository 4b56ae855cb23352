// The segdl program: exit status 0 complete, 1 failed, 2 stopped by a signal with a
// resumable state that the next run continues, for a file and for a playlist; a
// playlist download killed at any moment resumes to the same segments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "download_test_util.h"
#include "net/encode.h"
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

// A playlist: SIGTERM between or inside segments ends the run with status 2, keeping
// the fetched segments and the URL record; the next run fetches the rest, and its last
// progress line counts the segments' bytes under the local playlist's name.
TEST(SegdlProgram, PlaylistStopsOnSignalAndResumes) {
    TempDir www, out, logs;
    namespace fs = std::filesystem;
    fs::create_directories(www.sub("hls"));
    std::string list = "#EXTM3U\n";
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(write_random_file(www.sub("hls/s" + std::to_string(i) + ".ts"), 256 * 1024, 50 + i));
        list += "#EXTINF:2,\ns" + std::to_string(i) + ".ts\n";
    }
    std::ofstream(www.sub("hls/list.m3u8")) << list << "#EXT-X-ENDLIST\n";
    // The first 150 KiB of a reply at once, then 150 KiB/s: most of a second a segment.
    NginxServer http(www.path(), "limit_rate 150k;");
    ASSERT_TRUE(http.ok());
    const std::vector<std::string> args = {kSegdl, "-p", out.path(), "-f", "movie", "-e", "m3u8",
                                           http.url("/hls/list.m3u8")};

    ChildProcess p;
    ASSERT_TRUE(p.start(args, logs.sub("stop.log")));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    kill(p.pid(), SIGTERM);
    ASSERT_EQ(p.wait_exit(3000), 2) << read_file(logs.sub("stop.log"));
    EXPECT_EQ(read_file(out.sub("movie.m3u8.bak")), http.url("/hls/list.m3u8"));
    EXPECT_FALSE(file_exists(out.sub("movie.m3u8")));

    ASSERT_EQ(run(args, logs.sub("resume.log")), 0) << read_file(logs.sub("resume.log"));
    char digest[33];
    md5_string("movie.m3u8", strlen("movie.m3u8"), digest);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_file(out.sub(std::string(".TarsaDownloadCache/") + digest + "/b_" + std::to_string(i) + ".ts")),
                  read_file(www.sub("hls/s" + std::to_string(i) + ".ts")))
            << i;
    EXPECT_FALSE(file_exists(out.sub("movie.m3u8.bak")));
    const std::string log = read_file(logs.sub("resume.log"));
    EXPECT_NE(log.find("movie.m3u8: 786432 / 786432 bytes"), std::string::npos) << log;
}

// kill -9 at random moments of a playlist download (playlist fetch, segment transfers,
// renames, the local playlist), then a run to the end: every segment is byte for byte
// the served one, nothing partial is left, and the local playlist plays as long as the
// source. The seed is printed so that a failing sequence can be replayed
// (TARSA_TEST_SEED).
TEST(SegdlProgram, PlaylistSurvivesKillAtAnyMoment) {
    TempDir www, out, logs;
    namespace fs = std::filesystem;
    fs::create_directories(www.sub("hls"));
    ASSERT_EQ(run({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                   "testsrc=size=160x120:rate=25:duration=8", "-c:v", "libx264", "-preset", "ultrafast", "-g", "12",
                   "-f", "hls", "-hls_time", "0.5", "-hls_list_size", "0", "-hls_segment_filename",
                   www.sub("hls/seg%d.ts"), www.sub("hls/index.m3u8")},
                  logs.sub("ffmpeg.log")),
              0)
        << read_file(logs.sub("ffmpeg.log"));
    int segments = 0;
    while (file_exists(www.sub("hls/seg" + std::to_string(segments) + ".ts"))) ++segments;
    ASSERT_GE(segments, 8);
    // Slow enough that a run takes a few seconds and the kills land everywhere.
    NginxServer http(www.path(), "limit_rate 150k;");
    ASSERT_TRUE(http.ok());

    unsigned seed = getenv("TARSA_TEST_SEED") != nullptr ? static_cast<unsigned>(atoi(getenv("TARSA_TEST_SEED")))
                                                         : static_cast<unsigned>(time(nullptr));
    SCOPED_TRACE("TARSA_TEST_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay_ms(30, 700);
    const std::vector<std::string> args = {kSegdl, "-p", out.path(), "-f", "movie", "-e", "m3u8",
                                           http.url("/hls/index.m3u8")};
    for (int kill_no = 0; kill_no < 12; ++kill_no) {
        ChildProcess p;
        ASSERT_TRUE(p.start(args, logs.sub("kill.log")));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        kill(p.pid(), SIGKILL);
        int status = p.wait_exit(5000);
        ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << status;
    }
    ASSERT_EQ(run(args, logs.sub("last.log")), 0) << read_file(logs.sub("last.log"));

    char digest[33];
    md5_string("movie.m3u8", strlen("movie.m3u8"), digest);
    const std::string dir = out.sub(std::string(".TarsaDownloadCache/") + digest);
    for (int i = 0; i < segments; ++i)
        EXPECT_EQ(read_file(dir + "/b_" + std::to_string(i) + ".ts"), read_file(www.sub("hls/seg" + std::to_string(i) + ".ts")))
            << i;
    for (const auto& e : fs::recursive_directory_iterator(out.path())) {
        std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".bcache"), std::string::npos) << name;
        EXPECT_EQ(name.find(".bak"), std::string::npos) << name;
    }
    auto duration = [&](const std::string& playlist) {
        std::string log = logs.sub("ffprobe.out");
        if (run({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", playlist},
                log) != 0)
            return -1.0;
        return atof(read_file(log).c_str());
    };
    double want = duration(www.sub("hls/index.m3u8"));
    ASSERT_GT(want, 0);
    EXPECT_NEAR(duration(out.sub("movie.m3u8")), want, 0.6);
}

}  // namespace
