#include "engine/parallel_chunks.hpp"

#include <omp.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace pf {
namespace {

// libgomp keeps its worker threads between parallel regions, and a forked
// child inherits the pool's bookkeeping but none of its threads: the child's
// first parallel region waits for them forever. So once this process has run a
// region, a child forked from it runs its chunks on the calling thread and
// never enters OpenMP (a child forked before any region keeps its threads).
std::atomic<bool> g_pool_started{false};
std::atomic<bool> g_pool_lost{false};

void forget_pool_in_child() {
    if (g_pool_started.load(std::memory_order_relaxed)) g_pool_lost.store(true);
}

// Registered when the library loads.
[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, forget_pool_in_child);

// False in a child forked after this process ran a parallel region.
bool parallel_regions_usable() { return !g_pool_lost.load(std::memory_order_relaxed); }

}  // namespace

void for_each_chunk_parallel(int chunk_count, int threads,
                             const std::function<void(int chunk, int thread)>& step,
                             const std::function<void()>& waiting) {
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    // Chunks finished, and a signal for thread 0 once the last one is.
    int finished = 0;
    std::mutex finished_mutex;
    std::condition_variable all_finished;
    // Runs `call`, keeping the first exception any call throws.
    const auto guarded = [&](const auto& call) {
        try {
            call();
        } catch (...) {
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            failed = true;
        }
    };
    const auto run = [&](int chunk, int thread) {
        if (!failed.load(std::memory_order_relaxed)) guarded([&] { step(chunk, thread); });
        std::lock_guard<std::mutex> lock(finished_mutex);
        if (++finished == chunk_count) all_finished.notify_all();
    };

    if (!parallel_regions_usable()) {
        for (int chunk = 0; chunk < chunk_count; ++chunk) run(chunk, 0);
    } else {
        g_pool_started = true;
#pragma omp parallel num_threads(threads > 0 ? threads : 1)
        {
            const int thread = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1) nowait
            for (int chunk = 0; chunk < chunk_count; ++chunk) run(chunk, thread);
            if (thread == 0 && waiting) {
                std::unique_lock<std::mutex> lock(finished_mutex);
                while (finished < chunk_count &&
                       !all_finished.wait_for(lock, std::chrono::milliseconds(20),
                                              [&] { return finished == chunk_count; })) {
                    lock.unlock();
                    guarded(waiting);
                    lock.lock();
                }
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace pf
