/*
 * Serialises pipeline runs across the process through one mutex-guarded state and a condition
 * variable. A run takes the slot in the PipelineRunLock constructor and frees it in the
 * destructor; in between, ConsumerWaitScope records which of its threads are blocked on a full
 * queue. Those records let a newcomer throw instead of waiting on a stalled run, unless its thread
 * was marked as a stream producer beforehand.
 */
#include "engine/run_lock.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace pf {
namespace {

struct RunState {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    int waiting_for_consumer = 0;         // worker threads of the run blocked on a full queue
    const void* stalled_queue = nullptr;  // the queue they wait on
    bool stalled_queue_closed = false;    // its consumer has gone; the waits are ending

    bool stalled() const { return waiting_for_consumer > 0 && !stalled_queue_closed; }
};

RunState& run_state() {
    static RunState state;
    return state;
}

thread_local bool stream_producer_thread = false;

}  // namespace

const char* const kStalledRunMessage =
    "Another run is waiting for its chunk stream to be read: read that stream to its end (or "
    "drop it) first.";

PipelineRunLock::PipelineRunLock(const CancelToken& cancel) {
    RunState& state = run_state();
    std::unique_lock<std::mutex> lock(state.mutex);
    // Evaluated under the mutex on entry and after each wake-up, so a stall that begins during the
    // wait ends it too: the exception leaves through wait_for.
    const auto may_start = [&] {
        if (!state.running) return true;
        if (state.stalled() && !stream_producer_thread)
            throw std::runtime_error(kStalledRunMessage);
        return false;
    };
    // Waiting in 50 ms slices lets `cancel` be polled even when nobody notifies; the mutex is
    // dropped around the poll so the running run can still update the state.
    while (!state.changed.wait_for(lock, std::chrono::milliseconds(50), may_start)) {
        lock.unlock();
        cancel.poll_and_check();
        lock.lock();
    }
    state.running = true;
}

PipelineRunLock::~PipelineRunLock() {
    RunState& state = run_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.running = false;
    state.changed.notify_all();
}

void mark_stream_producer_thread() { stream_producer_thread = true; }

ConsumerWaitScope::ConsumerWaitScope(const void* queue) {
    RunState& state = run_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.waiting_for_consumer;
    state.stalled_queue = queue;
    state.changed.notify_all();
}

ConsumerWaitScope::~ConsumerWaitScope() {
    RunState& state = run_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Several workers can be blocked at once, so the queue and its closed flag are cleared when
    // the last one leaves.
    if (--state.waiting_for_consumer == 0) {
        state.stalled_queue = nullptr;
        state.stalled_queue_closed = false;
    }
}

void consumer_gone(const void* queue) {
    RunState& state = run_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.waiting_for_consumer > 0 && state.stalled_queue == queue) {
        state.stalled_queue_closed = true;
        state.changed.notify_all();
    }
}

bool run_stalled_on_other_consumer(const void* queue) {
    RunState& state = run_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.stalled() && state.stalled_queue != queue;
}

}  // namespace pf
