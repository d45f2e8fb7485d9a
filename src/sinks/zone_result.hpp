#pragma once
#include <cstdint>

namespace pf {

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

}  // namespace pf
