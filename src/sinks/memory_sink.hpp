#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/zeroed_allocator.hpp"
#include "io/dataset_probe.hpp"
#include "sinks/chunk_sink.hpp"

namespace pf {

// A whole output raster in host memory: `bands` planes of height x width values.
// Filled before it becomes visible and never changed afterwards.
struct RasterResult {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bands = 1;
    DatasetInfo info;
    std::string proj;
    double geotransform[6] = {0, 1, 0, 0, 0, -1};
    std::optional<double> nodata;         // what marks pixels without data, if anything
    std::vector<std::string> band_names;  // one per band
    std::vector<float, ZeroedAllocator<float>> data;
};

// Copies each chunk into its rows of `result` (chunks write disjoint rows, so
// no lock is taken).
ChunkSink make_memory_sink(const std::shared_ptr<RasterResult>& result);

}  // namespace pf
