// CPU backend of the terrain metrics. The chunk is walked row by row and, within
// a row, metric by metric: each metric's loop over the interior columns reads
// its window straight from the three input rows, with the method and unit fixed
// at compile time, so the loop is branch-free and vectorises. Only the first and
// last columns go through the clamped window. The arithmetic is
// terrain_math.hpp's, as on the GPU.

#include <cstdint>

#include "engine/device_cpu.hpp"
#include "engine/flush_denormals.hpp"
#include "neighbourhood/terrain_kernels.hpp"
#include "neighbourhood/terrain_math.hpp"

namespace pf {
namespace {

// One output row of one metric.
struct RowJob {
    // The three input rows are only read, and at a clamped chunk edge two or more of them may be
    // the same row.
    const float* above;
    const float* own;
    const float* below;
    // Start of this row in the current metric's plane; terrain_chunk moves it on by one plane
    // after each metric.
    float* out;
    int input_width;
    int output_width;
    TerrainSetup setup;
};

// The metrics are function objects with one call signature, so metric_row can be instantiated for
// each. Unit and method are template arguments, which makes the tests on them inside terrain_slope
// and terrain_gradient constant.
template <int Unit, bool Zevenbergen>
struct Slope {
    float operator()(const TerrainWindow& w, const TerrainSetup& s) const {
        return terrain_slope(terrain_gradient(w, s, Zevenbergen), Unit);
    }
};

// Has no unit parameter: terrain_aspect returns degrees whatever unit the slope uses.
template <bool Zevenbergen>
struct Aspect {
    float operator()(const TerrainWindow& w, const TerrainSetup& s) const {
        return terrain_aspect(terrain_gradient(w, s, Zevenbergen));
    }
};

template <bool Zevenbergen>
struct Hillshade {
    float operator()(const TerrainWindow& w, const TerrainSetup& s) const {
        return terrain_hillshade(terrain_gradient(w, s, Zevenbergen), s);
    }
};

// Works on the raw cells alone; the setup parameter is left unnamed and is there only to match the
// common call signature.
struct Tri {
    float operator()(const TerrainWindow& w, const TerrainSetup&) const { return terrain_tri(w); }
};

struct Tpi {
    float operator()(const TerrainWindow& w, const TerrainSetup&) const { return terrain_tpi(w); }
};

struct Roughness {
    float operator()(const TerrainWindow& w, const TerrainSetup&) const {
        return terrain_roughness(w);
    }
};

// The curvatures take no method parameter, because terrain_curvature fits all nine cells whichever
// gradient method is set.
struct ProfileCurvature {
    float operator()(const TerrainWindow& w, const TerrainSetup& s) const {
        return terrain_profile_curvature(terrain_curvature(w, s));
    }
};

struct PlanCurvature {
    float operator()(const TerrainWindow& w, const TerrainSetup& s) const {
        return terrain_plan_curvature(terrain_curvature(w, s));
    }
};

struct TotalCurvature {
    float operator()(const TerrainWindow& w, const TerrainSetup& s) const {
        return terrain_total_curvature(terrain_curvature(w, s));
    }
};

// flatten: the metric's whole arithmetic inlines into the loops; a call left in
// the interior loop would keep it scalar.
template <class Metric>
__attribute__((flatten)) void metric_row(const RowJob& job, Metric metric) {
    // __restrict promises that writes to out touch none of the input rows, so the loop can be
    // vectorised without overlap checks. Input rows that coincide do not break the promise, since
    // nothing is written through them.
    const float* __restrict above = job.above;
    const float* __restrict own = job.own;
    const float* __restrict below = job.below;
    float* __restrict out = job.out;
    // A local copy, so that float writes through out cannot be taken to change the setup's
    // constants between pixels.
    const TerrainSetup s = job.setup;
    const int width = job.input_width;
    // Columns 1 ... interior_end - 1 have both neighbours inside the row.
    int interior_end = job.output_width < width - 1 ? job.output_width : width - 1;
    // With a one-column input, width - 1 is 0; raising the bound to 1 stops the last loop from
    // computing column 0 a second time.
    if (interior_end < 1) interior_end = 1;
    const int head = job.output_width < 1 ? job.output_width : 1;
    for (int x = 0; x < head; ++x)
        out[x] = metric(terrain_window_clamped(above, own, below, x, width), s);
    // For 5 input and 5 output columns, column 0 is done above, 1 to 3 here and 4 below. Here x +
    // 1 is at most width - 1, so no read needs clamping.
    for (int x = 1; x < interior_end; ++x) {
        const TerrainWindow w{above[x - 1], above[x],     above[x + 1], own[x - 1],  own[x],
                              own[x + 1],   below[x - 1], below[x],     below[x + 1]};
        out[x] = metric(w, s);
    }
    // Also covers output columns beyond the input's width, whose windows repeat the last input
    // column.
    for (int x = interior_end; x < job.output_width; ++x)
        out[x] = metric(terrain_window_clamped(above, own, below, x, width), s);
}

// Turns the run-time unit into a template argument once per row, keeping that choice out of the
// pixel loop. The default case is hillshade, so callers must pass only the three gradient metrics.
template <bool Zevenbergen>
void gradient_metric_row(std::uint32_t metric, const RowJob& job) {
    switch (metric) {
        case kTerrainSlope:
            if (job.setup.unit == kTerrainDegrees)
                return metric_row(job, Slope<kTerrainDegrees, Zevenbergen>{});
            if (job.setup.unit == kTerrainPercent)
                return metric_row(job, Slope<kTerrainPercent, Zevenbergen>{});
            // Any unit other than degrees or percent counts as radians, the same rule as in
            // terrain_slope.
            return metric_row(job, Slope<kTerrainRadians, Zevenbergen>{});
        case kTerrainAspect:
            return metric_row(job, Aspect<Zevenbergen>{});
        default:
            return metric_row(job, Hillshade<Zevenbergen>{});
    }
}

// Picks the instantiation for one metric code. The default can stand for total curvature because
// make_terrain_setup has already thrown for codes that are no metric.
void any_metric_row(std::uint32_t metric, const RowJob& job) {
    switch (metric) {
        case kTerrainSlope:
        case kTerrainAspect:
        case kTerrainHillshade:
            if (job.setup.zevenbergen) return gradient_metric_row<true>(metric, job);
            return gradient_metric_row<false>(metric, job);
        case kTerrainTri:
            return metric_row(job, Tri{});
        case kTerrainTpi:
            return metric_row(job, Tpi{});
        case kTerrainRoughness:
            return metric_row(job, Roughness{});
        case kTerrainProfileCurvature:
            return metric_row(job, ProfileCurvature{});
        case kTerrainPlanCurvature:
            return metric_row(job, PlanCurvature{});
        default:
            return metric_row(job, TotalCurvature{});
    }
}

// Needs height >= 1, since a height of 0 would give row -1; terrain_chunk returns early on empty
// sizes.
int clamp_row(int row, int height) { return row < 0 ? 0 : (row >= height ? height - 1 : row); }

// Touches only its arguments, so pipeline threads may run chunks side by side.
void terrain_chunk(const float* input, float* output, int input_width, int input_height,
                   int output_width, int output_height, const TerrainSetup& setup,
                   std::uint64_t plane_stride) {
    if (input_width <= 0 || input_height <= 0 || output_width <= 0 || output_height <= 0) return;
    // Lives until the function returns, so it spans every row of the chunk.
    FlushDenormalsScope flush;
    const auto row_start = [&](int row) {
        // The offset is multiplied in 64 bits, as rows times width may exceed an int.
        return input + std::uint64_t(clamp_row(row, input_height)) * std::uint64_t(input_width);
    };
    for (int y = 0; y < output_height; ++y) {
        // Output row y is centred on input row y + 1, the first input row being the halo. With
        // output_height + 2 input rows the last index is output_height + 1, so the clamp changes
        // nothing; it matters only for shorter inputs.
        RowJob job{row_start(y),
                   row_start(y + 1),
                   row_start(y + 2),
                   output + std::uint64_t(y) * std::uint64_t(output_width),
                   input_width,
                   output_width,
                   setup};
        // Metric k of row y lands at output + k x plane_stride + y x output_width, in the order
        // the metrics were listed.
        for (int k = 0; k < setup.metric_count; ++k) {
            any_metric_row(setup.metrics[k], job);
            job.out += plane_stride;
        }
    }
}

}  // namespace

namespace cpu {

void launch_terrain(const float* input, float* output, int input_width, int input_height,
                    int output_width, int output_height, const std::uint32_t* metrics,
                    int metric_count, float cell_size_x, float cell_size_y, float sun_azimuth,
                    float sun_altitude, bool zevenbergen, int unit, std::uint64_t plane_stride,
                    device::Stream stream) {
    // Built on the calling thread before anything is queued, so std::invalid_argument reaches the
    // caller directly. It also copies the metric codes, so the metrics array need not outlive this
    // call.
    const TerrainSetup setup = make_terrain_setup(metrics, metric_count, cell_size_x, cell_size_y,
                                                  sun_azimuth, sun_altitude, zevenbergen, unit);
    // Captures by value, but input and output are copied only as pointers: both buffers must stay
    // valid until the stream has run this work.
    device::run_on_stream(stream, [=] {
        terrain_chunk(input, output, input_width, input_height, output_width, output_height, setup,
                      plane_stride);
    });
}

}  // namespace cpu
}  // namespace pf
