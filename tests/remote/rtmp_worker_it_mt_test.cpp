// The RTMP worker against the fake message server: the signed connect, commands and
// their replies, pings, the dead-connection limit, reconnects and stopping.
#include "remote/rtmp_worker.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "remote/cmd_client.h"
#include "remote/cmd_context.h"
#include "remote/cmd_process.h"
#include "support/fake_rtmp.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a real RTMPWorker in this process against a FakeRtmp server on loopback. The tests check
// the signed connect parameters, that each command gets the reply vn_cmd_process gives along with
// its transaction number, pings, the dead-connection limit, reconnects on a delay schedule, and
// how fast stopping is. The fixture owns one CmdContext, whose ctx is passed to the listener, and
// one server shared by all cases of a test. Timers::apply must run before RTMPWorker_malloc, since
// the worker reads the environment when it is made. processed runs a request through the processor
// directly, so the tests compare replies without hardcoding them.
constexpr const char* kSecret = "0123456789abcdefghijABCDEFGHIJkl";

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Timer settings for one test; the worker reads them when it is made.
struct Timers {
    // By default the dead limit is 60 s, so no test loses its connection unless it lowers the
    // limit; retries wait 100 ms, up to 20 times, and a connect may take 2 s.
    std::string dead_ms = "60000", delays_ms = "100", retries = "20", connect_ms = "2000";
    void apply() const {
        // setenv with overwrite 1 changes the whole process, so each call replaces what an earlier
        // test set.
        setenv("TARSA_RTMP_SECRET", kSecret, 1);
        setenv("TARSA_RTMP_DEAD_MS", dead_ms.c_str(), 1);
        setenv("TARSA_RTMP_RETRY_DELAYS_MS", delays_ms.c_str(), 1);
        setenv("TARSA_RTMP_MAX_RETRIES", retries.c_str(), 1);
        setenv("TARSA_RTMP_CONNECT_MS", connect_ms.c_str(), 1);
    }
};

struct WorkerDeleter {
    void operator()(RTMPWorker* w) const { RTMPWorker_free(w); }
};
using worker_ptr = std::unique_ptr<RTMPWorker, WorkerDeleter>;

class RtmpWorkerTest : public ::testing::Test {
protected:
    // With SIGPIPE ignored, writing to a socket the server has dropped returns an error instead of
    // ending the test process.
    RtmpWorkerTest() { signal(SIGPIPE, SIG_IGN); }  // as the daemon does

    // The order is fixed: environment first, then the worker, then the listener with c_.ctx as its
    // data.
    worker_ptr make_worker(const Timers& t = Timers()) {
        t.apply();
        worker_ptr w(RTMPWorker_malloc());
        RTMPWorker_registerListener(w.get(), RTMPCallback, &c_.ctx);
        RTMPWorker_set_log_level(2);
        return w;
    }
    int start(RTMPWorker* w) {
        std::string url = "rtmp://" + server_.host() + "/vanto";
        // The random value is fixed at 1700000000, so the connect options, and with them the sign,
        // are the same on every run.
        return RTMPWorker_start(w, url.c_str(), rtmpworker_connect_options(&c_.ctx, 1700000000).c_str());
    }
    // A null reply becomes an empty string. drop_messages clears whatever the command queued in
    // the context, so the next case starts from the same state.
    std::string processed(const std::string& request) {
        char* reply = vn_cmd_process(&c_.ctx, request.c_str());
        std::string text = reply != nullptr ? reply : "";
        free(reply);
        c_.drop_messages();
        return text;
    }

    CmdContext c_;
    FakeRtmp server_{kSecret};
};

TEST_F(RtmpWorkerTest, ConnectCarriesTheSignedIdentityAndStartingTwiceKeepsOneConnection) {
    vn_copy(c_.ctx.device_name, "My Router");  // a blank inside a value must survive
    auto w = make_worker();
    ASSERT_TRUE(server_.ok());
    ASSERT_EQ(start(w.get()), 0);
    EXPECT_TRUE(RTMPWorker_isOK(w.get()));
    // The fake recomputes the sign with the shared secret: sign_ok=1.
    std::string seen = server_.command("last_connect");
    // "devid=dev-1 random=1700000000 sign=" is 35 characters; the 32 characters after it are the
    // signature, which only the server checks (sign_ok=1), so the comparison resumes at 35 + 32 =
    // 67.
    EXPECT_EQ(seen.substr(0, 35), "devid=dev-1 random=1700000000 sign=") << seen;
    EXPECT_EQ(seen.substr(35 + 32), " router_branch=My Router fw_version=fw-2.0 daemon_version=1.1.0 sign_ok=1");
    EXPECT_EQ(server_.status()["connects"], 1);

    // A second start on a running worker still returns 0. After 200 ms the server has still
    // accepted only once, so no second connection was opened.
    EXPECT_EQ(start(w.get()), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server_.status()["accepts"], 1);
}

TEST_F(RtmpWorkerTest, WrongSecretIsRejectedAndTheStartFails) {
    // Only the secret is set here; the other timer variables keep whatever the process already
    // holds.
    setenv("TARSA_RTMP_SECRET", "another-secret-of-32-characters!", 1);
    worker_ptr w(RTMPWorker_malloc());
    RTMPWorker_registerListener(w.get(), RTMPCallback, &c_.ctx);
    std::string url = "rtmp://" + server_.host() + "/vanto";
    EXPECT_EQ(RTMPWorker_start(w.get(), url.c_str(), rtmpworker_connect_options(&c_.ctx, 5).c_str()), -1);
    EXPECT_EQ(server_.status()["bad"], 1);
    // After a failed start the worker counts as both started and in error, and the stop below
    // clears started.
    EXPECT_TRUE(RTMPWorker_isStarted(w.get()));
    EXPECT_TRUE(RTMPWorker_isError(w.get()));
    RTMPWorker_stop(w.get());  // the loop never started: nothing to join
    EXPECT_FALSE(RTMPWorker_isStarted(w.get()));
}

// The error and reset answers fail the start at once. A silent server and a missing handshake both
// wait out the 2000 ms connect limit, so those starts take at least 1.8 s. server_ is shared, so
// each case ends with a drop.
TEST_F(RtmpWorkerTest, ConnectAnswersThatFailTheStart) {
    struct Case {
        const char* mode;
        long long min_ms, max_ms;  // how long the start takes
    } cases[] = {
        {"error", 0, 1500},
        {"silent", 1800, 3500},   // the 2 s receive limit
        {"noshake", 1800, 3500},  // the handshake waits as long
        {"reset", 0, 1500},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        auto w = make_worker();
        ASSERT_EQ(server_.command(std::string("mode ") + k.mode), "ok");
        auto t0 = Clock::now();
        EXPECT_EQ(start(w.get()), -1);
        long long took = ms_since(t0);
        EXPECT_GE(took, k.min_ms);
        EXPECT_LE(took, k.max_ms);
        EXPECT_TRUE(RTMPWorker_isStarted(w.get()) && RTMPWorker_isError(w.get()));
        server_.command("drop");
    }
}

// One task is added first, so the download list reply has content to compare.
TEST_F(RtmpWorkerTest, CommandsAreAnsweredWithTheProcessorsReplyAndTheirTransactionNumber) {
    c_.add_task("46a031da1eba2acf8ec285d177c677da", "a.mp4", 4, "id1");
    auto w = make_worker();
    ASSERT_EQ(start(w.get()), 0);
    const std::string list = cmd_client_request_text(CMD_GET_DOWNLOADING_LIST, nullptr);
    const std::string keep = cmd_client_request_text(CMD_KEEP_ALIVE, nullptr);
    struct Case {
        const char* method;
        const char* txn;
        std::string json;
        const char* want_txn;
    } cases[] = {
        {"userCmd", "7.9", list, "7"},
        {"userCmd", "-3.5", keep, "-3"},
        {"anyOtherName", "12", keep, "12"},
        {"userCmd", "1e12", keep, "2147483647"},
        {"userCmd", "4", "not json", "4"},  // no reply text: an empty one
    };
    // i counts replies in the order the server got them, so each wait reads the reply to this
    // case's send.
    size_t i = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.txn);
        ASSERT_TRUE(server_.send(k.method, k.txn, k.json));
        auto reply = server_.wait_reply(i++);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->method, "_result");
        // Transaction numbers lose their fraction toward zero (7.9 gives 7, -3.5 gives -3). 1e12
        // is capped at 2147483647, the largest 32-bit int. Any method name gets a reply, and a
        // request that is not JSON gets an empty reply text.
        EXPECT_EQ(reply->txn, k.want_txn);
        EXPECT_EQ(reply->user_data, processed(k.json));
    }
}

// Three invokes are sent, and only the third must be answered. The first has no userData. The
// second carries userData but is named onStatus, which gets no reply, unlike anyOtherName above.
// The 200 ms pause lets a late stray reply show up in the count.
TEST_F(RtmpWorkerTest, InvokesThatAreNotCommandsGetNoReply) {
    auto w = make_worker();
    ASSERT_EQ(start(w.get()), 0);
    const std::string keep = cmd_client_request_text(CMD_KEEP_ALIVE, nullptr);
    ASSERT_EQ(server_.command("send_bare userCmd 1"), "ok");  // no "userData"
    ASSERT_TRUE(server_.send("onStatus", "2", keep));          // librtmp's own, not a command
    ASSERT_TRUE(server_.send("userCmd", "3", keep));
    auto reply = server_.wait_reply(0);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->txn, "3");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server_.status()["replies"], 1);
    EXPECT_TRUE(RTMPWorker_isOK(w.get()));
}

// A download list whose reply has exactly `target` characters.
void fill_list_to(CmdContext& c, const std::string& request, size_t target) {
    // Each pass adds a task with a 32-digit hex md5 made from i and measures the reply. If the
    // reply is still 250 or more short, the new task's one-character filename becomes 250 x's,
    // adding 249 characters, and another pass follows. Otherwise it becomes 1 + missing x's,
    // adding exactly missing. Example: a 65400-character reply against 65535 is 135 short, so the
    // filename gets 136 x's. processed() checks the final length afterwards.
    for (int i = 0;; i++) {
        char md5[33];
        snprintf(md5, sizeof md5, "%032x", i);
        VantoNodeInfo* t = c.add_task(md5, "x", 4, "id");
        char* reply = vn_cmd_process(&c.ctx, request.c_str());
        size_t len = strlen(reply);
        free(reply);
        c.drop_messages();
        // ASSERT in a void function returns from it, and the failure is recorded for the test.
        ASSERT_LT(len, target) << "the list grew past the target";
        size_t missing = target - len;
        vn_copy(t->filename, std::string(missing < 250 ? 1 + missing : 250, 'x').c_str());
        if (missing < 250) return;
    }
}

TEST_F(RtmpWorkerTest, RepliesUpTo65535CharactersAreSentWholeLongerOnesEmpty) {
    auto w = make_worker();
    ASSERT_EQ(start(w.get()), 0);
    const std::string list = cmd_client_request_text(CMD_GET_DOWNLOADING_LIST, nullptr);
    size_t i = 0;
    for (size_t size : {65535u, 65536u}) {
        SCOPED_TRACE(size);
        {
            // The worker's commands read the list under the lock.
            std::lock_guard<std::recursive_mutex> guard(c_.ctx.lock);
            // The list is rebuilt from empty for each size, under the same lock the worker's
            // commands take.
            c_.drop_messages();
            FreeList(&c_.ctx.task_list);
            list_init(&c_.ctx.task_list);
            fill_list_to(c_, list, size);
        }
        // The reply length is confirmed before sending, so the check below tests the limit and not
        // the fill.
        ASSERT_EQ(processed(list).size(), size);
        ASSERT_TRUE(server_.send("userCmd", "9", list));
        auto reply = server_.wait_reply(i++);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->method, "_result");
        // 65535 characters come back whole and 65536 come back as an empty text, while the reply
        // itself is still a _result.
        EXPECT_EQ(reply->user_data.size(), size == 65535u ? size : 0u);
    }
}

// The server pings every 300 ms while the dead limit is 1500 ms, so only the pings and their
// answers keep the link up. About ten pings fit in 3 s, and at least five pongs are required. A
// single accept shows the worker never reconnected.
TEST_F(RtmpWorkerTest, PingsAreAnsweredAndKeepTheConnectionAlive) {
    Timers t;
    t.dead_ms = "1500";
    auto w = make_worker(t);
    ASSERT_EQ(server_.command("ping_every 300"), "ok");
    ASSERT_EQ(start(w.get()), 0);
    std::this_thread::sleep_for(3000ms);
    auto s = server_.status();
    EXPECT_GE(s["pongs"], 5);
    EXPECT_EQ(s["accepts"], 1);
    EXPECT_TRUE(RTMPWorker_isOK(w.get()));
}

TEST_F(RtmpWorkerTest, ASilentServerIsDeadAfterTheLimitAndTheLoopEnds) {
    Timers t;
    t.dead_ms = "1000";
    auto w = make_worker(t);
    ASSERT_EQ(start(w.get()), 0);
    auto t0 = Clock::now();
    while (RTMPWorker_isOK(w.get()) && ms_since(t0) < 5000) std::this_thread::sleep_for(20ms);
    // With no traffic and a 1000 ms limit, the connection must be given up between 800 and 1800 ms
    // after start.
    EXPECT_GE(ms_since(t0), 800);
    EXPECT_LE(ms_since(t0), 1800);
    EXPECT_TRUE(RTMPWorker_isStarted(w.get()));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(server_.status()["accepts"], 1);  // the loop ended: no reconnect of its own

    RTMPWorker_stop(w.get());  // what the event loop's check does next
    // After a stop the same worker object can start again and open a fresh connection.
    ASSERT_EQ(start(w.get()), 0);
    EXPECT_EQ(server_.status()["accepts"], 2);
}

TEST_F(RtmpWorkerTest, ALostConnectionIsReconnectedInsideTheLoop) {
    auto w = make_worker();
    ASSERT_EQ(start(w.get()), 0);
    ASSERT_EQ(server_.command("drop"), "ok");
    // After the server drops it, the worker connects again from inside its own loop, with no new
    // start; isOK may come back a little later, so it is polled for up to 2 s.
    ASSERT_TRUE(server_.wait_count("connects", 2, 5000));
    auto t0 = Clock::now();
    while (!RTMPWorker_isOK(w.get()) && ms_since(t0) < 2000) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(RTMPWorker_isOK(w.get()));
    ASSERT_TRUE(server_.send("userCmd", "5", cmd_client_request_text(CMD_KEEP_ALIVE, nullptr)));
    EXPECT_TRUE(server_.wait_reply(0).has_value());
}

// The server refuses every reconnect, so the 5 retries plus the first connect make 6 accepts in
// all. base repeats the last delay, 800, for the fifth retry. The first gap also includes noticing
// the drop, so it is skipped. Each later gap must fall between half its delay minus 20 and one and
// a half times it plus 150; for the delay of 800 ms that is 380 to 1350 ms.
TEST_F(RtmpWorkerTest, RefusedReconnectsFollowTheDelayScheduleAndStopAtTheLimit) {
    Timers t;
    t.delays_ms = "200,200,400,800";
    t.retries = "5";
    auto w = make_worker(t);
    ASSERT_EQ(start(w.get()), 0);
    ASSERT_TRUE(server_.mode("reset"));
    ASSERT_EQ(server_.command("drop"), "ok");
    ASSERT_TRUE(server_.wait_count("accepts", 6, 8000));
    std::this_thread::sleep_for(1500ms);  // no sixth attempt
    std::vector<long long> at = server_.accept_times();
    ASSERT_EQ(at.size(), 6u);
    const long long base[] = {200, 200, 400, 800, 800};
    for (size_t k = 1; k < at.size(); k++) {
        SCOPED_TRACE(k);
        long long gap = at[k] - at[k - 1];
        if (k > 1) {  // measured from the previous attempt
            EXPECT_GE(gap, base[k - 1] / 2 - 20);
            EXPECT_LE(gap, base[k - 1] * 3 / 2 + 150);
        }
    }
    // Once the retry limit is used up, the worker stays started and in error, and it waits for a
    // stop just like after a failed start.
    EXPECT_TRUE(RTMPWorker_isStarted(w.get()));
    EXPECT_TRUE(RTMPWorker_isError(w.get()));
}

TEST_F(RtmpWorkerTest, StopEndsTheWorkerWithinASecond) {
    Timers t;
    t.delays_ms = "50";
    // The server is set back to accept for each phase because it is shared. In the second phase
    // the worker is stuck reading a handshake that never comes, and it must still stop in under a
    // second even though its connect limit is 2 s.
    for (const char* phase : {"connected", "reconnecting into a silent handshake"}) {
        SCOPED_TRACE(phase);
        auto w = make_worker(t);
        ASSERT_TRUE(server_.mode("accept"));
        ASSERT_EQ(start(w.get()), 0);
        if (std::string(phase) != "connected") {
            ASSERT_TRUE(server_.mode("noshake"));
            ASSERT_EQ(server_.command("drop"), "ok");
            // The count is read before waiting, so the wait targets exactly one new accept, the
            // worker's reconnect.
            long long before = server_.status()["accepts"];
            ASSERT_TRUE(server_.wait_count("accepts", before + 1, 3000));
            std::this_thread::sleep_for(100ms);  // inside the handshake read now
        }
        auto t0 = Clock::now();
        RTMPWorker_stop(w.get());
        EXPECT_LT(ms_since(t0), 1000);
        EXPECT_FALSE(RTMPWorker_isStarted(w.get()));
        // Clears the server's connections so the next phase starts with none.
        server_.command("drop");
    }
}

}  // namespace
