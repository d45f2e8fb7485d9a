/*
 * Passes chunks between threads through a bounded deque, with one mutex guarding the state and one
 * condition variable waking both sides. The sink copies a finished chunk and pushes it; the
 * consumer pops until the stream ends. finish() leaves queued chunks to be drained, whereas
 * close() discards them and turns later pushes away.
 */
#include "sinks/chunk_queue.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace pf {

ChunkQueue::ChunkQueue(int capacity) : capacity_(capacity) {
    // With 0 the room test in push() could never pass, and a negative value would turn into a huge
    // unsigned limit.
    if (capacity < 1) throw std::invalid_argument("buf_chunks must be at least 1");
}

bool ChunkQueue::push(Chunk&& chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto has_room = [&] {
        return closed_ || done_ || chunks_.size() < static_cast<std::size_t>(capacity_);
    };
    changed_.wait(lock, has_room);
    if (closed_) return false;
    chunks_.push_back(std::move(chunk));
    // Producer and consumer wait on the same condition variable, so notify_one could wake the
    // wrong side.
    changed_.notify_all();
    return true;
}

bool ChunkQueue::pop(Chunk& out) {
    for (;;) {
        switch (pop_for(out, std::chrono::milliseconds(20))) {
            case Popped::chunk:
                return true;
            case Popped::ended:
                return false;
            case Popped::nothing_yet:
                break;
        }
    }
}

ChunkQueue::Popped ChunkQueue::pop_for(Chunk& out, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (chunks_.empty() && !done_) {
        changed_.wait_for(lock, wait, [&] { return !chunks_.empty() || done_; });
        if (chunks_.empty() && !done_) return Popped::nothing_yet;
    }
    if (chunks_.empty()) {
        // Reached only once the deque is drained; the exchange clears the failure, so the next
        // call reports ended instead of throwing again.
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        return Popped::ended;
    }
    out = std::move(chunks_.front());
    chunks_.pop_front();
    changed_.notify_all();
    return Popped::chunk;
}

void ChunkQueue::finish(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    failure_ = std::move(failure);
    changed_.notify_all();
}

void ChunkQueue::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    chunks_.clear();
    run_token_.cancel();
    changed_.notify_all();
}

void ChunkQueue::add_warning(std::string warning) {
    std::lock_guard<std::mutex> lock(mutex_);
    warnings_.push_back(std::move(warning));
}

std::vector<std::string> ChunkQueue::take_warnings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(warnings_, {});
}

bool ChunkQueue::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

ChunkSink make_queue_sink(const std::shared_ptr<ChunkQueue>& queue, std::int32_t bands) {
    return [queue, bands](std::int32_t width, std::int32_t height, const float* data,
                          std::int32_t y_offset) {
        Chunk chunk;
        // Widening width first keeps the whole product in std::size_t; 512 x 256 with 3 bands
        // copies 393216 floats.
        chunk.data.assign(data, data + std::size_t(width) * height * bands);
        chunk.width = width;
        chunk.height = height;
        chunk.y_offset = y_offset;
        if (!queue->push(std::move(chunk))) throw RunCancelled();
    };
}

}  // namespace pf
