#include "engine/pipeline_caches.hpp"

#include <iterator>
#include <stdexcept>

#include "engine/pinned_arena.hpp"

namespace pf {
namespace {

constexpr PipelineKind kAllKinds[] = {PipelineKind::standard, PipelineKind::warp,
                                      PipelineKind::neighbourhood, PipelineKind::zonal,
                                      PipelineKind::temporal};

PipelineCache& cache_slot(PipelineKind kind) {
    // Indexed by kind; the standard slot stays unused. Never destroyed, like
    // the arena: a stream producer may still hold it at exit.
    static auto* caches = new PipelineCache[std::size(kAllKinds)];
    return caches[static_cast<std::size_t>(kind)];
}

}  // namespace

PipelineCache& pipeline_cache(PipelineKind kind) {
    if (kind == PipelineKind::standard)
        throw std::logic_error("pipeline_cache: the standard pipeline keeps the PinnedArena");
    return cache_slot(kind);
}

void release_cache(PipelineKind kind) noexcept {
    if (kind == PipelineKind::standard) {
        process_arena().release();
        return;
    }
    PipelineCache& cache = cache_slot(kind);
    cache.workers.clear();
    cache.buffers.clear();
    cache.streams.clear();
    cache.config.clear();
}

void release_other_caches(PipelineKind running) noexcept {
    for (PipelineKind kind : kAllKinds)
        if (kind != running) release_cache(kind);
}

}  // namespace pf
