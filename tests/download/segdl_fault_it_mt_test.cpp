// Faults a real server will not produce on demand, from the project's scripted server:
// cut, silent, short and trickling connections, lying lengths, endless heads, redirect
// loops and chains, chunked bodies, bad ranges, kept connections closed all the same.
// The engine runs alone (job records) except where the service's stop is the subject.
// Every finished file is checked by its hash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "download/dl_job.h"
#include "download/download_service.h"
#include "download_test_util.h"
#include "support/servers.h"

using namespace tarsa_test;

namespace {

constexpr size_t kSize = 600000;

class FaultDownload : public ::testing::Test {
protected:
    void SetUp() override {
        short_timers();
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        download_service_init();
        ASSERT_TRUE(write_random_file(src.sub("file.bin"), kSize, 21));
    }
    TempDir src, out;
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The connection breaks (reset, silence, early close) during the transfer; the download
// reconnects, resumes with a Range request and the file comes out whole.
TEST_F(FaultDownload, BrokenTransfersResume) {
    struct Case {
        const char* mode;
        const char* k;
    } cases[] = {
        {"reset", "100000"},
        {"silence_headers", "0"},
        {"silence_body", "250000"},
        {"short", "333333"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        FaultServer server(src.sub("file.bin"), c.mode, {"--k", c.k});
        ASSERT_TRUE(server.ok());
        DownloadResult r = run_job(server.url("/file.bin"), out.path(), c.mode, "bin", 30);
        EXPECT_EQ(r.state, DL_STATE_FINISHED);
        EXPECT_EQ(file_md5(out.sub(std::string(c.mode) + ".bin")), file_md5(src.sub("file.bin")));
        if (std::string(c.k) != "0") {
            EXPECT_NE(server.log().find("| bytes="), std::string::npos) << server.log();
        }
    }
}

// A server that answers the resume with the whole body (200) or with a part that does
// not start at the requested byte never gets its body written at the resume offset.
TEST_F(FaultDownload, RangeAnswersAreChecked) {
    {
        FaultServer server(src.sub("file.bin"), "range_ignored");
        ASSERT_TRUE(server.ok());
        // Interrupted first: a reset after 100000 bytes is not available in this mode,
        // so resume from a state file instead.
        std::string data = read_file(src.sub("file.bin")).substr(0, 100000);
        std::ofstream(out.sub("ri.bin.bcache"), std::ios::binary) << data;
        int32_t n = 1;
        int64_t done = 100000;
        std::ofstream st(out.sub("ri.bin.bcache.st"), std::ios::binary);
        st.write(reinterpret_cast<char*>(&n), 4).write(reinterpret_cast<char*>(&done), 8).write(reinterpret_cast<char*>(&done), 8);
        st.close();
        DownloadResult r = run_job(server.url("/file.bin"), out.path(), "ri", "bin");
        EXPECT_EQ(r.state, DL_STATE_FINISHED);
        EXPECT_EQ(file_md5(out.sub("ri.bin")), file_md5(src.sub("file.bin")));
    }
    {
        FaultServer server(src.sub("file.bin"), "bad_range", {"--skip", "0", "--times", "1000"});
        ASSERT_TRUE(server.ok());
        std::string data = read_file(src.sub("file.bin")).substr(0, 100000);
        std::ofstream(out.sub("br.bin.bcache"), std::ios::binary) << data;
        int32_t n = 1;
        int64_t done = 100000;
        std::ofstream st(out.sub("br.bin.bcache.st"), std::ios::binary);
        st.write(reinterpret_cast<char*>(&n), 4).write(reinterpret_cast<char*>(&done), 8).write(reinterpret_cast<char*>(&done), 8);
        st.close();
        DownloadResult r = run_job(server.url("/file.bin"), out.path(), "br", "bin");
        EXPECT_EQ(r.state, DL_STATE_FAILED);
        EXPECT_EQ(r.error_code, DL_ERR_SOURCE);
        EXPECT_EQ(read_file(out.sub("br.bin.bcache")), data);  // untouched
    }
}

TEST_F(FaultDownload, BodiesWithoutLength) {
    for (const char* mode : {"chunked", "no_length"}) {
        SCOPED_TRACE(mode);
        FaultServer server(src.sub("file.bin"), mode);
        ASSERT_TRUE(server.ok());
        DownloadResult r = run_job(server.url("/file.bin"), out.path(), mode, "bin");
        EXPECT_EQ(r.state, DL_STATE_FINISHED);
        EXPECT_EQ(file_md5(out.sub(std::string(mode) + ".bin")), file_md5(src.sub("file.bin")));
        EXPECT_FALSE(file_exists(out.sub(std::string(mode) + ".bin.bcache.st")));
    }
}

TEST_F(FaultDownload, FailuresEndQuicklyWithCodes) {
    struct Case {
        const char* mode;
        std::vector<std::string> extra;
        const char* path;
        int code;
    } cases[] = {
        {"endless_headers", {}, "/file.bin", DL_ERR_SOURCE},
        {"redirect_loop", {}, "/loop", DL_ERR_SOURCE},
        {"redirect_chain", {}, "/r/25", DL_ERR_SOURCE},
        {"status", {"--k", "500"}, "/file.bin", DL_ERR_SOURCE},
        // 5 TB announced: more than any free space here.
        {"lying_length", {"--k", "5000000000000"}, "/file.bin", DL_ERR_NO_SPACE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        FaultServer server(src.sub("file.bin"), c.mode, c.extra);
        ASSERT_TRUE(server.ok());
        auto t0 = std::chrono::steady_clock::now();
        DownloadResult r = run_job(server.url(c.path), out.path(), c.mode, "bin", 20);
        EXPECT_EQ(r.state, DL_STATE_FAILED);
        EXPECT_EQ(r.error_code, c.code);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_FALSE(file_exists(out.sub(std::string(c.mode) + ".bin")));
    }
}

// 24 redirects in a row (absolute, host-relative and relative Location values) are
// followed; the 25th fails the download.
TEST_F(FaultDownload, RedirectChainLimit) {
    FaultServer server(src.sub("file.bin"), "redirect_chain");
    ASSERT_TRUE(server.ok());
    DownloadResult r = run_job(server.url("/r/24"), out.path(), "chain", "bin");
    EXPECT_EQ(r.state, DL_STATE_FINISHED);
    EXPECT_EQ(file_md5(out.sub("chain.bin")), file_md5(src.sub("file.bin")));
    EXPECT_EQ(count(server.log(), "GET /r/"), 25u + 1u);  // probe chain plus the transfer
}

// A Content-Length that promises more than arrives: the download is never reported
// complete; it resumes for the missing bytes instead.
TEST_F(FaultDownload, LyingLengthIsNotComplete) {
    FaultServer server(src.sub("file.bin"), "lying_length", {"--k", std::to_string(kSize + 1000)});
    ASSERT_TRUE(server.ok());
    DownloadResult r = run_job(server.url("/file.bin"), out.path(), "lie", "bin", 30, 4);
    EXPECT_NE(r.state, DL_STATE_FINISHED);
    EXPECT_FALSE(file_exists(out.sub("lie.bin")));
}

// Stop returns within a few seconds while the server holds the connection silent,
// during the size probe as well as during the transfer.
TEST_F(FaultDownload, StopWhileServerIsSilent) {
    setenv("TARSA_DL_CONNECTION_TIMEOUT", "60", 1);
    setenv("TARSA_DL_RECONNECT_DELAY", "60", 1);
    for (const char* mode : {"silence_accept", "silence_headers"}) {
        SCOPED_TRACE(mode);
        FaultServer server(src.sub("file.bin"), mode, {"--skip", "1", "--times", "100"});
        ASSERT_TRUE(server.ok());
        p2p_task_param_t p;
        std::string url = server.url("/file.bin"), dir = out.path();
        p.url = url.c_str();
        p.path = dir.c_str();
        task_handle_t h = nullptr;
        ASSERT_EQ(download_service_task_create(&p, &h), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(download_service_task_stop(&h), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    }
}

// With no progress for the watchdog time the download restarts and resumes from its
// state file.
TEST_F(FaultDownload, WatchdogRestartResumes) {
    setenv("TARSA_DL_CONNECTION_TIMEOUT", "60", 1);
    setenv("TARSA_DL_WATCHDOG", "2", 1);
    FaultServer server(src.sub("file.bin"), "silence_body", {"--k", "200000"});
    ASSERT_TRUE(server.ok());
    DownloadResult r = run_job(server.url("/file.bin"), out.path(), "wd", "bin", 30);
    EXPECT_EQ(r.state, DL_STATE_FINISHED);
    EXPECT_EQ(file_md5(out.sub("wd.bin")), file_md5(src.sub("file.bin")));
    EXPECT_NE(server.log().find("| bytes=200000-"), std::string::npos) << server.log();
}

// A server that answers one byte at a time cannot hold the one download: a set-up
// (connect, request, reply head) ends after the reconnect delay and the next one
// resumes; a body that trickles in leaves the speed at 0, so the watchdog restarts the
// run, which resumes after what arrived.
TEST_F(FaultDownload, TricklingServersCannotHoldTheDownload) {
    setenv("TARSA_DL_WATCHDOG", "2", 1);
    struct Case {
        const char* mode;
        const char* k;  // trickle_head: ms per head byte; trickle_body: bytes sent at once
    } cases[] = {{"trickle_head", "500"}, {"trickle_body", "200000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        FaultServer server(src.sub("file.bin"), c.mode, {"--k", c.k});
        ASSERT_TRUE(server.ok());
        auto t0 = std::chrono::steady_clock::now();
        DownloadResult r = run_job(server.url("/file.bin"), out.path(), c.mode, "bin", 30);
        EXPECT_EQ(r.state, DL_STATE_FINISHED);
        EXPECT_EQ(file_md5(out.sub(std::string(c.mode) + ".bin")), file_md5(src.sub("file.bin")));
        // Unbounded, the head alone would take about 45 s and the body hours.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
        EXPECT_GE(count(server.log(), "GET "), 3u) << server.log();
    }
}

// One run against a server whose every transfer set-up trickles: the run ends soon
// after the watchdog time and asks for the restart (set-ups never block the watchdog).
TEST_F(FaultDownload, WatchdogFiresWhileSetUpsStall) {
    setenv("TARSA_DL_WATCHDOG", "2", 1);
    FaultServer server(src.sub("file.bin"), "trickle_head", {"--k", "500", "--times", "100"});
    ASSERT_TRUE(server.ok());
    dl_job_t job;
    job.url = server.url("/file.bin");
    job.path = out.path();
    job.filename = "stall";
    job.connect_timeout = 2;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dl_job_run(&job), SEGDL_FAILED);
    EXPECT_EQ(job.restart_request, 1);
    // Two passes at most after the watchdog time; unbounded, one set-up alone takes 45 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
}

// A kept connection that the server closed after all is no failure: the next file
// asks again on a new connection, and each file costs one request (the probe's reply
// carries the transfer).
TEST_F(FaultDownload, KeptConnectionClosedByTheServer) {
    FaultServer server(src.sub("file.bin"), "keepalive_drop");
    ASSERT_TRUE(server.ok());
    dl_session_t session;
    for (const char* name : {"k1", "k2", "k3"}) {
        SCOPED_TRACE(name);
        DownloadResult r = run_job(server.url("/file.bin"), out.path(), name, "bin", 20, 0, &session);
        EXPECT_EQ(r.state, DL_STATE_FINISHED);
        EXPECT_EQ(file_md5(out.sub(std::string(name) + ".bin")), file_md5(src.sub("file.bin")));
    }
    EXPECT_EQ(count(server.log(), "GET "), 3u) << server.log();
}

}  // namespace
