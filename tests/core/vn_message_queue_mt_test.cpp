/*
 * Tests the vn_message queue: empty reads with and without blocking, a producer thread waking a
 * blocked reader, four producers against one consumer, flushing, bounded string copies, the
 * upgrade-notice builder and the completion semaphore of a LinkContext. Each test holds its queue
 * in a QueuePtr, so the queue is destroyed when the test leaves, even after a failed assertion.
 * Messages taken out with get belong to the test and are freed with vn_message_destroy.
 */
#include "core/vn_message_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/link_context.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lets unique_ptr release a queue through vn_messageQueue_destroy instead of delete.
struct QueueDeleter {
    void operator()(vn_messageQueue* q) const { vn_messageQueue_destroy(q); }
};
using QueuePtr = std::unique_ptr<vn_messageQueue, QueueDeleter>;

// Builds a control message tagged with a sender and an op. The multi-producer test uses from as an
// index into next, so there it must stay within 0..kProducers-1.
vn_message* make(int from, int op) {
    vn_message* m = vn_message_malloc();
    m->from = from;
    m->type = VN_DL_CONTROL;
    m->control.op = op;
    return m;
}

long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

}  // namespace

TEST(MessageQueue, GetOnEmptyQueue) {
    QueuePtr q(vn_messageQueue_malloc());
    auto t0 = Clock::now();
    // A second argument of 0 is non-blocking: it returns null at once despite the 5000 ms limit.
    // With 1, the call waits out the whole 200 ms, and the lower bound of 190 allows for clock
    // granularity.
    EXPECT_EQ(vn_messageQueue_get(q.get(), 0, 5000), nullptr);
    EXPECT_LT(ms_since(t0), 1000);
    t0 = Clock::now();
    EXPECT_EQ(vn_messageQueue_get(q.get(), 1, 200), nullptr);
    long waited = ms_since(t0);
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 2000);
}

TEST(MessageQueue, BlockingGetReturnsMessagePutDuringWait) {
    QueuePtr q(vn_messageQueue_malloc());
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        vn_messageQueue_put(q.get(), make(FROM_LOCAL, OP_CONTROL_SPEED_LIMIT));
    });
    // Blocks for up to 5 s and is woken by the put about 50 ms later.
    vn_message* m = vn_messageQueue_get(q.get(), 1, 5000);
    producer.join();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->control.op, OP_CONTROL_SPEED_LIMIT);
    vn_message_destroy(m);
    // The count is back to 0, so get removed the message rather than just reading it.
    EXPECT_EQ(vn_messageQueue_count(q.get()), 0);
}

TEST(MessageQueue, KeepsOrderPerProducerAndLosesNothing) {
    QueuePtr q(vn_messageQueue_malloc());
    constexpr int kProducers = 4, kEach = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            // put returns 1 on success. An ASSERT in the lambda only leaves the producer thread,
            // not the test.
            for (int i = 0; i < kEach; ++i) ASSERT_EQ(vn_messageQueue_put(q.get(), make(p, i)), 1);
        });
    }
    std::vector<int> next(kProducers, 0);
    int got = 0;
    while (got < kProducers * kEach) {
        vn_message* m = vn_messageQueue_get(q.get(), 1, 2000);
        ASSERT_NE(m, nullptr) << "after " << got;
        // next[from] is the op expected next from that producer. Each producer's ops 0..499 must
        // arrive in order even though the four producers interleave.
        EXPECT_EQ(m->control.op, next[m->from]++);
        vn_message_destroy(m);
        ++got;
    }
    for (auto& t : producers) t.join();
    // After all 2000 messages are taken and every producer has joined, nothing is left.
    EXPECT_EQ(vn_messageQueue_get(q.get(), 0, 0), nullptr);
}

TEST(MessageQueue, FlushDropsEverything) {
    QueuePtr q(vn_messageQueue_malloc());
    for (int i = 0; i < 3; ++i) vn_messageQueue_put(q.get(), make(FROM_COMMAND, i));
    EXPECT_EQ(vn_messageQueue_count(q.get()), 3);
    vn_messageQueue_flush(q.get());
    EXPECT_EQ(vn_messageQueue_count(q.get()), 0);
    EXPECT_EQ(vn_messageQueue_get(q.get(), 0, 0), nullptr);
    vn_messageQueue_put(q.get(), make(FROM_COMMAND, 7));  // still usable after a flush
    vn_message* m = vn_messageQueue_get(q.get(), 0, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->control.op, 7);
    vn_message_destroy(m);
}

TEST(MessageQueue, StringsAreCutToTheirBuffers) {
    std::string long_name(300, 'n');
    char* s = vn_message_strdup(long_name.c_str(), VN_MSG_NAME_SIZE);
    ASSERT_NE(s, nullptr);
    // The size counts the terminator, so at most VN_MSG_NAME_SIZE - 1 characters are copied.
    EXPECT_EQ(strlen(s), VN_MSG_NAME_SIZE - 1);
    free(s);
    EXPECT_EQ(vn_message_strdup(nullptr, 64), nullptr);
}

TEST(MessageQueue, NewVersionNotice) {
    QueuePtr q(vn_messageQueue_malloc());
    // An install path without a slash and a null URL are both refused with -1, and neither adds a
    // message.
    EXPECT_EQ(vn_queue_new_version(q.get(), "1.2", "http://h/img.bin", 10, "x", "tarsa_daemon.bin"), -1);
    EXPECT_EQ(vn_queue_new_version(q.get(), "1.2", nullptr, 10, "x", "/var/tarsa_daemon.bin"), -1);
    EXPECT_EQ(vn_messageQueue_count(q.get()), 0);

    ASSERT_EQ(vn_queue_new_version(q.get(), "1.2", "http://h/img.bin", 10, "x", "/var/tarsa_daemon.bin"), 0);
    vn_message* m = vn_messageQueue_get(q.get(), 0, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->from, FROM_UPGRADE);
    EXPECT_EQ(m->type, VN_UPGRADE);
    EXPECT_STREQ(m->upgrade.url, "http://h/img.bin");
    // The install path is split at its last slash into directory and file name.
    EXPECT_STREQ(m->upgrade.dir, "/var");
    EXPECT_STREQ(m->upgrade.name, "tarsa_daemon.bin");
    // MD5 of the URL text, lower-case hexadecimal.
    EXPECT_STREQ(m->upgrade.md5, "6871ca56e30ea0805de45cc428f0106e");
    vn_message_destroy(m);
}

TEST(CompletionSemaphore, WaiterIsReleasedByPost) {
    auto ctx = std::make_unique<LinkContext>();
    ASSERT_EQ(sem_init(&ctx->done_sem, 0, 0), 0);
    ctx->done_sem_ready = true;
    // The semaphore starts at zero, so with no post the 50 ms wait gives -1.
    EXPECT_EQ(vn_completion_wait(ctx.get(), 50), -1);
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        vn_completion_post(ctx.get());
    });
    EXPECT_EQ(vn_completion_wait(ctx.get(), 5000), 0);
    poster.join();
    vn_completion_post(ctx.get());  // posts nobody waits for stay counted
    // A zero timeout still succeeds because the earlier post left the count at one.
    EXPECT_EQ(vn_completion_wait(ctx.get(), 0), 0);
    sem_destroy(&ctx->done_sem);
}
