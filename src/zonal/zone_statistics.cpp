/*
 * Turns finished pixel chunks into per-zone statistics that come out the same however the rows
 * were cut. The constructor stores each zone as runs of columns per row with a bounding box;
 * add_chunk paints those runs into an identifier map, reduces each zone's rows to partial
 * accumulators without locking, then passes them to fold under the mutex. There, rows join a
 * zone's total strictly from top to bottom, early ones waiting in a map. totals and results are
 * for the end, once every row has arrived. group_boxes works apart from this state, growing boxes
 * that a chunk can hold whole.
 */
#include "zonal/zone_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace pf {

void ZoneAccumulator::merge(const ZoneAccumulator& other) {
    // Two empty sides would otherwise divide 0 by 0 below and leave a NaN mean.
    if (other.count == 0) return;
    if (count == 0) {
        *this = other;
        return;
    }
    // Chan's combination of two partial means and sums of squared deviations.
    const double total = double(count + other.count);
    const double delta = other.mean - mean;
    // The count changes last because the m2 term needs both old counts. Values {0, 2} (mean 1, m2
    // 2) merged with {4}: delta is 3, the mean becomes 1 + 3 * 1 / 3 = 2, and m2 becomes 2 + 0 + 9
    // * 2 * 1 / 3 = 8, as for {0, 2, 4} directly.
    mean += delta * double(other.count) / total;
    m2 += other.m2 + delta * delta * double(count) * double(other.count) / total;
    count += other.count;
    sum += other.sum;
    if (other.min < min) min = other.min;
    if (other.max > max) max = other.max;
}

namespace {

// Whether a and b touch a common cell of the lattice.
bool share_cell(const GridBox& a, const GridBox& b, int cell_width, int cell_height) {
    // Ends are exclusive, hence the - 1 to reach the last pixel. With cells of 256, [0, 100) and
    // [200, 300) cover cells 0..0 and 0..1 and so overlap, although no pixel is common. The
    // division truncates toward zero, so coordinates must not be negative.
    const auto overlap = [](int a0, int a_end, int b0, int b_end, int cell) {
        return a0 / cell <= (b_end - 1) / cell && b0 / cell <= (a_end - 1) / cell;
    };
    return overlap(a.x0, a.x_end(), b.x0, b.x_end(), cell_width) &&
           overlap(a.y0, a.y_end(), b.y0, b.y_end(), cell_height);
}

bool before(const GridBox& a, const GridBox& b) { return a.y0 != b.y0 ? a.y0 < b.y0 : a.x0 < b.x0; }

}  // namespace

std::vector<GridBox> group_boxes(std::vector<GridBox> boxes, int cell_width, int cell_height) {
    cell_width = std::max(cell_width, 1);
    cell_height = std::max(cell_height, 1);
    // An empty box has its last pixel before its first, which the cell test can't handle.
    boxes.erase(std::remove_if(boxes.begin(), boxes.end(),
                               [](const GridBox& b) { return b.width <= 0 || b.rows <= 0; }),
                boxes.end());
    // Sweep down the rows, joining each box to a group it shares a cell with;
    // a group that grew may now share one with another, so sweep again until
    // nothing joins.
    for (bool joined = true; joined;) {
        joined = false;
        std::sort(boxes.begin(), boxes.end(), before);
        std::vector<GridBox> groups;
        std::vector<std::size_t> open;  // groups whose last cell row a later box can reach
        for (const GridBox& box : boxes) {
            // Boxes come by ascending first row, so a group that ends in a cell row above this box
            // can't meet a later one either.
            open.erase(std::remove_if(open.begin(), open.end(),
                                      [&](std::size_t g) {
                                          return (groups[g].y_end() - 1) / cell_height <
                                                 box.y0 / cell_height;
                                      }),
                       open.end());
            const auto into = std::find_if(open.begin(), open.end(), [&](std::size_t g) {
                return share_cell(groups[g], box, cell_width, cell_height);
            });
            if (into == open.end()) {
                open.push_back(groups.size());
                groups.push_back(box);
            } else {
                // The box joins just the first group found, even if it touches two, and the union
                // may cover cells neither had; the next sweep settles both cases. Each join leaves
                // one box fewer, so the sweeps end.
                groups[*into] = bounding_box(groups[*into], box);
                joined = true;
            }
        }
        boxes = std::move(groups);
    }
    std::sort(boxes.begin(), boxes.end(), before);
    return boxes;
}

ZoneStatistics::ZoneStatistics(const std::vector<ClipShape>& zones, int row_begin, int row_end,
                               int band, bool skip_missing)
    : band_(band), skip_missing_(skip_missing) {
    // add_chunk stores place + 1 in 16 bits with 0 meaning no zone, so 65535 is the highest usable
    // identifier.
    if (zones.size() > kMaxZones)
        throw std::invalid_argument("zonal_stats: " + std::to_string(zones.size()) +
                                    " polygons are more than the " + std::to_string(kMaxZones) +
                                    " zones one call can measure");
    zones_.resize(zones.size());
    boxes_.resize(zones.size());
    folds_.resize(zones.size());
    std::vector<std::vector<SpanRun>> runs;
    for (std::size_t z = 0; z < zones.size(); ++z) {
        zones[z].runs_of_rows(row_begin, std::max(row_end - row_begin, 0), runs);
        const auto filled = [](const std::vector<SpanRun>& row) { return !row.empty(); };
        const auto first = std::find_if(runs.begin(), runs.end(), filled);
        if (first == runs.end()) continue;
        // The base of the reverse search is one past the last filled row. Empty rows in between
        // stay, so a row's offset from first_row indexes starts directly: rows with 2, 0 and 1
        // runs give starts 0, 2, 2, 3.
        const auto end = std::find_if(runs.rbegin(), runs.rend(), filled).base();
        ZoneRuns& zone = zones_[z];
        zone.first_row = row_begin + std::int32_t(first - runs.begin());
        std::int32_t x_first = std::numeric_limits<std::int32_t>::max(), x_last = -1;
        for (auto row = first; row != end; ++row) {
            zone.starts.push_back(std::uint32_t(zone.runs.size()));
            zone.runs.insert(zone.runs.end(), row->begin(), row->end());
            if (row->empty()) continue;
            // A row's runs are sorted: the first starts leftmost, the last ends rightmost.
            x_first = std::min(x_first, row->front().x_first);
            x_last = std::max(x_last, row->back().x_last);
        }
        // The closing entry gives the last row an end, as starts[r + 1] is read for it too.
        zone.starts.push_back(std::uint32_t(zone.runs.size()));
        boxes_[z] =
            GridBox{x_first, zone.first_row, x_last + 1 - x_first, std::int32_t(end - first)};
        folds_[z].next_row = zone.first_row;
    }
}

void ZoneStatistics::add_chunk(std::int32_t x0, std::int32_t width, std::int32_t rows,
                               const float* data, std::int32_t y0) {
    // The zones with pixels in the chunk, in identifier order; each must lie
    // within the chunk's columns, or its rows would come in pieces.
    std::vector<std::size_t> local;
    for (std::size_t z = 0; z < boxes_.size(); ++z) {
        const GridBox& box = boxes_[z];
        if (box.rows == 0 || box.y_end() <= y0 || box.y0 >= y0 + rows || box.x_end() <= x0 ||
            box.x0 >= x0 + width)
            continue;
        if (box.x0 < x0 || box.x_end() > x0 + width)
            throw std::logic_error("zonal statistics: a chunk of columns " + std::to_string(x0) +
                                   " to " + std::to_string(x0 + width - 1) + " cuts through zone " +
                                   std::to_string(z + 1));
        local.push_back(z);
    }
    if (local.empty()) return;
    // Bands lie one after another: in a chunk of 100 x 10 pixels, band 2 begins at value 2000.
    const float* values = data + std::size_t(band_) * std::size_t(width) * rows;
    // The zone of every pixel (1 + its place in `local`); later zones overwrite earlier ones.
    std::vector<std::uint16_t> ids(std::size_t(width) * rows, 0);
    std::vector<std::int32_t> first(local.size()), end(local.size());  // each zone's rows here
    for (std::size_t k = 0; k < local.size(); ++k) {
        const ZoneRuns& zone = zones_[local[k]];
        first[k] = std::max(y0, boxes_[local[k]].y0);
        end[k] = std::min(y0 + rows, boxes_[local[k]].y_end());
        for (std::int32_t y = first[k]; y < end[k]; ++y) {
            const std::size_t r = std::size_t(y - zone.first_row);
            std::uint16_t* row = ids.data() + std::size_t(y - y0) * width;
            for (std::uint32_t i = zone.starts[r]; i < zone.starts[r + 1]; ++i)
                std::fill(row + (zone.runs[i].x_first - x0), row + (zone.runs[i].x_last + 1 - x0),
                          std::uint16_t(k + 1));
        }
    }
    // Each zone's row in two passes: count, sum and extremes, then the squared
    // deviations from the row's mean.
    std::vector<std::vector<ZoneAccumulator>> partials(local.size());
    // Every row gets an accumulator, even one whose pixels are all missing or covered by later
    // zones; fold advances by the number of rows, so a dropped one would stall the zone.
    for (std::size_t k = 0; k < local.size(); ++k)
        partials[k].resize(std::size_t(end[k] - first[k]));
    std::vector<ZoneAccumulator> row_partial(local.size() + 1);
    std::vector<std::uint16_t> touched;
    for (std::int32_t r = 0; r < rows; ++r) {
        const std::uint16_t* row_ids = ids.data() + std::size_t(r) * width;
        const float* row = values + std::size_t(r) * width;
        touched.clear();
        for (std::int32_t x = 0; x < width; ++x) {
            const std::uint16_t id = row_ids[x];
            if (id == 0 || (skip_missing_ && std::isnan(row[x]))) continue;
            ZoneAccumulator& a = row_partial[id];
            // The first counted pixel lists the zone as touched, so the steps after each pass
            // visit just the zones present in this row.
            if (a.count++ == 0) touched.push_back(id);
            a.sum += row[x];
            if (row[x] < a.min) a.min = row[x];
            if (row[x] > a.max) a.max = row[x];
        }
        if (touched.empty()) continue;
        for (std::uint16_t id : touched)
            row_partial[id].mean = row_partial[id].sum / double(row_partial[id].count);
        for (std::int32_t x = 0; x < width; ++x) {
            const std::uint16_t id = row_ids[x];
            // Must skip exactly the pixels the first pass skipped, or m2 and count would describe
            // different sets. Pixels 1, 2, 6 have mean 3 and give m2 = 4 + 1 + 9 = 14.
            if (id == 0 || (skip_missing_ && std::isnan(row[x]))) continue;
            const double d = row[x] - row_partial[id].mean;
            row_partial[id].m2 += d * d;
        }
        for (std::uint16_t id : touched) {
            const std::size_t k = id - 1u;
            partials[k][std::size_t(y0 + r - first[k])] = row_partial[id];
            // The slot is reused by the next row, whose first-pixel test relies on a zero count.
            row_partial[id] = ZoneAccumulator();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t k = 0; k < local.size(); ++k) fold(local[k], first[k], std::move(partials[k]));
}

// The caller holds the mutex. Floating-point sums depend on order, so rows merge only when
// next_row reaches them: if blocks arrive starting at rows 0, 20 and 10, ten rows each, the one at
// 20 waits, and the one at 10 folds itself and then the waiting one.
void ZoneStatistics::fold(std::size_t zone, std::int32_t y0, std::vector<ZoneAccumulator> rows) {
    ZoneFold& f = folds_[zone];
    if (y0 != f.next_row) {  // rows above are still on their way
        f.early.emplace(y0, std::move(rows));
        return;
    }
    for (;;) {
        for (const ZoneAccumulator& row : rows) f.total.merge(row);
        f.next_row += std::int32_t(rows.size());
        const auto next = f.early.find(f.next_row);
        if (next == f.early.end()) return;
        // Moved out before the erase, which destroys the map's entry.
        rows = std::move(next->second);
        f.early.erase(next);
    }
}

ZoneResult ZoneAccumulator::result(std::int32_t zone_id) const {
    ZoneResult r;
    r.zone_id = zone_id;
    r.count = count;
    if (count == 0) {  // nothing measured: no statistic but the count
        r.sum = r.min = r.max = r.mean = r.std_dev = std::numeric_limits<double>::quiet_NaN();
        return r;
    }
    r.sum = sum;
    // Extremes skip NaN pixels; with nothing but NaN there are none.
    const bool extremes = min <= max;
    r.min = extremes ? min : std::numeric_limits<double>::quiet_NaN();
    r.max = extremes ? max : std::numeric_limits<double>::quiet_NaN();
    // Taken from the sum rather than from the merged running mean, which serves the squared
    // deviations.
    r.mean = sum / double(count);
    // A NaN spread reads as 0, as the maximum of NaN and 0 does.
    r.std_dev = std::sqrt(std::fmax(m2 / double(count), 0.0));
    return r;
}

std::vector<ZoneAccumulator> ZoneStatistics::totals() const {
    std::vector<ZoneAccumulator> totals;
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t z = 0; z < folds_.size(); ++z) {
        // A waiting block means a gap above it; a next_row short of the box's end means the bottom
        // rows are absent. Either way the totals would be partial, so this throws instead of
        // returning them.
        if (!folds_[z].early.empty() || folds_[z].next_row != boxes_[z].y_end())
            throw std::logic_error("zonal statistics: rows of zone " + std::to_string(z + 1) +
                                   " from " + std::to_string(folds_[z].next_row) +
                                   " on never arrived");
        totals.push_back(folds_[z].total);
    }
    return totals;
}

std::vector<ZoneResult> ZoneStatistics::results() const {
    // totals takes the mutex itself, and std::mutex isn't recursive, so it must not be held here;
    // the conversion then works on a copy.
    const std::vector<ZoneAccumulator> zones = totals();
    std::vector<ZoneResult> results;
    for (std::size_t z = 0; z < zones.size(); ++z)
        results.push_back(zones[z].result(std::int32_t(z + 1)));
    return results;
}

}  // namespace pf
