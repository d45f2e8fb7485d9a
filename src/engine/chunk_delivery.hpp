#pragma once
#include <atomic>
#include <cstdint>

#include "chain/execution_plan.hpp"

namespace pf {

// Hands one finished chunk (plan.output_bands() planes of rows x width values)
// to the plan's targets in their fixed order: the output file under the
// process-wide write lock, then the queue sink, then the memory sink. Called by
// every pipeline that produces rows, from any worker thread.
void deliver_chunk(const ExecutionPlan& plan, std::int32_t width, std::int32_t rows,
                   const float* data, std::int32_t y_offset);

// Progress through GDAL's terminal printer when verbose: 0 before the first
// chunk, finished chunks / chunk count after each, 1 at the end.
class ChunkProgress {
public:
    ChunkProgress(bool verbose, int chunk_count);
    void start();
    void chunk_done();  // thread-safe
    void finish();

private:
    bool verbose_;
    int chunk_count_;
    std::atomic<int> done_{0};
};

}  // namespace pf
