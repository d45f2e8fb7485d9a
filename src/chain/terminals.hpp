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
#include "zonal/zone_statistics.hpp"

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
// Given a row window (as for to_memory), only those rows are computed and
// written: a GeoTIFF of the window, georeferenced to its own first row.
void save_local(const Chain& chain, const std::string& path, bool verbose,
                const CancelToken& cancel = CancelToken::never(), Warnings* warnings = nullptr,
                const OutputOptions& options = {}, int row_begin = 0, int row_end = -1);

// Runs the chain into a temporary GeoTIFF (unique to this call, in TMPDIR or
// /tmp) and uploads it to `s3_path` ("/vsis3/bucket/key" or "s3://bucket/key",
// on AWS_ENDPOINT_URL when set). The temporary file is removed on every path.
// A path that names no S3 object is refused before the run (invalid_argument);
// a failed upload throws "S3 upload failed: " + the HTTP status and S3 error
// code, or the connection's or file's failure. `options` as for save_local.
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

// The running statistics of every zone over some output rows: what zonal_stats
// gathers, kept apart so that the partials of row windows, computed anywhere
// (Dask tasks on other machines), combine into the statistics of the raster.
struct ZonePartials {
    std::vector<ZoneAccumulator> zones;  // zone k + 1 is element k
    std::vector<std::string> ids;         // each zone's feature "id" as JSON text, or ""
    std::vector<std::string> properties;  // each zone's feature "properties" as JSON text
    Warnings warnings;                    // what the run found doubtful (once each)

    // Adds the partials of rows after these, of the same zones (Chan's
    // combination); std::invalid_argument for another number of zones.
    void merge(const ZonePartials& later);
    // What zonal_stats returns for the rows merged so far.
    std::vector<ZoneResult> results() const;
};

// The zone partials of output rows row_begin .. row_end - 1 (row_end -1: to the
// last row) of band `band` of the chain's result, the zones rasterised on the
// whole grid exactly as zonal_stats does; arguments and refusals as for
// zonal_stats, and the window as for to_memory. Each zone's rows are folded in
// row order, so its partials do not depend on how the run cut the window into
// chunks: merged in row order, windows give the same numbers on any machine,
// whatever its threads or memory.
ZonePartials zonal_partials(const Chain& chain, const std::string& geojson, const std::string& crs,
                            const std::vector<std::string>& stats, std::int32_t band,
                            int row_begin = 0, int row_end = -1,
                            const CancelToken& cancel = CancelToken::never());

// The chain with every texture step of an automatic range (val_min = val_max =
// 0) given the range a run would measure, as explicit val_min and val_max: the
// measuring pass runs here once, and row windows of the result (each a run of
// its own) then skip it and agree with the whole result bit for bit. Other
// chains come back as they are.
Chain with_resolved_ranges(const Chain& chain, const CancelToken& cancel = CancelToken::never());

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
