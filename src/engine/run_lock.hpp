#pragma once
// One pipeline run at a time: the caches and the arena are shared and unlocked,
// so runs (a chunk stream's producer thread and a new call from Python, say)
// must not overlap.
//
// A run feeding a chunk stream can stall on its full queue until the stream's
// consumer reads it. Every consumer is a Python thread, and a Python thread
// that waits for the engine holds the interpreter lock, so while it waits no
// consumer can run. Waits that could therefore never end are refused with a
// runtime error instead: a new run from Python while the running run is
// stalled, and a read from a stream whose run cannot start for that reason.
#include "common/cancel_token.hpp"

namespace pf {

// Held by a pipeline driver for the whole of a run. Not re-entrant. While it
// waits for another run to end it polls `cancel`, so a waiting call can be
// interrupted (RunCancelled).
class PipelineRunLock {
public:
    explicit PipelineRunLock(const CancelToken& cancel = CancelToken::never());
    ~PipelineRunLock();
    PipelineRunLock(const PipelineRunLock&) = delete;
    PipelineRunLock& operator=(const PipelineRunLock&) = delete;
};

// Marks the calling thread as a stream producer: it holds no interpreter lock,
// so it waits for the run lock whatever the running run is doing.
void mark_stream_producer_thread();

// Held by the running run while it waits for the consumer of `queue` to make room.
class ConsumerWaitScope {
public:
    explicit ConsumerWaitScope(const void* queue);
    ~ConsumerWaitScope();
    ConsumerWaitScope(const ConsumerWaitScope&) = delete;
    ConsumerWaitScope& operator=(const ConsumerWaitScope&) = delete;
};

// The consumer of `queue` has gone (the queue is closed): a run waiting on it
// is about to give up, so it no longer counts as stalled.
void consumer_gone(const void* queue);

// True when the running run waits for the consumer of a queue other than
// `queue`: then the run feeding `queue` cannot start until that other stream is read.
bool run_stalled_on_other_consumer(const void* queue);

// The text of the refusals above.
extern const char* const kStalledRunMessage;

}  // namespace pf
