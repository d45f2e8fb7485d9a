// The bounded hand-over between a producer run and its consumer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "sinks/chunk_queue.hpp"

using pf::Chunk;
using pf::ChunkQueue;

namespace {

// Exercises the queue from both ends: chunks pushed by a producer come out of pop() in order,
// finish() ends the stream, optionally with an exception, and close() turns a waiting producer
// away. Each chunk is a single pixel whose y_offset doubles as its sequence number, so order and
// loss show in that one field.
Chunk rows_from(int y) {
    Chunk c;
    c.width = 1;
    c.height = 1;
    c.y_offset = y;
    c.data = {float(y)};
    return c;
}

TEST(ChunkQueue, delivers_in_order_then_ends_and_stays_ended) {
    ChunkQueue q(4);
    ASSERT_TRUE(q.push(rows_from(0)));
    ASSERT_TRUE(q.push(rows_from(1)));
    q.finish();
    Chunk c;
    ASSERT_TRUE(q.pop(c));
    EXPECT_EQ(c.y_offset, 0);
    ASSERT_TRUE(q.pop(c));
    EXPECT_EQ(c.y_offset, 1);
    EXPECT_FALSE(q.pop(c));
    EXPECT_FALSE(q.pop(c));
}

TEST(ChunkQueue, a_failed_run_reports_after_its_chunks_and_only_once) {
    ChunkQueue q(4);
    q.push(rows_from(0));
    // The queued chunk must still come out first; the next pop() rethrows this exception, and the
    // one after returns false.
    q.finish(std::make_exception_ptr(std::runtime_error("Cannot open: x.tif")));
    Chunk c;
    ASSERT_TRUE(q.pop(c));
    try {
        q.pop(c);
        FAIL() << "failure not reported";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot open: x.tif");
    }
    EXPECT_FALSE(q.pop(c));
}

TEST(ChunkQueue, producer_waits_while_full_and_never_exceeds_capacity) {
    ChunkQueue q(1);
    std::atomic<int> pushed{0};
    std::thread producer([&] {
        for (int y = 0; y < 5; ++y) {
            q.push(rows_from(y));
            ++pushed;
        }
        q.finish();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(pushed.load(), 2);  // one queued, at most one returning from push
    Chunk c;
    int expected = 0;
    while (q.pop(c)) EXPECT_EQ(c.y_offset, expected++);
    // Counts the pops: chunks 0 to 4 leave expected at 5, so a lost tail fails here.
    EXPECT_EQ(expected, 5);
    // Joining before the drain would hang, since the producer needs pops to make room.
    producer.join();
}

TEST(ChunkQueue, closing_releases_a_blocked_producer) {
    ChunkQueue q(1);
    ASSERT_TRUE(q.push(rows_from(0)));
    // Starts true so that the final check passes just when push() returned false.
    std::atomic<bool> accepted{true};
    std::thread producer([&] { accepted = q.push(rows_from(1)); });
    // Gives the producer time to block on the full queue before close().
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.close();
    producer.join();
    EXPECT_FALSE(accepted.load());
    EXPECT_TRUE(q.closed());
}

TEST(ChunkQueue, capacity_below_one_is_refused) {
    EXPECT_THROW(ChunkQueue(0), std::invalid_argument);
    EXPECT_THROW(ChunkQueue(-3), std::invalid_argument);
}

}  // namespace
