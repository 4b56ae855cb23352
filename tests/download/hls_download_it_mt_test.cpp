// Playlist downloads end to end: the engine (job and playlist records) fetches a
// playlist from nginx on loopback, follows a master playlist, fetches the segments into
// the cache folder and writes a local playlist that ffprobe plays; the download service
// reports such a task as its clients see it. Streams are made by ffmpeg from its
// built-in test sources when the suite starts; what ffmpeg does not write (odd URIs,
// ties, fractional durations, discontinuities, broken playlists) is written by hand.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download_test_util.h"
#include "support/servers.h"
#include "support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using tarsa_test::DownloadResult;
using tarsa_test::NginxServer;
using tarsa_test::ProgressWatch;
using tarsa_test::read_file;

namespace {

// Runs a tool from an argument vector with its standard output in `out_path`;
// its exit status, or -1 when it could not start or ran over `timeout_s`.
int run_tool(const std::vector<std::string>& args, const std::string& out_path, int timeout_s = 30) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void write_file(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

std::string md5_of(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
    std::string hex;
    char h[3];
    for (unsigned i = 0; i < len; i++) {
        snprintf(h, sizeof(h), "%02x", md[i]);
        hex += h;
    }
    return hex;
}

// Duration in seconds of what ffprobe reads from a playlist, or -1.
double probe_duration(const std::string& playlist, const std::string& scratch) {
    const std::string out = scratch + "/ffprobe.out";
    if (run_tool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", playlist}, out) != 0)
        return -1;
    return atof(read_file(out).c_str());
}

std::string pattern(size_t size, char seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++) s[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
    return s;
}

// Served files, made once for the whole suite.
class HlsDownload : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        www_ = new TempDir;
        const std::string w = www_->path();
        const std::string log = w + "/ffmpeg.log";
        fs::create_directories(w + "/media");
        media_ok_ = run_tool({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                              "testsrc=size=64x48:rate=10:duration=3", "-f", "lavfi", "-i",
                              "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                              "10", "-c:a", "aac", "-b:a", "32k", "-f", "hls", "-hls_time", "1",
                              "-hls_list_size", "0", "-hls_segment_filename", w + "/media/seg%d.ts",
                              w + "/media/index.m3u8"},
                             log) == 0;
        fs::create_directories(w + "/master");
        master_ok_ = run_tool({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                               "testsrc=size=64x48:rate=10:duration=2", "-map", "0:v", "-map", "0:v", "-map",
                               "0:v", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-b:v:0", "40k",
                               "-b:v:1", "160k", "-b:v:2", "80k", "-f", "hls", "-hls_time", "1",
                               "-hls_list_size", "0", "-master_pl_name", "master.m3u8",
                               "-hls_segment_filename", w + "/master/v%v/seg%d.ts", "-var_stream_map",
                               "v:0 v:1 v:2", w + "/master/v%v/index.m3u8"},
                              log) == 0;
        server_ = new NginxServer(w,
                                  "    location = /moved/index.m3u8 { return 302 /media/index.m3u8; }\n"
                                  "    location /slow/ { limit_rate 12k; }\n");
    }
    static void TearDownTestSuite() {
        delete server_;
        delete www_;
        server_ = nullptr;
        www_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(media_ok_ && master_ok_) << read_file(www_->path() + "/ffmpeg.log");
        ASSERT_TRUE(server_->ok()) << server_->error_log();
    }

    std::string www(const std::string& rel) const { return www_->path() + "/" + rel; }
    std::string url(const std::string& path) const { return server_->url(path); }
    std::string final_path() const { return dst_.path() + "/movie.m3u8"; }
    std::string segment_dir() const { return dst_.path() + "/.TarsaDownloadCache/" + md5_of("movie.m3u8"); }
    std::string segment(int i) const { return segment_dir() + "/b_" + std::to_string(i) + ".ts"; }

    // Fetches `src` with the engine as "movie.m3u8" into the destination.
    DownloadResult run(const std::string& src, const ProgressWatch& watch = nullptr) {
        return tarsa_test::run_job(src, dst_.path(), "movie", "m3u8", 30, 0, nullptr, watch);
    }

    // The files under the destination, relative, sorted.
    std::vector<std::string> tree() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dst_.path()))
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dst_.path()).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    static TempDir* www_;
    static NginxServer* server_;
    static bool media_ok_;
    static bool master_ok_;
    TempDir dst_;
};

TempDir* HlsDownload::www_ = nullptr;
NginxServer* HlsDownload::server_ = nullptr;
bool HlsDownload::media_ok_ = false;
bool HlsDownload::master_ok_ = false;

// ffmpeg's own streams: the local playlist plays for as long as the source, over the
// same bytes; of a master, the variant with the highest BANDWIDTH is taken.
TEST_F(HlsDownload, FfmpegStreamsPlayLocally) {
    struct Case {
        const char* path;      // playlist on the server
        const char* seg_dir;   // folder of the segments that must be fetched
        int segments;
    } cases[] = {
        {"/media/index.m3u8", "media", 3},
        {"/moved/index.m3u8", "media", 3},  // redirected: URIs resolve against /media/
        {"/master/master.m3u8", "master/v1", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        fs::remove_all(dst_.path());
        fs::create_directories(dst_.path());
        const DownloadResult info = run(url(c.path));
        ASSERT_EQ(info.state, DL_STATE_FINISHED) << info.error_code;
        EXPECT_EQ(info.filename, "movie.m3u8");

        int64_t bytes = 0;
        for (int i = 0; i < c.segments; i++) {
            const std::string want = read_file(www(std::string(c.seg_dir) + "/seg" + std::to_string(i) + ".ts"));
            EXPECT_EQ(read_file(segment(i)), want) << i;
            bytes += static_cast<int64_t>(want.size());
        }
        EXPECT_FALSE(fs::exists(segment(c.segments)));
        EXPECT_EQ(info.downloaded, bytes);
        EXPECT_EQ(info.total, bytes);

        const std::string source = www(std::string(c.seg_dir) + "/index.m3u8");
        TempDir scratch;
        const double want_duration = probe_duration(source, scratch.path());
        ASSERT_GT(want_duration, 0);
        EXPECT_DOUBLE_EQ(probe_duration(final_path(), scratch.path()), want_duration);

        // Only the local playlist and the segments remain.
        std::vector<std::string> want_tree = {"movie.m3u8"};
        for (int i = 0; i < c.segments; i++)
            want_tree.push_back(".TarsaDownloadCache/" + md5_of("movie.m3u8") + "/b_" + std::to_string(i) + ".ts");
        std::sort(want_tree.begin(), want_tree.end());
        EXPECT_EQ(tree(), want_tree);
    }
}

// A server that closes the connection after every reply: each segment gets a new
// connection and the playlist comes out the same.
TEST_F(HlsDownload, ServerClosingAfterEveryReply) {
    NginxServer closing(www_->path(), "keepalive_requests 1;");
    ASSERT_TRUE(closing.ok()) << closing.error_log();
    const DownloadResult info = run(closing.url("/media/index.m3u8"));
    ASSERT_EQ(info.state, DL_STATE_FINISHED) << info.error_code;
    for (int i = 0; i < 3; i++) EXPECT_EQ(read_file(segment(i)), read_file(www("media/seg" + std::to_string(i) + ".ts"))) << i;
    TempDir scratch;
    EXPECT_DOUBLE_EQ(probe_duration(final_path(), scratch.path()), probe_duration(www("media/index.m3u8"), scratch.path()));
}

// URIs ffmpeg never writes: query strings, "../" (also past the root), absolute
// paths, "//host" references; fractional durations and discontinuities.
TEST_F(HlsDownload, HandWrittenUrisResolveAgainstThePlaylist) {
    const std::string hostport = "127.0.0.1:" + std::to_string(server_->port());
    write_file(www("hand/a/b/mixed.m3u8"),
               "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:5\n"
               "#EXT-X-DISCONTINUITY\n#EXTINF:0.4,\ns0.ts?token=abc\n"
               "#EXTINF:9.9,\n../up1.ts\n"
               "#EXT-X-DISCONTINUITY\n#EXTINF:2.5,\n/hand/abs2.ts\n"
               "#EXTINF:1.0,\n//" + hostport + "/hand/host3.ts\n"
               "#EXTINF:1,\n../../../../../../hand/climb4.ts\n#EXT-X-ENDLIST\n");
    const char* files[] = {"hand/a/b/s0.ts", "hand/a/up1.ts", "hand/abs2.ts", "hand/host3.ts", "hand/climb4.ts"};
    for (int i = 0; i < 5; i++) write_file(www(files[i]), pattern(1000 + 777 * static_cast<size_t>(i), 'a' + i));

    const DownloadResult info = run(url("/hand/a/b/mixed.m3u8?session=1"));
    ASSERT_EQ(info.state, DL_STATE_FINISHED) << info.error_code;
    for (int i = 0; i < 5; i++) EXPECT_EQ(read_file(segment(i)), read_file(www(files[i]))) << i;
    // Whatever the URIs say, files land only as the local playlist and b_<i>.ts.
    std::vector<std::string> want_tree = {"movie.m3u8"};
    for (int i = 0; i < 5; i++)
        want_tree.push_back(".TarsaDownloadCache/" + md5_of("movie.m3u8") + "/b_" + std::to_string(i) + ".ts");
    std::sort(want_tree.begin(), want_tree.end());
    EXPECT_EQ(tree(), want_tree);

    const std::string rel = "./.TarsaDownloadCache/" + md5_of("movie.m3u8") + "/";
    EXPECT_EQ(read_file(final_path()),
              "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:5\n"
              "#EXTINF:1\n" + rel + "b_0.ts\n#EXTINF:9\n" + rel + "b_1.ts\n"
              "#EXT-X-DISCONTINUITY\n#EXTINF:2\n" + rel + "b_2.ts\n"
              "#EXTINF:1\n" + rel + "b_3.ts\n#EXTINF:1\n" + rel + "b_4.ts\n#EXT-X-ENDLIST\n");
}

// What cannot become a playable download fails with the playlist code (or the
// downloader's code for a missing segment) and never shows as finished.
TEST_F(HlsDownload, BrokenPlaylistsFail) {
    write_file(www("bad/garbled.m3u8"), "#EXTM3U junk\n#EXTINF:1,\nx.ts\n");
    write_file(www("bad/empty.m3u8"), "#EXTM3U\n#EXT-X-ENDLIST\n");
    write_file(www("bad/nested.m3u8"), "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=10\ninner.m3u8\n");
    write_file(www("bad/inner.m3u8"), "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=10\n/media/index.m3u8\n");
    write_file(www("bad/notpl.m3u8"), "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=10\n/media/seg0.ts\n");
    write_file(www("bad/gone.m3u8"), "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=10\nnowhere.m3u8\n");
    write_file(www("bad/hole.m3u8"), "#EXTM3U\n#EXTINF:1,\n/media/seg0.ts\n#EXTINF:1,\nmissing.ts\n");
    struct Case {
        const char* path;
        int code;
    } cases[] = {
        {"/bad/garbled.m3u8", DL_ERR_PLAYLIST}, {"/bad/empty.m3u8", DL_ERR_PLAYLIST},
        {"/bad/nested.m3u8", DL_ERR_PLAYLIST},  {"/bad/notpl.m3u8", DL_ERR_PLAYLIST},
        {"/bad/gone.m3u8", DL_ERR_SOURCE},      {"/bad/hole.m3u8", DL_ERR_SOURCE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const DownloadResult info = run(url(c.path));
        EXPECT_EQ(info.state, DL_STATE_FAILED);
        EXPECT_EQ(info.error_code, c.code);
        EXPECT_FALSE(fs::exists(final_path()));
        EXPECT_FALSE(fs::exists(final_path() + ".bcache"));
    }
}

// A zero-byte segment adds nothing; a file over 1 MiB is not parsed but kept as it is.
TEST_F(HlsDownload, SegmentBytesAndOversizedPlaylists) {
    write_file(www("zero/z0.ts"), pattern(1000, 'z'));
    write_file(www("zero/z1.ts"), "");
    write_file(www("zero/z2.ts"), pattern(500, 'y'));
    write_file(www("zero/list.m3u8"), "#EXTM3U\n#EXTINF:1,\nz0.ts\n#EXTINF:1,\nz1.ts\n#EXTINF:1,\nz2.ts\n");
    DownloadResult info = run(url("/zero/list.m3u8"));
    ASSERT_EQ(info.state, DL_STATE_FINISHED) << info.error_code;
    EXPECT_EQ(info.downloaded, 1500);
    EXPECT_EQ(info.total, 1500);
    EXPECT_EQ(fs::file_size(segment(1)), 0u);

    fs::remove_all(dst_.path());
    fs::create_directories(dst_.path());
    const std::string big = "#EXTM3U\n" + std::string(1048576, '#') + "\n";
    write_file(www("big/huge.m3u8"), big);
    info = run(url("/big/huge.m3u8"));
    ASSERT_EQ(info.state, DL_STATE_FINISHED) << info.error_code;
    EXPECT_EQ(read_file(final_path()), big);
    EXPECT_FALSE(fs::exists(dst_.path() + "/.TarsaDownloadCache"));
}

// Three segments of kSeg bytes, served at full speed under /rec/ and slowly under
// /slow/ (nginx sends 12 KiB at once, then 12 KiB per second: about a second each).
constexpr size_t kSeg = 20480;

class HlsResume : public HlsDownload {
protected:
    void SetUp() override {
        HlsDownload::SetUp();
        for (const char* dir : {"slow", "rec"}) {
            for (int i = 0; i < 3; i++)
                write_file(www(std::string(dir) + "/s" + std::to_string(i) + ".ts"), pattern(kSeg, 'k' + i));
            write_file(www(std::string(dir) + "/list.m3u8"),
                       "#EXTM3U\n#EXTINF:2,\ns0.ts\n#EXTINF:2,\ns1.ts\n#EXTINF:2,\ns2.ts\n");
        }
        src_ = url("/slow/list.m3u8");
    }
    std::string src_;
};

// A run stopped in the middle of a segment keeps the segments before it and the URL
// record; a new run for the same URL fetches only what is missing and knows its
// estimated total from the start.
TEST_F(HlsResume, StopThenResumeKeepsFetchedSegments) {
    // Reports after segment 0 is in: the playlist's, the next file's names, then its
    // first transfer pass, where it stops.
    int after_first = 0;
    DownloadResult info = run(src_, [&](const DownloadResult& r) {
        return r.playlist && r.downloaded >= static_cast<int64_t>(kSeg) && ++after_first == 3;
    });
    ASSERT_EQ(info.state, DL_STATE_STOPPED);
    EXPECT_EQ(info.downloaded, static_cast<int64_t>(kSeg));
    EXPECT_EQ(read_file(final_path() + ".bak"), src_);
    ASSERT_TRUE(fs::exists(segment(0)));
    EXPECT_FALSE(fs::exists(segment(1)));
    EXPECT_FALSE(fs::exists(final_path()));
    struct stat before;
    ASSERT_EQ(stat(segment(0).c_str(), &before), 0);

    // Before the next segment (about a second) is in, the kept one already counts.
    DownloadResult at_resume;
    info = run(src_, [&](const DownloadResult& r) {
        if (at_resume.downloaded == 0 && r.playlist && r.downloaded > 0) at_resume = r;
        return false;
    });
    EXPECT_EQ(at_resume.downloaded, static_cast<int64_t>(kSeg));
    EXPECT_EQ(at_resume.total, static_cast<int64_t>(3 * kSeg));
    ASSERT_EQ(info.state, DL_STATE_FINISHED) << info.error_code;
    struct stat after;
    ASSERT_EQ(stat(segment(0).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    for (int i = 0; i < 3; i++) EXPECT_EQ(read_file(segment(i)), read_file(www("slow/s" + std::to_string(i) + ".ts")));
    EXPECT_FALSE(fs::exists(final_path() + ".bak"));
}

// Segments on disk count only when the record names exactly this source; an empty
// one counts as fetched but adds no bytes.
TEST_F(HlsResume, RecordMustMatchExactly) {
    src_ = url("/rec/list.m3u8");
    struct Case {
        std::string record;
        bool kept;
    } cases[] = {
        {src_, true},
        {src_ + "?other", false},  // the source is only a prefix of it
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        fs::remove_all(dst_.path());
        write_file(final_path() + ".bak", c.record);
        write_file(segment(0), "MARKER");
        write_file(segment(1), "");
        write_file(segment_dir() + "/junk", "x");
        const DownloadResult info = run(src_);
        ASSERT_EQ(info.state, DL_STATE_FINISHED) << info.error_code;
        const std::string s2 = read_file(www("rec/s2.ts"));
        if (c.kept) {
            EXPECT_EQ(read_file(segment(0)), "MARKER");
            EXPECT_EQ(fs::file_size(segment(1)), 0u);
            EXPECT_EQ(info.downloaded, static_cast<int64_t>(6 + s2.size()));
            EXPECT_TRUE(fs::exists(segment_dir() + "/junk"));
        } else {
            EXPECT_EQ(read_file(segment(0)), read_file(www("rec/s0.ts")));
            EXPECT_EQ(read_file(segment(1)), read_file(www("rec/s1.ts")));
            EXPECT_EQ(info.downloaded, static_cast<int64_t>(3 * kSeg));
            EXPECT_FALSE(fs::exists(segment_dir() + "/junk"));
        }
        EXPECT_EQ(read_file(segment(2)), s2);
    }
}

// A local playlist that cannot be written fails the task; segments and the record
// stay for a later attempt.
TEST_F(HlsResume, UnwritableLocalPlaylistFails) {
    const DownloadResult info = run(src_, [&](const DownloadResult& r) {
        if (r.playlist && r.downloaded >= static_cast<int64_t>(kSeg))
            fs::create_directories(final_path());  // the name is taken by a folder
        return false;
    });
    EXPECT_EQ(info.state, DL_STATE_FAILED);
    EXPECT_EQ(info.error_code, DL_ERR_IO);
    EXPECT_EQ(read_file(final_path() + ".bak"), src_);
    for (int i = 0; i < 3; i++) EXPECT_TRUE(fs::exists(segment(i))) << i;
}

// Through the download service a playlist task shows its local playlist's name and its
// segments' bytes, ends in state 5 only when the local playlist is written, and a
// broken one fails with the engine's code.
TEST_F(HlsDownload, ServiceReportsPlaylistTasks) {
    write_file(www("svc/garbled.m3u8"), "#EXTM3U junk\n#EXTINF:1,\nx.ts\n");
    int64_t bytes = 0;
    for (int i = 0; i < 3; i++) bytes += static_cast<int64_t>(read_file(www("media/seg" + std::to_string(i) + ".ts")).size());
    struct Case {
        const char* path;
        int state, code;
        int64_t bytes;
    } cases[] = {
        {"/media/index.m3u8", DL_STATE_FINISHED, 0, bytes},
        {"/svc/garbled.m3u8", DL_STATE_FAILED, DL_ERR_PLAYLIST, 0},
    };
    ASSERT_EQ(download_service_init(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        fs::remove_all(dst_.path());
        fs::create_directories(dst_.path());
        p2p_task_param_t p;
        const std::string src = url(c.path);
        p.url = src.c_str();
        p.path = dst_.path().c_str();
        p.filename = "movie";
        p.ext = "m3u8";
        task_handle_t handle = nullptr;
        ASSERT_EQ(download_service_task_create(&p, &handle), 0);
        task_info_t info{};
        bool finished_early = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(download_service_task_info(handle, &info), 0);
            if (info.state == DL_STATE_FINISHED && !fs::exists(final_path())) finished_early = true;
            if (info.state == DL_STATE_FAILED || info.state == DL_STATE_STOPPED || info.state == DL_STATE_FINISHED)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(download_service_task_stop(&handle), 0);
        EXPECT_FALSE(finished_early);
        EXPECT_EQ(info.state, c.state);
        EXPECT_EQ(info.error_code, c.code);
        EXPECT_STREQ(info.szFilename, "movie.m3u8");
        EXPECT_EQ(info.downloaded, c.bytes);
        EXPECT_EQ(info.total_size, c.bytes);
    }
}

}  // namespace
