#pragma once
// Device resources kept between runs, one cache per pipeline. A pipeline
// releases every other pipeline's cache before it allocates, so at most one
// cache holds memory at a time.
#include <cstdint>
#include <vector>

#include "engine/device.hpp"
#include "engine/gpu_worker.hpp"

namespace pf {

enum class PipelineKind { standard, warp, neighbourhood, zonal, temporal };

// What one non-standard pipeline keeps between runs. The owning pipeline alone
// decides whether it fits a new run.
struct PipelineCache {
    std::vector<GpuWorker> workers;
    std::vector<void*> buffers;           // extra page-locked buffers (host_alloc)
    std::vector<device::Stream> streams;  // extra streams
    std::vector<std::uint64_t> config;    // sizes the above were made for; empty = nothing cached
};

// The cache of `kind`. The standard pipeline keeps the PinnedArena
// (process_arena()) instead, so asking for its PipelineCache is a logic_error.
PipelineCache& pipeline_cache(PipelineKind kind);

// Frees one pipeline's cache (for standard: the arena) and clears its
// configuration, so that pipeline's next run rebuilds.
void release_cache(PipelineKind kind) noexcept;

// Called by each pipeline driver before it allocates anything.
void release_other_caches(PipelineKind running) noexcept;

// Held by a pipeline driver for the whole of a run: the caches and the arena
// are shared and unlocked, so runs (e.g. a chunk stream's producer thread and
// a new call from Python) must not overlap. Not re-entrant.
//
// A run feeding a chunk stream can stall on its full queue until the stream's
// consumer reads it. Every consumer is a Python thread, and a Python thread
// waiting here holds the interpreter lock, so no consumer could ever run: a
// caller that is not itself a stream producer is refused with a runtime error
// instead of waiting for a run stalled on its consumer.
class PipelineRunLock {
public:
    PipelineRunLock();
    ~PipelineRunLock();
    PipelineRunLock(const PipelineRunLock&) = delete;
    PipelineRunLock& operator=(const PipelineRunLock&) = delete;
};

// Marks the calling thread as a stream producer: it waits for the run lock
// whatever the running run is doing (it holds no interpreter lock).
void mark_stream_producer_thread();

// Held by the running run while it waits for a stream consumer to make room.
class ConsumerWaitScope {
public:
    ConsumerWaitScope();
    ~ConsumerWaitScope();
    ConsumerWaitScope(const ConsumerWaitScope&) = delete;
    ConsumerWaitScope& operator=(const ConsumerWaitScope&) = delete;
};

}  // namespace pf
