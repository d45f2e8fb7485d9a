// One run at a time, and no wait that a stalled chunk stream could never end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "engine/run_lock.hpp"

namespace pf {
namespace {

TEST(PipelineRunLock, a_second_run_waits_for_the_first) {
    std::atomic<bool> second_started{false};
    std::thread second;
    {
        PipelineRunLock first;
        second = std::thread([&] {
            PipelineRunLock run;
            second_started = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(second_started.load());
    }
    second.join();
    EXPECT_TRUE(second_started.load());
}

// A run stalled on its stream consumer can only be unblocked by a Python
// thread; a caller that would wait for it holding the interpreter lock is
// refused, a producer thread (no interpreter lock) waits.
TEST(PipelineRunLock, a_run_stalled_on_its_consumer_refuses_callers_instead_of_deadlocking) {
    std::atomic<bool> release{false};
    std::atomic<bool> stalled{false};
    const int producer_ran_marker = 0;
    std::thread holder([&] {
        PipelineRunLock run;
        ConsumerWaitScope waiting(&release);
        stalled = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!stalled) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    try {
        PipelineRunLock refused;
        ADD_FAILURE() << "got the run lock while another run held it";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kStalledRunMessage);
    }

    // Only streams other than the stalled one are blocked by it.
    EXPECT_TRUE(run_stalled_on_other_consumer(&producer_ran_marker));
    EXPECT_FALSE(run_stalled_on_other_consumer(&release));

    std::atomic<bool> producer_ran{false};
    std::thread producer([&] {
        mark_stream_producer_thread();
        PipelineRunLock run;
        producer_ran = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(producer_ran.load());  // still waiting, not refused
    release = true;
    holder.join();
    producer.join();
    EXPECT_TRUE(producer_ran.load());
}

// Dropping a stream closes its queue: from then on its run is ending, not
// stalled, so a new run waits for it instead of being refused.
TEST(PipelineRunLock, a_closed_stream_no_longer_counts_as_stalled) {
    const int queue = 0, other_queue = 0;
    std::atomic<bool> release{false};
    std::atomic<bool> stalled{false};
    std::thread holder([&] {
        PipelineRunLock run;
        {
            ConsumerWaitScope waiting(&queue);
            stalled = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the run winds down
    });
    while (!stalled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(run_stalled_on_other_consumer(&other_queue));
    consumer_gone(&other_queue);  // not the queue the run waits on: changes nothing
    EXPECT_TRUE(run_stalled_on_other_consumer(&other_queue));
    consumer_gone(&queue);
    EXPECT_FALSE(run_stalled_on_other_consumer(&other_queue));
    release = true;
    EXPECT_NO_THROW(PipelineRunLock after);  // waits for the holder, then runs
    holder.join();
}

}  // namespace
}  // namespace pf
