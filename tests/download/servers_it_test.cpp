// The test servers come up on loopback and answer as real servers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/servers.h"

using namespace tarsa_test;

namespace {

// Sends `request` to 127.0.0.1:port and returns what arrives until the peer closes
// or `until` appears.
std::string exchange(int port, const std::string& request, const std::string& until) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The five-second receive timeout makes read return an error when a server stays silent
    // without closing, which ends the loop, so a hung server fails the check instead of blocking
    // the test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // An empty request sends nothing and only reads, as FTP needs: its server speaks first
        // with a greeting. A failed send is ignored and shows up as a short or empty reply.
        if (!request.empty()) (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        ssize_t n;
        while (got.find(until) == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0) got.append(buf, n);
    }
    // The socket is closed whether or not connect succeeded.
    close(fd);
    return got;
}

}  // namespace

TEST(TestServers, NginxVsftpdTinyproxyServe) {
    TempDir root;
    ASSERT_TRUE(write_random_file(root.sub("f.bin"), 1000));
    NginxServer http(root.path());
    ASSERT_TRUE(http.ok()) << http.error_log();
    // Reading stops at the blank line that ends the headers, so only the header block is searched;
    // 1000 is the size of the file written above.
    EXPECT_NE(exchange(http.port(), "GET /f.bin HTTP/1.0\r\n\r\n", "\r\n\r\n").find("Content-Length: 1000"),
              std::string::npos);

    VsftpdServer ftp(root.path());
    ASSERT_TRUE(ftp.ok());
    // Reading stops at the first CRLF, so only the greeting line comes back; "220 " is the FTP
    // ready code.
    EXPECT_EQ(exchange(ftp.port(), "", "\r\n").substr(0, 4), "220 ");

    TinyproxyServer proxy;
    ASSERT_TRUE(proxy.ok());
    // The request line carries the absolute URL of the nginx file, so a " 200 " status shows the
    // proxy forwarded the request and got the file.
    std::string via = exchange(proxy.port(), "GET " + http.url("/f.bin") + " HTTP/1.0\r\n\r\n", "\r\n\r\n");
    EXPECT_NE(via.find(" 200 "), std::string::npos) << via;
}
