#pragma once
// The one driver every plan runs on: it lends the stages a run context (host
// threads, a stream each), cuts the output rows into chunks, asks the last
// stage for each chunk on the host threads and hands the finished rows to the
// sinks.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/grid_box.hpp"
#include "pipelines/stage.hpp"
#include "sinks/chunk_sink.hpp"

namespace pf {

// A compiled chain: its stages (the last one reached from `last`), the bands of
// the last stage the run delivers, and what a saved result is tagged with.
struct StagePlan {
    std::unique_ptr<Stage> last;
    std::vector<bool> delivered;  // of last->bands_out(); narrowed to when compiled
    bool masked = false;
    // The nodata value a saved result carries, if any.
    std::optional<double> nodata;
    // What a progress line calls the run: its steps, e.g. "algebra, focal".
    std::string label;
    // What compiling found doubtful but not wrong (clip polygons that miss the raster).
    std::vector<std::string> warnings;
    // Whether any stage reads a halo (terrain, focal, texture).
    bool has_halo() const;

    const DatasetInfo& grid() const { return last->grid_out(); }
    int bands() const;
    // The names of the delivered bands.
    std::vector<std::string> band_names() const;
};

// Runs output rows row_begin .. row_end - 1 of the plan (row_end -1: to the last
// row), handing every finished chunk (band-major planes of the delivered bands)
// to `sinks`. Stops with RunCancelled once `cancel` is cancelled; the first
// failure of any thread ends the run and is rethrown here. Runs of other plans
// may go on at the same time: each has its own context.
void run_plan(StagePlan& plan, const SinkList& sinks, bool verbose, const CancelToken& cancel,
              int row_begin = 0, int row_end = -1);

// Receives a finished chunk of a box: columns x0 .. x0 + width - 1 of rows
// y0 .. y0 + rows - 1, as band-major planes of the delivered bands. Calls for
// different chunks may run at once on different threads, in any order.
using BoxSink = std::function<void(int x0, int width, int rows, const float* data, int y0)>;

// Runs the parts `boxes` of the plan (each inside its grid) as run_plan above
// runs rows: every box's rows are cut into chunks of one height, sized for the
// rows of all boxes together, and the chunks of every box share the run's
// threads. A step that reads a halo reads it beyond the box, so each value is
// the one a run of the whole grid computes there. The plan is started (a
// texture step measures its range) even when there are no boxes.
void run_plan(StagePlan& plan, const std::vector<GridBox>& boxes, const BoxSink& sink, bool verbose,
              const CancelToken& cancel);

// The chunk height a run of `plan` uses for `rows` output rows on `threads`
// host threads, from the memory free now (less what other runs hold).
int plan_chunk_rows(const StagePlan& plan, int rows, int threads);

}  // namespace pf
