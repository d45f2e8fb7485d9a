#pragma once
// Clip masking: GeoJSON polygons are rasterised once, on the host, into runs of
// inside columns per row of the output grid, kept compactly; each chunk's rows
// are then expanded into GpuSpanRow records and the chunk's result is
// multiplied by 1 inside a run and by 0 outside.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/backend_dispatch.hpp"
#include "engine/device.hpp"
#include "io/dataset_probe.hpp"

namespace pf {

// Most runs one staged row can hold; further runs of a row are dropped.
constexpr int kMaxSpansPerRow = 1024;

// Inside columns x_first ... x_last, both inclusive; x_last < x_first covers nothing.
struct SpanRun {
    std::int32_t x_first;
    std::int32_t x_last;
};

// The runs of one chunk row as the mask kernel reads them, so the layout is
// fixed: the count, then the runs in insertion order (they may overlap and need
// not be sorted). A count of 0 means the row is all outside.
struct GpuSpanRow {
    std::int32_t span_count;
    SpanRun spans[kMaxSpansPerRow];
};
static_assert(sizeof(GpuSpanRow) == 8196, "GpuSpanRow must be 8196 bytes without padding");

// The rasterised clip of a whole output grid: 12 bytes per run, nothing for rows
// no polygon touches, so its size follows the polygons, not the raster.
class ClipRuns {
public:
    // The runs of one row, in the order they were added.
    struct Row {
        const SpanRun* first = nullptr;
        std::size_t count = 0;
    };

    // Adds the runs of one rasterisation pass. Runs of a row keep their order
    // across passes (earlier passes first).
    void add(const std::vector<std::pair<std::int32_t, SpanRun>>& runs);

    Row row(std::int32_t y) const;
    std::size_t run_count() const { return runs_.size(); }

private:
    std::vector<std::int32_t> rows_;  // ascending; rows_[i] is the row of runs_[i]
    std::vector<SpanRun> runs_;
};

// Adds the runs of `geojson`'s polygon(s) on `grid` (width, height,
// geotransform) to `runs`. Several calls on one store give the union of their
// polygons. Only exterior rings count (holes are inside); geometries other than
// Polygon and MultiPolygon add nothing. Throws std::runtime_error("Invalid
// GeoJSON for clip operation.") when the text is not a geometry. A grid whose
// geotransform cannot be inverted is not detected.
void rasterize_clip(const std::string& geojson, const DatasetInfo& grid, ClipRuns& runs);

// Expands rows y0 .. y0 + rows - 1 of `runs` into `rows` span rows at `out`
// (chunk-local: row y lands at out[y - y0]). Every row is written, so nothing
// of an earlier chunk survives; a row keeps at most its first kMaxSpansPerRow runs.
void stage_span_rows(const ClipRuns& runs, std::int32_t y0, std::int32_t rows, GpuSpanRow* out);

namespace cpu {
void launch_apply_mask(float* values, std::uint64_t n, std::int32_t width, const GpuSpanRow* spans,
                       device::Stream stream);
}  // namespace cpu

namespace cuda {
// The mask as a per-pixel functor on the generic grid-stride launch, 256-thread blocks.
void launch_apply_mask(float* values, std::uint64_t n, std::int32_t width, const GpuSpanRow* spans,
                       device::Stream stream);
}  // namespace cuda

// Masks `n` result values of a chunk in place on `stream`: pixel i lies in
// chunk row i / width, column i % width, and is checked against spans[row]
// (one GpuSpanRow per chunk row). Launches nothing when n is 0, the width is
// not positive or spans is null.
inline void launch_apply_mask(float* values, std::uint64_t n, std::int32_t width,
                              const GpuSpanRow* spans, device::Stream stream) {
    if (n == 0 || width <= 0 || spans == nullptr) return;
    PF_LAUNCH_ON_ACTIVE_BACKEND(launch_apply_mask, values, n, width, spans, stream);
}

}  // namespace pf
