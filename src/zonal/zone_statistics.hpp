#pragma once
// Per-zone statistics of a chain's result, gathered chunk by chunk as the
// chunks are finished (a sink on whichever pipeline produces the result).
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "algebra/clip_mask.hpp"
#include "sinks/chunk_sink.hpp"
#include "sinks/zone_result.hpp"

namespace pf {

// Most zones one call can measure: identifiers are 16-bit.
constexpr std::size_t kMaxZones = 65535;

// One zone's running statistics over the pixels added so far. Counts are
// 64-bit: a zone may hold more pixels than a 32-bit count reaches.
struct ZoneAccumulator {
    std::int64_t count = 0;
    double sum = 0, mean = 0, m2 = 0;
    double min = 3.4028234663852886e38, max = -3.4028234663852886e38;

    void add(double value);
    // Combines the pixels of `other` with these (order matters only in the last bits).
    void merge(const ZoneAccumulator& other);
    // The statistics of zone `zone_id` so far (see ZoneStatistics::results).
    ZoneResult result(std::int32_t zone_id) const;
};

class ZoneStatistics {
public:
    // `zones` in identifier order (zone k + 1 is element k); `band` picks the
    // band (0-based) of the chunks' band planes. `skip_missing`: NaN pixels are
    // missing and left out (count counts valid pixels). Throws
    // std::invalid_argument for more than kMaxZones zones.
    ZoneStatistics(std::vector<ClipShape> zones, int band, bool skip_missing = false);

    // A sink that adds each chunk's pixels to their zones; a pixel in several
    // zones counts for the highest identifier. Safe from several threads.
    ChunkSink sink();

    // Count, sum, mean, minimum, maximum and population standard deviation per
    // zone, accumulated in double precision and merged in row order (so two
    // runs agree exactly). NaN pixels make sum and mean NaN; minimum and maximum
    // skip them. A zone without a valid pixel has count 0 and NaN for the rest.
    std::vector<ZoneResult> results() const;
    // The running statistics behind results(): zone k + 1 is element k.
    std::vector<ZoneAccumulator> totals() const;

private:
    using ChunkPartials = std::vector<std::pair<std::uint16_t, ZoneAccumulator>>;  // touched zones

    void add_chunk(std::int32_t width, std::int32_t rows, const float* data, std::int32_t y_offset);

    std::vector<ClipShape> zones_;
    int band_;
    bool skip_missing_;
    mutable std::mutex mutex_;
    std::map<std::int32_t, ChunkPartials> chunks_;  // by first row
};

}  // namespace pf
