#pragma once
// The terminal calls of a chain: each prepares the run once (probe, plan,
// grid), installs its sinks and runs the pipeline the plan calls for.
#include <cstdint>
#include <memory>
#include <string>

#include "chain/chain.hpp"
#include "io/geotiff_output.hpp"
#include "sinks/chunk_queue.hpp"
#include "sinks/memory_sink.hpp"
#include "sinks/zone_result.hpp"

namespace pf {

// What a terminal call found doubtful but not wrong, for the caller to pass on
// (clip or zone polygons that all miss the raster).
using Warnings = std::vector<std::string>;

// Throws the "MemoryError: raster requires ..." runtime error when an output of
// `required` bytes exceeds the safe share of `available` host memory: 8 % when
// a neighbourhood step runs (its pipeline needs the rest), 70 % otherwise.
void check_output_fits(std::int64_t required, std::uint64_t available, bool neighbourhood);

// Runs the chain into a new in-memory result, refusing outputs that do not fit.
// Every terminal stops with RunCancelled once `cancel` is cancelled, leaving
// nothing behind.
// Only output rows row_begin .. row_end - 1 when given (row_end -1: to the last
// row): the result holds those rows, bit for bit the rows of the whole result,
// and the run reads only what they need. A window outside the raster is
// refused with std::invalid_argument.
std::shared_ptr<RasterResult> to_memory(const Chain& chain, bool verbose,
                                        const CancelToken& cancel = CancelToken::never(),
                                        int row_begin = 0, int row_end = -1,
                                        Warnings* warnings = nullptr);

// Runs the chain and writes its result to `path`. A run or a write that fails
// removes the incomplete file, so a truncated GeoTIFF never looks like a result.
// A path holding a NUL byte, naming the chain's own source, or naming anything
// but a regular file (a directory, a device, a FIFO) is refused with
// std::invalid_argument; a symbolic link is written through, replacing its
// target. The result is renamed into place only when complete. `options`
// chooses the type, layout and nodata (see OutputOptions); without a nodata
// value, NaN pixels of an integer output are written as the type's
// default_nodata, which then tags the file, with a warning.
void save_local(const Chain& chain, const std::string& path, bool verbose,
                const CancelToken& cancel = CancelToken::never(), Warnings* warnings = nullptr,
                const OutputOptions& options = {});

// Runs the chain into a temporary GeoTIFF (unique to this call, in TMPDIR or
// /tmp) and copies it through GDAL to `s3_path` ("/vsis3/bucket/key" or
// "s3://bucket/key", on AWS_ENDPOINT_URL when set). The temporary file is
// removed on every path. A path that is not an S3 location, or a copy that
// fails, throws "S3 upload failed. Ensure the path starts with /vsis3/ and AWS
// credentials are valid." `options` as for save_local.
void save_s3(const Chain& chain, const std::string& s3_path, bool verbose,
             const CancelToken& cancel = CancelToken::never(), Warnings* warnings = nullptr,
             const OutputOptions& options = {});

// Statistics of band `band` (1-based) of the chain's result over the zones of
// `geojson` (see rasterize_zones; its polygons in `crs`, as for a clip), one
// ZoneResult per zone in identifier order, each with its feature's id and
// properties; only that band is computed. A band the result lacks, and a name
// in `stats` that is not a statistic, are refused with std::invalid_argument;
// every result carries all statistics.
std::vector<ZoneResult> zonal_stats(const Chain& chain, const std::string& geojson,
                                    const std::string& crs, const std::vector<std::string>& stats,
                                    std::int32_t band, bool verbose,
                                    const CancelToken& cancel = CancelToken::never(),
                                    Warnings* warnings = nullptr);

// Runs the chain, pushing every finished chunk onto `queue` (the producer side
// of a chunk stream; its warnings go to the queue); closing the queue cancels the run.
void run_into_queue(const Chain& chain, const std::shared_ptr<ChunkQueue>& queue);

// The grid the chain's result lies on (band_count: the result's bands), the
// names of its bands and the nodata a saved result carries; the sources probed,
// the steps compiled.
struct ResultGrid {
    DatasetInfo grid;
    std::vector<std::string> band_names;
    std::optional<double> nodata;
};
ResultGrid output_grid(const Chain& chain, Warnings* warnings = nullptr);

}  // namespace pf
