// Compiling chains into plans: band lists, validation, section rules and sinks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algebra/algebra_math.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain/plan_compiler.hpp"
#include "sinks/chunk_queue.hpp"
#include "sinks/memory_sink.hpp"
#include "utm_grid.hpp"

using namespace pf;

namespace {

// Compared in full with the caught message, so a change of wording in the compiler fails the tests
// that use it.
const char* kNothingToCompute =
    "Chain must contain at least one algebra(), focal(), terrain(), texture(), or zonal_stats() "
    "operation.";

// B1 to B4 exist on this grid, as zero-based indices 0 to 3. The refusal messages below quote the
// count of 4.
DatasetInfo four_band_utm() { return fixtures::utm_grid(4); }

// Builds a step directly, without the Chain methods, so that tests can combine kinds freely.
// Fields other than the kind keep their defaults, and the caller fills in the ones it needs.
ChainOp op_of(OpKind kind) {
    ChainOp op;
    op.kind = kind;
    return op;
}

// Checks the exception type along with the text: an exception that is neither an Error nor derived
// from it leaves this function and fails the test. A successful compile returns a marker that
// equals none of the expected messages.
template <typename Error>
std::string message_of(const Chain& chain) {
    try {
        compile_plan(chain.ops(), four_band_utm());
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(CompilePlan, refuses_chains_with_nothing_to_compute) {
    const Chain empty("x.tif");
    // Both derived chains start from the same `empty`, so clip() and reproject() have to return a
    // chain and leave their receiver alone. If the clip leaked into `empty`, the reproject-only
    // chain below would report the GeoJSON error instead.
    const Chain clip_and_reproject =
        empty.clip("{}").reproject("EPSG:4326", 0, 0, "", 0, 0, 0, 0, 0);
    EXPECT_EQ(message_of<std::runtime_error>(empty), kNothingToCompute);
    // The clip is not rasterised before the chain is found empty of work? It is:
    // steps compile in order, so an invalid clip reports first.
    EXPECT_EQ(message_of<std::runtime_error>(clip_and_reproject),
              "Invalid GeoJSON for clip operation.");
    const Chain reproject_only = empty.reproject("EPSG:4326", 0, 0, "", 0, 0, 0, 0, 0);
    EXPECT_EQ(message_of<std::runtime_error>(reproject_only), kNothingToCompute);
}

TEST(CompilePlan, last_expression_runs_over_the_bands_of_all) {
    const Chain chain = Chain("x.tif").algebra("B3").algebra("B1+1");
    const ExecutionPlan plan = compile_plan(chain.ops(), four_band_utm());
    // The list keeps zero-based bands in order of first use across both expressions: B3 gives 2,
    // then B1 gives 0.
    EXPECT_EQ(plan.algebra.band_list, (std::vector<std::int32_t>{2, 0}));
    // Only B1+1 remains as the program: load, push 1, ADD.
    ASSERT_EQ(plan.algebra.program.size(), 3u);
    EXPECT_EQ(plan.algebra.program[0].op, LOAD_BAND);
    // An instruction names a slot in the band list, not a band: B1 sits second in {2, 0}, hence 1.
    EXPECT_EQ(plan.algebra.program[0].band, 1);
    EXPECT_EQ(plan.output_bands, 1);
}

TEST(CompilePlan, a_masked_chain_compares_missing_pixels_as_missing) {
    const Chain chain = Chain("x.tif").algebra("(B1 > 2) + (B2 != B3) * 4");
    const ExecutionPlan plain = compile_plan(chain.ops(), four_band_utm());
    const ExecutionPlan masked = compile_plan(chain.ops(), four_band_utm(), true);
    EXPECT_FALSE(plain.masked);
    EXPECT_TRUE(masked.masked);
    ASSERT_EQ(plain.algebra.program.size(), masked.algebra.program.size());
    int comparisons = 0;
    for (std::size_t i = 0; i < plain.algebra.program.size(); ++i) {
        const std::int32_t op = plain.algebra.program[i].op;
        // Relies on the opcodes GT to NE being consecutive and on their missing-aware forms
        // following in the same order. GT is 6 and GT_MISSING 12, so NE, which is 11, becomes 11 -
        // 6 + 12 = 17, NE_MISSING.
        const bool comparison = op >= GT && op <= NE;
        comparisons += comparison;
        EXPECT_EQ(masked.algebra.program[i].op, comparison ? op - GT + GT_MISSING : op);
    }
    // Without this count the loop would also pass on a program that held no comparison. The two
    // are the > and the !=; the loads, the constants, + and * keep their opcodes.
    EXPECT_EQ(comparisons, 2);
    // A missing operand gives a missing comparison; present ones compare as before.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(apply_algebra_op(GT_MISSING, nan, 1.0f)));
    EXPECT_TRUE(std::isnan(apply_algebra_op(NE_MISSING, 1.0f, nan)));
    EXPECT_EQ(apply_algebra_op(GE_MISSING, 2.0f, 2.0f), 1.0f);
    // The plain form turns the missing operand into an ordinary false, 0, which later arithmetic
    // cannot tell from a real result.
    EXPECT_EQ(apply_algebra_op(GT, nan, 1.0f), 0.0f);
}

TEST(CompilePlan, a_program_without_bands_still_reads_band_one) {
    const ExecutionPlan plan = compile_plan(Chain("x.tif").algebra("1+2").ops(), four_band_utm());
    // The program is push 1, push 2, ADD and loads nothing, yet the list holds index 0 instead of
    // staying empty.
    EXPECT_EQ(plan.algebra.band_list, (std::vector<std::int32_t>{0}));
    EXPECT_EQ(plan.algebra.program.size(), 3u);
}

TEST(CompilePlan, refuses_programs_the_evaluator_cannot_run) {
    std::string deep_ok, too_deep;
    // A level leaves one constant waiting for its ADD, so 23 levels need 23 + 1 = 24 stack entries
    // and 24 levels need 25. The two strings sit on either side of the limit.
    for (int i = 0; i < 23; ++i) deep_ok += "1+(";
    deep_ok += "1" + std::string(23, ')');
    for (int i = 0; i < 24; ++i) too_deep += "1+(";
    too_deep += "1" + std::string(24, ')');
    struct Case {
        std::string expression;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"B5 + 1", "Invalid expression 'B5 + 1': band B5 does not exist (the raster has 4 bands)"},
        {"B0", "Invalid expression 'B0': band B0 does not exist (the raster has 4 bands)"},
        {"-B1", "Invalid expression '-B1': an operator is missing an operand"},
        {"B1 + * 2", "Invalid expression 'B1 + * 2': an operator is missing an operand"},
        // A long expression is quoted by its start only.
        {too_deep, "Invalid expression '" + too_deep.substr(0, 57) +
                       "...': it needs 25 stack entries, more than the evaluator's 24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(message_of<std::invalid_argument>(Chain("x.tif").algebra(c.expression)),
                  c.message);
    }
    EXPECT_NO_THROW(compile_plan(Chain("x.tif").algebra(deep_ok).ops(), four_band_utm()));
    // A band that does not exist is refused even when a later expression replaces
    // the program: its band would still be read.
    EXPECT_EQ(message_of<std::invalid_argument>(Chain("x.tif").algebra("B9").algebra("B1")),
              "Invalid expression 'B9': band B9 does not exist (the raster has 4 bands)");
    // Leftover values are fine: the evaluator returns the bottom entry.
    EXPECT_NO_THROW(compile_plan(Chain("x.tif").algebra("1 2").ops(), four_band_utm()));
}

TEST(CompilePlan, neighbourhood_steps_set_the_output_bands_and_read_band_one_as_is) {
    ChainOp terrain = op_of(OpKind::terrain);
    // The expected band counts follow from the parameters: two terrain metrics give 2 output
    // bands, and the texture count of 72 is taken over as it is.
    terrain.terrain_params.metric_count = 2;
    ChainOp texture = op_of(OpKind::texture);
    texture.texture_params.output_bands = 72;
    struct Case {
        const char* name;
        std::vector<ChainOp> ops;
        int bands;
        bool focal, terrain, texture;
    };
    const std::vector<Case> cases = {
        {"focal", {op_of(OpKind::focal)}, 1, true, false, false},
        {"terrain with two metrics", {terrain}, 2, false, true, false},
        {"texture separate", {texture}, 72, false, false, true},
        {"zonal only", {op_of(OpKind::zonal_stats)}, 1, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExecutionPlan plan = compile_plan(c.ops, four_band_utm());
        EXPECT_EQ(plan.output_bands, c.bands);
        EXPECT_EQ(plan.focal.has_value(), c.focal);
        EXPECT_EQ(plan.terrain.has_value(), c.terrain);
        EXPECT_EQ(plan.texture.has_value(), c.texture);
        // None of these chains has an algebra step, so no band is named and the list falls back to
        // the first band, index 0.
        EXPECT_EQ(plan.algebra.band_list, (std::vector<std::int32_t>{0}));
        // A neighbourhood step without algebra loads band 1 unchanged.
        if (plan.has_neighbourhood()) {
            EXPECT_EQ(plan.algebra.program.size(), 1u);
        }
    }
}

TEST(CompilePlan, one_neighbourhood_step_and_nothing_pointwise_after_it) {
    ChainOp algebra = op_of(OpKind::algebra);
    algebra.expression = "B1 * 2";
    ChainOp clip = op_of(OpKind::clip);
    clip.clip_geojson = R"({"type":"Point","coordinates":[0,0]})";
    // The number at the end counts the neighbourhood steps in the chain, so two steps of the same
    // kind are refused just like two different ones.
    const std::string two =
        "A chain can hold one focal(), terrain() or texture() step; this one has 2";
    const std::string order =
        "algebra() and clip() must come before the focal(), terrain() or texture() step";
    struct Case {
        const char* name;
        std::vector<ChainOp> ops;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"focal then terrain", {op_of(OpKind::focal), op_of(OpKind::terrain)}, two},
        {"two textures", {op_of(OpKind::texture), op_of(OpKind::texture)}, two},
        {"algebra after focal", {op_of(OpKind::focal), algebra}, order},
        {"clip after terrain", {op_of(OpKind::terrain), clip}, order},
        {"algebra and clip before focal", {algebra, clip, op_of(OpKind::focal)}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message.empty()) {
            EXPECT_NO_THROW(compile_plan(c.ops, four_band_utm()));
            continue;
        }
        // message_of takes a Chain, while these cases are plain vectors of steps, so the exception
        // is caught here.
        try {
            compile_plan(c.ops, four_band_utm());
            // Reached only when compile_plan returns; without it an accepted chain would pass the
            // test silently.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(CompilePlan, clips_are_rasterised_on_the_reprojected_grid) {
    // A lon/lat box around the whole raster: on the reprojected grid it covers
    // every row; on the UTM source grid the same numbers lie far outside.
    const std::string box =
        R"({"type":"Polygon","coordinates":[[[14,41],[16,41],[16,43],[14,43],[14,41]]]})";
    // The clip stands before the reprojection in the chain, yet it has to end up on the grid that
    // the later step produces.
    const Chain clip_first = Chain("x.tif").algebra("B1").clip(box).reproject(
        "EPSG:4326", 0, 0, "bilinear", -9999, 0, 0, 0, 0);
    const ExecutionPlan plan = compile_plan(clip_first.ops(), four_band_utm());
    // Stops the test if either part is absent, since both are dereferenced below.
    ASSERT_TRUE(plan.reproject);
    ASSERT_TRUE(plan.clip);
    const int height = plan.reproject->output_info.height;
    std::vector<std::vector<SpanRun>> runs;
    plan.clip->runs_of_rows(0, height, runs);
    for (int y = 0; y < height; ++y) EXPECT_FALSE(runs[std::size_t(y)].empty()) << "row " << y;

    const ExecutionPlan unprojected =
        compile_plan(Chain("x.tif").algebra("B1").clip(box).ops(), four_band_utm());
    // A clip that misses the raster is still compiled into the plan, as a clip without runs, and
    // is not an error.
    ASSERT_TRUE(unprojected.clip);
    // `runs` still holds the spans of the first plan. The loop below passes only if this call
    // replaces them and leaves an empty list for the rows the box misses.
    unprojected.clip->runs_of_rows(0, four_band_utm().height, runs);
    for (const auto& row : runs) EXPECT_TRUE(row.empty());
}

TEST(Sinks, memory_sink_places_band_planes_by_row) {
    auto result = std::make_shared<RasterResult>();
    result->width = 3;
    result->height = 4;
    result->bands = 2;
    // -1 marks cells the sink has not written; the chunk does not contain that value.
    result->data.assign(3 * 4 * 2, -1.0f);
    const ChunkSink sink = make_memory_sink(result);
    // Rows 2..3 of both bands: band 0 values 0..5, band 1 values 10..15.
    const std::vector<float> chunk = {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15};
    sink(3, 2, chunk.data(), 2);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(result->data[6 + i], float(i));
        // A full band plane is 3 * 4 = 12 values and the two skipped rows are 2 * 3 = 6, so band 1
        // is written from 12 + 6 = 18 on. In the chunk the same band starts at index 6, because a
        // chunk plane holds only its own two rows.
        EXPECT_EQ(result->data[12 + 6 + i], float(10 + i));
        EXPECT_EQ(result->data[i], -1.0f);  // rows 0..1 untouched
    }
}

TEST(Sinks, queue_sink_copies_and_stops_when_the_consumer_is_gone) {
    auto queue = std::make_shared<ChunkQueue>(2);
    const ChunkSink sink = make_queue_sink(queue, 2);
    std::vector<float> rows = {1, 2, 3, 4};  // width 1, 2 rows, 2 bands
    sink(1, 2, rows.data(), 5);
    rows[0] = 99;  // the caller's buffer is reused after the call
    Chunk chunk;
    ASSERT_TRUE(queue->pop(chunk));
    EXPECT_EQ(chunk.data, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(chunk.y_offset, 5);
    EXPECT_EQ(chunk.height, 2);
    queue->close();
    // Once the queue is closed, a chunk is not dropped quietly: the sink throws, so the producing
    // side unwinds instead of computing further rows.
    EXPECT_THROW(sink(1, 2, rows.data(), 7), RunCancelled);
}

}  // namespace
