/*
 * Records a stack of scenes, its per-scene steps and its reduction without computing any pixels.
 * open probes the files and compares their sizes, each step method returns a new StackChain with
 * one more op, and temporal packs files, steps, ops, scene indices and times into a StackReduction
 * that an ordinary Chain takes as its source. check_stack_reduction tests such a record in its
 * stored form, where the indices already count from the start. The operation table at the top
 * serves both the lookup of codes and the list of names in error messages.
 */
#include "chain/stack_chain.hpp"

#include <cmath>
#include <map>
#include <stdexcept>

#include "temporal/temporal_math.hpp"

namespace pf {
namespace {

// A sorted map, so known_ops lists the names alphabetically, not in the order written here.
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

std::string scenes_text(std::int32_t first, std::size_t scenes) {
    return "(" + std::to_string(first) + " to " + std::to_string(scenes - 1) + ")";
}

// Scene `index` as given to temporal: negative indices count from the end.
std::int32_t scene_index(const char* name, std::int32_t index, std::size_t scenes) {
    // Worked out in 64 bits. In a stack of five scenes -1 becomes 4 and -5 becomes 0, while -6
    // gives -1 and is refused with the range "(-5 to 4)".
    const auto count = std::int64_t(scenes);
    const std::int64_t resolved = index < 0 ? index + count : index;
    if (resolved < 0 || resolved >= count)
        throw std::out_of_range("StackChain::temporal: " + std::string(name) + " = " +
                                std::to_string(index) + " is not a scene of the stack " +
                                scenes_text(-std::int32_t(count), scenes));
    return std::int32_t(resolved);
}

// A recorded index, already counted from the start.
void check_recorded_scene(const char* name, std::int32_t index, std::size_t scenes) {
    if (index < 0 || std::size_t(index) >= scenes)
        throw std::out_of_range("StackChain::temporal: " + std::string(name) + " = " +
                                std::to_string(index) + " is not a scene of the stack " +
                                scenes_text(0, scenes));
}

std::string known_ops() {
    std::string names;
    for (const auto& [name, code] : temporal_ops()) names += (names.empty() ? "" : ", ") + name;
    return "(ops: " + names + ")";
}

}  // namespace

std::int32_t temporal_op_code(const std::string& op) {
    const auto found = temporal_ops().find(op);
    if (found != temporal_ops().end()) return found->second;
    throw std::runtime_error("StackChain::temporal: unknown op '" + op + "' " + known_ops());
}

std::vector<std::string> temporal_op_names(const TemporalOpNames& op) {
    if (const auto* name = std::get_if<std::string>(&op)) {
        // Called only for its throw on an unknown name; the code is dropped.
        temporal_op_code(*name);
        return {*name};
    }
    const auto& names = std::get<std::vector<std::string>>(op);
    if (names.empty())
        throw std::invalid_argument("StackChain::temporal: op is an empty list " + known_ops());
    // Every unknown name is gathered before throwing, so one error shows them all with their
    // positions.
    std::string unknown;
    std::size_t unknown_count = 0;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (temporal_ops().count(names[i]) == 0)
            unknown += std::string(unknown_count++ ? ", " : "") + "'" + names[i] + "' at op[" +
                       std::to_string(i) + "]";
    if (unknown_count > 0)
        throw std::runtime_error("StackChain::temporal: unknown op" +
                                 std::string(unknown_count > 1 ? "s " : " ") + unknown + " " +
                                 known_ops());
    // Reports the first repeat: mean, max, mean fails with op[2] repeating op[0]. As the table has
    // nine names and unknown ones are already refused, a longer list must fail here by its tenth
    // entry, which keeps the pairwise search short.
    for (std::size_t i = 1; i < names.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (names[i] == names[j])
                throw std::invalid_argument("StackChain::temporal: op[" + std::to_string(i) +
                                            "] = '" + names[i] + "' repeats op[" +
                                            std::to_string(j) + "]");
    return names;
}

StackChain StackChain::open(const std::vector<std::string>& files, bool masked) {
    if (files.empty()) throw std::runtime_error("open_stack: empty file list");
    StackChain stack;
    stack.files_ = files;
    stack.masked_ = masked;
    std::vector<DatasetInfo> scenes;
    // All files are probed before any sizes are compared, so a file that cannot be opened is
    // reported ahead of a size mismatch.
    for (const std::string& file : files) scenes.push_back(probe_dataset(file));
    const DatasetInfo& first = scenes.front();
    for (std::size_t i = 1; i < scenes.size(); ++i) {
        const DatasetInfo& scene = scenes[i];
        // Only the size is compared here. Whether the scenes share a position and CRS is checked
        // when the chain is compiled, once it is known if they are reprojected.
        if (scene.width != first.width || scene.height != first.height)
            throw std::runtime_error("open_stack: scene " + std::to_string(i) + " size (" +
                                     std::to_string(scene.width) + "x" +
                                     std::to_string(scene.height) + ") differs from scene 0 (" +
                                     std::to_string(first.width) + "x" +
                                     std::to_string(first.height) + "). Reproject first.");
    }
    return stack;
}

StackChain StackChain::with_op(const Chain& recorded) const {
    // Works on a copy, so the stack it is called on keeps its steps and can be continued in
    // several ways.
    StackChain next = *this;
    next.ops_.push_back(recorded.ops().back());
    return next;
}

StackChain StackChain::algebra(const std::vector<std::string>& expressions) const {
    // The step is recorded by a temporary Chain on the first file, so it takes the same form as in
    // an ordinary chain; with_op keeps just the op. clip and reproject do the same.
    return with_op(Chain(files_.front()).algebra(expressions));
}

StackChain StackChain::clip(const std::string& geojson, const std::string& crs) const {
    return with_op(Chain(files_.front()).clip(geojson, crs));
}

StackChain StackChain::reproject(const std::string& target_crs, double res_x, double res_y,
                                 const std::string& resampling, double nodata) const {
    return with_op(Chain(files_.front())
                       .reproject(target_crs, res_x, res_y, resampling, nodata, 0, 0, 0, 0));
}

void check_stack_reduction(const StackReduction& stack) {
    // The count comes first because the index and time checks below are measured against it.
    const std::size_t count = stack.files.size();
    if (count == 0) throw std::invalid_argument("StackChain::temporal: files is empty");
    temporal_op_names(stack.op);
    check_recorded_scene("t0", stack.t0, count);
    check_recorded_scene("t1", stack.t1, count);
    if (stack.time_values.size() != count)
        throw std::invalid_argument(
            "StackChain::temporal: " + std::to_string(stack.time_values.size()) +
            " time values for " + std::to_string(count) + " scenes");
    // A NaN or infinite time makes every trend NaN: refused where it is given.
    for (std::size_t s = 0; s < count; ++s)
        if (!std::isfinite(stack.time_values[s]))
            throw std::invalid_argument("StackChain::temporal: time_values[" + std::to_string(s) +
                                        "] = " + std::to_string(stack.time_values[s]) +
                                        " is not finite");
    for (const ChainOp& op : stack.scene_ops) check_step(op);
}

Chain StackChain::temporal(const TemporalOpNames& op, std::int32_t t0, std::int32_t t1,
                           const std::vector<double>& time_values) const {
    const std::size_t count = files_.size();
    auto stack = std::make_shared<StackReduction>();
    stack->files = files_;
    stack->scene_ops = ops_;
    stack->op = op;
    temporal_op_names(op);  // unknown names are refused before the indices
    // Negative indices must be resolved before recording, since check_recorded_scene refuses them.
    stack->t0 = scene_index("t0", t0, count);
    stack->t1 = scene_index("t1", t1, count);
    stack->time_values = time_values;
    // Without times the scenes count as evenly spaced: three scenes get 0, 1 and 2. A list of the
    // wrong length is not padded but refused by the checks.
    if (time_values.empty())
        for (std::size_t s = 0; s < count; ++s) stack->time_values.push_back(double(s));
    return Chain(std::move(stack), masked_);  // which checks the rest
}

}  // namespace pf
