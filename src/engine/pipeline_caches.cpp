#include "engine/pipeline_caches.hpp"

#include <condition_variable>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "engine/pinned_arena.hpp"

namespace pf {

namespace {

constexpr PipelineKind kAllKinds[] = {PipelineKind::standard, PipelineKind::warp,
                                      PipelineKind::neighbourhood, PipelineKind::zonal,
                                      PipelineKind::temporal};

PipelineCache& cache_slot(PipelineKind kind) {
    // Indexed by kind; the standard slot stays unused.
    static PipelineCache caches[std::size(kAllKinds)];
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
    for (GpuWorker& worker : cache.workers) release_worker(worker);
    cache.workers.clear();
    for (void* buffer : cache.buffers) device::host_free(buffer);
    cache.buffers.clear();
    for (device::Stream stream : cache.streams) device::stream_destroy(stream);
    cache.streams.clear();
    cache.config.clear();
}

void release_other_caches(PipelineKind running) noexcept {
    for (PipelineKind kind : kAllKinds)
        if (kind != running) release_cache(kind);
}

namespace {

struct RunState {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    int waiting_for_consumer = 0;
};

RunState& run_state() {
    static RunState state;
    return state;
}

thread_local bool stream_producer_thread = false;

}  // namespace

PipelineRunLock::PipelineRunLock() {
    RunState& state = run_state();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait(lock, [&] {
        if (!state.running) return true;
        if (state.waiting_for_consumer > 0 && !stream_producer_thread)
            throw std::runtime_error(
                "Another run is waiting for its chunk stream to be read: read that stream to its "
                "end (or drop it) before starting a new run.");
        return false;
    });
    state.running = true;
}

PipelineRunLock::~PipelineRunLock() {
    RunState& state = run_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.running = false;
    state.changed.notify_all();
}

void mark_stream_producer_thread() { stream_producer_thread = true; }

ConsumerWaitScope::ConsumerWaitScope() {
    RunState& state = run_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.waiting_for_consumer;
    state.changed.notify_all();
}

ConsumerWaitScope::~ConsumerWaitScope() {
    RunState& state = run_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    --state.waiting_for_consumer;
}

}  // namespace pf
