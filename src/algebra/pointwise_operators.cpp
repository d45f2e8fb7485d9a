/*
 * Launches the per-pixel steps of a chain on a worker's stream: an instruction program, then a
 * polygon mask applied to the output slice. The program is uploaded once, while mask rows are
 * staged anew at each launch through one small host buffer. That buffer is why clipping proceeds
 * in groups with a wait between them.
 */
#include "algebra/pointwise_operators.hpp"

#include <algorithm>

#include "algebra/algebra_kernels.hpp"

namespace pf {

AlgebraOperator::AlgebraOperator(const std::vector<Instruction>& program)
    : count_(static_cast<int>(program.size())) {
    // An empty program leaves program_ null and count_ 0, and launch passes both on unchanged.
    if (program.empty()) return;
    const std::size_t bytes = program.size() * sizeof(Instruction);
    program_ = device::make_device_memory(bytes);
    device::copy(program_.get(), program.data(), bytes);
}

void AlgebraOperator::launch(const GpuWorker& worker, std::uint64_t pixels) const {
    launch_raster_algebra(static_cast<const Instruction*>(program_.get()), count_,
                          worker.band_table, worker.output_device, pixels, worker.stream.get());
}

void ClipOperator::launch(const GpuWorker& worker, std::int32_t width, std::int32_t y0,
                          std::int32_t rows, std::int32_t first_slice_row) const {
    // The loop advances by mask_rows, so it must be positive. With 256 mask rows, 600 rows go out
    // as 256, 256 and 88.
    const auto group = static_cast<std::int32_t>(worker.shape.mask_rows);
    auto* staged = static_cast<GpuSpanRow*>(worker.spans_host);
    for (std::int32_t first = 0; first < rows; first += group) {
        // The span rows are reused: the previous group's mask must have read them.
        if (first > 0) device::stream_synchronize(worker.stream.get());
        const std::int32_t count = std::min(group, rows - first);
        // Every staged row is rewritten, so nothing of an earlier chunk survives.
        stage_span_rows(shape_, y0 + first, count, staged);
        launch_apply_mask(worker.output_device + std::size_t(first_slice_row + first) * width,
                          std::uint64_t(width) * std::uint64_t(count), width,
                          static_cast<const GpuSpanRow*>(worker.spans_device), outside_,
                          worker.stream.get());
    }
}

}  // namespace pf
