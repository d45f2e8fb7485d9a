#pragma once
// The pointwise steps of a chain as operators on a worker's chunk: the algebra
// program (band slices -> output slice) and the clip mask (output slice in
// place). Each is set up once per run and launched once per chunk on the
// worker's stream by whichever pipeline runs the chain.
#include <cstdint>
#include <limits>
#include <vector>

#include "algebra/clip_mask.hpp"
#include "algebra/instruction.hpp"
#include "engine/device.hpp"
#include "engine/gpu_worker.hpp"

namespace pf {

class AlgebraOperator {
public:
    // Uploads the program to device memory (nothing for an empty program).
    explicit AlgebraOperator(const std::vector<Instruction>& program);

    // Evaluates the program over the first `pixels` values of the worker's band
    // slices into its output slice.
    void launch(const GpuWorker& worker, std::uint64_t pixels) const;

private:
    device::UniqueDeviceMemory program_;
    int count_;
};

class ClipOperator {
public:
    // `masked`: pixels outside the polygons become missing (NaN), not 0.
    explicit ClipOperator(const ClipShape& shape, bool masked = false)
        : shape_(shape), outside_(masked ? std::numeric_limits<float>::quiet_NaN() : 0.0f) {}

    // Bytes of the mask record a worker stages per chunk row, and the most rows
    // it stages at a time: a span row is 8 KiB whatever the raster's width, so a
    // whole chunk's worth would cost far more than the chunk's pixels.
    static constexpr std::size_t kRowBytes = sizeof(GpuSpanRow);
    static constexpr int kRowsPerLaunch = 256;

    // Masks the worker's output slice from its row `first_slice_row` on
    // (`width` x `rows` values, raster rows y0 .. y0 + rows - 1) with the clip
    // runs of those rows, staged into the worker's span rows as many at a time
    // as it holds.
    void launch(const GpuWorker& worker, std::int32_t width, std::int32_t y0, std::int32_t rows,
                std::int32_t first_slice_row = 0) const;

private:
    const ClipShape& shape_;
    float outside_;  // the factor outside the polygons
};

}  // namespace pf
