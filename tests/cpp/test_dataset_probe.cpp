// The probe against small GeoTIFFs written through GDAL in a temporary folder.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/dataset_probe.hpp"

namespace fs = std::filesystem;
using pf::DatasetInfo;
using pf::probe_dataset;

namespace {

// Gives each test a folder that exists before the test body runs and is deleted with its contents
// afterwards. The process id in the name keeps test processes running at the same time apart;
// tests within one process reuse the same path in turn. write_tiff puts its files there and
// returns the path for the probe.
struct Fixtures : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        GDALAllRegister();
        dir = fs::temp_directory_path() / ("pixforge_probe_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Writes no pixels, as the tests read layout and metadata alone. Without SPARSE_OK the GTiff
    // driver still stores the blocks on closing, so their offsets and byte counts come out
    // nonzero.
    std::string write_tiff(const std::string& name, int width, int height, int bands,
                           std::vector<std::string> options, bool with_crs = true) {
        const std::string path = (dir / name).string();
        std::vector<const char*> opts;
        // The pointers borrow from the strings in options, a by-value parameter that outlives the
        // Create call. Iterating by copy would leave them dangling.
        for (auto& o : options) opts.push_back(o.c_str());
        // GDAL finds the end of an option list by its null pointer, so even an empty list needs
        // this entry.
        opts.push_back(nullptr);
        GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
        GDALDataset* ds = drv->Create(path.c_str(), width, height, bands, GDT_Float32,
                                      const_cast<char**>(opts.data()));
        // Origin (100, 500) with 2-unit pixels and rows running south: the corner of column 3, row
        // 4 lies at x = 100 + 3 * 2 = 106, y = 500 - 4 * 2 = 492.
        double gt[6] = {100, 2, 0, 500, 0, -2};
        ds->SetGeoTransform(gt);
        if (with_crs) {
            OGRSpatialReference srs;
            srs.importFromEPSG(32633);
            ds->SetSpatialRef(&srs);
        }
        // Closing flushes the header and block lists to disk, so it has to come before the path is
        // handed to the probe.
        GDALClose(ds);
        return path;
    }
};

struct LayoutCase {
    const char* name;
    int width, height, bands;
    std::vector<std::string> options;
    bool tiled;
    // rows_per_strip equals block_height where blocks are addressed as strips, and is 1 where they
    // are addressed as tiles.
    int block_width, block_height, rows_per_strip;
    const char* interleave;
    const char* compression;
    // 1 is TIFF's value for no prediction, expected wherever the options name no predictor.
    int predictor;
};

TEST_F(Fixtures, layout_fields_follow_the_stored_blocks) {
    const std::vector<LayoutCase> cases = {
        {"tiles_narrower_than_raster.tif",
         1000,
         300,
         1,
         {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"},
         true,
         256,
         256,
         1,
         "BAND",
         "NONE",
         1},
        {"strips_of_8.tif", 100, 40, 1, {"BLOCKYSIZE=8"}, false, 100, 8, 8, "BAND", "NONE", 1},
        // One column of tiles as wide as the raster is addressed as strips.
        {"one_tile_column.tif",
         256,
         300,
         1,
         {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=128"},
         false,
         256,
         128,
         128,
         "BAND",
         "NONE",
         1},
        {"pixel_deflate_pred3.tif",
         64,
         64,
         3,
         {"INTERLEAVE=PIXEL", "COMPRESS=DEFLATE", "PREDICTOR=3", "BLOCKYSIZE=16"},
         false,
         64,
         16,
         16,
         "PIXEL",
         "DEFLATE",
         3},
        {"zstd_pred2_band.tif",
         64,
         64,
         2,
         {"INTERLEAVE=BAND", "COMPRESS=ZSTD", "PREDICTOR=2", "BLOCKYSIZE=32"},
         false,
         64,
         32,
         32,
         "BAND",
         "ZSTD",
         2},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DatasetInfo info =
            probe_dataset(write_tiff(c.name, c.width, c.height, c.bands, c.options));
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.band_count, c.bands);
        EXPECT_EQ(info.data_type, GDT_Float32);
        EXPECT_EQ(info.tiled, c.tiled);
        EXPECT_EQ(info.block_width, c.block_width);
        EXPECT_EQ(info.block_height, c.block_height);
        EXPECT_EQ(info.rows_per_strip, c.rows_per_strip);
        EXPECT_EQ(info.interleave, c.interleave);
        EXPECT_EQ(info.compression, c.compression);
        EXPECT_EQ(info.predictor, c.predictor);
        EXPECT_EQ(info.pixel_interleaved(), std::string(c.interleave) == "PIXEL");
        // One stored block per position and band plane, in the lists the
        // addressing uses; a single column of tiles is addressed as strips but
        // remembered as tiles (stored full height at the bottom).
        const bool tiles = std::find(c.options.begin(), c.options.end(), "TILED=YES") !=
                           c.options.end();
        EXPECT_EQ(info.stored_as_tiles, tiles);
        EXPECT_TRUE(info.little_endian);
        // Both divisions round up, since partial blocks at the right and bottom edges are stored
        // too: 1000 x 300 in 256 x 256 tiles gives 4 * 2 = 8. Band interleaving repeats that per
        // band, so two bands of 64 rows in strips of 32 make 1 * 2 * 2 = 4.
        const std::size_t blocks =
            std::size_t((c.width + c.block_width - 1) / c.block_width) *
            ((c.height + c.block_height - 1) / c.block_height) *
            (info.pixel_interleaved() ? 1 : c.bands);
        const auto& offsets = info.tiled ? info.tile_offsets : info.strip_offsets;
        const auto& counts = info.tiled ? info.tile_byte_counts : info.strip_byte_counts;
        EXPECT_EQ(offsets.size(), blocks);
        EXPECT_EQ(counts.size(), blocks);
        EXPECT_TRUE((info.tiled ? info.strip_offsets : info.tile_offsets).empty());
        // The product is zero as soon as one factor is, so a single check covers both a missing
        // offset and an empty block.
        for (std::size_t i = 0; i < offsets.size(); ++i) EXPECT_GT(offsets[i] * counts[i], 0u);
    }
}

TEST_F(Fixtures, georeferencing_is_read_and_missing_crs_is_empty) {
    const DatasetInfo with = probe_dataset(write_tiff("crs.tif", 10, 10, 1, {}));
    EXPECT_NE(with.projection_wkt.find("UTM zone 33N"), std::string::npos);
    const double gt[6] = {100, 2, 0, 500, 0, -2};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(with.geotransform[i], gt[i]);
    // Leaves out the CRS alone; the geotransform is still written.
    const DatasetInfo without = probe_dataset(write_tiff("nocrs.tif", 10, 10, 1, {}, false));
    EXPECT_EQ(without.projection_wkt, "");
}

TEST_F(Fixtures, unreadable_path_names_the_path) {
    const std::string missing = (dir / "missing.tif").string();
    try {
        probe_dataset(missing);
        FAIL() << "probe of a missing file succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open: " + missing);
    }
}

// A VRT carries any IMAGE_STRUCTURE metadata, including predictor values no
// GeoTIFF writer would produce.
TEST_F(Fixtures, predictor_metadata_is_parsed_like_stoi) {
    const std::string base = write_tiff("base.tif", 8, 8, 1, {});
    struct Case {
        const char* value;
        int predictor;
        const char* error;
    };
    // stoi skips leading spaces and stops at the first non-digit, so "  2xyz" gives 2. With no
    // digits it throws invalid_argument, and 99999999999 is beyond a 32-bit int's 2147483647,
    // which gives out_of_range.
    const std::vector<Case> cases = {
        {"3", 3, nullptr},
        {"  2xyz", 2, nullptr},
        {"abc", 0, "invalid stoi argument"},
        {"99999999999", 0, "stoi argument out of range"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string vrt = (dir / ("p" + std::to_string(n++) + ".vrt")).string();
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before the probe opens it.
        std::ofstream(vrt)
            << "<VRTDataset rasterXSize=\"8\" rasterYSize=\"8\">"
            << "<Metadata domain=\"IMAGE_STRUCTURE\"><MDI key=\"PREDICTOR\">" << c.value
            << "</MDI></Metadata>"
            << "<VRTRasterBand dataType=\"Float32\" band=\"1\"><SimpleSource>"
            << "<SourceFilename relativeToVRT=\"0\">" << base << "</SourceFilename>"
            << "<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>";
        if (!c.error) {
            EXPECT_EQ(probe_dataset(vrt).predictor, c.predictor);
            continue;
        }
        // Both exception types derive from logic_error, so the runtime_error of a file that cannot
        // be opened is not mistaken for either.
        try {
            probe_dataset(vrt);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

}  // namespace
