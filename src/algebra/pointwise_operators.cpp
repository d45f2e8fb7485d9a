#include "algebra/pointwise_operators.hpp"

#include "algebra/algebra_kernels.hpp"

namespace pf {

AlgebraOperator::AlgebraOperator(const std::vector<Instruction>& program)
    : count_(static_cast<int>(program.size())) {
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
                          std::int32_t rows) const {
    // Every staged row is rewritten, so nothing of the worker's previous chunk survives.
    stage_span_rows(runs_, y0, rows, static_cast<GpuSpanRow*>(worker.spans_host));
    launch_apply_mask(worker.output_device, std::uint64_t(width) * std::uint64_t(rows), width,
                      static_cast<const GpuSpanRow*>(worker.spans_device), worker.stream.get());
}

}  // namespace pf
