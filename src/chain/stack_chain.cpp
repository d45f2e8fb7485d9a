#include "chain/stack_chain.hpp"

#include <cpl_vsi.h>
#include <gdal.h>

#include <atomic>
#include <map>
#include <stdexcept>

#include "chain/plan_compiler.hpp"
#include "chain/terminals.hpp"
#include "common/os_memory.hpp"
#include "io/geotiff_output.hpp"
#include "pipelines/temporal_pipeline.hpp"
#include "sinks/geotiff_sink.hpp"
#include "temporal/temporal_math.hpp"

namespace pf {
namespace {

const std::map<std::string, std::int32_t>& temporal_ops() {
    static const std::map<std::string, std::int32_t> ops = {
        {"diff", kTemporalDiff},
        {"ratio", kTemporalRatio},
        {"anomaly_mean", kTemporalAnomalyMean},
        {"anomaly_baseline", kTemporalAnomalyBaseline},
        {"trend", kTemporalTrend},
        {"mean", kTemporalMean},
        {"std", kTemporalStd},
        {"min", kTemporalMin},
        {"max", kTemporalMax}};
    return ops;
}

void check_scene(const char* name, std::int32_t index, std::size_t scenes) {
    if (index < 0 || std::size_t(index) >= scenes)
        throw std::out_of_range("StackChain::temporal: " + std::string(name) + " = " +
                                std::to_string(index) + " is not a scene of the stack (0 to " +
                                std::to_string(scenes - 1) + ")");
}

// Owns an in-memory file: removed when the last holder (the result's chains,
// or the failed call) lets go.
std::shared_ptr<const void> own_in_memory_file(const std::string& path) {
    return std::shared_ptr<const std::string>(new std::string(path), [](const std::string* p) {
        VSIUnlink(p->c_str());
        delete p;
    });
}

}  // namespace

StackChain StackChain::open(const std::vector<std::string>& files, bool masked) {
    if (files.empty()) throw std::runtime_error("open_stack: empty file list");
    StackChain stack;
    stack.files_ = files;
    stack.masked_ = masked;
    for (const std::string& file : files) stack.scenes_.push_back(probe_dataset(file));
    const DatasetInfo& first = stack.scenes_.front();
    for (std::size_t i = 1; i < stack.scenes_.size(); ++i) {
        const DatasetInfo& scene = stack.scenes_[i];
        if (scene.width != first.width || scene.height != first.height)
            throw std::runtime_error("open_stack: scene " + std::to_string(i) + " size (" +
                                     std::to_string(scene.width) + "x" +
                                     std::to_string(scene.height) + ") differs from scene 0 (" +
                                     std::to_string(first.width) + "x" +
                                     std::to_string(first.height) + "). Reproject first.");
    }
    return stack;
}

StackChain StackChain::algebra(const std::string& expression) const {
    StackChain next = *this;
    next.ops_.push_back(Chain(files_.front()).algebra(expression).ops().back());
    return next;
}

StackChain StackChain::reproject(const std::string& target_crs, double res_x, double res_y,
                                 const std::string& resampling, double nodata) const {
    StackChain next = *this;
    next.ops_.push_back(Chain(files_.front())
                            .reproject(target_crs, res_x, res_y, resampling, nodata, 0, 0, 0, 0)
                            .ops()
                            .back());
    return next;
}

Chain StackChain::temporal(const std::string& op, std::int32_t t0, std::int32_t t1,
                           const std::string& /*baseline*/, const std::vector<float>& time_values,
                           const CancelToken& cancel) const {
    const auto found = temporal_ops().find(op);
    if (found == temporal_ops().end())
        throw std::runtime_error("StackChain::temporal: unknown op '" + op + "'");
    const std::size_t count = files_.size();
    TemporalParams params;
    params.op = found->second;
    params.t0 = t0;
    params.t1 = t1 < 0 ? std::int32_t(count) - 1 : t1;
    check_scene("t0", params.t0, count);
    check_scene("t1", params.t1, count);
    if (!time_values.empty() && time_values.size() != count)
        throw std::invalid_argument("StackChain::temporal: " + std::to_string(time_values.size()) +
                                    " time values for " + std::to_string(count) + " scenes");
    for (std::size_t s = 0; s < count; ++s)
        params.time_values.push_back(time_values.empty() ? double(s) : double(time_values[s]));

    // Each scene's chain: the recorded steps, reading band 1 without algebra.
    std::vector<PreparedRun> runs;
    for (std::size_t s = 0; s < count; ++s) {
        Chain chain(files_[s], nullptr, masked_);
        for (const ChainOp& recorded : ops_) chain = chain.with_op(recorded);
        if (std::none_of(ops_.begin(), ops_.end(),
                         [](const ChainOp& o) { return o.kind == OpKind::algebra; }))
            chain = chain.algebra("B1");
        runs.push_back(prepare_run(chain));
        // Every scene lands on scene 0's reprojected grid.
        if (s > 0 && runs[s].plan.reproject)
            runs[s].plan.reproject->output_info = runs[0].plan.reproject->output_info;
    }
    const DatasetInfo& grid = runs.front().output_grid();
    check_output_fits(std::int64_t(grid.width) * grid.height * 4, available_host_memory(), false);

    static std::atomic<std::uint64_t> counter{0};
    const std::string path = "/vsimem/pixforge_temporal_" + std::to_string(++counter) + ".tif";
    GDALDatasetH dataset = create_geotiff_output(path, grid, 1, false);
    const std::shared_ptr<const void> file = own_in_memory_file(path);
    try {
        GeoTiffWriter writer(dataset, path);
        SinkList sinks;
        sinks.add(make_geotiff_sink(writer));
        run_engine_temporal(runs, params, sinks, false, cancel);
    } catch (...) {
        GDALClose(dataset);
        throw;
    }
    if (!close_geotiff_output(dataset)) throw std::runtime_error("Cannot write output: " + path);
    return Chain(path, file, masked_).algebra("B1");
}

}  // namespace pf
