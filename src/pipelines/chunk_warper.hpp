#pragma once
// Output rows of a reprojected grid, warped from the source: shared by the warp
// pipeline (which runs the chain's pointwise steps on them) and by the warped
// chunk source that feeds reprojected rows to the neighbourhood pipeline.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/cancel_token.hpp"
#include "engine/device.hpp"
#include "io/chunk_source.hpp"
#include "io/raster_source.hpp"
#include "pipelines/execution_plan.hpp"
#include "warp/reprojection_planning.hpp"

namespace pf {

class ChunkWarper {
public:
    // For `threads` host threads; windows start at the sizing's estimate and
    // grow when a chunk needs more, so no source pixel under a chunk is lost.
    ChunkWarper(const PreparedRun& run, int threads, int window_width, int window_height,
                const CancelToken& cancel);
    ~ChunkWarper();
    ChunkWarper(const ChunkWarper&) = delete;
    ChunkWarper& operator=(const ChunkWarper&) = delete;

    // Warps output rows y0 .. y0 + rows - 1 of every listed band into
    // band_slices[k] (host addresses of mapped memory, width x rows floats) on
    // `stream`, from host thread `thread`. Pixels without a source value get the
    // reprojection's nodata value.
    void warp_rows(int thread, int y0, int rows, float* const* band_slices, device::Stream stream);

private:
    struct Store;
    const PreparedRun& run_;
    device::TextureFilter filter_;
    float nodata_;
    std::unique_ptr<RasterSource> source_;
    std::vector<WarpTransform> transforms_;
    std::vector<std::unique_ptr<Store>> stores_;
};

// The window the warp sizing expects a chunk of the plan's grid to need.
struct WarpWindowEstimate {
    int width, height, threads, chunk_rows;
};
WarpWindowEstimate estimate_warp_window(const PreparedRun& run, int threads, bool verbose);

// The rows of the run's bands on its output grid, read synchronously: the
// source's own rows, or their reprojection when the plan reprojects.
std::unique_ptr<ChunkSource> make_grid_source(const PreparedRun& run, int threads, bool verbose,
                                              const CancelToken& cancel);

}  // namespace pf
