#pragma once
#include <cstdint>
#include <string>

namespace pf {

// One zone's statistics; every statistic but count is NaN for a zone without a
// valid pixel.
struct ZoneResult {
    std::int32_t zone_id = 0;
    double mean = 0;
    double min = 0;
    double max = 0;
    double std_dev = 0;
    std::int64_t count = 0;  // a zone can hold more than 2^31 pixels
    double sum = 0;
    std::string feature_id;  // the zone's feature "id" as JSON text, or ""
    std::string properties;  // the zone's feature "properties" as JSON text
};

}  // namespace pf
