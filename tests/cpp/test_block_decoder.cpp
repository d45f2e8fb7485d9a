// Direct block decoding checked two ways: GeoTIFFs written by GDAL, whose
// blocks are located by reading the file's own TIFF directory and decoded here,
// must match GDAL's RasterIO of the same windows; and hand-made streams whose
// decoded bytes are worked out by hand.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "io/block_decoder.hpp"
#include "io/block_layout.hpp"
#include "io/dataset_probe.hpp"
#include "io/inflated_block_cache.hpp"
#include "io/raster_source.hpp"

namespace fs = std::filesystem;
using pf::BlockCoding;
using pf::BlockShape;
using pf::DatasetInfo;
using pf::PixelWindow;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::int32_t kInt8 = 14;  // GDT_Int8 of GDAL 3.7 and later

// ---- reading a classic little-endian TIFF's block lists ----------------------

std::uint64_t read_le(const Bytes& file, std::size_t at, int size) {
    if (at + size > file.size()) throw std::runtime_error("TIFF directory runs past the file");
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | file[at + i];
    return value;
}

// The values of one SHORT, LONG or LONG8 array tag of the first directory.
std::vector<std::uint64_t> tiff_array(const Bytes& file, std::uint16_t wanted) {
    if (read_le(file, 0, 2) != 0x4949 || read_le(file, 2, 2) != 42)
        throw std::runtime_error("not a classic little-endian TIFF");
    const std::size_t ifd = read_le(file, 4, 4);
    const std::size_t entries = read_le(file, ifd, 2);
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t at = ifd + 2 + 12 * e;
        if (read_le(file, at, 2) != wanted) continue;
        const std::uint64_t type = read_le(file, at + 2, 2);
        const int size = type == 3 ? 2 : type == 4 ? 4 : type == 16 ? 8 : 0;
        if (size == 0) throw std::runtime_error("unexpected TIFF field type");
        const std::size_t count = read_le(file, at + 4, 4);
        const std::size_t values = count * size <= 4 ? at + 8 : read_le(file, at + 8, 4);
        std::vector<std::uint64_t> out;
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(read_le(file, values + i * size, size));
        return out;
    }
    return {};
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- GeoTIFF fixtures ----------------------------------------------------------

// Distinct values per band and pixel that use each type's range: sign, high
// bits (so differencing wraps), fractions, and integers beyond float precision.
double sample_value(GDALDataType type, int band, int x, int y) {
    const std::uint64_t mix = std::uint64_t(x) * 2477 + std::uint64_t(y) * 7919 + band * 10007;
    const std::uint64_t wide =
        std::uint64_t(x) * 123456791ull + std::uint64_t(y) * 2654435761ull + band * 97;
    const double wave = std::sin(x * 0.37 + y * 0.11 + band);
    switch (type) {
        case GDT_Byte:
            return double((x * 7 + y * 13 + band * 71) % 256);
        case GDT_UInt16:
            return double(mix % 65536);
        case GDT_Int16:
            return double(mix % 65536) - 32768;
        case GDT_UInt32:
            return double(wide % 4294967296ull);
        case GDT_Int32:
            return double(wide % 4294967296ull) - 2147483648.0;
        case GDT_Float32:
            return wave * 1000.0 + x * 0.001;
        default:
            return wave * 1e5 + y * 1e-7;
    }
}

struct TiffCase {
    const char* name;
    GDALDataType type;
    int bands;
    std::vector<std::string> options;
};

const int kWidth = 45;   // a multiple of neither 16 nor 32 nor 8
const int kHeight = 38;  // so edge tiles are padded and the last strip is short

const std::vector<TiffCase>& tiff_cases() {
    static const std::vector<TiffCase> cases = {
        {"byte_none_strips", GDT_Byte, 1, {"BLOCKYSIZE=8"}},
        {"byte_deflate_tiles_band",
         GDT_Byte,
         3,
         {"COMPRESS=DEFLATE", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "INTERLEAVE=BAND"}},
        {"byte_zstd_pred2_tiles_pixel",
         GDT_Byte,
         3,
         {"COMPRESS=ZSTD", "PREDICTOR=2", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16",
          "INTERLEAVE=PIXEL"}},
        {"uint16_deflate_pred2_tiles_pixel",
         GDT_UInt16,
         3,
         {"COMPRESS=DEFLATE", "PREDICTOR=2", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16",
          "INTERLEAVE=PIXEL"}},
        {"uint16_zstd_pred2_strips_pixel",
         GDT_UInt16,
         3,
         {"COMPRESS=ZSTD", "PREDICTOR=2", "BLOCKYSIZE=8", "INTERLEAVE=PIXEL"}},
        {"int16_packbits_tiles_band",
         GDT_Int16,
         2,
         {"COMPRESS=PACKBITS", "TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=32", "INTERLEAVE=BAND"}},
        {"int16_deflate_pred2_strips_band",
         GDT_Int16,
         2,
         {"COMPRESS=DEFLATE", "PREDICTOR=2", "BLOCKYSIZE=8", "INTERLEAVE=BAND"}},
        {"uint32_zstd_pred2_tiles_band",
         GDT_UInt32,
         3,
         {"COMPRESS=ZSTD", "PREDICTOR=2", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16",
          "INTERLEAVE=BAND"}},
        {"int32_none_tiles_pixel",
         GDT_Int32,
         2,
         {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "INTERLEAVE=PIXEL"}},
        {"int32_deflate_pred2_strips_pixel",
         GDT_Int32,
         3,
         {"COMPRESS=DEFLATE", "PREDICTOR=2", "BLOCKYSIZE=8", "INTERLEAVE=PIXEL"}},
        {"float32_deflate_pred3_tiles_pixel",
         GDT_Float32,
         3,
         {"COMPRESS=DEFLATE", "PREDICTOR=3", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16",
          "INTERLEAVE=PIXEL"}},
        {"float32_zstd_pred3_strips_band",
         GDT_Float32,
         3,
         {"COMPRESS=ZSTD", "PREDICTOR=3", "BLOCKYSIZE=8", "INTERLEAVE=BAND"}},
        {"float32_packbits_strips_pixel",
         GDT_Float32,
         2,
         {"COMPRESS=PACKBITS", "BLOCKYSIZE=8", "INTERLEAVE=PIXEL"}},
        {"float64_deflate_pred3_tiles_band",
         GDT_Float64,
         2,
         {"COMPRESS=DEFLATE", "PREDICTOR=3", "TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=32",
          "INTERLEAVE=BAND"}},
        {"float64_none_strips_pixel", GDT_Float64, 3, {"BLOCKYSIZE=8", "INTERLEAVE=PIXEL"}},
        {"float64_zstd_pred3_strips_pixel",
         GDT_Float64,
         3,
         {"COMPRESS=ZSTD", "PREDICTOR=3", "BLOCKYSIZE=8", "INTERLEAVE=PIXEL"}},
    };
    return cases;
}

struct GeoTiffBlocks : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        GDALAllRegister();
        dir = fs::temp_directory_path() / ("pixforge_blocks_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write_tiff(const TiffCase& c) {
        const std::string path = (dir / (std::string(c.name) + ".tif")).string();
        std::vector<const char*> opts;
        for (const std::string& o : c.options) opts.push_back(o.c_str());
        opts.push_back(nullptr);
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
        GDALDataset* ds = driver->Create(path.c_str(), kWidth, kHeight, c.bands, c.type,
                                         const_cast<char**>(opts.data()));
        if (ds == nullptr) throw std::runtime_error("GDAL could not create " + path);
        std::vector<double> values(std::size_t(kWidth) * kHeight);
        for (int b = 0; b < c.bands; ++b) {
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x)
                    values[std::size_t(y) * kWidth + x] = sample_value(c.type, b, x, y);
            if (ds->GetRasterBand(b + 1)->RasterIO(GF_Write, 0, 0, kWidth, kHeight, values.data(),
                                                   kWidth, kHeight, GDT_Float64, 0, 0,
                                                   nullptr) != CE_None)
                throw std::runtime_error("GDAL could not write " + path);
        }
        GDALClose(ds);
        return path;
    }
};

std::vector<float> gdal_window(GDALDataset& ds, int band, const PixelWindow& w) {
    std::vector<float> out(std::size_t(w.width) * w.rows);
    if (ds.GetRasterBand(band + 1)->RasterIO(GF_Read, w.x0, w.y0, w.width, w.rows, out.data(),
                                             w.width, w.rows, GDT_Float32, 0, 0,
                                             nullptr) != CE_None)
        throw std::runtime_error("GDAL could not read the window");
    return out;
}

TEST_F(GeoTiffBlocks, decoded_windows_match_gdal) {
    // Scratch shared by every block of every case, as a reader thread keeps it.
    Bytes scratch;
    std::vector<float> decoded;
    for (const TiffCase& c : tiff_cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = write_tiff(c);
        DatasetInfo info = pf::probe_dataset(path);
        const Bytes file = read_file(path);
        const std::vector<std::uint64_t> tile_offsets = tiff_array(file, 324);
        ASSERT_EQ(info.tiled, !tile_offsets.empty()) << "fixture not stored as intended";
        if (info.tiled) {
            info.tile_offsets = tile_offsets;
            info.tile_byte_counts = tiff_array(file, 325);
        } else {
            info.strip_offsets = tiff_array(file, 273);
            info.strip_byte_counts = tiff_array(file, 279);
        }
        // GDAL drops creation options it cannot honour; each case must be stored as named.
        for (const std::string& o : c.options) {
            const std::string key = o.substr(0, o.find('=')), value = o.substr(o.find('=') + 1);
            if (key == "COMPRESS") {
                ASSERT_EQ(info.compression, value);
            }
            if (key == "PREDICTOR") {
                ASSERT_EQ(info.predictor, std::stoi(value));
            }
            if (key == "INTERLEAVE" && c.bands > 1) {
                ASSERT_EQ(info.interleave, value);
            }
        }
        ASSERT_TRUE(pf::block_decodable(info));
        const BlockCoding coding{info.compression, info.predictor, info.data_type, {}};

        const pf::GdalDatasetPtr ds = pf::open_read_only(path);
        ASSERT_TRUE(ds);
        const int n = c.bands;
        std::vector<std::int32_t> all;
        for (int b = 0; b < n; ++b) all.push_back(b);
        const std::vector<std::vector<std::int32_t>> band_lists = {
            all,
            n == 1 ? std::vector<std::int32_t>{0} : std::vector<std::int32_t>{n - 1, 0},
            {0, n - 1, 0},  // a band named twice fills both slices
        };
        const std::vector<PixelWindow> windows = {
            {0, 0, kWidth, kHeight},            // every block, edge padding included
            {5, 7, 20, 19},                     // crosses block boundaries both ways
            {kWidth - 11, kHeight - 9, 11, 9},  // the right and bottom blocks only
            {kWidth - 1, kHeight - 1, 1, 1},
        };
        // Two ways to the slices: the whole block decoded then scattered, and
        // only the window's samples decoded straight into them (the reader's way).
        for (const bool direct : {false, true})
        for (const auto& bands : band_lists) {
            for (const PixelWindow& w : windows) {
                SCOPED_TRACE(std::string(direct ? "direct" : "scattered") + " window " +
                             std::to_string(w.x0) + "," + std::to_string(w.y0) + " " +
                             std::to_string(w.width) + "x" + std::to_string(w.rows) +
                             ", first band " + std::to_string(bands[0]));
                const std::size_t cells = std::size_t(w.width) * w.rows;
                std::vector<std::vector<float>> slices(
                    bands.size(),
                    std::vector<float>(cells, std::numeric_limits<float>::quiet_NaN()));
                std::vector<float*> pointers;
                for (auto& s : slices) pointers.push_back(s.data());

                for (const pf::BlockRequest& r : pf::select_blocks(info, bands, w)) {
                    ASSERT_LE(r.offset + r.byte_count, file.size());
                    if (direct) {
                        pf::decode_block_to(
                            file.data() + r.offset, r.byte_count,
                            pf::block_shape(info, r.block_index), coding, scratch,
                            pf::place_block(info, r.block_index, bands, w, pointers.data()));
                        continue;
                    }
                    pf::decode_block(file.data() + r.offset, r.byte_count,
                                     pf::block_shape(info, r.block_index), coding, scratch,
                                     decoded);
                    pf::scatter_block(info, r.block_index, decoded.data(), bands, w,
                                      pointers.data());
                }
                for (std::size_t k = 0; k < bands.size(); ++k) {
                    const std::vector<float> expected = gdal_window(*ds, bands[k], w);
                    std::size_t wrong = 0, first = cells;
                    for (std::size_t i = 0; i < cells; ++i)
                        if (std::memcmp(&slices[k][i], &expected[i], sizeof(float)) != 0) {
                            if (wrong++ == 0) first = i;
                        }
                    EXPECT_EQ(wrong, 0u)
                        << "slice " << k << " (band " << bands[k] << "), first at " << first
                        << ": got " << (first < cells ? slices[k][first] : 0.f) << " want "
                        << (first < cells ? expected[first] : 0.f);
                }
            }
        }
    }
}

// Windows that cut through blocks, read by several threads at once and over
// again, so that blocks come from the kept copies (and are evicted and their
// buffers reused) as often as they are read from the file: every slice must
// still be GDAL's.
TEST_F(GeoTiffBlocks, windows_cutting_blocks_from_several_threads_match_gdal) {
    const char* names[] = {"uint16_deflate_pred2_tiles_pixel", "float32_deflate_pred3_tiles_pixel",
                           "int16_packbits_tiles_band", "uint16_zstd_pred2_strips_pixel",
                           "int32_none_tiles_pixel"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const TiffCase* c = nullptr;
        for (const TiffCase& candidate : tiff_cases())
            if (std::string(candidate.name) == name) c = &candidate;
        ASSERT_NE(c, nullptr);
        const std::string path = write_tiff(*c);
        const DatasetInfo info = pf::probe_dataset(path);
        ASSERT_TRUE(pf::block_decodable(info));
        const std::vector<std::int32_t> bands = {c->bands - 1, 0};
        constexpr int kThreads = 3;
        const pf::CancelToken cancel;
        const auto source = pf::open_raster_source(path, info, bands, kThreads, cancel);
        const pf::GdalDatasetPtr ds = pf::open_read_only(path);
        ASSERT_TRUE(ds);
        std::vector<PixelWindow> windows;
        for (int pass = 0; pass < 2; ++pass)
            for (int k = 0; k < 12; ++k)
                windows.push_back({(k * 7) % 24, (k * 5 + pass * 3) % 30, 21, 9});
        std::vector<std::vector<std::vector<float>>> read(windows.size());
        std::vector<std::string> errors(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                try {
                    for (std::size_t i = std::size_t(t); i < windows.size(); i += kThreads) {
                        const PixelWindow& w = windows[i];
                        read[i].assign(bands.size(),
                                       std::vector<float>(std::size_t(w.width) * w.rows));
                        std::vector<float*> slices;
                        for (auto& slice : read[i]) slices.push_back(slice.data());
                        source->read_window(t, w.x0, w.y0, w.width, w.rows, slices.data());
                    }
                } catch (const std::exception& e) {
                    errors[std::size_t(t)] = e.what();
                }
            });
        for (std::thread& thread : threads) thread.join();
        for (const std::string& error : errors) ASSERT_EQ(error, "");
        for (std::size_t i = 0; i < windows.size(); ++i)
            for (std::size_t k = 0; k < bands.size(); ++k)
                ASSERT_EQ(read[i][k], gdal_window(*ds, bands[k], windows[i]))
                    << "window " << i << ", slice " << k;
    }
}

// A kept block stays whole while a reader holds it, even once evicted; only
// the buffers of blocks nobody holds are handed out again.
TEST(InflatedBlockCache, evicts_the_oldest_and_reuses_only_unheld_buffers) {
    pf::InflatedBlockCache cache(8);
    cache.keep(1, {1, 1, 1, 1});
    cache.keep(2, {2, 2, 2, 2});
    cache.keep(2, {9, 9, 9, 9});  // kept already: the first copy stays
    const pf::InflatedBlockCache::Block held = cache.find(1);
    ASSERT_TRUE(held);
    cache.keep(3, {3, 3, 3, 3});  // evicts 1, which is held
    cache.keep(4, {4, 4, 4, 4});  // evicts 2, which is not
    EXPECT_FALSE(cache.find(1));
    EXPECT_FALSE(cache.find(2));
    EXPECT_EQ(*cache.find(3), std::vector<std::uint8_t>({3, 3, 3, 3}));
    EXPECT_EQ(*held, std::vector<std::uint8_t>({1, 1, 1, 1}));
    EXPECT_EQ(cache.spare(), std::vector<std::uint8_t>({2, 2, 2, 2}));
    EXPECT_TRUE(cache.spare().empty());
    cache.keep(5, std::vector<std::uint8_t>(9, 5));  // larger than the whole cache
    EXPECT_FALSE(cache.find(5));
    EXPECT_TRUE(cache.find(4));
}

// ---- layout on a small grid worked out by hand -------------------------------

// 10 x 7 pixels: 4 x 3 tiles make 3 across and 3 down (9 per plane); strips of
// 3 rows make 3 per band, the last one row tall.
DatasetInfo grid_info(bool tiled, const char* interleave, int bands, std::size_t listed) {
    DatasetInfo info;
    info.width = 10;
    info.height = 7;
    info.band_count = bands;
    info.interleave = interleave;
    info.tiled = tiled;
    info.block_width = tiled ? 4 : 10;
    info.block_height = 3;
    info.rows_per_strip = 3;
    info.data_type = GDT_Float32;
    std::vector<std::uint64_t> offsets, counts;
    for (std::size_t i = 0; i < listed; ++i) {
        offsets.push_back(1000 + 10 * i);
        counts.push_back(5 + i);
    }
    (tiled ? info.tile_offsets : info.strip_offsets) = offsets;
    (tiled ? info.tile_byte_counts : info.strip_byte_counts) = counts;
    return info;
}

TEST(BlockLayout, selects_the_blocks_a_window_touches_in_order) {
    struct Case {
        const char* name;
        bool tiled;
        const char* interleave;
        std::size_t listed;
        PixelWindow window;
        std::vector<std::int32_t> bands;
        std::vector<std::uint64_t> indices;
    };
    const std::vector<Case> cases = {
        // Columns 5..8 are tile columns 1..2, rows 2..4 tile rows 0..1.
        {"tiles_pixel", true, "PIXEL", 9, {5, 2, 4, 3}, {2, 0}, {1, 2, 4, 5}},
        // Plane 2 starts at 18: each position lists band 2's tile, then band 0's.
        {"tiles_band", true, "BAND", 27, {5, 2, 4, 3}, {2, 0}, {19, 1, 20, 2, 22, 4, 23, 5}},
        {"tiles_band_repeated", true, "BAND", 27, {0, 0, 4, 3}, {1, 1}, {9}},
        {"tiles_band_whole", true, "BAND", 27, {0, 0, 10, 7}, {0}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        // Plane 2 holds 18..26 but the list stops at 20.
        {"tiles_short_list", true, "BAND", 20, {0, 0, 10, 7}, {2}, {18, 19}},
        // Rows 5..6 are tile row 1..2, column 8..9 tile column 2; nothing past the raster.
        {"tiles_window_past_raster", true, "PIXEL", 9, {8, 5, 10, 10}, {0}, {5, 8}},
        // Rows 2..5 are strips 0..1; band 1's strips start at 3.
        {"strips_band", false, "BAND", 9, {0, 2, 10, 4}, {1, 0}, {3, 4, 0, 1}},
        {"strips_band_repeated", false, "BAND", 9, {2, 6, 3, 1}, {2, 0, 2}, {8, 2}},
        {"strips_pixel", false, "PIXEL", 3, {3, 6, 2, 1}, {1, 0}, {2}},
        {"empty_window", true, "PIXEL", 9, {3, 3, 0, 2}, {0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DatasetInfo info = grid_info(c.tiled, c.interleave, 3, c.listed);
        const std::vector<pf::BlockRequest> requests = pf::select_blocks(info, c.bands, c.window);
        std::vector<std::uint64_t> indices;
        for (const pf::BlockRequest& r : requests) {
            indices.push_back(r.block_index);
            EXPECT_EQ(r.offset, 1000 + 10 * r.block_index);
            EXPECT_EQ(r.byte_count, 5 + r.block_index);
        }
        EXPECT_EQ(indices, c.indices);
    }
}

TEST(BlockLayout, block_shape_is_full_tiles_and_short_last_strips) {
    struct Case {
        bool tiled;
        const char* interleave;
        std::uint64_t index;
        int width, rows, samples;
    };
    const std::vector<Case> cases = {
        {true, "PIXEL", 8, 4, 3, 3},  // the corner tile is stored full size
        {true, "BAND", 20, 4, 3, 1},  {false, "BAND", 1, 10, 3, 1},
        {false, "BAND", 2, 10, 1, 1},  // rows 6..6
        {false, "BAND", 5, 10, 1, 1},  // band 1's last strip
        {false, "BAND", 6, 10, 3, 1}, {false, "PIXEL", 2, 10, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.interleave) + (c.tiled ? " tile " : " strip ") +
                     std::to_string(c.index));
        const BlockShape shape = pf::block_shape(grid_info(c.tiled, c.interleave, 3, 27), c.index);
        EXPECT_EQ(shape.width, c.width);
        EXPECT_EQ(shape.rows, c.rows);
        EXPECT_EQ(shape.samples, c.samples);
    }
}

// A 5 x 5 raster of 4 x 4 tiles: the corner tile holds one real pixel, (4, 4),
// and padding everywhere else, which must stay out of the slices.
TEST(BlockLayout, scatter_writes_only_pixels_inside_window_and_raster) {
    const float kUntouched = -1.f, kPadding = 999.f;
    const PixelWindow whole{0, 0, 5, 5}, beyond{0, 0, 8, 8};
    const std::size_t guard = 16;  // cells after each slice that must survive
    struct Case {
        const char* name;
        const char* interleave;
        std::uint64_t index;  // the corner tile: position 3 of plane 0 or 1
        std::vector<std::int32_t> bands;
        PixelWindow window;
        std::size_t cell;           // where pixel (4, 4) lands in a slice
        std::vector<float> corner;  // what each slice's cell ends up as
    };
    const std::vector<Case> cases = {
        // Pixel (4, 4) holds 1 in band 0 and 2 in band 1.
        {"pixel", "PIXEL", 3, {1, 0}, whole, 24, {2.f, 1.f}},
        {"pixel_repeated", "PIXEL", 3, {1, 1, 0}, whole, 24, {2.f, 2.f, 1.f}},
        // Plane 1's corner tile reaches only the slices of band 1.
        {"band", "BAND", 4 + 3, {1, 1, 0}, whole, 24, {2.f, 2.f, kUntouched}},
        // A window reaching past the raster still gets no padding.
        {"pixel_window_past_raster", "PIXEL", 3, {0}, beyond, 4 * 8 + 4, {1.f}},
        {"band_window_past_raster", "BAND", 4 + 3, {1}, beyond, 4 * 8 + 4, {2.f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DatasetInfo info;
        info.width = info.height = 5;
        info.block_width = info.block_height = 4;
        info.tiled = true;
        info.band_count = 2;
        info.interleave = c.interleave;
        const bool pixel = info.pixel_interleaved();
        const int samples = pixel ? 2 : 1;
        std::vector<float> tile(16 * samples, kPadding);
        if (pixel) {
            tile[0] = 1.f;
            tile[1] = 2.f;
        } else {
            tile[0] = 2.f;
        }
        const std::size_t cells = std::size_t(c.window.width) * c.window.rows;
        std::vector<std::vector<float>> slices(c.bands.size(),
                                               std::vector<float>(cells + guard, kUntouched));
        std::vector<float*> pointers;
        for (auto& s : slices) pointers.push_back(s.data());
        pf::scatter_block(info, c.index, tile.data(), c.bands, c.window, pointers.data());
        for (std::size_t k = 0; k < slices.size(); ++k) {
            for (std::size_t i = 0; i < slices[k].size(); ++i)
                EXPECT_EQ(slices[k][i], i == c.cell ? c.corner[k] : kUntouched)
                    << "slice " << k << " cell " << i;
        }
    }
}

TEST(BlockLayout, scatter_places_an_inner_window_row_major) {
    // One 4 x 3 pixel-interleaved tile (tile 4: columns 4..7, rows 3..5) into
    // the window columns 6..8, rows 5..6; the tile's value is 100 * band + 10 * row + column.
    DatasetInfo info = grid_info(true, "PIXEL", 2, 9);
    std::vector<float> tile(4 * 3 * 2);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            for (int b = 0; b < 2; ++b)
                tile[(y * 4 + x) * 2 + b] = 100.f * b + 10 * (3 + y) + 4 + x;
    const PixelWindow window{6, 5, 3, 2};
    std::vector<float> band1(6, -1.f);
    float* slices[] = {band1.data()};
    pf::scatter_block(info, 4, tile.data(), {1}, window, slices);
    // Row 5 gets columns 6 and 7 from this tile; column 8 and row 6 are other tiles'.
    EXPECT_EQ(band1, (std::vector<float>{156.f, 157.f, -1.f, -1.f, -1.f, -1.f}));
}

// Block lists come from the file and are not trusted to size buffers: a block
// that could not decode to its size from what the file holds refuses the file.
TEST(BlockLayout, blocks_larger_than_their_codec_allows_are_refused) {
    DatasetInfo info;
    info.width = info.height = 100;
    info.tiled = true;
    info.block_width = info.block_height = 65536;
    info.data_type = GDT_Byte;
    info.tile_offsets = {8};
    struct Case {
        const char* name;
        const char* compression;
        std::uint64_t byte_count, file_size;
        int nbits;
        bool refused;
    };
    const std::uint64_t tile = 65536ull * 65536;
    const std::vector<Case> cases = {
        {"deflate_tiny", "DEFLATE", 1000, 3000, 0, true},
        {"deflate_possible", "DEFLATE", tile / 1000, 0, 0, false},
        // A count past the file's size counts as the file's size.
        {"deflate_count_beyond_file", "DEFLATE", tile / 1000, 3000, 0, true},
        {"zstd_possible", "ZSTD", tile / 30000, 0, 0, false},
        {"packbits_tiny", "PACKBITS", tile / 100, 0, 0, true},
        {"none_short", "NONE", tile - 1, 0, 0, true},
        {"none_whole", "NONE", tile, 0, 0, false},
        {"lzw_tiny", "LZW", 100, 0, 0, true},
        // One bit a sample: an eighth of the bytes.
        {"none_one_bit", "NONE", tile / 8, 0, 1, false},
        {"jpeg_unbounded", "JPEG", 100, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        info.compression = c.compression;
        info.tile_byte_counts = {c.byte_count};
        info.file_size = c.file_size;
        info.nbits = c.nbits;
        if (!c.refused) {
            EXPECT_NO_THROW(pf::check_block_sizes("/data/crafted.tif", info));
            continue;
        }
        try {
            pf::check_block_sizes("/data/crafted.tif", info);
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Cannot read /data/crafted.tif: block 0 of 65536 "
                                                  "x 65536 pixels would decode to ",
                                                  0),
                      0u)
                << e.what();
        }
    }
}

TEST(BlockLayout, bands_outside_the_raster_are_refused) {
    const DatasetInfo info = grid_info(true, "PIXEL", 3, 9);
    for (std::int32_t band : {-1, 3}) {
        EXPECT_THROW(pf::select_blocks(info, {0, band}, {0, 0, 10, 7}), std::invalid_argument);
        std::vector<float> tile(4 * 3 * 3), slice(70), other(70);
        float* slices[] = {slice.data(), other.data()};
        EXPECT_THROW(pf::scatter_block(info, 0, tile.data(), {0, band}, {0, 0, 10, 7}, slices),
                     std::invalid_argument);
    }
}

// ---- decoding hand-made blocks -----------------------------------------------

BlockCoding coding_of(const char* compression, int predictor, int type) {
    BlockCoding coding;
    coding.compression = compression;
    coding.predictor = predictor;
    coding.data_type = type;
    return coding;
}

std::vector<float> decode(const Bytes& data, BlockShape shape, const BlockCoding& coding) {
    Bytes scratch;
    std::vector<float> out;
    pf::decode_block(data.data(), data.size(), shape, coding, scratch, out);
    return out;
}

template <typename T>
Bytes bytes_of(std::initializer_list<T> values) {
    Bytes out;
    for (T v : values) {
        std::uint8_t b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        out.insert(out.end(), b, b + sizeof(T));
    }
    return out;
}

TEST(BlockDecoder, samples_become_their_exact_float_values) {
    struct Case {
        const char* name;
        int type;
        Bytes stored;  // little-endian, as in the file
        std::vector<float> values;
    };
    const std::vector<Case> cases = {
        {"byte", GDT_Byte, {0x00, 0xff, 0x80, 0x01}, {0.f, 255.f, 128.f, 1.f}},
        {"int8", kInt8, {0x80, 0xff, 0x00, 0x7f}, {-128.f, -1.f, 0.f, 127.f}},
        {"uint16", GDT_UInt16, {0xff, 0xff, 0x34, 0x12, 0, 0, 1, 0}, {65535.f, 4660.f, 0.f, 1.f}},
        {"int16",
         GDT_Int16,
         {0x00, 0x80, 0xfe, 0xff, 0xff, 0x7f, 5, 0},
         {-32768.f, -2.f, 32767.f, 5.f}},
        // 2^32 - 1 and 2^24 + 1 round to the nearest float, 2^32 and 2^24.
        {"uint32",
         GDT_UInt32,
         {0xff, 0xff, 0xff, 0xff, 0x01, 0x00, 0x00, 0x01, 7, 0, 0, 0, 0, 0, 0, 0},
         {4294967296.f, 16777216.f, 7.f, 0.f}},
        // 2^24 + 3 is halfway between floats and rounds to the even 2^24 + 4.
        {"int32",
         GDT_Int32,
         {0x00, 0x00, 0x00, 0x80, 0x03, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff, 9, 0, 0, 0},
         {-2147483648.f, 16777220.f, -1.f, 9.f}},
        {"float32",
         GDT_Float32,
         bytes_of<float>({1.5f, -3.25f, 0.f, 1e-30f}),
         {1.5f, -3.25f, 0.f, 1e-30f}},
        {"float64",
         GDT_Float64,
         bytes_of<double>({0.1, -2.5, 1e10, 1e-3}),
         {0.1f, -2.5f, 1e10f, 1e-3f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.stored, {2, 2, 1}, coding_of("NONE", 1, c.type)), c.values);
        // Extra stored bytes beyond the block are ignored.
        Bytes padded = c.stored;
        padded.resize(padded.size() + 5, 0xee);
        EXPECT_EQ(decode(padded, {2, 2, 1}, coding_of("NONE", 1, c.type)), c.values);
    }
}

TEST(BlockDecoder, predictors_are_undone_per_row) {
    struct Case {
        const char* name;
        BlockShape shape;
        BlockCoding coding;
        Bytes stored;
        std::vector<float> values;
    };
    const std::vector<Case> cases = {
        // 127, 127 + 1 wraps to -128, -128 + -1 wraps to 127; the second row starts afresh.
        {"int8_wraps",
         {3, 2, 1},
         coding_of("NONE", 2, kInt8),
         {0x7f, 0x01, 0xff, 0x05, 0x01, 0x01},
         {127.f, -128.f, 127.f, 5.f, 6.f, 7.f}},
        // Two samples per pixel: each adds the same band's sample to its left.
        {"uint16_two_samples",
         {2, 2, 2},
         coding_of("NONE", 2, GDT_UInt16),
         bytes_of<std::uint16_t>({1000, 2000, 65535, 1, 5, 6, 1, 1}),
         {1000.f, 2000.f, 999.f, 2001.f, 5.f, 6.f, 6.f, 7.f}},
        {"int32",
         {3, 1, 1},
         coding_of("NONE", 2, GDT_Int32),
         bytes_of<std::int32_t>({-5, 10, -20}),
         {-5.f, 5.f, -15.f}},
        // 1.0f is 3f 80 00 00 and -2.0f c0 00 00 00: byte planes most significant first
        // give 3f c0 | 80 00 | 00 00 | 00 00, stored as differences from the byte before.
        {"float32",
         {2, 1, 1},
         coding_of("NONE", 3, GDT_Float32),
         {0x3f, 0x81, 0xc0, 0x80, 0x00, 0x00, 0x00, 0x00},
         {1.f, -2.f}},
        // One pixel of three samples, 1.0, 2.0 and -2.0: planes 3f 40 c0 | 80 00 00 |
        // 00 00 00 | 00 00 00, each byte stored as its difference from the one three before.
        {"float32_three_samples",
         {1, 1, 3},
         coding_of("NONE", 3, GDT_Float32),
         {0x3f, 0x40, 0xc0, 0x41, 0xc0, 0x40, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00},
         {1.f, 2.f, -2.f}},
        // 1.0 is 3ff0 0000 0000 0000: planes 3f | f0 | 00 ..., then differenced.
        {"float64",
         {1, 1, 1},
         coding_of("NONE", 3, GDT_Float64),
         {0x3f, 0xb1, 0x10, 0, 0, 0, 0, 0},
         {1.f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.stored, c.shape, c.coding), c.values);
    }
}

TEST(BlockDecoder, packbits_runs_decode) {
    struct Case {
        const char* name;
        Bytes stored;
        std::vector<float> values;
    };
    const std::vector<Case> cases = {
        {"skip_then_repeat", {0x80, 0xfd, 0x07}, {7, 7, 7, 7}},  // -128, then -3: 4 x 7
        {"literal_then_repeat",
         {0x02, 1, 2, 3, 0xff, 9},
         {1, 2, 3, 9, 9}},  // 2: 3 bytes; -1: 2 x 9
        {"trailing_skip", {0x04, 1, 2, 3, 4, 5, 0x80}, {1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = int(c.values.size());
        EXPECT_EQ(decode(c.stored, {n, 1, 1}, coding_of("PACKBITS", 1, GDT_Byte)), c.values);
    }
}

TEST(BlockDecoder, compressed_blocks_decode) {
    // 16 x 16 UInt16 ramp, compressed by zlib and zstd themselves.
    std::vector<std::uint16_t> ramp(256);
    for (int i = 0; i < 256; ++i) ramp[i] = std::uint16_t(i * 251);
    const Bytes raw(reinterpret_cast<const std::uint8_t*>(ramp.data()),
                    reinterpret_cast<const std::uint8_t*>(ramp.data()) + 512);
    uLongf zsize = compressBound(raw.size());
    Bytes zlib_stream(zsize);
    ASSERT_EQ(compress(zlib_stream.data(), &zsize, raw.data(), raw.size()), Z_OK);
    zlib_stream.resize(zsize);
    Bytes zstd_stream(ZSTD_compressBound(raw.size()));
    zstd_stream.resize(
        ZSTD_compress(zstd_stream.data(), zstd_stream.size(), raw.data(), raw.size(), 3));
    const std::vector<float> expected(ramp.begin(), ramp.end());
    EXPECT_EQ(decode(zlib_stream, {16, 16, 1}, coding_of("DEFLATE", 1, GDT_UInt16)), expected);
    EXPECT_EQ(decode(zstd_stream, {16, 16, 1}, coding_of("ZSTD", 1, GDT_UInt16)), expected);
}

Bytes zlib_of_zeros(std::size_t n) {
    const Bytes zeros(n, 0);
    uLongf size = compressBound(n);
    Bytes out(size);
    if (compress(out.data(), &size, zeros.data(), n) != Z_OK) throw std::runtime_error("zlib");
    out.resize(size);
    return out;
}

Bytes zstd_of_zeros(std::size_t n) {
    const Bytes zeros(n, 0);
    Bytes out(ZSTD_compressBound(n));
    out.resize(ZSTD_compress(out.data(), out.size(), zeros.data(), n, 3));
    return out;
}

TEST(BlockDecoder, damaged_blocks_throw_with_the_reason) {
    struct Case {
        const char* name;
        Bytes stored;
        BlockShape shape;
        const char* compression;
        std::string message;  // exact, or a prefix when it ends in "..."
    };
    Bytes corrupt_zlib = zlib_of_zeros(256);
    corrupt_zlib.back() ^= 0x55;  // the checksum no longer matches
    const std::vector<Case> cases = {
        {"none_truncated",
         Bytes(1000),
         {256, 256, 1},
         "NONE",
         "block is truncated (1000 of 65536 bytes)"},
        {"deflate_short",
         zlib_of_zeros(100),
         {16, 16, 1},
         "DEFLATE",
         "block is truncated (100 of 256 bytes)"},
        {"deflate_garbage",
         {0x00, 0x01, 0x02, 0x03, 0x04},
         {16, 16, 1},
         "DEFLATE",
         "DEFLATE stream is corrupt"},
        {"deflate_checksum", corrupt_zlib, {16, 16, 1}, "DEFLATE", "DEFLATE stream is corrupt"},
        {"deflate_empty", {}, {16, 16, 1}, "DEFLATE", "DEFLATE stream is corrupt"},
        {"zstd_short",
         zstd_of_zeros(100),
         {16, 16, 1},
         "ZSTD",
         "block is truncated (100 of 256 bytes)"},
        {"zstd_garbage",
         {0x00, 0x01, 0x02, 0x03, 0x04},
         {16, 16, 1},
         "ZSTD",
         "ZSTD stream is corrupt (Src size is incorrect)"},
        {"packbits_literal_past_end",
         {0x02, 0x41},
         {3, 1, 1},
         "PACKBITS",
         "PACKBITS literal run is truncated"},
        {"packbits_repeat_past_end",
         {0xfd},
         {4, 1, 1},
         "PACKBITS",
         "PACKBITS repeat run is truncated"},
        {"packbits_short",
         {0x00, 0x05},
         {4, 1, 1},
         "PACKBITS",
         "block is truncated (1 of 4 bytes)"},
        {"lzw", Bytes(256), {16, 16, 1}, "LZW", "unsupported compression LZW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decode(c.stored, c.shape, coding_of(c.compression, 1, GDT_Byte));
            ADD_FAILURE() << "decoded without error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// libtiff fills the block and ignores whatever else a stream would decode to;
// GDAL reads such files, and so does the decoder.
TEST(BlockDecoder, streams_longer_than_the_block_give_the_block) {
    Bytes ramp(100000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = std::uint8_t(i * 7 + i / 251);
    uLongf zsize = compressBound(ramp.size());
    Bytes zlib_stream(zsize);
    ASSERT_EQ(compress(zlib_stream.data(), &zsize, ramp.data(), ramp.size()), Z_OK);
    zlib_stream.resize(zsize);
    Bytes zstd_stream(ZSTD_compressBound(ramp.size()));
    zstd_stream.resize(
        ZSTD_compress(zstd_stream.data(), zstd_stream.size(), ramp.data(), ramp.size(), 3));
    struct Case {
        const char* name;
        Bytes stored;
        const char* compression;
        BlockShape shape;
        std::vector<float> values;
    };
    const std::vector<float> first_256(ramp.begin(), ramp.begin() + 256);
    const std::vector<Case> cases = {
        {"deflate_ramp", zlib_stream, "DEFLATE", {16, 16, 1}, first_256},
        {"deflate_bomb", zlib_of_zeros(100000), "DEFLATE", {16, 16, 1}, std::vector<float>(256)},
        {"zstd_ramp", zstd_stream, "ZSTD", {16, 16, 1}, first_256},
        {"zstd_bomb", zstd_of_zeros(100000), "ZSTD", {16, 16, 1}, std::vector<float>(256)},
        // -127: 128 x 7, cut to the block's 4; the literal after it is never reached.
        {"packbits_repeat", {0x81, 0x07, 0x00, 0x09}, "PACKBITS", {4, 1, 1}, {7, 7, 7, 7}},
        // A literal run of 3 cut to the block's 2 bytes.
        {"packbits_literal", {0x02, 1, 2, 3}, "PACKBITS", {2, 1, 1}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.stored, c.shape, coding_of(c.compression, 1, GDT_Byte)), c.values);
    }
}

// Nodata is told from data in the sample's own type: an Int32 nodata of
// 2^24 + 1 catches that value and not 2^24, although both read as the float 2^24.
TEST(BlockDecoder, nodata_samples_become_nan_in_their_own_type) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        int type;
        std::vector<std::optional<double>> nodata;  // per sample of a pixel
        Bytes stored;                               // two pixels of them
        std::vector<float> values;
    };
    const std::vector<Case> cases = {
        {"int32_beyond_float",
         GDT_Int32,
         {16777217.0},
         bytes_of<std::int32_t>({16777216, 16777217}),
         {16777216.f, nan}},
        {"uint32_top",
         GDT_UInt32,
         {4294967295.0},
         bytes_of<std::uint32_t>({4294967295u, 4294967294u}),
         {nan, 4294967296.f}},
        // GDAL truncates a fractional nodata to the integer type.
        {"int16_fraction", GDT_Int16, {-2.9}, bytes_of<std::int16_t>({-2, -3}), {nan, -3.f}},
        {"int8_signed", kInt8, {-1.0}, {0xff, 0x01}, {nan, 1.f}},
        // Outside the type's range nothing is nodata.
        {"byte_out_of_range", GDT_Byte, {-1.0}, {0xff, 0x00}, {255.f, 0.f}},
        // Float bands compare as floats, as before.
        {"float64_as_float",
         GDT_Float64,
         {0.1},
         bytes_of<double>({0.1, double(0.1f)}),
         {nan, nan}},
        // Two samples a pixel: each tested against its own band's value.
        {"pixel_interleaved",
         GDT_UInt16,
         {5.0, 6.0},
         bytes_of<std::uint16_t>({5, 5, 6, 6}),
         {nan, 5.f, 6.f, nan}},
        {"no_nodata", GDT_Byte, {std::nullopt}, {0x00, 0x01}, {0.f, 1.f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockCoding coding = coding_of("NONE", 1, c.type);
        for (const auto& value : c.nodata) coding.missing.emplace_back(value, c.type);
        const int samples = int(c.nodata.size());
        const std::vector<float> got = decode(c.stored, {2, 1, samples}, coding);
        ASSERT_EQ(got.size(), c.values.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(c.values[i]))
                EXPECT_TRUE(std::isnan(got[i])) << i;
            else
                EXPECT_EQ(got[i], c.values[i]) << i;
        }
    }
}

// The expansion bounds must hold for the most compressible blocks real codecs
// write, or honest files would be refused.
TEST(BlockDecoder, expansion_bounds_hold_for_constant_blocks) {
    for (std::size_t n : {std::size_t(1) << 16, std::size_t(1) << 22, std::size_t(1) << 26}) {
        SCOPED_TRACE(n);
        const Bytes zeros(n, 0);
        uLongf zsize = compressBound(n);
        Bytes z(zsize);
        ASSERT_EQ(compress2(z.data(), &zsize, zeros.data(), n, 9), Z_OK);
        EXPECT_GE(pf::decoded_bytes_limit("DEFLATE", zsize), n);
        const std::size_t zstd_size = ZSTD_compress(z.data(), z.size(), zeros.data(), n, 19);
        ASSERT_FALSE(ZSTD_isError(zstd_size));
        EXPECT_GE(pf::decoded_bytes_limit("ZSTD", zstd_size), n);
        // PackBits at its best: two bytes for every 128.
        EXPECT_GE(pf::decoded_bytes_limit("PACKBITS", n / 64), n);
    }
    EXPECT_EQ(pf::decoded_bytes_limit("NONE", 100), 100u);
    EXPECT_EQ(pf::decoded_bytes_limit("JPEG", 100), 0u);  // no bound known: never refused
    EXPECT_EQ(pf::stored_bytes_limit("NONE", 256), 256u);
    EXPECT_EQ(pf::stored_bytes_limit("DEFLATE", 256), 256u * 10 + 4096);
}

TEST(BlockDecoder, mismatched_predictor_or_type_throws) {
    const Bytes stored(64);
    // Predictors other than 1, 2 and 3 (0 included) are refused, as libtiff does.
    EXPECT_THROW(decode(stored, {4, 1, 1}, coding_of("DEFLATE", 0, GDT_Byte)), std::runtime_error);
    EXPECT_THROW(decode(stored, {4, 1, 1}, coding_of("NONE", 0, GDT_Byte)), std::runtime_error);
    EXPECT_THROW(decode(stored, {4, 1, 1}, coding_of("NONE", 2, GDT_Float32)), std::runtime_error);
    EXPECT_THROW(decode(stored, {4, 1, 1}, coding_of("NONE", 3, GDT_Int16)), std::runtime_error);
    EXPECT_THROW(decode(stored, {4, 1, 1}, coding_of("NONE", 1, GDT_CInt16)), std::runtime_error);
}

TEST(BlockDecoder, decodable_only_for_supported_storage) {
    DatasetInfo base;
    base.width = 100;
    base.height = 50;
    base.tiled = true;
    base.block_width = base.block_height = 32;
    base.data_type = GDT_Float32;
    base.compression = "DEFLATE";
    base.predictor = 3;
    base.tile_offsets = {8, 100, 200, 300, 400, 500, 600, 700};
    base.tile_byte_counts = {92, 100, 100, 100, 100, 100, 100, 100};
    struct Case {
        const char* name;
        std::function<void(DatasetInfo&)> change;
        bool decodable;
    };
    const std::vector<Case> cases = {
        {"as_is", [](DatasetInfo&) {}, true},
        {"zstd", [](DatasetInfo& i) { i.compression = "ZSTD"; }, true},
        // libtiff applies no predictor to these codings, so GDAL must read them.
        {"packbits_pred3", [](DatasetInfo& i) { i.compression = "PACKBITS"; }, false},
        {"none_pred3", [](DatasetInfo& i) { i.compression = "NONE"; }, false},
        {"none_pred1",
         [](DatasetInfo& i) {
             i.compression = "NONE";
             i.predictor = 1;
         },
         true},
        {"packbits_pred1",
         [](DatasetInfo& i) {
             i.compression = "PACKBITS";
             i.predictor = 1;
         },
         true},
        {"lzw", [](DatasetInfo& i) { i.compression = "LZW"; }, false},
        {"jpeg", [](DatasetInfo& i) { i.compression = "JPEG"; }, false},
        {"big_endian", [](DatasetInfo& i) { i.little_endian = false; }, false},
        {"nbits_32", [](DatasetInfo& i) { i.nbits = 32; }, true},
        {"nbits_16_on_float32", [](DatasetInfo& i) { i.nbits = 16; }, false},
        {"uint16_nbits_12",
         [](DatasetInfo& i) {
             i.data_type = GDT_UInt16;
             i.predictor = 1;
             i.nbits = 12;
         },
         false},
        {"uint16_nbits_16",
         [](DatasetInfo& i) {
             i.data_type = GDT_UInt16;
             i.predictor = 1;
             i.nbits = 16;
         },
         true},
        {"predictor_2_on_float32", [](DatasetInfo& i) { i.predictor = 2; }, false},
        {"predictor_1_on_float32", [](DatasetInfo& i) { i.predictor = 1; }, true},
        {"predictor_2_on_int16",
         [](DatasetInfo& i) {
             i.data_type = GDT_Int16;
             i.predictor = 2;
         },
         true},
        {"predictor_3_on_int16", [](DatasetInfo& i) { i.data_type = GDT_Int16; }, false},
        {"predictor_3_on_float64", [](DatasetInfo& i) { i.data_type = GDT_Float64; }, true},
        {"int8",
         [](DatasetInfo& i) {
             i.data_type = kInt8;
             i.predictor = 2;
         },
         true},
        {"complex", [](DatasetInfo& i) { i.data_type = GDT_CFloat32; }, false},
        {"unknown_type", [](DatasetInfo& i) { i.data_type = GDT_Unknown; }, false},
        {"no_tile_lists",
         [](DatasetInfo& i) {
             i.tile_offsets.clear();
             i.tile_byte_counts.clear();
         },
         false},
        // A file of strips is addressed by the strip lists alone.
        {"strips_with_only_tile_lists", [](DatasetInfo& i) { i.tiled = false; }, false},
        {"strips_with_strip_lists",
         [](DatasetInfo& i) {
             i.tiled = false;
             i.rows_per_strip = 16;
             i.strip_offsets = {8, 100, 200, 300};
             i.strip_byte_counts = {92, 100, 100, 100};
         },
         true},
    };
    for (const Case& c : cases) {
        DatasetInfo info = base;
        c.change(info);
        EXPECT_EQ(pf::block_decodable(info), c.decodable) << c.name;
    }
}

}  // namespace
