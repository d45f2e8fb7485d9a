#include "algebra/clip_mask.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iomanip>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "algebra/clip_mask_math.hpp"
#include "engine/device.hpp"
#include "zonal/zone_statistics.hpp"

namespace {

using pf::ClipShape;
using pf::DatasetInfo;
using pf::GpuSpanRow;

// Two grids. "Pixel grid": geotransform (0, 1, 0, 0, 0, 1), so map coordinates
// equal pixel coordinates. "North-up": (0, 1, 0, H, 0, -1), Y = H - row.
enum class Grid { pixel, north_up };

DatasetInfo make_grid(int width, int height, Grid kind) {
    DatasetInfo grid;
    grid.width = width;
    grid.height = height;
    const double pixel[6] = {0, 1, 0, 0, 0, 1};
    const double north_up[6] = {0, 1, 0, static_cast<double>(height), 0, -1};
    const double* gt = kind == Grid::pixel ? pixel : north_up;
    std::copy(gt, gt + 6, grid.geotransform);
    return grid;
}

// Rings are written in pixel coordinates and placed on the grid with its
// forward geotransform, so one shape reads the same on either grid.
using Ring = std::vector<std::pair<double, double>>;
using PolygonRings = std::vector<Ring>;  // exterior first, then holes

std::string ring_json(const DatasetInfo& grid, const Ring& ring) {
    const double* g = grid.geotransform;
    std::ostringstream out;
    out << std::setprecision(17) << "[";
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const double px = ring[i].first;
        const double py = ring[i].second;
        out << (i ? "," : "") << "[" << g[0] + px * g[1] + py * g[2] << ","
            << g[3] + px * g[4] + py * g[5] << "]";
    }
    out << "]";
    return out.str();
}

std::string rings_json(const DatasetInfo& grid, const PolygonRings& rings) {
    std::string text = "[";
    for (std::size_t i = 0; i < rings.size(); ++i)
        text += (i ? "," : "") + ring_json(grid, rings[i]);
    return text + "]";
}

std::string polygon(const DatasetInfo& grid, const PolygonRings& rings) {
    return R"({"type":"Polygon","coordinates":)" + rings_json(grid, rings) + "}";
}

std::string multipolygon(const DatasetInfo& grid, const std::vector<PolygonRings>& members) {
    std::string text = R"({"type":"MultiPolygon","coordinates":[)";
    for (std::size_t i = 0; i < members.size(); ++i)
        text += (i ? "," : "") + rings_json(grid, members[i]);
    return text + "]}";
}

// Closed axis-aligned rectangle from corner (x0, y0) to (x1, y1), pixel coordinates.
Ring rect(double x0, double y0, double x1, double y1) {
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}};
}

// An upside-down "U" in pixel rows: arms over columns 10..20 and 40..50 on
// rows 10..29, joined by a base on rows 30..39.
Ring u_shape() {
    return {{10, 10}, {20, 10}, {20, 30}, {40, 30}, {40, 10},
            {50, 10}, {50, 40}, {10, 40}, {10, 10}};
}

using Runs = std::vector<std::pair<int, int>>;
using RowRuns = std::map<int, Runs>;

// Every run of the shape, by row, for the rows of `grid`.
RowRuns as_row_runs(const ClipShape& spans, const DatasetInfo& grid) {
    std::vector<std::vector<pf::SpanRun>> runs;
    spans.runs_of_rows(0, grid.height, runs);
    RowRuns rows;
    for (int y = 0; y < grid.height; ++y)
        for (const pf::SpanRun& run : runs[std::size_t(y)])
            rows[y].emplace_back(run.x_first, run.x_last);
    return rows;
}

// The same runs on every row of first ... last.
void add_rows(RowRuns& rows, int first, int last, const Runs& runs) {
    for (int y = first; y <= last; ++y) rows[y] = runs;
}

RowRuns rows_with(int first, int last, const Runs& runs) {
    RowRuns rows;
    add_rows(rows, first, last, runs);
    return rows;
}

// The span rows a pipeline hands the mask for a chunk of `count` raster rows
// starting at `first_row`: index r holds raster row first_row + r.
std::vector<GpuSpanRow> chunk_span_rows(const ClipShape& spans, int first_row, int count) {
    std::vector<GpuSpanRow> rows(static_cast<std::size_t>(count));
    pf::stage_span_rows(spans, first_row, count, rows.data());
    return rows;
}

void apply_mask(std::vector<float>& values, int width, const std::vector<GpuSpanRow>& rows,
                float outside = 0.0f) {
    pf::device::Stream stream = pf::device::stream_create();
    pf::launch_apply_mask(values.data(), values.size(), width, rows.data(), outside, stream);
    pf::device::stream_synchronize(stream);
    pf::device::stream_destroy(stream);
}

// Equal including the sign of zero; any NaN matches any NaN.
::testing::AssertionResult same_float(float actual, float expected) {
    if (std::isnan(expected) && std::isnan(actual)) return ::testing::AssertionSuccess();
    if (actual == expected && std::signbit(actual) == std::signbit(expected)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "got " << actual << " (signbit " << std::signbit(actual) << "), want " << expected
           << " (signbit " << std::signbit(expected) << ")";
}

TEST(RasterizeClip, produces_the_runs_of_each_shape) {
    const DatasetInfo pixel64 = make_grid(64, 64, Grid::pixel);
    const DatasetInfo north64 = make_grid(64, 64, Grid::north_up);
    const DatasetInfo pixel16 = make_grid(16, 8, Grid::pixel);
    const DatasetInfo pixel32 = make_grid(32, 32, Grid::pixel);

    // A pixel is inside when its centre is: a polygon from column 10 to 20
    // covers columns 10 ... 19, from row 10 to 30 rows 10 ... 29.
    RowRuns u_runs = rows_with(10, 29, {{10, 19}, {40, 49}});
    add_rows(u_runs, 30, 39, {{10, 49}});

    // Right triangle with legs on row 0 and column 0: at row y's centre line the
    // hypotenuse is at x = 19.5 - y, the centre of column 19 - y.
    RowRuns triangle_runs;
    for (int y = 0; y < 20; ++y) triangle_runs[y] = {{0, 19 - y}};

    RowRuns hole_runs = rows_with(2, 11, {{2, 11}});
    add_rows(hole_runs, 5, 8, {{2, 4}, {9, 11}});

    struct Case {
        std::string name;
        DatasetInfo grid;
        std::string geojson;
        RowRuns expected;
    };
    const std::vector<Case> cases = {
        // Rows 20 ... 39 and columns 10 ... 29 have their centres inside.
        {"rectangle, pixel grid", pixel64, polygon(pixel64, {rect(10, 20, 30, 40)}),
         rows_with(20, 39, {{10, 29}})},
        {"rectangle, north-up grid", north64, polygon(north64, {rect(10, 20, 30, 40)}),
         rows_with(20, 39, {{10, 29}})},
        {"rectangle with Z coordinates, pixel grid", pixel64,
         R"({"type":"Polygon","coordinates":[[[10,20,7],[30,20,7],[30,40,7],[10,40,7],[10,20,7]]]})",
         rows_with(20, 39, {{10, 29}})},
        {"unclosed ring is closed, pixel grid", pixel64,
         R"({"type":"Polygon","coordinates":[[[10,20],[30,20],[30,40],[10,40]]]})",
         rows_with(20, 39, {{10, 29}})},
        {"U shape: two runs per arm row, north-up grid", north64, polygon(north64, {u_shape()}),
         u_runs},
        {"diagonal edge, pixel grid", pixel32,
         polygon(pixel32, {{{0, 0}, {20, 0}, {0, 20}, {0, 0}}}), triangle_runs},
        // Centres on the top edge (y 1.5) are in, on the bottom edge (3.5) out;
        // column centres 3.5 ... 9.5 lie within 2.7 ... 9.6.
        {"fractional corners, pixel grid", pixel16, polygon(pixel16, {rect(2.7, 1.5, 9.6, 3.5)}),
         rows_with(1, 2, {{3, 9}})},
        {"partly left clamps x_first, pixel grid", pixel16, polygon(pixel16, {rect(-5, 2, 8, 5)}),
         rows_with(2, 4, {{0, 7}})},
        {"entirely left has no runs, pixel grid",
         pixel16,
         polygon(pixel16, {rect(-20, 2, -5, 5)}),
         {}},
        {"partly right clamps x_last, pixel grid", pixel16, polygon(pixel16, {rect(10, 2, 30, 5)}),
         rows_with(2, 4, {{10, 15}})},
        {"partly above and below, pixel grid", pixel16, polygon(pixel16, {rect(3, -5, 6, 20)}),
         rows_with(0, 7, {{3, 5}})},
        {"entirely below, pixel grid", pixel16, polygon(pixel16, {rect(3, 9, 6, 20)}), {}},
        {"hole is outside, north-up grid", north64,
         polygon(north64, {rect(2, 2, 12, 12), rect(5, 5, 9, 9)}), hole_runs},
        // A row's runs come sorted, whatever the member order.
        {"multipolygon members, pixel grid", pixel32,
         multipolygon(pixel32, {{rect(20, 1, 25, 4)}, {rect(2, 1, 6, 4)}}),
         rows_with(1, 3, {{2, 5}, {20, 24}})},
        // Overlapping members are a union, not an even-odd pair.
        {"overlapping members merge, pixel grid", pixel32,
         multipolygon(pixel32, {{rect(2, 1, 10, 4)}, {rect(6, 1, 14, 4)}}),
         rows_with(1, 3, {{2, 13}})},
        {"point adds nothing, pixel grid", pixel16, R"({"type":"Point","coordinates":[4,4]})", {}},
        {"line adds nothing, pixel grid",
         pixel16,
         R"({"type":"LineString","coordinates":[[0,0],[10,5],[0,7]]})",
         {}},
        {"collection adds its polygons, pixel grid", pixel16,
         R"({"type":"GeometryCollection","geometries":[)" + polygon(pixel16, {rect(1, 1, 5, 5)}) +
             R"(,{"type":"Point","coordinates":[9,2]},{"type":"GeometryCollection","geometries":[)" +
             multipolygon(pixel16, {{rect(10, 6, 12, 8)}}) + "]}]}",
         [] {
             RowRuns rows = rows_with(1, 4, {{1, 4}});
             add_rows(rows, 6, 7, {{10, 11}});
             return rows;
         }()},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClipShape spans(c.grid.width, c.grid.height);
        pf::rasterize_clip(c.geojson, "", c.grid, spans);
        EXPECT_EQ(as_row_runs(spans, c.grid), c.expected);
    }
}

TEST(RasterizeClip, every_run_is_staged_or_the_row_is_refused) {
    // One-pixel-wide polygons side by side, all crossing rows 4 ... 6 (pixel grid).
    const auto stripes = [](const DatasetInfo& grid, int count) {
        std::vector<PolygonRings> members;
        for (int i = 0; i < count; ++i) members.push_back({rect(2 * i, 4, 2 * i + 1, 7)});
        return multipolygon(grid, members);
    };
    const DatasetInfo grid = make_grid(2300, 10, Grid::pixel);
    ClipShape fits(grid.width, grid.height);
    pf::rasterize_clip(stripes(grid, pf::kMaxSpansPerRow), "", grid, fits);
    const GpuSpanRow row = chunk_span_rows(fits, 5, 1).front();
    ASSERT_EQ(row.span_count, pf::kMaxSpansPerRow);
    for (int i = 0; i < pf::kMaxSpansPerRow; ++i) {
        ASSERT_EQ(row.spans[i].x_first, 2 * i) << "run " << i;
        ASSERT_EQ(row.spans[i].x_last, 2 * i) << "run " << i;
    }

    ClipShape too_many(grid.width, grid.height);
    pf::rasterize_clip(stripes(grid, 1100), "", grid, too_many);
    std::vector<std::vector<pf::SpanRun>> runs;
    too_many.runs_of_rows(5, 1, runs);
    EXPECT_EQ(runs.front().size(), 1100u);  // the shape keeps every run
    try {
        chunk_span_rows(too_many, 0, 8);
        ADD_FAILURE() << "a row was cut short";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "clip: row 4 has 1100 separate inside runs; a row can hold at most 1024");
    }
}

TEST(RasterizeClip, calls_on_one_map_add_up) {
    const DatasetInfo grid = make_grid(16, 8, Grid::north_up);
    ClipShape spans(grid.width, grid.height);
    pf::rasterize_clip(polygon(grid, {rect(2, 1, 5, 4)}), "", grid, spans);
    pf::rasterize_clip(polygon(grid, {rect(8, 3, 12, 6)}), "", grid, spans);

    RowRuns expected = rows_with(1, 2, {{2, 4}});
    expected[3] = {{2, 4}, {8, 11}};
    add_rows(expected, 4, 5, {{8, 11}});
    EXPECT_EQ(as_row_runs(spans, grid), expected);
}

TEST(RasterizeClip, rejects_text_that_is_not_polygons_quietly_saying_what_it_takes) {
    const DatasetInfo grid = make_grid(16, 8, Grid::pixel);
    struct Case {
        std::string text, why;
    };
    const std::vector<Case> cases = {
        {"", "the text is not JSON"},
        {"not json at all", "the text is not JSON"},
        {"{\"type\":\"Polygon\",", "the text is not JSON"},
        {"[1, 2, 3]", "the text is not an object"},
        {R"({"name":"no geometry here"})", "it has no \"type\""},
        {R"({"type":"Topology","objects":{}})", "type 'Topology'"},
        {R"({"type":"Polygon","coordinates":"none"})", "a geometry cannot be read"},
        {R"({"type":"FeatureCollection"})", "the FeatureCollection has no \"features\" array"},
        {R"({"type":"FeatureCollection","features":[{"type":"Polygon","coordinates":[]}]})",
         "a FeatureCollection member is not a Feature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ClipShape spans(grid.width, grid.height);
        ::testing::internal::CaptureStderr();
        try {
            pf::rasterize_clip(c.text, "", grid, spans);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()),
                      "clip: invalid GeoJSON: " + c.why +
                          "; give a Polygon, MultiPolygon, GeometryCollection, Feature or "
                          "FeatureCollection");
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(spans.polygon_count(), 0u);
    }
}

TEST(ApplyMask, keeps_inside_values_and_multiplies_outside_by_zero) {
    // Width 1: every pixel is its own chunk row, inside when its row holds the
    // run {0, 0}, outside when the row has no runs.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float value;
        bool inside;
        float expected;
    };
    const std::vector<Case> cases = {
        {3.5f, true, 3.5f},  {-5.0f, true, -5.0f},  {nan, true, nan},      {-inf, true, -inf},
        {7.0f, false, 0.0f}, {-5.0f, false, -0.0f}, {-0.0f, false, -0.0f}, {nan, false, nan},
        {inf, false, nan},   {-inf, false, nan},    {0.0f, false, 0.0f},
    };
    std::vector<float> values;
    std::vector<GpuSpanRow> rows(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        values.push_back(cases[i].value);
        if (cases[i].inside) rows[i].spans[rows[i].span_count++] = {0, 0};
    }
    apply_mask(values, 1, rows);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(same_float(values[i], cases[i].expected))
            << "value " << cases[i].value << (cases[i].inside ? " inside" : " outside");
    }
}

TEST(ApplyMask, reads_overlapping_unsorted_and_empty_runs) {
    const int width = 8;
    std::vector<GpuSpanRow> rows(3);
    rows[0].span_count = 2;
    rows[0].spans[0] = {5, 6};
    rows[0].spans[1] = {1, 2};
    rows[1].span_count = 2;
    rows[1].spans[0] = {0, 3};
    rows[1].spans[1] = {2, 4};  // overlaps the first run
    rows[2].span_count = 2;
    rows[2].spans[0] = {6, 3};  // x_last < x_first: covers nothing
    rows[2].spans[1] = {7, 7};
    const int inside[3][width] = {
        {0, 1, 1, 0, 0, 1, 1, 0},
        {1, 1, 1, 1, 1, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 1},
    };

    // Outside is 0 for a plain chain and missing (NaN) for a masked one.
    for (const float outside : {0.0f, std::numeric_limits<float>::quiet_NaN()}) {
        std::vector<float> values(3 * width);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = 1.0f + static_cast<float>(i);
        const std::vector<float> original = values;
        apply_mask(values, width, rows, outside);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < width; ++c) {
                const std::size_t i = static_cast<std::size_t>(r * width + c);
                EXPECT_TRUE(same_float(values[i], inside[r][c] ? original[i] : outside))
                    << "row " << r << " col " << c;
            }
        }
    }
}

TEST(ApplyMask, launches_nothing_without_pixels_or_spans) {
    std::vector<float> values = {1.0f, 2.0f, 3.0f, 4.0f};
    const std::vector<GpuSpanRow> rows(2);  // no runs: would zero everything
    pf::device::Stream stream = pf::device::stream_create();
    pf::launch_apply_mask(values.data(), 0, 2, rows.data(), 0.0f, stream);
    pf::launch_apply_mask(values.data(), values.size(), 2, nullptr, 0.0f, stream);
    pf::device::stream_synchronize(stream);
    pf::device::stream_destroy(stream);
    EXPECT_EQ(values, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
}

// Rasterise on a grid, mask the whole raster as one chunk, and compare with
// membership worked out from the shapes by hand.
TEST(ClipMask, keeps_exactly_the_pixels_inside) {
    const DatasetInfo grid = make_grid(60, 45, Grid::north_up);  // every case: north-up grid
    using Inside = std::function<bool(int col, int row)>;
    struct Case {
        std::string name;
        std::vector<std::string> clips;
        Inside inside;
    };
    const std::vector<Case> cases = {
        {"U shape masks the gap between the arms",
         {polygon(grid, {u_shape()})},
         [](int c, int r) {
             const bool arms = r >= 10 && r < 30 && ((c >= 10 && c < 20) || (c >= 40 && c < 50));
             const bool base = r >= 30 && r < 40 && c >= 10 && c < 50;
             return arms || base;
         }},
        {"hole pixels are masked",
         {polygon(grid, {rect(2, 2, 12, 12), rect(5, 5, 9, 9)})},
         [](int c, int r) {
             const bool hole = r >= 5 && r < 9 && c >= 5 && c < 9;
             return r >= 2 && r < 12 && c >= 2 && c < 12 && !hole;
         }},
        {"two clips keep the union",
         {polygon(grid, {rect(2, 1, 5, 4)}), polygon(grid, {rect(8, 3, 12, 6)})},
         [](int c, int r) {
             return (r >= 1 && r < 4 && c >= 2 && c < 5) || (r >= 3 && r < 6 && c >= 8 && c < 12);
         }},
        {"polygon left of the raster masks its rows",
         {polygon(grid, {rect(-20, 2, -5, 5)})},
         [](int, int) { return false; }},
        {"point masks everything",
         {R"({"type":"Point","coordinates":[4,40]})"},
         [](int, int) { return false; }},
        {"line masks everything",
         {R"({"type":"LineString","coordinates":[[0,45],[30,20]]})"},
         [](int, int) { return false; }},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClipShape spans(grid.width, grid.height);
        for (const std::string& clip : c.clips) pf::rasterize_clip(clip, "", grid, spans);

        std::vector<float> values(static_cast<std::size_t>(grid.width * grid.height));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = 1.0f + static_cast<float>(i);
        const std::vector<float> original = values;
        apply_mask(values, grid.width, chunk_span_rows(spans, 0, grid.height));

        int wrong = 0;
        for (int r = 0; r < grid.height; ++r) {
            for (int col = 0; col < grid.width; ++col) {
                const std::size_t i = static_cast<std::size_t>(r * grid.width + col);
                const float want = c.inside(col, r) ? original[i] : 0.0f;
                if (values[i] != want && ++wrong <= 5) {
                    ADD_FAILURE() << "row " << r << " col " << col << ": got " << values[i]
                                  << ", want " << want;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(ClipMask, span_rows_are_chunk_local) {
    // A chunk of raster rows 18 ... 23 on the pixel grid: span row r is chunk
    // row r, i.e. raster row 18 + r. The rectangle covers raster rows 20 ... 39.
    const DatasetInfo grid = make_grid(64, 64, Grid::pixel);
    ClipShape spans(grid.width, grid.height);
    pf::rasterize_clip(polygon(grid, {rect(10, 20, 30, 40)}), "", grid, spans);

    const int first_row = 18;
    const int chunk_rows = 6;
    std::vector<float> values(static_cast<std::size_t>(grid.width * chunk_rows), 2.0f);
    apply_mask(values, grid.width, chunk_span_rows(spans, first_row, chunk_rows));
    for (int r = 0; r < chunk_rows; ++r) {
        for (int c = 0; c < grid.width; ++c) {
            const bool inside = first_row + r >= 20 && c >= 10 && c < 30;
            EXPECT_EQ(values[static_cast<std::size_t>(r * grid.width + c)], inside ? 2.0f : 0.0f)
                << "chunk row " << r << " col " << c;
        }
    }
}

TEST(ClipMask, threads_mask_their_own_chunks_concurrently) {
    const DatasetInfo grid = make_grid(64, 64, Grid::pixel);
    ClipShape spans(grid.width, grid.height);
    pf::rasterize_clip(polygon(grid, {u_shape()}), "", grid, spans);

    // Each thread masks every 8-row chunk of its own copy of the raster, on its own stream.
    const int chunk_rows = 8;
    std::vector<std::vector<float>> rasters(4);
    std::vector<std::thread> threads;
    for (auto& raster : rasters) {
        raster.assign(static_cast<std::size_t>(grid.width * grid.height), 1.0f);
        threads.emplace_back([&raster, &spans, &grid] {
            pf::device::Stream stream = pf::device::stream_create();
            for (int round = 0; round < 20; ++round) {
                for (int y = 0; y < grid.height; y += chunk_rows) {
                    const std::vector<GpuSpanRow> rows = chunk_span_rows(spans, y, chunk_rows);
                    pf::launch_apply_mask(raster.data() + static_cast<std::size_t>(y * grid.width),
                                          static_cast<std::uint64_t>(grid.width * chunk_rows),
                                          grid.width, rows.data(), 0.0f, stream);
                }
            }
            pf::device::stream_synchronize(stream);
            pf::device::stream_destroy(stream);
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::vector<float> reference(static_cast<std::size_t>(grid.width * grid.height), 1.0f);
    apply_mask(reference, grid.width, chunk_span_rows(spans, 0, grid.height));
    for (const auto& raster : rasters) EXPECT_EQ(raster, reference);
}

// ------------------------------------------------------ zone accumulators
// The zones clip masks draw are measured by ZoneStatistics' accumulators.

// The statistics of one pixel.
pf::ZoneAccumulator pixel(double value) { return {1, value, value, 0.0, value, value}; }

// A zone of billions of pixels: partial accumulators of whole chunks merge
// into counts past 2^31, and the result keeps them exact in 64 bits.
TEST(ZoneAccumulator, counts_past_two_to_the_31_survive_merging_into_the_result) {
    struct Case {
        std::vector<double> values;  // one chunk's pixels
        int doublings;               // the chunk merged with itself this often
    };
    const std::vector<Case> cases = {
        {{1.0, 2.0, 3.0}, 30},          // 3 x 2^30 = 3221225472
        {{-4.5, 10.0}, 31},             // 2^32: a 32-bit count would read 0
        {{7.25}, 31},                   // 2^31: a signed 32-bit count would go negative
        {{1e6, 1e6 + 1, 1e6 + 3}, 32},  // 3 x 2^32, values far from zero
    };
    for (const Case& c : cases) {
        pf::ZoneAccumulator total;
        for (double v : c.values) total.merge(pixel(v));
        for (int d = 0; d < c.doublings; ++d) {
            const pf::ZoneAccumulator half = total;
            total.merge(half);
        }
        // What the pixels give directly: the chunk's statistics are the zone's.
        const double n = double(c.values.size());
        double sum = 0;
        for (double v : c.values) sum += v;
        const double mean = sum / n;
        double squares = 0;
        for (double v : c.values) squares += (v - mean) * (v - mean);
        const std::int64_t count = std::int64_t(c.values.size()) << c.doublings;

        const pf::ZoneResult r = total.result(3);
        EXPECT_EQ(r.zone_id, 3);
        EXPECT_EQ(r.count, count) << "doublings " << c.doublings;
        EXPECT_GT(r.count, std::int64_t{1} << 30);
        EXPECT_DOUBLE_EQ(r.sum, sum * std::ldexp(1.0, c.doublings));
        EXPECT_NEAR(r.mean, mean, 1e-9 * std::fabs(mean));
        EXPECT_NEAR(r.std_dev, std::sqrt(squares / n), 1e-9 * (1 + std::sqrt(squares / n)));
        EXPECT_EQ(r.min, *std::min_element(c.values.begin(), c.values.end()));
        EXPECT_EQ(r.max, *std::max_element(c.values.begin(), c.values.end()));
    }
    // Merging an empty accumulator changes nothing; an empty zone counts 0.
    pf::ZoneAccumulator empty, one = pixel(5.0);
    one.merge(empty);
    EXPECT_EQ(one.result(1).count, 1);
    EXPECT_EQ(empty.result(2).count, 0);
    EXPECT_TRUE(std::isnan(empty.result(2).mean));
}

// Groups of zone boxes: every two boxes touching a common cell end up in one
// group and the groups come out disjoint, however the joins cascade.
TEST(ZoneBoxes, boxes_sharing_a_cell_join_until_the_groups_share_none) {
    using pf::GridBox;
    struct Case {
        const char* what;
        std::vector<GridBox> boxes;
        int cell;  // cells are cell x cell pixels
        std::vector<GridBox> groups;
    };
    const std::vector<Case> cases = {
        {"far apart", {{50, 50, 10, 10}, {0, 0, 10, 10}}, 1, {{0, 0, 10, 10}, {50, 50, 10, 10}}},
        {"overlapping", {{0, 0, 10, 10}, {5, 5, 10, 10}}, 1, {{0, 0, 15, 15}}},
        {"side by side", {{0, 0, 10, 10}, {10, 0, 10, 10}}, 1, {{0, 0, 10, 10}, {10, 0, 10, 10}}},
        {"side by side, one cell", {{0, 0, 10, 10}, {10, 0, 10, 10}}, 32, {{0, 0, 20, 10}}},
        {"side by side, on a cell edge", {{0, 0, 16, 10}, {16, 0, 10, 10}}, 16,
         {{0, 0, 16, 10}, {16, 0, 10, 10}}},
        {"one cell across, another down", {{0, 0, 10, 10}, {12, 40, 10, 10}}, 32,
         {{0, 0, 10, 10}, {12, 40, 10, 10}}},
        // The third box joins the first, which then overlaps the second.
        {"cascade", {{0, 0, 10, 10}, {30, 0, 10, 10}, {5, 5, 30, 3}}, 1, {{0, 0, 40, 10}}},
        // A tall group still meets a box far down its last cell row, after
        // a box elsewhere came between them.
        {"tall", {{0, 0, 4, 40}, {20, 10, 4, 4}, {2, 35, 4, 4}}, 8,
         {{0, 0, 6, 40}, {20, 10, 4, 4}}},
        {"empty boxes dropped", {{3, 3, 0, 0}, {0, 0, 4, 4}, {8, 8, 5, 0}}, 1, {{0, 0, 4, 4}}},
    };
    for (const Case& c : cases) {
        const std::vector<GridBox> got = pf::group_boxes(c.boxes, c.cell, c.cell);
        ASSERT_EQ(got.size(), c.groups.size()) << c.what;
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_TRUE(got[k] == c.groups[k])
                << c.what << ": group " << k << " is " << got[k].x0 << "," << got[k].y0 << " "
                << got[k].width << "x" << got[k].rows;
    }
}

// Zones of a 37 x 29 pixel grid: two overlapping (the later wins), one with a
// hole, one of two parts far apart, and one outside the grid.
std::vector<ClipShape> overlapping_zones() {
    const auto square = [](double x0, double y0, double x1, double y1) {
        return std::vector<std::pair<double, double>>{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    };
    std::vector<ClipShape> zones(5, ClipShape(37, 29));
    zones[0].add_polygon({square(1.2, 0.4, 20.5, 17.7)});
    zones[1].add_polygon({square(10.3, 8.1, 30.6, 26.2), square(14.5, 12.5, 20.5, 18.5)});
    zones[2].add_polygon({{{25.2, 1.1}, {36.7, 9.3}, {27.4, 14.8}}});
    zones[3].add_polygon({square(0.5, 22.5, 4.5, 28.5)});
    zones[3].add_polygon({square(33.1, 20.2, 37.0, 29.0)});
    zones[4].add_polygon({square(50, 50, 60, 60)});
    return zones;
}

// The rows of a zone fold in row order whatever chunks bring them and in
// whatever order the chunks come, so the totals agree to the last bit; and
// they are the statistics of the pixels each zone wins.
TEST(ZoneStatistics, chunks_in_any_cut_and_order_give_the_same_bits) {
    const int width = 37, height = 29;
    const std::vector<ClipShape> zones = overlapping_zones();
    std::vector<float> values(std::size_t(width) * height);
    std::uint32_t seed = 12345;
    for (float& v : values) {  // far from zero: the order of adding shows
        seed = seed * 1664525u + 1013904223u;
        v = 5000.0f + float(seed >> 8) / float(1 << 24) * 3.0f;
    }
    values[5 * width + 7] = std::numeric_limits<float>::quiet_NaN();  // in zone 1
    // Chunk cuts (first rows), and the order the chunks are added in.
    struct Cut {
        const char* what;
        std::vector<int> starts;
        bool reversed;
    };
    const std::vector<Cut> cuts = {
        {"one chunk", {0}, false},
        {"rows one by one, last first", [] {
             std::vector<int> s(29);
             for (int y = 0; y < 29; ++y) s[std::size_t(y)] = y;
             return s;
         }(), true},
        {"uneven, last first", {0, 3, 4, 11, 12, 20, 27}, true},
        {"uneven, in order", {0, 7, 8, 9, 23}, false},
    };
    for (const bool skip_missing : {false, true}) {
        std::vector<std::vector<pf::ZoneAccumulator>> totals;
        for (const Cut& cut : cuts) {
            pf::ZoneStatistics statistics(zones, 0, height, 0, skip_missing);
            std::vector<std::pair<int, int>> chunks;
            for (std::size_t k = 0; k < cut.starts.size(); ++k)
                chunks.emplace_back(cut.starts[k],
                                    (k + 1 < cut.starts.size() ? cut.starts[k + 1] : height) -
                                        cut.starts[k]);
            if (cut.reversed) std::reverse(chunks.begin(), chunks.end());
            for (const auto& [y0, rows] : chunks)
                statistics.add_chunk(0, width, rows, values.data() + std::size_t(y0) * width, y0);
            totals.push_back(statistics.totals());
        }
        for (std::size_t c = 1; c < cuts.size(); ++c)
            for (std::size_t z = 0; z < zones.size(); ++z) {
                const pf::ZoneAccumulator &a = totals[c][z], &b = totals[0][z];
                const double got[] = {double(a.count), a.sum, a.mean, a.m2, a.min, a.max};
                const double want[] = {double(b.count), b.sum, b.mean, b.m2, b.min, b.max};
                for (int f = 0; f < 6; ++f)
                    EXPECT_TRUE(std::memcmp(&got[f], &want[f], sizeof(double)) == 0)
                        << cuts[c].what << ": zone " << z + 1 << " field " << f;
            }
        // The pixels each zone wins, measured directly in long double.
        std::vector<int> owner(values.size(), 0);
        std::vector<std::vector<pf::SpanRun>> runs;
        for (std::size_t z = 0; z < zones.size(); ++z) {
            zones[z].runs_of_rows(0, height, runs);
            for (int y = 0; y < height; ++y)
                for (const pf::SpanRun& run : runs[std::size_t(y)])
                    for (int x = run.x_first; x <= run.x_last; ++x)
                        owner[std::size_t(y) * width + x] = int(z + 1);
        }
        for (std::size_t z = 0; z < zones.size(); ++z) {
            std::vector<long double> mine;
            for (std::size_t i = 0; i < values.size(); ++i)
                if (owner[i] == int(z + 1) && !(skip_missing && std::isnan(values[i])))
                    mine.push_back(values[i]);
            const pf::ZoneResult r = totals[0][z].result(int(z + 1));
            ASSERT_EQ(r.count, std::int64_t(mine.size())) << "zone " << z + 1;
            if (mine.empty()) continue;
            long double sum = 0, squares = 0;
            for (long double v : mine) sum += v;
            const long double mean = sum / mine.size();
            for (long double v : mine) squares += (v - mean) * (v - mean);
            if (std::isnan(double(sum))) {  // zone 1 holds the NaN pixel
                EXPECT_TRUE(std::isnan(r.sum) && std::isnan(r.mean)) << "zone " << z + 1;
                continue;
            }
            EXPECT_NEAR(r.mean, double(mean), 1e-12 * 5000) << "zone " << z + 1;
            EXPECT_NEAR(r.std_dev, double(std::sqrt(squares / mine.size())), 1e-9)
                << "zone " << z + 1;
            EXPECT_EQ(r.min, double(*std::min_element(mine.begin(), mine.end())));
            EXPECT_EQ(r.max, double(*std::max_element(mine.begin(), mine.end())));
        }
    }
}

// A chunk must hold a zone's columns whole; rows that never came are missed
// loudly, not left out of the totals.
TEST(ZoneStatistics, a_zone_cut_by_a_chunk_or_missing_rows_is_refused) {
    const std::vector<ClipShape> zones = overlapping_zones();
    const std::vector<float> values(37 * 29, 1.0f);
    pf::ZoneStatistics cut(zones, 0, 29, 0);
    EXPECT_THROW(cut.add_chunk(0, 15, 29, values.data(), 0), std::logic_error);
    pf::ZoneStatistics part(zones, 0, 29, 0);
    part.add_chunk(0, 37, 10, values.data(), 0);
    EXPECT_THROW(part.totals(), std::logic_error);
    // A window of rows measures only its rows.
    pf::ZoneStatistics window(zones, 10, 20, 0);
    window.add_chunk(0, 37, 10, values.data(), 10);
    std::int64_t counted = 0;
    for (const pf::ZoneAccumulator& zone : window.totals()) counted += zone.count;
    std::vector<std::vector<pf::SpanRun>> runs;
    std::vector<bool> any(37 * 10, false);
    for (const ClipShape& zone : zones) {
        zone.runs_of_rows(10, 10, runs);
        for (int r = 0; r < 10; ++r)
            for (const pf::SpanRun& run : runs[std::size_t(r)])
                for (int x = run.x_first; x <= run.x_last; ++x) any[std::size_t(r) * 37 + x] = true;
    }
    EXPECT_EQ(counted, std::count(any.begin(), any.end(), true));
}

}  // namespace
