#pragma once
// Per-zone statistics of a chain's result, gathered chunk by chunk as the
// chunks are finished (a sink on whichever pipeline produces the result).
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "algebra/clip_mask.hpp"
#include "common/grid_box.hpp"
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

    // Combines the pixels of `other` with these (order matters only in the last bits).
    void merge(const ZoneAccumulator& other);
    // The statistics of zone `zone_id` so far (see ZoneStatistics::results).
    ZoneResult result(std::int32_t zone_id) const;
};

// Boxes (of non-negative grid coordinates) grown into groups: any two that
// touch a common cell of a lattice of cell_width x cell_height cells from the
// grid's origin end up in one group, whose box holds them all, until no two
// groups' boxes share a cell (so they are disjoint). Sorted by first row, then
// first column; empty boxes are dropped.
std::vector<GridBox> group_boxes(std::vector<GridBox> boxes, int cell_width, int cell_height);

// The statistics of zones over rows row_begin .. row_end - 1 of a grid. Each
// zone's pixels are taken row by row (a row's in column order) and its rows
// folded in row order as they become contiguous, so the numbers do not depend
// on how a run cuts the rows into chunks, how many threads it has, or which
// columns around the zone it computes. Only rows that arrive ahead of their
// turn are held, per zone, until the rows before them are folded.
class ZoneStatistics {
public:
    // `zones` in identifier order (zone k + 1 is element k), placed on a grid
    // whose rows row_begin .. row_end - 1 the chunks will hold; `band` picks
    // the band (0-based) of the chunks' band planes. `skip_missing`: NaN pixels
    // are missing and left out (count counts valid pixels). Throws
    // std::invalid_argument for more than kMaxZones zones.
    ZoneStatistics(const std::vector<ClipShape>& zones, int row_begin, int row_end, int band,
                   bool skip_missing = false);

    // The pixels of a zone's rows lie in its box; a zone without pixels in the
    // rows has none (an empty box).
    const std::vector<GridBox>& zone_boxes() const { return boxes_; }

    // Adds a finished chunk, columns x0 .. x0 + width - 1 of rows y0 .. y0 +
    // rows - 1, to its zones; a pixel in several zones counts for the highest
    // identifier. Safe from several threads. Every row of a zone with pixels
    // must come exactly once, in a chunk that holds the whole of the zone's
    // box's columns (a box of group_boxes does).
    void add_chunk(std::int32_t x0, std::int32_t width, std::int32_t rows, const float* data,
                   std::int32_t y0);

    // Count, sum, mean, minimum, maximum and population standard deviation per
    // zone, accumulated in double precision and merged in row order (so two
    // runs agree exactly). NaN pixels make sum and mean NaN; minimum and maximum
    // skip them. A zone without a valid pixel has count 0 and NaN for the rest.
    std::vector<ZoneResult> results() const;
    // The running statistics behind results(): zone k + 1 is element k.
    std::vector<ZoneAccumulator> totals() const;

private:
    // One zone's pixels: the runs of row first_row + r are runs[starts[r] .. starts[r + 1]).
    struct ZoneRuns {
        std::int32_t first_row = 0;
        std::vector<std::uint32_t> starts;
        std::vector<SpanRun> runs;
    };
    // One zone's rows folded so far and those that came early.
    struct ZoneFold {
        ZoneAccumulator total;
        std::int32_t next_row = 0;                                   // the first row not yet folded
        std::map<std::int32_t, std::vector<ZoneAccumulator>> early;  // by first row
    };

    void fold(std::size_t zone, std::int32_t y0, std::vector<ZoneAccumulator> rows);

    std::vector<ZoneRuns> zones_;
    std::vector<GridBox> boxes_;
    int band_;
    bool skip_missing_;
    mutable std::mutex mutex_;
    std::vector<ZoneFold> folds_;
};

}  // namespace pf
