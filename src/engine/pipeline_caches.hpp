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
    std::vector<device::UniquePinnedMemory> buffers;  // extra page-locked buffers
    std::vector<device::UniqueStream> streams;        // extra streams
    std::vector<std::uint64_t> config;  // sizes the above were made for; empty = nothing cached
};

// The cache of `kind`. The standard pipeline keeps the PinnedArena
// (process_arena()) instead, so asking for its PipelineCache is a logic_error.
PipelineCache& pipeline_cache(PipelineKind kind);

// Frees one pipeline's cache (for standard: the arena) and clears its
// configuration, so that pipeline's next run rebuilds.
void release_cache(PipelineKind kind) noexcept;

// Called by each pipeline driver before it allocates anything.
void release_other_caches(PipelineKind running) noexcept;

}  // namespace pf
