// HTTP downloads with the engine alone (job records) against a real nginx (and
// tinyproxy), and through the download service where the service takes part:
// sizes around buffer boundaries, resume, redirects, a server that ignores ranges,
// failures and their codes, names, stop and destroy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "download/dl_job.h"
#include "download/download_service.h"
#include "download_test_util.h"
#include "support/servers.h"

using namespace tarsa_test;

namespace {

class HttpDownload : public ::testing::Test {
protected:
    void SetUp() override {
        short_timers();
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        download_service_init();
    }
    TempDir www, out;
};

void write_state(const std::string& path, int32_t count, int64_t done, int64_t next, size_t len = 20) {
    unsigned char raw[20];
    memcpy(raw, &count, 4);
    memcpy(raw + 4, &done, 8);
    memcpy(raw + 12, &next, 8);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(raw), static_cast<std::streamsize>(len));
}

// Copies the first `n` bytes of `src` to `dst` (a partial earlier download).
void write_prefix(const std::string& src, const std::string& dst, size_t n) {
    std::string data = read_file(src).substr(0, n);
    std::ofstream(dst, std::ios::binary) << data;
}

TEST_F(HttpDownload, SizesAroundBufferBoundaries) {
    NginxServer http(www.path());
    ASSERT_TRUE(http.ok()) << http.error_log();
    const size_t sizes[] = {0, 1, 1023, 1024, 1025, 98303, 98304, 98305, 102400, 204801, 3 * 1024 * 1024 + 7};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string name = "f" + std::to_string(size) + ".bin";
        ASSERT_TRUE(write_random_file(www.sub(name), size, static_cast<unsigned>(size)));
        DownloadResult r = run_job(http.url("/" + name), out.path());
        EXPECT_EQ(r.state, DL_STATE_FINISHED);
        EXPECT_EQ(r.filename, name);
        EXPECT_EQ(file_md5(out.sub(name)), file_md5(www.sub(name)));
        EXPECT_FALSE(file_exists(out.sub(name + ".bcache")));
        EXPECT_FALSE(file_exists(out.sub(name + ".bcache.st")));
    }
}

TEST_F(HttpDownload, ResumesFromStateFile) {
    NginxServer http(www.path());
    ASSERT_TRUE(http.ok());
    ASSERT_TRUE(write_random_file(www.sub("movie.mp4"), 500000, 7));
    write_prefix(www.sub("movie.mp4"), out.sub("movie.mp4.bcache"), 123457);
    write_state(out.sub("movie.mp4.bcache.st"), 1, 123457, 123457);
    DownloadResult r = run_job(http.url("/movie.mp4"), out.path());
    EXPECT_EQ(r.state, DL_STATE_FINISHED);
    EXPECT_EQ(file_md5(out.sub("movie.mp4")), file_md5(www.sub("movie.mp4")));
}

// A state file that is short, garbled or inconsistent never corrupts the output: the
// run fails with code 4 and removes the state, or a temporary file without state is
// discarded and fetched again.
TEST_F(HttpDownload, BadStateFiles) {
    NginxServer http(www.path());
    ASSERT_TRUE(http.ok());
    ASSERT_TRUE(write_random_file(www.sub("a.bin"), 300000, 3));
    struct Case {
        const char* what;
        int32_t count;
        int64_t done, next;
        size_t len;
        bool state_file;
    } cases[] = {
        {"two connections", 2, 1000, 1000, 20, true},
        {"short", 1, 1000, 1000, 7, true},
        {"done beyond size", 1, 400000, 400000, 20, true},
        {"negative", 1, -5, -5, 20, true},
        {"next differs", 1, 1000, 2000, 20, true},
        {"beyond file on disk", 1, 200000, 200000, 20, true},
        {"no state file", 1, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_prefix(www.sub("a.bin"), out.sub("a.bin.bcache"), 150000);
        // Garble the prefix so that a resume that kept it would be caught by the hash.
        {
            std::fstream f(out.sub("a.bin.bcache"), std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(10);
            f.write("XXXX", 4);
        }
        if (c.state_file) write_state(out.sub("a.bin.bcache.st"), c.count, c.done, c.next, c.len);
        DownloadResult r = run_job(http.url("/a.bin"), out.path());
        if (c.state_file) {
            EXPECT_EQ(r.state, DL_STATE_FAILED);
            EXPECT_EQ(r.error_code, DL_ERR_SOURCE);
            EXPECT_FALSE(file_exists(out.sub("a.bin.bcache.st")));
            // The retry starts over and completes.
            r = run_job(http.url("/a.bin"), out.path());
        }
        EXPECT_EQ(r.state, DL_STATE_FINISHED);
        EXPECT_EQ(file_md5(out.sub("a.bin")), file_md5(www.sub("a.bin")));
        unlink(out.sub("a.bin").c_str());
    }
}

// nginx with ranges switched off answers a resume with 200 and the whole file: the
// download starts over from byte 0 instead of appending the body at the offset.
TEST_F(HttpDownload, ServerIgnoringRangesStartsOver) {
    NginxServer http(www.path(), "max_ranges 0;");
    ASSERT_TRUE(http.ok());
    ASSERT_TRUE(write_random_file(www.sub("r.bin"), 400000, 9));
    write_prefix(www.sub("r.bin"), out.sub("r.bin.bcache"), 100000);
    write_state(out.sub("r.bin.bcache.st"), 1, 100000, 100000);
    DownloadResult r = run_job(http.url("/r.bin"), out.path());
    EXPECT_EQ(r.state, DL_STATE_FINISHED);
    EXPECT_EQ(file_size(out.sub("r.bin")), 400000);
    EXPECT_EQ(file_md5(out.sub("r.bin")), file_md5(www.sub("r.bin")));
}

TEST_F(HttpDownload, Redirects) {
    NginxServer http(www.path(),
                     "location = /abs { return 302 http://127.0.0.1:$server_port/d/target.bin; }\n"
                     "location = /host-rel { return 301 /d/target.bin; }\n"
                     "location = /d/sub/rel { absolute_redirect off; return 302 ../target.bin; }\n"
                     "location = /d/dot { absolute_redirect off; return 307 ./target.bin; }\n");
    ASSERT_TRUE(http.ok()) << http.error_log();
    mkdir(www.sub("d").c_str(), 0755);
    ASSERT_TRUE(write_random_file(www.sub("d/target.bin"), 70000, 4));
    for (const char* path : {"/abs", "/host-rel", "/d/sub/rel", "/d/dot"}) {
        SCOPED_TRACE(path);
        DownloadResult r = run_job(http.url(path), out.path());
        EXPECT_EQ(r.state, DL_STATE_FINISHED);
        // The local name comes from the URL after the redirects.
        EXPECT_EQ(r.filename, "target.bin");
        EXPECT_EQ(file_md5(out.sub("target.bin")), file_md5(www.sub("d/target.bin")));
        unlink(out.sub("target.bin").c_str());
    }
}

TEST_F(HttpDownload, FailuresAndTheirCodes) {
    NginxServer http(www.path(), "location = /forbidden { return 403; }");
    ASSERT_TRUE(http.ok());
    int closed_port = free_port();
    struct Case {
        std::string url;
        int code;
    } cases[] = {
        {http.url("/missing.bin"), DL_ERR_SOURCE},
        {http.url("/forbidden"), DL_ERR_SOURCE},
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/x", DL_ERR_UNREACHABLE},
        {"gopher://127.0.0.1/x", DL_ERR_SOURCE},
        {http.url("/a%0d%0aX: y"), DL_ERR_SOURCE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        DownloadResult r = run_job(c.url, out.path());
        EXPECT_EQ(r.state, DL_STATE_FAILED);
        EXPECT_EQ(r.error_code, c.code);
    }
}

struct NameCase {
    const char* path;   // on the server
    const char* name;   // task's base name
    const char* ext;    // task's extension
    const char* want;   // file name in the destination
};

TEST_F(HttpDownload, OutputNames) {
    NginxServer http(www.path());
    ASSERT_TRUE(http.ok());
    ASSERT_TRUE(write_random_file(www.sub("clip.LETV"), 1000, 1));
    ASSERT_TRUE(write_random_file(www.sub("v.abcdefghijklmnopqrst"), 1000, 2));
    ASSERT_TRUE(write_random_file(www.sub("noext"), 1000, 3));
    ASSERT_TRUE(write_random_file(www.sub("song.mp3"), 1000, 4));
    ASSERT_TRUE(write_random_file(www.sub("a b.txt"), 1000, 5));
    const NameCase cases[] = {
        {"/clip.LETV", "", "", "clip.mp4"},
        {"/v.abcdefghijklmnopqrst", "", "", "v.abcdefghijklmnopqrst.mp4"},
        {"/noext", "", "", "noext.mp4"},
        {"/song.mp3?token=1", "", "", "song.mp3"},
        {"/song.mp3", "My Song", "", "My Song.mp3"},
        {"/song.mp3", "track", "ogg", "track.ogg"},
        {"/a%20b.txt", "", "", "a b.txt"},
        // Task names become one path component inside the destination.
        {"/song.mp3", "../../escape", "mp3", "..-..-escape.mp3"},
        {"/song.mp3", "..", "x/y", "_.x-y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        DownloadResult r = run_job(http.url(c.path), out.path(), c.name, c.ext);
        EXPECT_EQ(r.state, DL_STATE_FINISHED);
        EXPECT_EQ(r.filename, c.want);
        EXPECT_TRUE(file_exists(out.sub(c.want)));
    }
}

TEST_F(HttpDownload, ExistingNamesGetNumbers) {
    NginxServer http(www.path());
    ASSERT_TRUE(http.ok());
    ASSERT_TRUE(write_random_file(www.sub("dup.bin"), 5000, 1));
    for (const char* want : {"dup.bin", "dup-1.bin", "dup-2.bin"}) {
        DownloadResult r = run_job(http.url("/dup.bin"), out.path());
        EXPECT_EQ(r.filename, want);
        EXPECT_EQ(file_md5(out.sub(want)), file_md5(www.sub("dup.bin")));
    }
}

TEST_F(HttpDownload, ThroughProxyFromEnvironment) {
    NginxServer http(www.path());
    TinyproxyServer proxy;
    ASSERT_TRUE(http.ok());
    ASSERT_TRUE(proxy.ok());
    ASSERT_TRUE(write_random_file(www.sub("p.bin"), 250000, 8));
    for (const char* var : {"http_proxy", "HTTP_PROXY"}) {
        SCOPED_TRACE(var);
        setenv(var, proxy.url().c_str(), 1);
        DownloadResult r = run_job(http.url("/p.bin"), out.path());
        unsetenv(var);
        EXPECT_EQ(r.state, DL_STATE_FINISHED);
        EXPECT_EQ(file_md5(out.sub("p.bin")), file_md5(www.sub("p.bin")));
        unlink(out.sub("p.bin").c_str());
    }
    EXPECT_NE(proxy.log().find("p.bin"), std::string::npos) << proxy.log();
    // A no_proxy entry that matches the host goes direct: a dead proxy is not used.
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(free_port()) + "/").c_str(), 1);
    setenv("no_proxy", "example.invalid,127.0.0", 1);
    DownloadResult r = run_job(http.url("/p.bin"), out.path());
    unsetenv("http_proxy");
    unsetenv("no_proxy");
    EXPECT_EQ(r.state, DL_STATE_FINISHED);
}

TEST_F(HttpDownload, CredentialsSentAsBasicAuth) {
    NginxServer http(www.path(),
                     "location = /secret.bin { if ($http_authorization != \"Basic dXNlcjpwYXNz\") { return 401; } }");
    ASSERT_TRUE(http.ok()) << http.error_log();
    ASSERT_TRUE(write_random_file(www.sub("secret.bin"), 3000, 6));
    std::string with = "http://user:pass@127.0.0.1:" + std::to_string(http.port()) + "/secret.bin";
    EXPECT_EQ(run_job(http.url("/secret.bin"), out.path()).state, DL_STATE_FAILED);
    DownloadResult r = run_job(with, out.path());
    EXPECT_EQ(r.state, DL_STATE_FINISHED);
    EXPECT_EQ(file_md5(out.sub("secret.bin")), file_md5(www.sub("secret.bin")));
}

// URLs under the maker's domain carry the Referer header naming the router service.
TEST_F(HttpDownload, RefererForMakerDomain) {
    NginxServer http(www.path(), "location = /ref.bin { if ($http_referer != \"router.test\") { return 403; } }");
    ASSERT_TRUE(http.ok()) << http.error_log();
    ASSERT_TRUE(write_random_file(www.sub("ref.bin"), 2000, 7));
    setenv("TARSA_DL_REFERER_HOST", "router.test", 1);
    setenv("TARSA_DL_MAKER_DOMAIN", "elsewhere.test", 1);
    EXPECT_EQ(run_download(http.url("/ref.bin"), out.path()).state, DL_STATE_FAILED);
    // "127.0.0.1:<port>/" contains ".0.0.1:<port>/".
    setenv("TARSA_DL_MAKER_DOMAIN", ("0.0.1:" + std::to_string(http.port())).c_str(), 1);
    DownloadResult r = run_download(http.url("/ref.bin"), out.path());
    unsetenv("TARSA_DL_MAKER_DOMAIN");
    unsetenv("TARSA_DL_REFERER_HOST");
    EXPECT_EQ(r.state, DL_STATE_FINISHED);
    EXPECT_EQ(file_md5(out.sub("ref.bin")), file_md5(www.sub("ref.bin")));
}

// Stop keeps the partial download and its state so that a new task resumes; destroy
// removes every file of the unfinished task; destroy of a finished one keeps the file.
TEST_F(HttpDownload, StopResumeAndDestroy) {
    NginxServer http(www.path());
    ASSERT_TRUE(http.ok());
    ASSERT_TRUE(write_random_file(www.sub("big.bin"), 4 * 1024 * 1024, 11));
    download_service_set_speed_limit(1024 * 1024);
    DownloadResult r = run_download(http.url("/big.bin"), out.path(), "", "", 30, 1.5);
    EXPECT_EQ(r.state, DL_STATE_STOPPED);
    EXPECT_TRUE(file_exists(out.sub("big.bin.bcache")));
    EXPECT_TRUE(file_exists(out.sub("big.bin.bcache.st")));
    EXPECT_GT(r.downloaded, 0);
    EXPECT_LT(r.downloaded, 4 * 1024 * 1024);
    download_service_set_speed_limit(0);
    r = run_download(http.url("/big.bin"), out.path());
    EXPECT_EQ(r.state, DL_STATE_FINISHED);
    EXPECT_EQ(file_md5(out.sub("big.bin")), file_md5(www.sub("big.bin")));

    // Destroy of a running task.
    download_service_set_speed_limit(512 * 1024);
    p2p_task_param_t p;
    std::string url = http.url("/big.bin"), dir = out.path();
    p.url = url.c_str();
    p.path = dir.c_str();
    p.filename = "gone";
    task_handle_t h = nullptr;
    ASSERT_EQ(download_service_task_create(&p, &h), 0);
    task_handle_t other = nullptr;
    EXPECT_EQ(download_service_task_create(&p, &other), -1);  // one task at a time
    EXPECT_EQ(download_service_task_create(&p, &h), -1);      // handle still held
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(download_service_task_destroy(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(download_service_task_stop(&h), -ENOENT);
    EXPECT_FALSE(file_exists(out.sub("gone.bin.bcache")));
    EXPECT_FALSE(file_exists(out.sub("gone.bin.bcache.st")));
    download_service_set_speed_limit(0);

    // Destroy of a finished task keeps its file.
    p.filename = "kept";
    ASSERT_EQ(download_service_task_create(&p, &h), 0);
    task_info_t info;
    for (int i = 0; i < 500 && download_service_task_info(h, &info) == 0 && info.state != DL_STATE_FINISHED; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(info.state, DL_STATE_FINISHED);
    EXPECT_EQ(download_service_task_destroy(&h), 0);
    EXPECT_TRUE(file_exists(out.sub("kept.bin")));
}

// The speed limit is followed closely and a change reaches the running download.
TEST_F(HttpDownload, SpeedLimit) {
    NginxServer http(www.path());
    ASSERT_TRUE(http.ok());
    ASSERT_TRUE(write_random_file(www.sub("s.bin"), 8 * 1024 * 1024, 12));
    download_service_set_speed_limit(400 * 1024);
    p2p_task_param_t p;
    std::string url = http.url("/s.bin"), dir = out.path();
    p.url = url.c_str();
    p.path = dir.c_str();
    task_handle_t h = nullptr;
    ASSERT_EQ(download_service_task_create(&p, &h), 0);
    auto measure = [&](double seconds) {
        task_info_t a, b;
        download_service_task_info(h, &a);
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        download_service_task_info(h, &b);
        double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return static_cast<double>(b.downloaded - a.downloaded) / dt;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double rate = measure(2.0);
    EXPECT_NEAR(rate, 400 * 1024, 400 * 1024 * 0.15);
    download_service_set_speed_limit(0);
    task_info_t info;
    for (int i = 0; i < 500 && download_service_task_info(h, &info) == 0 && info.state != DL_STATE_FINISHED; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(info.state, DL_STATE_FINISHED);
    EXPECT_EQ(download_service_task_stop(&h), 0);
    EXPECT_EQ(file_md5(out.sub("s.bin")), file_md5(www.sub("s.bin")));
}

// Files fetched one after another from a server that keeps connections open share one
// connection (the probe's reply carries the transfer); a server that closes after
// every reply gets a new connection per file.
TEST_F(HttpDownload, KeptConnectionServesTheNextFile) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_random_file(www.sub("k" + std::to_string(i) + ".bin"), 150000 + i, 30 + i));
    struct Case {
        const char* what;
        const char* server_extra;
        bool kept;
    } cases[] = {{"keep-alive", "", true}, {"close after each reply", "keepalive_requests 1;", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NginxServer http(www.path(), c.server_extra);
        ASSERT_TRUE(http.ok());
        TempDir dst;
        dl_session_t session;
        int first_fd = -1;
        for (int i = 0; i < 3; ++i) {
            std::string name = "k" + std::to_string(i) + ".bin";
            DownloadResult r = run_job(http.url("/" + name), dst.path(), "", "", 30, 0, &session);
            EXPECT_EQ(r.state, DL_STATE_FINISHED);
            EXPECT_EQ(file_md5(dst.sub(name)), file_md5(www.sub(name)));
            EXPECT_EQ(session.fd >= 0, c.kept);
            if (i == 0) first_fd = session.fd;
            EXPECT_EQ(session.fd, first_fd);  // the same connection throughout, or none
        }
    }
}

}  // namespace
