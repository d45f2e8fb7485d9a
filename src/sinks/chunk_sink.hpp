#pragma once
// Where a row pipeline's finished chunks go.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace pf {

// Receives finished output rows y_offset .. y_offset + height - 1, full width,
// as band-major planes. `data` is valid only during the call; calls for
// different chunks may run at once on different threads, in any row order.
using ChunkSink = std::function<void(std::int32_t width, std::int32_t height, const float* data,
                                     std::int32_t y_offset)>;

// The sinks of one run, each finished chunk handed to every one of them in the
// order they were added (the output file first, then the queue, then memory).
class SinkList {
public:
    void add(ChunkSink sink) { sinks_.push_back(std::move(sink)); }
    bool empty() const { return sinks_.empty(); }

    void deliver(std::int32_t width, std::int32_t height, const float* data,
                 std::int32_t y_offset) const {
        for (const ChunkSink& sink : sinks_) sink(width, height, data, y_offset);
    }

private:
    std::vector<ChunkSink> sinks_;
};

}  // namespace pf
