#include "engine/parallel_chunks.hpp"

#include <omp.h>

#include <atomic>
#include <exception>
#include <mutex>

namespace pf {

void for_each_chunk_parallel(int chunk_count, int threads,
                             const std::function<void(int chunk, int thread)>& step) {
    std::atomic<bool> failed{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;

#pragma omp parallel num_threads(threads > 0 ? threads : 1)
    {
        const int thread = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1)
        for (int chunk = 0; chunk < chunk_count; ++chunk) {
            if (failed.load(std::memory_order_relaxed)) continue;
            try {
                step(chunk, thread);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                failed = true;
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace pf
