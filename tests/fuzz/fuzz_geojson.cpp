// GeoJSON text through the clip rasteriser and the zone rasteriser on a small
// UTM grid: parsing, CRS placement, edge lists and the runs of every row.
#include <cpl_error.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "algebra/clip_mask.hpp"
#include "io/dataset_probe.hpp"

namespace {

pf::DatasetInfo grid;

void sweep(const pf::ClipShape& shape) {
    std::vector<std::vector<pf::SpanRun>> runs;
    shape.runs_of_rows(0, grid.height, runs);
    if (runs.size() != std::size_t(grid.height)) __builtin_trap();
    for (const auto& row : runs)
        for (const pf::SpanRun& run : row)
            if (run.x_first < 0 || run.x_last >= grid.width || run.x_first > run.x_last)
                __builtin_trap();  // runs are within the grid's columns
    std::vector<pf::GpuSpanRow> staged(4);
    try {
        pf::stage_span_rows(shape, 7, 4, staged.data(), 3);
    } catch (const std::runtime_error&) {  // more runs on a row than a span row holds
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CPLSetErrorHandler(CPLQuietErrorHandler);
    OGRSpatialReference utm;
    utm.importFromEPSG(32633);
    char* wkt = nullptr;
    utm.exportToWkt(&wkt);
    grid.projection_wkt = wkt;
    CPLFree(wkt);
    grid.width = 40;
    grid.height = 30;
    const double transform[6] = {500000, 30, 0, 4649776, 0, -30};
    std::copy(transform, transform + 6, grid.geotransform);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the CRS argument: none (the GeoJSON's or the grid's) or WGS 84.
    const std::string crs = data[0] & 1 ? "EPSG:4326" : "";
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        pf::ClipShape shape(grid.width, grid.height);
        pf::rasterize_clip(text, crs, grid, shape);
        sweep(shape);
        const pf::Zones zones = pf::rasterize_zones(text, crs, grid);
        if (zones.ids.size() != zones.shapes.size()) __builtin_trap();
        for (const pf::ClipShape& zone : zones.shapes) sweep(zone);
    } catch (const std::invalid_argument&) {  // refused input
    } catch (const std::runtime_error&) {     // refused input the grid cannot take
    }
    return 0;
}
