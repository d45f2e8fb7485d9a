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

// A part of a plan's output: rows row_begin .. row_end - 1 (row_end -1: to the
// last row) cut into the chunks a run of them cuts, of which only those
// `wanted(y0, rows)` accepts (null: all) are computed, each only in columns
// x0 .. x0 + width - 1 (width -1: to the last column). Skipping chunks leaves
// the cuts of the others as they are, so what a sink gathers per chunk is what
// a run of every chunk gathers there.
struct RunWindow {
    int row_begin = 0, row_end = -1;
    int x0 = 0, width = -1;
    std::function<bool(int y0, int rows)> wanted;
};

// Runs the part `window` of the plan as run_plan above does; the sinks get
// chunks `window.width` wide.
void run_plan(StagePlan& plan, const SinkList& sinks, bool verbose, const CancelToken& cancel,
              const RunWindow& window);

// The chunk height a run of `plan` uses for `rows` output rows on `threads`
// host threads, from the memory free now (less what other runs hold).
int plan_chunk_rows(const StagePlan& plan, int rows, int threads);

}  // namespace pf
