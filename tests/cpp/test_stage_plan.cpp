// Stages on a made-up source whose pixels follow a formula: what each stage
// computes, what it asks of the stage before it, and the sinks a run delivers to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algebra/instruction.hpp"
#include "pipelines/neighbourhood_stages.hpp"
#include "pipelines/pointwise_stage.hpp"
#include "sinks/chunk_queue.hpp"
#include "sinks/memory_sink.hpp"

using namespace pf;

namespace {

// The two sizes differ, so an index that swaps rows and columns lands on a wrong pixel, and 40
// rows leave room for chunks both at the raster's edges and clear of them.
constexpr int kWidth = 13, kHeight = 40;

// Band b, column x, row y: different in every band, row and column.
float value(int b, int x, int y) { return 100.0f * float(b + 1) + 3.0f * float(y) - 0.5f * float(x); }

// A source of `bands` bands on a north-up grid of one-unit pixels that records
// which rows and bands each request asked for.
class FormulaSource final : public Stage {
public:
    // One entry per read_window call. bands has one flag per source band, true where the caller
    // passed a buffer for it.
    struct Request {
        int x0, y0, width, rows;
        std::vector<bool> bands;
    };

    explicit FormulaSource(int bands) {
        grid_.width = kWidth;
        grid_.height = kHeight;
        grid_.band_count = bands;
        // Maps pixel corner (column, row) to (column, 40 - row), so the centre of column 6 in row
        // 0 lies at (6.5, 39.5). The clip test's polygon is drawn in these coordinates.
        const double gt[6] = {0, 1, 0, kHeight, 0, -1};
        std::copy(gt, gt + 6, grid_.geotransform);
    }
    int bands_out() const override { return grid_.band_count; }
    const DatasetInfo& grid_out() const override { return grid_; }
    int row_unit() const override { return 1; }
    bool remote() const override { return false; }
    std::uint64_t row_bytes() const override { return 0; }
    // The source has no stage before it to pass a request on to. Unwanted bands reach it later as
    // null slices.
    std::vector<bool> narrow(const std::vector<bool>&) override { return {}; }
    void read_rows(int thread, int y0, int rows, float* const* slices) override {
        read_window(thread, 0, y0, kWidth, rows, slices);
    }
    // Rows are packed at the window's own width, so slices[b][0] is raster pixel (x0, y0), not the
    // start of a raster row.
    void read_window(int, int x0, int y0, int width, int rows, float* const* slices) override {
        Request request{x0, y0, width, rows, {}};
        for (int b = 0; b < bands_out(); ++b) {
            // Recorded before the null check, so a skipped band still gets its flag and the
            // positions keep matching the band numbers.
            request.bands.push_back(slices[b] != nullptr);
            if (!slices[b]) continue;
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < width; ++c)
                    slices[b][r * width + c] = value(b, x0 + c, y0 + r);
        }
        requests->push_back(request);
    }

    // Shared because the source itself is moved into a stage: a test keeps a copy of this pointer
    // and can still see the requests afterwards.
    std::shared_ptr<std::vector<Request>> requests = std::make_shared<std::vector<Request>>();

private:
    void prepare() override {}
    DatasetInfo grid_;
};

// One host thread and its stream, as a run lends them.
struct OneThreadRun {
    RunContext context;
    OneThreadRun() { context.streams.push_back(device::make_stream()); }

    // Rows y0 .. y0 + rows - 1 of every band of `stage`, band after band.
    std::vector<float> rows_of(Stage& stage, int y0, int rows) {
        // Row r of band b starts at (b * rows + r) * kWidth, with r counted from y0.
        std::vector<float> planes(std::size_t(stage.bands_out()) * rows * kWidth);
        std::vector<float*> slices;
        for (int b = 0; b < stage.bands_out(); ++b)
            slices.push_back(planes.data() + std::size_t(b) * rows * kWidth);
        stage.read_rows(0, y0, rows, slices.data());
        // The stage may still have work queued on the stream, so the planes are complete only
        // after this wait.
        device::stream_synchronize(context.stream(0));
        return planes;
    }
};

std::unique_ptr<PointwiseStage> pointwise_over(int bands,
                                               std::shared_ptr<std::vector<FormulaSource::Request>>* requests) {
    auto source = std::make_unique<FormulaSource>(bands);
    *requests = source->requests;
    // The requests pointer has to be copied before this move, which leaves source null.
    return std::make_unique<PointwiseStage>(std::move(source), false);
}

TEST(PointwiseStage, successive_expressions_run_as_one_program_reading_only_their_bands) {
    std::shared_ptr<std::vector<FormulaSource::Request>> requests;
    auto stage = pointwise_over(3, &requests);
    stage->add_algebra({"B3 * 2", "B1 - B3"});
    stage->add_algebra({"B1 + 1"});  // B1 is the first expression's result
    ASSERT_NE(stage->only_programs(), nullptr);
    ASSERT_EQ(stage->only_programs()->size(), 1u);
    // The composed B3 * 2 + 1 takes five instructions: load B3, constant 2, multiply, constant 1,
    // add. B1 - B3 feeds nothing and leaves no trace.
    const std::vector<Instruction>& program = stage->only_programs()->front();
    ASSERT_EQ(program.size(), 5u);
    EXPECT_EQ(program[0].op, LOAD_BAND);
    // Instructions count bands from 0, so B3 is band 2.
    EXPECT_EQ(program[0].band, 2);

    // Narrowing comes before start and the reads, so the source is asked only for what the one
    // output band needs.
    narrow_stages(*stage, all_bands(1));
    OneThreadRun run;
    stage->start(run.context);
    // Rows 5 .. 11. The first pixel is 315 in band 3, so 631 is expected.
    const std::vector<float> got = run.rows_of(*stage, 5, 7);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < kWidth; ++x)
            EXPECT_EQ(got[y * kWidth + x], value(2, x, 5 + y) * 2.0f + 1.0f);
    ASSERT_EQ(requests->size(), 1u);
    // B1 is not read although both steps name it: the first use was dropped and the second means
    // the first step's result.
    EXPECT_EQ(requests->front().bands, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(requests->front().y0, 5);
    EXPECT_EQ(requests->front().rows, 7);
}

// sum of B1 nested `depth` deep: (B1 + (B1 + (... + B1)))
std::string nested_sum(int depth) {
    std::string text = "B1";
    // Each turn wraps the text on the right, so depth 3 gives B1 + (B1 + (B1)). Every left operand
    // waits on the stack until the innermost one is loaded, hence one stack entry per level.
    for (int i = 1; i < depth; ++i) text = "B1 + (" + text + ")";
    return text;
}

TEST(PointwiseStage, expressions_too_deep_to_compose_run_one_after_the_other) {
    std::shared_ptr<std::vector<FormulaSource::Request>> requests;
    auto stage = pointwise_over(1, &requests);
    stage->add_algebra({nested_sum(14)});  // 14 x B1, needing 14 stack entries
    // At the innermost operand 13 values are already waiting, and composing would put the whole
    // first expression there, which needs 14 more: 13 + 14 = 27.
    stage->add_algebra({nested_sum(14)});  // composed it would need 27
    EXPECT_EQ(stage->only_programs(), nullptr);
    narrow_stages(*stage, all_bands(1));
    OneThreadRun run;
    stage->start(run.context);
    // Each step multiplies by 14, so 196 in total: the pixel at column 0, row 0 goes from 100 to
    // 1400 to 19600.
    const std::vector<float> got = run.rows_of(*stage, 0, kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            EXPECT_FLOAT_EQ(got[y * kWidth + x], 196.0f * value(0, x, y));
}

TEST(PointwiseStage, a_clip_masks_where_it_stands_and_windows_are_cut_from_the_same_rows) {
    std::shared_ptr<std::vector<FormulaSource::Request>> requests;
    auto stage = pointwise_over(2, &requests);
    stage->add_algebra({"B1 + 1", "B2"});
    // Columns 0 .. 6 inside (centres 0.5 .. 6.5 < 7.2), every row.
    EXPECT_EQ(stage->add_clip(
                  R"({"type":"Polygon","coordinates":[[[-1,-1],[7.2,-1],[7.2,50],[-1,50],[-1,-1]]]})",
                  ""),
              "");  // it overlaps the raster: no warning
    stage->add_algebra({"B1 * 2 + B2"});
    narrow_stages(*stage, all_bands(1));
    OneThreadRun run;
    stage->start(run.context);
    const std::vector<float> rows = run.rows_of(*stage, 0, kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // Outside the clip both bands are 0 when the last expression runs, so it gives 0 too.
            // At column 0, row 0 the result is (100 + 1) * 2 + 200 = 402.
            const float want = x < 7 ? (value(0, x, y) + 1.0f) * 2.0f + value(1, x, y) : 0.0f;
            EXPECT_EQ(rows[y * kWidth + x], want) << x << ", " << y;
        }
    // A window of columns 4 .. 10 of rows 9 .. 20: the clip counted from column 4.
    std::vector<float> window(7 * 12);
    float* slice = window.data();
    // Raster columns 4 .. 6 are inside the clip, so only window columns 0 .. 2 keep values. A clip
    // counted from the window's own column 0 would wrongly keep all seven.
    stage->read_window(0, 4, 9, 7, 12, &slice);
    for (int r = 0; r < 12; ++r)
        for (int c = 0; c < 7; ++c)
            EXPECT_EQ(window[r * 7 + c], rows[(9 + r) * kWidth + 4 + c]) << c << ", " << r;
    // The full-width read above was recorded first, so back() is the window's request. Pointwise
    // steps need no halo, so it reaches the source at its own size.
    EXPECT_EQ(requests->back().x0, 4);
    EXPECT_EQ(requests->back().width, 7);
}

// Focal statistic over (2 radius + 1) squares of `in`, edges repeated.
std::vector<float> focal_reference(const std::vector<float>& in, int radius, bool maximum) {
    std::vector<float> out(in.size());
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            double sum = 0;
            float best = -1e30f;
            for (int dy = -radius; dy <= radius; ++dy)
                for (int dx = -radius; dx <= radius; ++dx) {
                    // Clamping repeats the edge: at y = 0 with radius 1 the rows used are 0, 0 and
                    // 1.
                    const int yy = std::clamp(y + dy, 0, kHeight - 1);
                    const int xx = std::clamp(x + dx, 0, kWidth - 1);
                    sum += in[yy * kWidth + xx];
                    best = std::max(best, in[yy * kWidth + xx]);
                }
            // Repeated pixels count each time, so the divisor is the same at the edges: 9 for
            // radius 1, 25 for radius 2.
            const int n = (2 * radius + 1) * (2 * radius + 1);
            out[y * kWidth + x] = maximum ? best : float(sum / n);
        }
    return out;
}

TEST(NeighbourhoodStages, halos_add_up_and_each_step_repeats_its_own_edge) {
    auto source = std::make_unique<FormulaSource>(2);
    // Copied before the source is moved into the inner stage.
    const auto requests = source->requests;
    FocalParams mean, max;
    mean.radius = 1;
    max.stat = kFocalMax;
    max.radius = 2;
    // The inner stage runs first, so this is the maximum of means. The reference below has to nest
    // in the same order.
    std::unique_ptr<Stage> stage = make_focal_stage(
        make_focal_stage(std::move(source), mean, false), max, false);
    std::vector<bool> second_band = {false, true};
    narrow_stages(*stage, second_band);
    OneThreadRun run;
    stage->start(run.context);

    std::vector<float> band(std::size_t(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) band[y * kWidth + x] = value(1, x, y);
    // Each call clamps at its own input's edge. Away from the side edges, the mean at row 39 uses
    // rows 38, 39, 39, so its row term is 116, and the maximum repeats that. Extending only the
    // source by three rows would give a mean of 117 at row 40 and a different maximum.
    const std::vector<float> want = focal_reference(focal_reference(band, 1, false), 2, true);

    struct Case {
        // The expected request is the chunk plus 3 rows on each side, cut to the raster: rows 0 ..
        // 4 need -3 .. 7, cut to 0 .. 7 (8 rows), and rows 36 .. 39 need 33 .. 42, cut to 33 .. 39
        // (7 rows).
        int y0, rows, source_first, source_rows;
    };
    // Rows 10 .. 19 need rows 7 .. 22 of the source (halo 2 + 1); at the raster's
    // edges the request stops at the raster and the edge rows are repeated.
    for (const Case c : {Case{10, 10, 7, 16}, Case{0, 5, 0, 8}, Case{36, 4, 33, 7}}) {
        // The stage is started once and reused for chunks out of order, so old requests are
        // cleared to make front() this chunk's.
        requests->clear();
        std::vector<float> got(std::size_t(c.rows) * kWidth);
        // The first band was narrowed away, so it gets no buffer, and the source must see it as
        // null too.
        float* slices[2] = {nullptr, got.data()};
        stage->read_rows(0, c.y0, c.rows, slices);
        device::stream_synchronize(run.context.stream(0));
        ASSERT_EQ(requests->size(), 1u);
        EXPECT_EQ(requests->front().y0, c.source_first);
        EXPECT_EQ(requests->front().rows, c.source_rows);
        EXPECT_EQ(requests->front().bands, second_band);
        for (int r = 0; r < c.rows; ++r)
            for (int x = 0; x < kWidth; ++x)
                EXPECT_NEAR(got[r * kWidth + x], want[(c.y0 + r) * kWidth + x], 1e-3)
                    << x << ", " << c.y0 + r;
    }
}

TEST(Sinks, memory_sink_places_band_planes_by_row) {
    auto result = std::make_shared<RasterResult>();
    result->width = 3;
    result->height = 4;
    result->bands = 2;
    // The -1 fill appears in no chunk value, so it shows which pixels the sink left alone.
    result->data.assign(3 * 4 * 2, -1.0f);
    const ChunkSink sink = make_memory_sink(result);
    // Rows 2..3 of both bands: band 0 values 0..5, band 1 values 10..15.
    const std::vector<float> chunk = {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15};
    sink(3, 2, chunk.data(), 2);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(result->data[6 + i], float(i));
        // A plane holds 3 * 4 = 12 values and row 2 starts at 6, so band 1's part of the chunk
        // starts at 18.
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
    // The chunk is already queued when the sink returns, so one thread can push and then pop.
    ASSERT_TRUE(queue->pop(chunk));
    EXPECT_EQ(chunk.data, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(chunk.y_offset, 5);
    EXPECT_EQ(chunk.height, 2);
    queue->close();
    // After close the sink throws instead of queueing or waiting, which is how the producing run
    // learns that nobody reads its chunks.
    EXPECT_THROW(sink(1, 2, rows.data(), 7), RunCancelled);
}

}  // namespace
