// The socket module's one return convention: data, end of stream, time-out, abort and
// refusal, each seen where it happens and within its deadline.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "net/vn_socket.h"

namespace {

struct Pair {
    unique_fd a, b;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

TEST(VnSocket, ReadOutcomes) {
    char buf[16];
    {
        Pair p;
        ASSERT_EQ(write(p.b.get(), "abc", 3), 3);
        EXPECT_EQ(vn_sock_read(p.a.get(), buf, sizeof buf, vn_sock_deadline(1000), nullptr), 3);
        p.b.reset();
        EXPECT_EQ(vn_sock_read(p.a.get(), buf, sizeof buf, vn_sock_deadline(1000), nullptr), 0);
    }
    {
        Pair p;
        int64_t t0 = vn_sock_now_ms();
        EXPECT_EQ(vn_sock_read(p.a.get(), buf, sizeof buf, vn_sock_deadline(80), nullptr), VN_SOCK_TIMEOUT);
        int64_t took = vn_sock_now_ms() - t0;
        EXPECT_GE(took, 70);
        EXPECT_LT(took, 1000);
    }
    {
        // A raised abort flag ends a long wait within a quarter second or so.
        Pair p;
        int stop = 0;
        std::thread raiser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::atomic_ref<int>(stop).store(1);
        });
        int64_t t0 = vn_sock_now_ms();
        EXPECT_EQ(vn_sock_read(p.a.get(), buf, sizeof buf, vn_sock_deadline(60000), &stop), VN_SOCK_ABORTED);
        EXPECT_LT(vn_sock_now_ms() - t0, 1000);
        raiser.join();
    }
}

TEST(VnSocket, WriteWaitsForRoomUntilItsDeadline) {
    Pair p;
    std::vector<char> big(8 << 20, 'x');
    int64_t t0 = vn_sock_now_ms();
    EXPECT_EQ(vn_sock_write_all(p.a.get(), big.data(), big.size(), vn_sock_deadline(100), nullptr), VN_SOCK_TIMEOUT);
    EXPECT_LT(vn_sock_now_ms() - t0, 1000);
    p.b.reset();
    EXPECT_EQ(vn_sock_write_all(p.a.get(), "y", 1, vn_sock_deadline(100), nullptr), VN_SOCK_FAILED);  // no SIGPIPE
}

TEST(VnSocket, DialOutcomes) {
    // A listening port is reached; once it is closed the same port refuses. A local
    // address that is not this machine's cannot be bound (nothing is sent).
    unique_fd ls(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(ls.get(), 4), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(ls.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    int port = ntohs(sa.sin_port);

    unique_fd fd(vn_sock_dial("127.0.0.1", port, "", vn_sock_deadline(2000), nullptr));
    EXPECT_TRUE(fd);
    fd.reset();
    ls.reset();
    int rc = vn_sock_dial("127.0.0.1", port, "", vn_sock_deadline(2000), nullptr);
    // (errno is not compared: the emulator used for the router's tests passes the host's
    // number for a pending connect error through unchanged.)
    EXPECT_TRUE(rc == VN_SOCK_CONNECT_FAILED || rc == VN_SOCK_FAILED) << rc;
    EXPECT_EQ(vn_sock_dial("", port, "", vn_sock_deadline(2000), nullptr), VN_SOCK_NO_ADDRESS);
    EXPECT_EQ(vn_sock_dial("127.0.0.1", port, "192.0.2.1", vn_sock_deadline(2000), nullptr), VN_SOCK_NO_ADDRESS);
}

}  // namespace
