// The warp pipeline's worker cache and its sampling of a same-grid reprojection.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "chain/plan_compiler.hpp"
#include "engine/pipeline_caches.hpp"
#include "pipelines/chunk_warper.hpp"
#include "pipelines/warp_pipeline.hpp"
#include "utm_grid.hpp"

namespace fs = std::filesystem;
using namespace pf;

namespace {

// Writes a 200 x 100 GeoTIFF of known values and reprojects it onto its own CRS, so the expected
// output is the input itself. SetUp fills pixels and the file, run sends a whole plan through the
// engine and gathers the rows its sink receives, and the tests compare the result with pixels. One
// test calls run repeatedly and watches the warp cache between calls; the other drives a
// ChunkWarper directly.
struct WarpPipeline : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("pixforge_warp_" + std::to_string(::getpid()));
    std::string path;
    static constexpr int kWidth = 200, kHeight = 100;
    std::vector<float> pixels = std::vector<float>(std::size_t(kWidth) * kHeight);

    void SetUp() override {
        fs::create_directories(dir);
        GDALAllRegister();
        path = (dir / "utm.tif").string();
        const DatasetInfo grid = fixtures::utm_grid(1);
        GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
            path.c_str(), kWidth, kHeight, 1, GDT_Float32, nullptr);
        double gt[6];
        std::copy(grid.geotransform, grid.geotransform + 6, gt);
        ds->SetGeoTransform(gt);
        ds->SetProjection(grid.projection_wkt.c_str());
        // Neighbours differ by 1 along a row (996 wraps to 0) and by 200 or 797 down a column, so
        // a shift of one pixel shows.
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = float(i % 997);
        EXPECT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, kWidth, kHeight, pixels.data(),
                                                 kWidth, kHeight, GDT_Float32, 0, 0, nullptr),
                  CE_None);
        // Closing flushes the raster to disk, which has to happen before a plan opens the path.
        GDALClose(ds);
    }
    void TearDown() override {
        release_cache(PipelineKind::warp);
        fs::remove_all(dir);
    }

    std::vector<float> run(const std::string& resampling) {
        const PreparedRun prepared = prepare_run(
            Chain(path).reproject("EPSG:32633", 0, 0, resampling, -9999, 0, 0, 0, 0).algebra("B1"));
        // The source holds 0 to 996, so a row that is never delivered stays at -1 and fails the
        // comparison.
        std::vector<float> out(std::size_t(kWidth) * kHeight, -1.0f);
        std::mutex mutex;
        SinkList sinks;
        sinks.add([&](std::int32_t width, std::int32_t rows, const float* data, std::int32_t y0) {
            std::lock_guard<std::mutex> lock(mutex);
            // y0 places the rows whatever order they arrive in: y0 = 40 starts at element 8000.
            std::copy(data, data + std::size_t(width) * rows,
                      out.begin() + std::size_t(y0) * width);
        });
        run_engine_warp(prepared, sinks, false);
        return out;
    }
};

TEST_F(WarpPipeline, same_grid_gives_the_source_and_the_cache_follows_the_resampling) {
    // On its own grid every pixel centre maps onto a source pixel centre: nearest
    // and bilinear both give the source back.
    EXPECT_EQ(run("nearest"), pixels);
    // A reference, so the marker goes into the live cache and the later checks see what the runs
    // did to it.
    PipelineCache& cache = pipeline_cache(PipelineKind::warp);
    ASSERT_FALSE(cache.workers.empty());
    // A marker only a rebuild clears.
    cache.streams.push_back(device::make_stream());
    EXPECT_EQ(run("nearest"), pixels);
    EXPECT_EQ(cache.streams.size(), 1u) << "an identical run rebuilt the workers";
    const std::vector<float> bilinear = run("bilinear");
    EXPECT_TRUE(cache.streams.empty()) << "a new resampling reused workers made for another";
    // Bilinear weights are computed in floating point, hence a tolerance where nearest is compared
    // exactly.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        ASSERT_NEAR(bilinear[i], pixels[i], 1e-3) << "pixel " << i;
}

}  // namespace

namespace {

TEST_F(WarpPipeline, windows_larger_than_the_estimate_grow_the_store) {
    // A 1 x 1 estimate: every chunk needs more, and must still read every pixel.
    const PreparedRun prepared = prepare_run(
        Chain(path).reproject("EPSG:32633", 0, 0, "nearest", -9999, 0, 0, 0, 0).algebra("B1"));
    ChunkWarper warper(prepared, 1, 1, 1, CancelToken::never());
    std::vector<float> rows(std::size_t(kWidth) * 7);
    float* slices[] = {rows.data()};
    // Output rows 40 to 46: rows[0] must equal pixels[8000], which is 8000 % 997 = 24.
    warper.warp_rows(0, 40, 7, slices, nullptr);
    // Wait for queued device work before the host reads rows.
    device::stream_synchronize(nullptr);
    for (int r = 0; r < 7; ++r)
        for (int x = 0; x < kWidth; ++x)
            ASSERT_EQ(rows[std::size_t(r) * kWidth + x], pixels[std::size_t(40 + r) * kWidth + x]);
}

}  // namespace
