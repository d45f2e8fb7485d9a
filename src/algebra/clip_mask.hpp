#pragma once
// Clip masking: a GeoJSON polygon is rasterised once, on the host, into runs of
// inside columns per row of the output grid; each chunk's result is then
// multiplied by 1 inside a run and by 0 outside.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "engine/device.hpp"
#include "io/dataset_probe.hpp"

namespace pf {

// Most runs one row can hold; further runs of a row are dropped silently.
constexpr int kMaxSpansPerRow = 1024;

// Inside columns x_first ... x_last, both inclusive; x_last < x_first covers nothing.
struct SpanRun {
    std::int32_t x_first;
    std::int32_t x_last;
};

// The runs of one raster row, copied per chunk row to the device, so the
// layout is fixed: the count, then the runs in insertion order (they may
// overlap and need not be sorted). A count of 0 means the row is all outside.
struct GpuSpanRow {
    std::int32_t span_count;
    SpanRun spans[kMaxSpansPerRow];
};
static_assert(sizeof(GpuSpanRow) == 8196, "GpuSpanRow must be 8196 bytes without padding");

// Raster row number -> its runs. Only rows a polygon touched have an entry;
// rows without one are entirely outside.
using ClipSpans = std::unordered_map<std::int32_t, GpuSpanRow>;

// Adds the runs of `geojson`'s polygon(s) on `grid` (width, height,
// geotransform) to `spans`. Several calls on one map give the union of their
// polygons. Only exterior rings count (holes are inside); geometries other than
// Polygon and MultiPolygon add nothing. Throws std::runtime_error("Invalid
// GeoJSON for clip operation.") when the text is not a geometry. A grid whose
// geotransform cannot be inverted is not detected.
void rasterize_clip(const std::string& geojson, const DatasetInfo& grid, ClipSpans& spans);

// Masks `n` result values of a chunk in place on `stream`: pixel i lies in
// chunk row i / width, column i % width, and is checked against spans[row]
// (one GpuSpanRow per chunk row). Launches nothing when n is 0 or spans is null.
void launch_apply_mask(float* values, std::uint64_t n, std::int32_t width,
                       const GpuSpanRow* spans, device::Stream stream);

}  // namespace pf
