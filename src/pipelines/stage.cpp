/*
 * Supplies what the stages of a chain share: per-thread buffers that grow, the walks along the
 * chain, and a window read built on full rows. Narrowing runs from the last stage back to the
 * source, since each stage's needs follow from its consumer's; starting runs from the source
 * forward.
 */
#include "pipelines/stage.hpp"

#include <cstring>

namespace pf {

void* ThreadBuffer::bytes(std::size_t bytes, device::Stream stream) {
    if (bytes > capacity_) {
        // Work queued earlier on this thread's stream may still read the old memory.
        if (memory_) device::stream_synchronize(stream);
        memory_.reset();
        memory_ = device::make_pinned_memory(bytes, device::kHostMapped);
        capacity_ = bytes;
    }
    return memory_.get();
}

float* const* BandBuffers::slices(int thread, std::size_t count, const std::vector<bool>& use,
                                  device::Stream stream) {
    std::vector<ThreadBuffer>& buffers = buffers_[std::size_t(thread)];
    std::vector<float*>& pointers = pointers_[std::size_t(thread)];
    // Unwanted bands get a null slice and take no memory.
    for (std::size_t b = 0; b < buffers.size(); ++b)
        pointers[b] = use[b] ? buffers[b].floats(count, stream) : nullptr;
    return pointers.data();
}

void narrow_stages(Stage& last, const std::vector<bool>& wanted) {
    const std::vector<bool> reads = last.narrow(wanted);
    if (Stage* before = last.input()) narrow_stages(*before, reads);
}

void Stage::start(RunContext& context) {
    if (Stage* before = input()) before->start(context);
    context_ = &context;
    // This only sets up empty buffers; they take memory once a partial window is read.
    full_rows_.resize(context.threads, bands_out());
    prepare();
}

void Stage::read_window(int thread, int x0, int y0, int width, int rows, float* const* slices) {
    const int full = grid_out().width;
    // A full-width window needs no cutting, so the rows go straight into the caller's slices.
    if (x0 == 0 && width == full) return read_rows(thread, y0, rows, slices);
    std::vector<bool> use(static_cast<std::size_t>(bands_out()));
    for (std::size_t b = 0; b < use.size(); ++b) use[b] = slices[b] != nullptr;
    float* const* whole =
        full_rows_.slices(thread, std::size_t(full) * rows, use, stream(thread));
    read_rows(thread, y0, rows, whole);
    // The copy below runs on the host, so the queued row work has to finish first.
    device::stream_synchronize(stream(thread));
    for (std::size_t b = 0; b < use.size(); ++b) {
        if (!use[b]) continue;
        // With full = 1000, x0 = 50 and width = 100, row 2 is copied from offset 2050 to offset
        // 200.
        for (int r = 0; r < rows; ++r)
            std::memcpy(slices[b] + std::size_t(r) * width, whole[b] + std::size_t(r) * full + x0,
                        std::size_t(width) * sizeof(float));
    }
}

}  // namespace pf
