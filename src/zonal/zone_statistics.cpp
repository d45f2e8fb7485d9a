#include "zonal/zone_statistics.hpp"

#include <limits>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pf {

ZoneStatistics::ZoneStatistics(std::vector<ClipShape> zones, int band, bool skip_missing)
    : zones_(std::move(zones)), band_(band), skip_missing_(skip_missing) {
    if (zones_.size() > kMaxZones)
        throw std::invalid_argument("zonal_stats: " + std::to_string(zones_.size()) +
                                    " polygons are more than the " + std::to_string(kMaxZones) +
                                    " zones one call can measure");
}

void ZoneAccumulator::add(double value) {
    ++count;
    sum += value;
    // Welford: no cancellation for values far from zero.
    const double delta = value - mean;
    mean += delta / double(count);
    m2 += delta * (value - mean);
    if (value < min) min = value;
    if (value > max) max = value;
}

void ZoneAccumulator::merge(const ZoneAccumulator& other) {
    if (other.count == 0) return;
    if (count == 0) {
        *this = other;
        return;
    }
    // Chan's combination of two partial means and sums of squared deviations.
    const double total = double(count + other.count);
    const double delta = other.mean - mean;
    mean += delta * double(other.count) / total;
    m2 += other.m2 + delta * delta * double(count) * double(other.count) / total;
    count += other.count;
    sum += other.sum;
    if (other.min < min) min = other.min;
    if (other.max > max) max = other.max;
}

ChunkSink ZoneStatistics::sink(std::int32_t x0) {
    return [this, x0](std::int32_t width, std::int32_t rows, const float* data, std::int32_t y0) {
        add_chunk(x0, width, rows, data, y0);
    };
}

bool ZoneCover::any_row(std::int32_t y0, std::int32_t count) const {
    const auto first = rows.begin() + std::min<std::ptrdiff_t>(y0, std::ptrdiff_t(rows.size()));
    const auto end = rows.begin() + std::min<std::ptrdiff_t>(y0 + count, std::ptrdiff_t(rows.size()));
    return std::find(first, end, true) != end;
}

ZoneCover ZoneStatistics::cover(std::int32_t height) const {
    ZoneCover cover;
    cover.rows.assign(std::size_t(std::max(height, 0)), false);
    std::int32_t x_first = std::numeric_limits<std::int32_t>::max(), x_last = -1;
    std::vector<std::vector<SpanRun>> runs;
    for (const ClipShape& zone : zones_) {
        zone.runs_of_rows(0, height, runs);
        for (std::int32_t r = 0; r < height; ++r) {
            if (runs[std::size_t(r)].empty()) continue;
            cover.rows[std::size_t(r)] = true;
            // A row's runs are sorted: the first starts leftmost, the last ends rightmost.
            x_first = std::min(x_first, runs[std::size_t(r)].front().x_first);
            x_last = std::max(x_last, runs[std::size_t(r)].back().x_last);
        }
    }
    if (x_last >= 0) {
        cover.x_first = x_first;
        cover.x_end = x_last + 1;
    }
    return cover;
}

void ZoneStatistics::add_chunk(std::int32_t x0, std::int32_t width, std::int32_t rows,
                               const float* data, std::int32_t y0) {
    const float* values = data + std::size_t(band_) * std::size_t(width) * rows;
    // Zone of every pixel of the chunk; later zones overwrite earlier ones.
    std::vector<std::uint16_t> ids(std::size_t(width) * rows, 0);
    std::vector<std::vector<SpanRun>> runs;
    for (std::size_t z = 0; z < zones_.size(); ++z) {
        zones_[z].runs_of_rows(y0, rows, runs);
        for (std::int32_t r = 0; r < rows; ++r)
            for (const SpanRun& run : runs[std::size_t(r)]) {
                // Runs in grid columns, cut to the chunk's.
                const std::int32_t first = std::max(run.x_first - x0, 0);
                const std::int32_t end = std::min(run.x_last + 1 - x0, width);
                if (end > first)
                    std::fill(ids.begin() + std::size_t(r) * width + first,
                              ids.begin() + std::size_t(r) * width + end, std::uint16_t(z + 1));
            }
    }
    std::vector<ZoneAccumulator> partials(zones_.size() + 1);
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] != 0 && !(skip_missing_ && std::isnan(values[i])))
            partials[ids[i]].add(double(values[i]));
    ChunkPartials touched;
    for (std::size_t z = 1; z < partials.size(); ++z)
        if (partials[z].count > 0) touched.emplace_back(std::uint16_t(z), partials[z]);
    std::lock_guard<std::mutex> lock(mutex_);
    chunks_[y0] = std::move(touched);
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
    r.mean = sum / double(count);
    // A NaN spread reads as 0, as the maximum of NaN and 0 does.
    r.std_dev = std::sqrt(std::fmax(m2 / double(count), 0.0));
    return r;
}

std::vector<ZoneAccumulator> ZoneStatistics::totals() const {
    std::vector<ZoneAccumulator> totals(zones_.size());
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [row, chunk] : chunks_)
        for (const auto& [zone, partial] : chunk) totals[zone - 1u].merge(partial);
    return totals;
}

std::vector<ZoneResult> ZoneStatistics::results() const {
    const std::vector<ZoneAccumulator> zones = totals();
    std::vector<ZoneResult> results;
    for (std::size_t z = 0; z < zones.size(); ++z)
        results.push_back(zones[z].result(std::int32_t(z + 1)));
    return results;
}

}  // namespace pf
