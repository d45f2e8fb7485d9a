// The chunk loop's threads: every chunk runs once, the first failure is
// rethrown, and the calling thread keeps polling while it waits on the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/parallel_chunks.hpp"

namespace {

TEST(ParallelChunks, every_chunk_runs_once_and_a_failure_is_rethrown) {
    std::vector<std::atomic<int>> runs(50);
    pf::for_each_chunk_parallel(50, 2, [&](int chunk, int) { ++runs[std::size_t(chunk)]; });
    for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
    EXPECT_THROW(pf::for_each_chunk_parallel(10, 2,
                                             [](int chunk, int) {
                                                 if (chunk == 3) throw std::runtime_error("bad");
                                             }),
                 std::runtime_error);
}

// Thread 0 is out of chunks while the others' chunks run until told to stop:
// only its polling (the `waiting` call) can tell them, as Ctrl-C is seen on
// the calling thread alone.
TEST(ParallelChunks, the_calling_thread_polls_while_the_others_run) {
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0}, other_threads{0};
    const auto start = Clock::now();
    pf::for_each_chunk_parallel(
        8, 2,
        [&](int, int thread) {
            if (thread == 0) {
                // Leave the other thread time to take a chunk.
                const auto until = Clock::now() + std::chrono::seconds(1);
                while (other_threads == 0 && Clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return;
            }
            ++other_threads;
            const auto give_up = Clock::now() + std::chrono::seconds(10);
            while (!stop && Clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        [&] {
            if (++polls >= 2) stop = true;
        });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (other_threads == 0) GTEST_SKIP() << "OpenMP ran every chunk on the calling thread";
    EXPECT_GE(polls.load(), 2);
    EXPECT_LT(seconds, 3.0) << "the other thread waited for its own time limit";
}

}  // namespace
