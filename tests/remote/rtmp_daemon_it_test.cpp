// The real daemon with the fake message server: commands over the RTMP channel, the
// event loop's check restarting a failed worker, and shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "remote/cmd_client.h"
#include "remote/cmd_process.h"
#include "support/daemon_process.h"
#include "support/fake_rtmp.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts the real daemon as a child process and lets a FakeRtmp server play the remote side. The
// tests check four things: a userCmd sent over RTMP gets the same reply text as the local command
// port, cookie values stay out of the log, a worker that failed or went silent is brought back by
// the event loop's periodic check, and an unreachable host neither blocks startup nor the command
// port. In every test point_at's settings go into the database and environment before d.start, and
// the daemon is stopped at the end.
constexpr const char* kSecret = "Zz0123456789abcdefghijABCDEFGHIJ";

// A daemon pointed at `server` with a 1-second RTMP check.
void point_at(DaemonProcess& d, const std::string& host, const std::string& dead_ms = "60000") {
    d.set_db("device_id", "ab12");
    d.set_env("TARSA_RTMP_HOST", host);
    d.set_env("TARSA_RTMP_SECRET", kSecret);
    d.set_env("TARSA_RTMP_CHECK_INTERVAL", "1");
    d.set_env("TARSA_RTMP_DEAD_MS", dead_ms);
    d.set_env("TARSA_RTMP_RETRY_DELAYS_MS", "200");
    d.set_env("TARSA_RTMP_CONNECT_MS", "500");
}

TEST(RtmpDaemonTest, CommandsAreAnsweredLikeOnTheCommandPortAndCookiesStayOutOfTheLog) {
    FakeRtmp server(kSecret);
    DaemonProcess d;
    point_at(d, server.host());
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(server.wait_count("session", 1));
    // The server reports the connect parameters as space-separated name=value pairs; the trailing
    // space makes sure devid is exactly ab12 and not just its prefix.
    EXPECT_NE(server.command("last_connect").find("devid=ab12 "), std::string::npos) << server.command("last_connect");

    const std::string list = cmd_client_request_text(CMD_GET_DOWNLOADING_LIST, nullptr);
    // The transaction number 7.9 comes back as 7, so fractions are dropped.
    ASSERT_TRUE(server.send("userCmd", "7.9", list));
    auto reply = server.wait_reply(0);
    ASSERT_TRUE(reply.has_value()) << d.log();
    EXPECT_EQ(reply->method, "_result");
    EXPECT_EQ(reply->txn, "7");
    std::string port_reply, error;
    // The same request goes through the daemon's local command port, and its reply must equal the
    // RTMP userData byte for byte.
    ASSERT_EQ(cmd_client_exchange("127.0.0.1", std::to_string(d.cmd_port()).c_str(), list, 3000, &port_reply, &error),
              CMD_CLIENT_OK)
        << error;
    EXPECT_EQ(reply->user_data, port_reply);

    // The login request carries a marker value in one of its fields. Once the daemon has logged
    // both receiving the message and sending its reply, the marker must appear nowhere in the log.
    const std::string login =
        R"({"type":1,"qzuss":"CookieValue4711","body":"{\"cmdCode\":9,\"cmdBody\":\"\"}"})";
    ASSERT_TRUE(server.send("userCmd", "8", login));
    ASSERT_TRUE(server.wait_reply(1).has_value());
    // Waiting for the send line makes sure the log already holds this whole exchange before it is
    // searched.
    ASSERT_TRUE(d.wait_for_log("Send rtmp message"));
    EXPECT_NE(d.log().find("Got rtmp message"), std::string::npos);
    EXPECT_EQ(d.log().find("CookieValue4711"), std::string::npos);

    auto t0 = Clock::now();
    EXPECT_EQ(d.stop(), 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 2500);
    EXPECT_NE(d.log().find("rtmpworker_controller_uninit success"), std::string::npos);
}

// In the error case each connect is answered _error, and the second connect seen is the check's
// restart. In the second case the server accepts but then sends nothing; with a 1500 ms dead limit
// the worker's loop ends, and only the check's restart brings a second accept. Both cases then
// switch to normal mode and must reach a session that answers a command.
TEST(RtmpDaemonTest, TheEventLoopCheckRestartsAFailedWorker) {
    struct Case {
        const char* what;
        const char* first_mode;  // how the server treats the daemon first
        const char* dead_ms;
        const char* counter;     // what shows the second attempt
    } cases[] = {
        {"connect answered _error", "error", "60000", "connects"},
        {"server goes silent", "accept", "1500", "accepts"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FakeRtmp server(kSecret);
        ASSERT_TRUE(server.mode(k.first_mode));
        DaemonProcess d;
        point_at(d, server.host(), k.dead_ms);
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(server.wait_count(k.counter, 1));
        ASSERT_TRUE(server.wait_count(k.counter, 2, 8000));  // the check started it again
        // From here the server answers normally, so the next restart must end in a full session.
        ASSERT_TRUE(server.mode("accept"));
        ASSERT_TRUE(server.wait_count("session", 1, 8000));
        std::this_thread::sleep_for(200ms);  // the worker's loop is up after the answer
        ASSERT_TRUE(server.send("userCmd", "3", cmd_client_request_text(CMD_KEEP_ALIVE, nullptr)));
        EXPECT_TRUE(server.wait_reply(0, 5000).has_value());
        EXPECT_EQ(d.stop(), 0);
    }
}

// No point_at here, so the daemon uses the tests' default host. Its start failure is logged, but
// the event loop still runs and the command port still answers.
TEST(RtmpDaemonTest, AnUnreachableServerDoesNotHoldUpTheDaemon) {
    // The default of the tests: a host name that never resolves.
    DaemonProcess d;
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_for_log("Enter event_loop"));
    EXPECT_NE(d.log().find("RTMPWorker_start[rtmp://cloud.invalid:1935/vanto] failed!"), std::string::npos);
    std::string reply, error;
    EXPECT_EQ(cmd_client_exchange("127.0.0.1", std::to_string(d.cmd_port()).c_str(),
                                  cmd_client_request_text(CMD_KEEP_ALIVE, nullptr), 3000, &reply, &error),
              CMD_CLIENT_OK);
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
