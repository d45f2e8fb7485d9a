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

// Where zones lie on their grid: whether each row holds a pixel of some zone,
// and the columns x_first .. x_end - 1 that hold every zone pixel.
struct ZoneCover {
    std::vector<bool> rows;
    std::int32_t x_first = 0, x_end = 0;

    // Whether rows y0 .. y0 + count - 1 hold a zone pixel.
    bool any_row(std::int32_t y0, std::int32_t count) const;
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
    // Chunks may hold only columns x0 .. x0 + width - 1 of the grid, so long as
    // those hold every zone pixel of their rows (see cover()).
    ChunkSink sink(std::int32_t x0 = 0);

    // The rows and columns of a `height`-row grid the zones' pixels lie in: a
    // run of only these gathers what a run of the whole grid does.
    ZoneCover cover(std::int32_t height) const;

    // Count, sum, mean, minimum, maximum and population standard deviation per
    // zone, accumulated in double precision and merged in row order (so two
    // runs agree exactly). NaN pixels make sum and mean NaN; minimum and maximum
    // skip them. A zone without a valid pixel has count 0 and NaN for the rest.
    std::vector<ZoneResult> results() const;
    // The running statistics behind results(): zone k + 1 is element k.
    std::vector<ZoneAccumulator> totals() const;

private:
    using ChunkPartials = std::vector<std::pair<std::uint16_t, ZoneAccumulator>>;  // touched zones

    void add_chunk(std::int32_t x0, std::int32_t width, std::int32_t rows, const float* data,
                   std::int32_t y_offset);

    std::vector<ClipShape> zones_;
    int band_;
    bool skip_missing_;
    mutable std::mutex mutex_;
    std::map<std::int32_t, ChunkPartials> chunks_;  // by first row
};

}  // namespace pf
