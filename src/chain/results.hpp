#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <memory>

#include "io/dataset_probe.hpp"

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
    std::vector<float> data;
};

// One zone's statistics.
struct ZoneResult {
    std::int32_t zone_id = 0;
    double mean = 0;
    double min = 0;
    double max = 0;
    double std_dev = 0;
    std::int32_t count = 0;
    double sum = 0;
};

class Chain;

// Throws the "MemoryError: raster requires ..." runtime error when an output of
// `required` bytes exceeds the safe share of `available` host memory: 8 % when
// a neighbourhood step runs (its pipeline needs the rest), 70 % otherwise.
void check_output_fits(std::int64_t required, std::uint64_t available, bool neighbourhood);

// Runs the chain into a new in-memory result, refusing outputs that do not fit.
std::shared_ptr<RasterResult> to_memory(const Chain& chain, bool verbose);

}  // namespace pf
