/*
 * Runs a chain's consecutive per-pixel steps as one stage. Adding steps compiles expressions into
 * stack programs and composes neighbouring ones, while a clip stands as a step of its own between
 * them. Before a run, narrow walks the steps backwards to mark the bands each must produce, and
 * prepare then uploads the programs and sizes the per-thread buffers. Both read calls end in run,
 * which reads the input, then queues the steps in order on the calling thread's stream, each
 * algebra step's output feeding the next.
 */
#include "pipelines/pointwise_stage.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "algebra/algebra_kernels.hpp"
#include "algebra/expression_compiler.hpp"

namespace pf {
namespace {

// A composed program longer than this is run as two steps instead: substituting
// a long expression for every use of its band would cost more than it saves.
constexpr std::size_t kMaxFusedInstructions = 256;

// Compiles one expression against a step with bands_in input bands, throwing before anything is
// stored. The compiler numbers loads by slot in band_list, so they are rewritten to zero-based
// bands: if slot 0 lists band 2, written B3, the load ends up with band 2. When masked, comparison
// opcodes are swapped here, so composed programs inherit the missing-aware forms.
std::vector<Instruction> compile_step(const std::string& expression, int bands_in, bool masked) {
    std::vector<std::int32_t> band_list;
    std::vector<Instruction> program = compile_expression(expression, band_list);
    for (Instruction& ins : program) {
        if (ins.op != LOAD_BAND) continue;
        const std::int32_t band = band_list[std::size_t(ins.band)];
        // The message adds 1 in 64 bits because the largest 32-bit band index would overflow.
        if (band < 0 || band >= bands_in)
            throw invalid_expression(expression, "band B" + std::to_string(std::int64_t(band) + 1) +
                                                     " does not exist (the raster has " +
                                                     std::to_string(bands_in) + " bands)");
        ins.band = band;  // slots become the step's input bands
    }
    const ProgramShape shape = program_shape(program);
    if (shape.underflows) throw invalid_expression(expression, "an operator is missing an operand");
    if (shape.max_depth > kAlgebraStackDepth)
        throw invalid_expression(expression, "it needs " + std::to_string(shape.max_depth) +
                                                 " stack entries, more than the evaluator's " +
                                                 std::to_string(kAlgebraStackDepth));
    // A comparison of a missing pixel is missing, not false.
    if (masked)
        for (Instruction& ins : program) ins.op = missing_aware_opcode(ins.op);
    return program;
}

// Underflow is not tested again, since both composed programs passed that check in compile_step;
// only length and stack depth can grow past their limits.
bool runnable(const std::vector<Instruction>& program) {
    return program.size() <= kMaxFusedInstructions &&
           program_shape(program).max_depth <= kAlgebraStackDepth;
}

}  // namespace

// Works because a band's program leaves its result on the stack just where the load would have.
// With outer "B1 B1 +" and inner "B1 B2 *", the result is "B1 B2 * B1 B2 * +": 3 instructions
// become 7 and the stack depth goes from 2 to 3. Every band loaded by outer must index into inner.
std::vector<Instruction> substitute_bands(const std::vector<Instruction>& outer,
                                          const std::vector<std::vector<Instruction>>& inner) {
    std::vector<Instruction> fused;
    for (const Instruction& ins : outer) {
        if (ins.op == LOAD_BAND) {
            const auto& replacement = inner[std::size_t(ins.band)];
            fused.insert(fused.end(), replacement.begin(), replacement.end());
        } else {
            fused.push_back(ins);
        }
    }
    return fused;
}

// One algebra step (programs) or one clip (shape).
struct PointwiseStage::Step {
    int bands_in = 0;
    std::vector<std::vector<Instruction>> programs;  // empty for a clip
    std::vector<std::string> names;                  // the expressions, as written
    std::unique_ptr<ClipShape> clip;
    // Set by narrow, which must come before row_bytes and run, as both read it.
    std::vector<bool> wanted;  // of its output bands
    // One entry per program, in the same order; an empty program keeps a null entry.
    std::vector<device::UniqueDeviceMemory> device_programs;
    std::vector<ThreadBuffer> tables;  // per thread: device pointers of the input bands

    int bands_out() const { return clip ? bands_in : int(programs.size()); }
};

PointwiseStage::PointwiseStage(std::unique_ptr<Stage> input, bool masked)
    : input_(std::move(input)), masked_(masked) {}

PointwiseStage::~PointwiseStage() = default;

int PointwiseStage::bands_out() const {
    return steps_.empty() ? input_->bands_out() : steps_.back()->bands_out();
}

// All expressions are compiled before steps_ is touched, so a bad one throws and leaves the stage
// as it was.
void PointwiseStage::add_algebra(const std::vector<std::string>& expressions) {
    if (expressions.empty())
        throw std::invalid_argument("algebra: give at least one expression");
    const int bands_in = bands_out();
    std::vector<std::vector<Instruction>> programs;
    for (const std::string& expression : expressions)
        programs.push_back(compile_step(expression, bands_in, masked_));
    // Composed with the algebra step just before, when the result still runs.
    if (!steps_.empty() && !steps_.back()->clip) {
        std::vector<std::vector<Instruction>> fused;
        for (const auto& program : programs)
            fused.push_back(substitute_bands(program, steps_.back()->programs));
        // All bands fuse or none do. An expression adding B1 to itself, where B1's program has 200
        // instructions, would need 200 + 200 + 1 = 401, over the limit of 256, so the whole set
        // becomes a new step.
        if (std::all_of(fused.begin(), fused.end(), runnable)) {
            // The step's bands_in stays: the composed programs load the earlier step's inputs, not
            // its outputs.
            steps_.back()->programs = std::move(fused);
            steps_.back()->names = expressions;
            return;
        }
    }
    auto step = std::make_unique<Step>();
    step->bands_in = bands_in;
    step->programs = std::move(programs);
    step->names = expressions;
    steps_.push_back(std::move(step));
}

// The shape covers the whole grid, so any window can later take its rows from it. The step is
// added only once rasterizing has succeeded, and it keeps later algebra from fusing with algebra
// before it, since the mask must apply in between.
std::string PointwiseStage::add_clip(const std::string& geojson, const std::string& crs) {
    const DatasetInfo& grid = grid_out();
    auto step = std::make_unique<Step>();
    step->bands_in = bands_out();
    step->clip = std::make_unique<ClipShape>(grid.width, grid.height);
    std::string warning = rasterize_clip(geojson, crs, grid, *step->clip);
    steps_.push_back(std::move(step));
    return warning;
}

// The pointer refers into the step, so it must not be kept across changes to the stage.
const std::vector<std::vector<Instruction>>* PointwiseStage::only_programs() const {
    if (steps_.size() != 1 || steps_.back()->clip) return nullptr;
    return &steps_.back()->programs;
}

bool PointwiseStage::has_clip() const {
    return std::any_of(steps_.begin(), steps_.end(), [](const auto& s) { return bool(s->clip); });
}

// A clip keeps the names of the bands it masks, so the nearest algebra step before it decides.
std::vector<std::string> PointwiseStage::band_names() const {
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step)
        if (!(*step)->clip) return (*step)->names;
    return input_->band_names();
}

// Counts one float slice per wanted input band and per wanted band of each algebra step except the
// final step, plus what the input needs itself.
std::uint64_t PointwiseStage::row_bytes() const {
    std::uint64_t slices = std::count(input_wanted_.begin(), input_wanted_.end(), true);
    for (std::size_t i = 0; i + 1 < steps_.size(); ++i)
        if (!steps_[i]->clip)
            slices += std::count(steps_[i]->wanted.begin(), steps_[i]->wanted.end(), true);
    return slices * grid_out().width * sizeof(float) + input_->row_bytes();
}

// If only output 0 is wanted and its program loads B3 of three inputs, the step needs {false,
// false, true}. A program of constants needs no input at all.
std::vector<bool> PointwiseStage::narrow(const std::vector<bool>& wanted) {
    std::vector<bool> needed = wanted;
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
        (*step)->wanted = needed;
        // A clip's outputs are its inputs, so the needed bands pass through unchanged.
        if ((*step)->clip) continue;
        std::vector<bool> reads(std::size_t((*step)->bands_in), false);
        for (std::size_t b = 0; b < needed.size(); ++b)
            if (needed[b])
                for (const Instruction& ins : (*step)->programs[b])
                    if (ins.op == LOAD_BAND) reads[std::size_t(ins.band)] = true;
        needed = std::move(reads);
    }
    input_wanted_ = needed;
    return needed;
}

// Replaces whatever an earlier run left, because the thread count may differ.
void PointwiseStage::prepare() {
    const int threads = context_->threads;
    inputs_.resize(threads, input_->bands_out());
    between_.resize(steps_.size());
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        Step& step = *steps_[i];
        // Sized for clips too, so that between_ can be indexed by step number.
        between_[i].resize(threads, step.bands_out());
        step.tables.clear();
        step.tables.resize(std::size_t(threads));
        step.device_programs.clear();
        for (const auto& program : step.programs) {
            device::UniqueDeviceMemory memory;
            if (!program.empty()) {
                const std::size_t bytes = program.size() * sizeof(Instruction);
                memory = device::make_device_memory(bytes);
                device::copy(memory.get(), program.data(), bytes);
            }
            step.device_programs.push_back(std::move(memory));
        }
    }
    spans_.clear();
    spans_.resize(std::size_t(threads));
}

void PointwiseStage::read_rows(int thread, int y0, int rows, float* const* slices) {
    run(thread, 0, y0, grid_out().width, rows, slices);
}

void PointwiseStage::read_window(int thread, int x0, int y0, int width, int rows,
                                 float* const* slices) {
    run(thread, x0, y0, width, rows, slices);
}

// Slices are packed planes of width floats per row, starting at grid cell (x0, y0); a null slice
// is a band nobody wants.
void PointwiseStage::run(int thread, int x0, int y0, int width, int rows, float* const* slices) {
    const device::Stream stream = Stage::stream(thread);
    const std::size_t pixels = std::size_t(width) * rows;
    const bool any_program =
        std::any_of(steps_.begin(), steps_.end(), [](const auto& s) { return !s->clip; });
    // Clips alone work in place on the caller's slices.
    float* const* current =
        any_program ? inputs_.slices(thread, pixels, input_wanted_, stream) : slices;
    // With constant expressions alone no input band is wanted, and the read is skipped.
    if (std::any_of(input_wanted_.begin(), input_wanted_.end(), [](bool b) { return b; }))
        input_->read_window(thread, x0, y0, width, rows, current);

    // Stays 0 when every step is a clip, which does no harm as only algebra steps compare against
    // it.
    std::size_t last_program = 0;
    for (std::size_t i = 0; i < steps_.size(); ++i)
        if (!steps_[i]->clip) last_program = i;
    bool spans_staged = false;
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        Step& step = *steps_[i];
        if (step.clip) {
            const float outside = masked_ ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
            auto* staged = static_cast<GpuSpanRow*>(
                spans_[std::size_t(thread)].bytes(sizeof(GpuSpanRow) * kClipRowsPerLaunch, stream));
            const auto* staged_device = static_cast<const GpuSpanRow*>(device::device_alias(staged));
            for (int first = 0; first < rows; first += kClipRowsPerLaunch) {
                // The staged rows are reused: masks launched before (an earlier
                // group, or an earlier clip) must have read them.
                if (spans_staged) device::stream_synchronize(stream);
                spans_staged = true;
                const int count = std::min(kClipRowsPerLaunch, rows - first);
                // Spans are looked up by grid row, y0 + first, and x0 is passed because the window
                // may start inside the row.
                stage_span_rows(*step.clip, y0 + first, count, staged, x0);
                for (int b = 0; b < step.bands_out(); ++b)
                    if (current[b])
                        launch_apply_mask(static_cast<float*>(device::device_alias(
                                              current[b] + std::size_t(first) * width)),
                                          std::uint64_t(width) * count, width, staged_device,
                                          outside, stream);
            }
            continue;
        }
        // The last algebra step writes straight to the caller's slices, where any clips after it
        // mask in place. Earlier steps need buffers of their own, since a later program of the
        // same step may still read the bands in current.
        float* const* target =
            i == last_program ? slices : between_[i].slices(thread, pixels, step.wanted, stream);
        // At least one entry, so the request is never for zero bytes.
        auto* table = static_cast<const float**>(
            step.tables[std::size_t(thread)].bytes(sizeof(float*) * std::max(step.bands_in, 1),
                                                   stream));
        // Null marks a band that was not read; narrow made sure no wanted program loads one.
        for (int b = 0; b < step.bands_in; ++b)
            table[b] = current[b] ? static_cast<const float*>(device::device_alias(current[b]))
                                  : nullptr;
        const auto* table_device =
            static_cast<const float* const*>(device::device_alias(table));
        for (std::size_t b = 0; b < step.programs.size(); ++b) {
            if (!step.wanted[b]) continue;
            launch_raster_algebra(
                static_cast<const Instruction*>(step.device_programs[b].get()),
                int(step.programs[b].size()), table_device,
                static_cast<float*>(device::device_alias(target[b])), pixels, stream);
        }
        // A clip that follows now masks these results, and the next algebra step reads them.
        current = target;
    }
}

}  // namespace pf
