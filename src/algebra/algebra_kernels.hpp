#pragma once
// Launcher of the raster algebra evaluator, called by the pipelines once per
// chunk on the chunk worker's stream.
#include <cstdint>

#include "algebra/instruction.hpp"
#include "engine/backend_dispatch.hpp"
#include "engine/device.hpp"

namespace pf {

namespace cpu {
// Runs now on the calling thread, single-threaded (pipelines parallelise over
// chunks); safe to call from several threads at once.
void launch_raster_algebra(const Instruction* program, int instruction_count,
                           const float* const* band_table, float* output, std::uint64_t n,
                           device::Stream stream);
}  // namespace cpu

namespace cuda {
// kernel_raster_algebra: 256-thread blocks, four pixels per thread per step.
void launch_raster_algebra(const Instruction* program, int instruction_count,
                           const float* const* band_table, float* output, std::uint64_t n,
                           device::Stream stream);
}  // namespace cuda

// Evaluates `program` (instruction_count instructions, in device memory) on
// each of the `n` pixels of a chunk and writes one float per pixel to `output`.
// band_table holds one device pointer per band_list slot, each to the chunk's
// `n` floats of that band in the pixel order of `output`; every band pointer
// and `output` are 16-byte aligned. Failures surface at the next
// synchronisation of `stream`.
inline void launch_raster_algebra(const Instruction* program, int instruction_count,
                                  const float* const* band_table, float* output, std::uint64_t n,
                                  device::Stream stream) {
    PF_LAUNCH_ON_ACTIVE_BACKEND(launch_raster_algebra, program, instruction_count, band_table,
                                output, n, stream);
}

namespace detail {

// Pixels per register of the CPU block VM (the tests size their inputs from
// it). All 24 registers together take 24 KiB, so even the deepest program
// runs in L1 and on a small thread stack, and decoding an instruction once per
// 256 pixels already costs next to nothing; larger blocks measured no faster.
constexpr int kAlgebraCpuBlockPixels = 256;

}  // namespace detail

}  // namespace pf
