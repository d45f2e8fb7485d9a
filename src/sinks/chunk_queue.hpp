#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "sinks/chunk_sink.hpp"

namespace pf {

// One streamed piece of output: `bands` planes of height x width values.
struct Chunk {
    std::vector<float> data;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t y_offset = 0;
};

// Bounded first-in first-out hand-over from a producer run to one consumer.
// The producer ends the stream with finish(), passing the run's failure if it
// had one; the consumer sees every chunk pushed before it, then that failure,
// then the end. A consumer that goes away closes the queue so that a producer
// blocked on a full queue gives up instead of waiting forever.
class ChunkQueue {
public:
    explicit ChunkQueue(int capacity);

    // Waits while the queue is full. Returns false, dropping the chunk, once
    // the consumer has closed the queue.
    bool push(Chunk&& chunk);

    // Waits for a chunk. Returns false at a clean end; rethrows the producer's
    // failure once the chunks delivered before it have been taken (once only).
    bool pop(Chunk& out);

    // pop() that waits at most `wait`, so a caller can look up from the wait
    // (for an interrupt, say) and call again.
    enum class Popped { chunk, ended, nothing_yet };
    Popped pop_for(Chunk& out, std::chrono::milliseconds wait);

    void finish(std::exception_ptr failure = nullptr);  // producer side, once
    void close();                                       // consumer side; cancels the run
    bool closed() const;

    // Warnings of the run, for the consumer to pass on: added by the producer,
    // taken (and forgotten) by the consumer.
    void add_warning(std::string warning);
    std::vector<std::string> take_warnings();

    // The producer's run checks this token; closing the queue cancels it, so
    // the run stops within a block instead of finishing its chunk first.
    const CancelToken& run_token() const { return run_token_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // a chunk arrived, room freed, ended or closed
    std::deque<Chunk> chunks_;
    bool done_ = false;
    bool closed_ = false;
    std::vector<std::string> warnings_;
    std::exception_ptr failure_;
    int capacity_;
    CancelToken run_token_;
};

// Copies each chunk into a Chunk and pushes it, waiting while the queue is
// full. Throws RunCancelled when the consumer has closed the queue.
ChunkSink make_queue_sink(const std::shared_ptr<ChunkQueue>& queue, std::int32_t bands);

}  // namespace pf
