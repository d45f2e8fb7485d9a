#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace pf {

// Inflated blocks that a window's edge cut through, kept for the next window
// that reads them: neighbouring chunks, on any thread, then inflate each such
// block once. The oldest go first once `capacity` bytes are held. Blocks are
// shared read-only, so one in use outlives its eviction; the buffers of the
// others are handed out again (spare()), so that a run's stream of partial
// blocks does not fragment the heap.
class InflatedBlockCache {
public:
    using Block = std::shared_ptr<const std::vector<std::uint8_t>>;

    explicit InflatedBlockCache(std::uint64_t capacity) : capacity_(capacity) {}

    Block find(std::uint64_t index) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [kept, block] : blocks_)
            if (kept == index) return block;
        return nullptr;
    }

    // A buffer for the next block to keep: an evicted one when there is one.
    std::vector<std::uint8_t> spare() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (spares_.empty()) return {};
        std::vector<std::uint8_t> buffer = std::move(spares_.back());
        spares_.pop_back();
        return buffer;
    }

    void keep(std::uint64_t index, std::vector<std::uint8_t>&& bytes) {
        if (bytes.empty() || bytes.size() > capacity_) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : blocks_)
            if (entry.first == index) return;  // another thread kept it first
        held_ += bytes.size();
        blocks_.emplace_back(index, std::make_shared<std::vector<std::uint8_t>>(std::move(bytes)));
        while (held_ > capacity_) {
            std::shared_ptr<std::vector<std::uint8_t>>& oldest = blocks_.front().second;
            held_ -= oldest->size();
            if (oldest.use_count() == 1 && spares_.size() < kSpares)
                spares_.push_back(std::move(*oldest));
            blocks_.pop_front();
        }
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t capacity_;
    std::uint64_t held_ = 0;
    static constexpr std::size_t kSpares = 4;
    std::deque<std::pair<std::uint64_t, std::shared_ptr<std::vector<std::uint8_t>>>> blocks_;
    std::vector<std::vector<std::uint8_t>> spares_;
};

}  // namespace pf
