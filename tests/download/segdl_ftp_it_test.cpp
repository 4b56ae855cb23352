// FTP downloads against a real vsftpd in passive mode: size from SIZE or from the
// listing, resume with REST, wildcards, login with a user, and a passive reply that
// names another address.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "download/download_service.h"
#include "download_test_util.h"
#include "support/servers.h"

using namespace tarsa_test;

namespace {

class FtpDownload : public ::testing::Test {
protected:
    void SetUp() override {
        short_timers();
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        download_service_init();
        // vsftpd refuses an anonymous root that the anonymous user could write to.
        chmod(root.path().c_str(), 0755);
        mkdir(root.sub("pub").c_str(), 0755);
        ASSERT_TRUE(write_random_file(root.sub("pub/data.bin"), 700001, 31));
        ASSERT_TRUE(write_random_file(root.sub("pub/empty.bin"), 0, 32));
        ASSERT_TRUE(write_random_file(root.sub("pub/other.iso"), 5000, 33));
        ASSERT_TRUE(write_random_file(root.sub("pub/two-a.txt"), 10, 34));
        ASSERT_TRUE(write_random_file(root.sub("pub/two-b.txt"), 10, 35));
    }
    TempDir root, out;
};

TEST_F(FtpDownload, FetchesBySizeAndByListing) {
    VsftpdServer ftp(root.path());
    ASSERT_TRUE(ftp.ok());
    struct Case {
        std::string path;
        std::string want_name;
        std::string source;
    } cases[] = {
        {"/pub/data.bin", "data.bin", "pub/data.bin"},
        {"/pub/empty.bin", "empty.bin", "pub/empty.bin"},
        // A wildcard skips SIZE: the listing gives size and the real name.
        {"/pub/oth*.iso", "other.iso", "pub/other.iso"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        DownloadResult r = run_job(ftp.url(c.path), out.path());
        EXPECT_EQ(r.state, DL_STATE_FINISHED);
        EXPECT_EQ(r.filename, c.want_name);
        EXPECT_EQ(file_md5(out.sub(c.want_name)), file_md5(root.sub(c.source)));
    }
}

TEST_F(FtpDownload, Failures) {
    VsftpdServer ftp(root.path());
    ASSERT_TRUE(ftp.ok());
    for (const char* path : {"/pub/missing.bin", "/pub/two-*.txt", "/nodir/x.bin"}) {
        SCOPED_TRACE(path);
        DownloadResult r = run_job(ftp.url(path), out.path());
        EXPECT_EQ(r.state, DL_STATE_FAILED);
        EXPECT_EQ(r.error_code, DL_ERR_SOURCE);
    }
}

TEST_F(FtpDownload, ResumesWithRest) {
    VsftpdServer ftp(root.path());
    ASSERT_TRUE(ftp.ok());
    std::string data = read_file(root.sub("pub/data.bin"));
    std::ofstream(out.sub("data.bin.bcache"), std::ios::binary) << data.substr(0, 300000);
    int32_t n = 1;
    int64_t done = 300000;
    std::ofstream st(out.sub("data.bin.bcache.st"), std::ios::binary);
    st.write(reinterpret_cast<char*>(&n), 4).write(reinterpret_cast<char*>(&done), 8).write(reinterpret_cast<char*>(&done), 8);
    st.close();
    DownloadResult r = run_job(ftp.url("/pub/data.bin"), out.path());
    EXPECT_EQ(r.state, DL_STATE_FINISHED);
    EXPECT_EQ(file_md5(out.sub("data.bin")), file_md5(root.sub("pub/data.bin")));
}

// A user and password in the URL log in with USER and PASS (vsftpd's anonymous login
// takes any password); the passive reply names an address that is not the server's,
// and the data connection still goes to the control connection's peer.
TEST_F(FtpDownload, UserLoginAndForeignPassiveAddress) {
    VsftpdServer ftp(root.path(), "pasv_address=192.0.2.7\npasv_addr_resolve=NO\n");
    ASSERT_TRUE(ftp.ok());
    std::string url = "ftp://ftp:secret@127.0.0.1:" + std::to_string(ftp.port()) + root.path() + "/pub/data.bin";
    DownloadResult r = run_job(url, out.path());
    EXPECT_EQ(r.state, DL_STATE_FINISHED);
    EXPECT_EQ(file_md5(out.sub("data.bin")), file_md5(root.sub("pub/data.bin")));
}

// FTP through the HTTP proxy.
TEST_F(FtpDownload, ThroughHttpProxy) {
    VsftpdServer ftp(root.path());
    TinyproxyServer proxy;
    ASSERT_TRUE(ftp.ok());
    ASSERT_TRUE(proxy.ok());
    setenv("http_proxy", proxy.url().c_str(), 1);
    DownloadResult r = run_job(ftp.url("/pub/data.bin"), out.path(), "", "", 20);
    unsetenv("http_proxy");
    // tinyproxy has no FTP support: the request is answered with an error reply, which
    // fails the task cleanly rather than writing the error page as the file.
    if (r.state == DL_STATE_FINISHED) {
        EXPECT_EQ(file_md5(out.sub("data.bin")), file_md5(root.sub("pub/data.bin")));
    } else {
        EXPECT_EQ(r.state, DL_STATE_FAILED);
        EXPECT_FALSE(file_exists(out.sub("data.bin")));
    }
}

}  // namespace
