#pragma once
// Where a row pipeline's pixels come from. A source fills the band slices of a
// worker with the rows of one chunk; the local GDAL reader is one, and readers
// of remote blocks, halo rows or warp windows plug in the same way.
namespace pf {

class ChunkSource {
public:
    virtual ~ChunkSource() = default;

    // Reads rows y0 .. y0 + rows - 1, full width, of each listed band into
    // band_slices[k] (width x rows floats, row-major) on host thread `thread`
    // (0 .. the thread count the source was made for - 1). Threads call it at
    // the same time for different chunks.
    virtual void read_rows(int thread, int y0, int rows, float* const* band_slices) = 0;
};

}  // namespace pf
