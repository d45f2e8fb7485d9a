#include "sinks/geotiff_sink.hpp"

#include <cstddef>

#include "io/geotiff_output.hpp"

namespace pf {

ChunkSink make_geotiff_sink(GDALDatasetH dataset, int bands) {
    return [dataset, bands](std::int32_t width, std::int32_t height, const float* data,
                            std::int32_t y_offset) {
        const std::size_t plane = std::size_t(width) * height;
        for (int b = 0; b < bands; ++b)
            write_output_rows(GDALGetRasterBand(dataset, b + 1), width, height, data + b * plane,
                              y_offset);
    };
}

}  // namespace pf
