// The standard pipeline's chunk loop: threads, delivery, failures.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "chain/plan_compiler.hpp"
#include "pipelines/standard_pipeline.hpp"

namespace fs = std::filesystem;
using namespace pf;

namespace {

constexpr int kWidth = 37;
constexpr int kHeight = 203;  // not a multiple of the 8-row strips

// Band 1 holds its row number at every pixel; strips of 8 rows, or 256 x 256
// tiles (taller than the raster).
std::string write_row_numbers(const fs::path& dir, bool tall_tiles = false, int height = kHeight) {
    GDALAllRegister();
    const std::string path =
        (dir / ((tall_tiles ? "rows_tiled_" : "rows_") + std::to_string(height) + ".tif")).string();
    const char* strips[] = {"BLOCKYSIZE=8", nullptr};
    const char* tiles[] = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", nullptr};
    const char** options = tall_tiles ? tiles : strips;
    GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
        path.c_str(), kWidth, height, 1, GDT_Float32, const_cast<char**>(options));
    std::vector<float> rows(std::size_t(kWidth) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < kWidth; ++x) rows[std::size_t(y) * kWidth + x] = float(y);
    EXPECT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, kWidth, height, rows.data(), kWidth,
                                             height, GDT_Float32, 0, 0, nullptr),
              CE_None);
    GDALClose(ds);
    return path;
}

SinkList only(ChunkSink sink) {
    SinkList sinks;
    sinks.add(std::move(sink));
    return sinks;
}

struct StandardPipeline : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("pixforge_std_" + std::to_string(::getpid()));
    std::string path;
    int saved_threads = omp_get_max_threads();
    void SetUp() override {
        fs::create_directories(dir);
        path = write_row_numbers(dir);
        omp_set_num_threads(4);  // more threads than cores: the loop must not care
    }
    void TearDown() override {
        omp_set_num_threads(saved_threads);
        fs::remove_all(dir);
    }
    PreparedRun run_for(const std::string& expression) {
        return prepare_run(Chain(path).algebra(expression));
    }
};

TEST_F(StandardPipeline, every_row_arrives_exactly_once_from_several_threads) {
    const PreparedRun run = run_for("B1 * 2");
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<int> deliveries(kHeight, 0);
    bool values_ok = true;
    ChunkSink sink = [&](std::int32_t width, std::int32_t rows, const float* data,
                         std::int32_t y0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let every thread take a chunk
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        for (int r = 0; r < rows; ++r) {
            ++deliveries[y0 + r];
            for (int x = 0; x < width; ++x) values_ok &= data[r * width + x] == 2.0f * (y0 + r);
        }
        EXPECT_EQ(width, kWidth);
    };
    run_engine_standard(run, only(sink), false);
    EXPECT_GT(threads.size(), 1u);
    EXPECT_TRUE(values_ok);
    for (int y = 0; y < kHeight; ++y) EXPECT_EQ(deliveries[y], 1) << "row " << y;
}

TEST_F(StandardPipeline, a_failing_chunk_stops_the_run_and_reaches_the_caller) {
    const PreparedRun run = run_for("B1");
    std::atomic<int> delivered{0};
    ChunkSink sink = [&](std::int32_t, std::int32_t, const float*, std::int32_t y0) {
        if (y0 == 0) throw std::runtime_error("sink failed at row 0");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++delivered;
    };
    try {
        run_engine_standard(run, only(sink), false);
        FAIL() << "the failure was swallowed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "sink failed at row 0");
    }
    // Chunk 0 fails first; the three other threads each finish at most the
    // chunk they hold, the remaining chunks are skipped.
    EXPECT_LE(delivered.load(), 3);

    // The engine is usable again after a failed run.
    std::atomic<int> rows{0};
    const ChunkSink counting = [&](std::int32_t, std::int32_t r, const float*, std::int32_t) {
        rows += r;
    };
    run_engine_standard(run, only(counting), false);
    EXPECT_EQ(rows.load(), kHeight);
}

TEST_F(StandardPipeline, a_raster_shorter_than_one_block_is_one_chunk_whatever_the_threads) {
    const std::string short_path = write_row_numbers(dir, true);
    const PreparedRun run = prepare_run(Chain(short_path).algebra("B1"));
    std::vector<std::pair<int, int>> chunks;
    std::mutex mutex;
    ChunkSink sink = [&](std::int32_t, std::int32_t rows, const float*, std::int32_t y0) {
        std::lock_guard<std::mutex> lock(mutex);
        chunks.emplace_back(y0, rows);
    };
    run_engine_standard(run, only(sink), false);  // four threads, one chunk
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], std::make_pair(0, kHeight));
}

TEST_F(StandardPipeline, clip_spans_of_a_workers_previous_chunk_never_leak_into_the_next) {
    // The raster has no georeferencing, so map coordinates are pixel coordinates
    // (y down). Box A covers rows 3 .. 11, columns 4 .. 10; box B rows 101 .. 104,
    // columns 20 .. 30: each worker's first chunk holds clipped rows its later
    // chunks do not have at the same chunk-local positions. Boxes C (rows 250 ..
    // 262) and D (rows 860 .. 870) straddle the 256-row groups in which a tall
    // chunk's span rows are staged.
    const auto box = [](double x0, double y0, double x1, double y1) {
        std::ostringstream out;
        out << "[[[" << x0 << "," << y0 << "],[" << x1 << "," << y0 << "],[" << x1 << "," << y1
            << "],[" << x0 << "," << y1 << "],[" << x0 << "," << y0 << "]]]";
        return out.str();
    };
    const std::string boxes =
        R"({"type":"MultiPolygon","coordinates":[)" + box(4.25, 2.75, 10.75, 11.75) + "," +
        box(20.25, 100.75, 30.75, 104.75) + "," + box(1.25, 249.75, 5.75, 262.75) + "," +
        box(30.25, 859.75, 35.75, 870.75) + "]}";
    const auto inside = [](int x, int y) {
        return (y >= 3 && y <= 11 && x >= 4 && x <= 10) ||
               (y >= 101 && y <= 104 && x >= 20 && x <= 30) ||
               (y >= 250 && y <= 262 && x >= 1 && x <= 5) ||
               (y >= 860 && y <= 870 && x >= 30 && x <= 35);
    };
    struct Case {
        int threads;
        int height;
    };
    // Two chunks on one worker; six chunks on three; 608-row chunks staged in groups.
    for (const Case c : {Case{1, kHeight}, Case{3, kHeight}, Case{1, 1203}}) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.height) + " rows");
        omp_set_num_threads(c.threads);
        const std::string rows_path = write_row_numbers(dir, false, c.height);
        const PreparedRun run = prepare_run(Chain(rows_path).algebra("B1 + 1").clip(boxes));
        std::vector<float> out(std::size_t(kWidth) * c.height, -1.0f);
        std::atomic<int> chunks{0};
        const ChunkSink sink = [&](std::int32_t width, std::int32_t rows, const float* data,
                                   std::int32_t y0) {
            std::copy(data, data + std::size_t(width) * rows,
                      out.begin() + std::size_t(y0) * width);
            ++chunks;
        };
        run_engine_standard(run, only(sink), false);
        EXPECT_GE(chunks.load(), 2 * c.threads);
        int wrong = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < kWidth; ++x)
                wrong += out[std::size_t(y) * kWidth + x] != (inside(x, y) ? float(y + 1) : 0.0f);
        EXPECT_EQ(wrong, 0);
    }
}

}  // namespace
