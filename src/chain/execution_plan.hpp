#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <stdexcept>
#include <vector>

#include <gdal.h>

#include "algebra/clip_mask.hpp"
#include "algebra/instruction.hpp"
#include "chain/chain.hpp"
#include "chain/results.hpp"
#include "io/dataset_probe.hpp"

namespace pf {

class ChunkQueue;

// Receives finished output rows y_offset .. y_offset + height - 1, full width,
// as band-major planes. `data` is valid only during the call; calls for
// different chunks may run at once on different threads, in any row order.
using ChunkSink = std::function<void(std::int32_t width, std::int32_t height, const float* data,
                                     std::int32_t y_offset)>;

// The compiled, validated form of one execution of a chain.
struct ExecutionPlan {
    // Algebra: the last expression's program; band_list holds the source bands
    // (0-based) of every expression, in the order the program's slots use.
    std::vector<Instruction> program;
    std::vector<std::int32_t> band_list;

    // Clip: runs inside the clip polygons, per output row.
    bool has_clip = false;
    ClipSpans clip_spans;

    // Output targets.
    GDALRasterBandH output_band = nullptr;     // single-band file output
    GDALDatasetH output_dataset = nullptr;     // multi-band file output
    ChunkSink memory_sink;
    ChunkSink queue_sink;

    // Reprojection (first reproject step only).
    bool has_reproject = false;
    ReprojectParams reproject_params;
    DatasetInfo output_info;

    // Neighbourhood steps.
    bool has_focal = false;
    FocalParams focal_params;
    std::int32_t output_band_count = 1;
    bool has_terrain = false;
    TerrainParams terrain_params;
    bool has_texture = false;
    GlcmParams texture_params;

    // Zonal statistics.
    bool has_zonal = false;
    std::string zonal_geojson;
    std::vector<std::string> zonal_stats_names;
    std::int32_t zonal_band = 1;
    std::vector<ZoneResult> zone_results;

    // Temporal reduction (plans built by the stack reduction itself).
    bool is_temporal = false;
    std::int32_t temporal_op = 0;
    std::int32_t t0 = 0;
    std::int32_t t1 = -1;
    std::vector<float> time_values;
    float trend_denominator = 1.0f;

    bool has_neighbourhood() const { return has_focal || has_terrain || has_texture; }
    // Bands every finished chunk carries.
    std::int32_t output_bands() const { return has_neighbourhood() ? output_band_count : 1; }
};

// Compiles the chain's records against the probed source. Throws the
// expression, GeoJSON and CRS errors of the steps, std::invalid_argument for a
// program the evaluator cannot run or a band the raster lacks, and the
// "Chain must contain at least one ..." error for a chain with nothing to compute.
ExecutionPlan compile_plan(const std::vector<ChainOp>& ops, const DatasetInfo& source_info);

// Probes, compiles, installs the given targets and runs the pipeline the plan
// calls for. Any of output_band, result and queue may be null.
void execute_chain(const Chain& chain, GDALRasterBandH output_band,
                   const std::shared_ptr<RasterResult>& result,
                   const std::shared_ptr<ChunkQueue>& queue, bool verbose);

// Copies each chunk into its rows of `result` (chunks write disjoint rows).
ChunkSink make_memory_sink(const std::shared_ptr<RasterResult>& result);

// Copies each chunk into a Chunk and pushes it, waiting while the queue is
// full. Throws RunCancelled when the consumer has closed the queue.
ChunkSink make_queue_sink(const std::shared_ptr<ChunkQueue>& queue, std::int32_t bands);

// Raised inside a run whose consumer has gone; ends the run early.
struct RunCancelled : std::runtime_error {
    RunCancelled() : std::runtime_error("run cancelled: the chunk stream was closed") {}
};

}  // namespace pf
