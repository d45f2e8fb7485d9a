#include "io/geotiff_output.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>

#include <gdal_priv.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/alignment.hpp"
#include "common/gdal_drivers.hpp"
#include "common/quiet_gdal_errors.hpp"

namespace pf {
namespace {

std::mutex& output_write_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

GDALDatasetH create_geotiff_output(const std::string& path, const DatasetInfo& grid, int bands,
                                   bool compressed) {
    register_gdal_drivers();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    char** options = nullptr;
    if (compressed) {
        options = CSLSetNameValue(options, "TILED", "YES");
        options = CSLSetNameValue(options, "BLOCKXSIZE", "512");
        options = CSLSetNameValue(options, "BLOCKYSIZE", "512");
        options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
        options = CSLSetNameValue(options, "PREDICTOR", "3");
        options = CSLSetNameValue(options, "BIGTIFF", "YES");
        // Tiles are compressed on every core while the engine goes on computing.
        options = CSLSetNameValue(options, "NUM_THREADS", "ALL_CPUS");
    }
    GDALDatasetH ds = driver ? GDALCreate(driver, path.c_str(), grid.width, grid.height, bands,
                                          GDT_Float32, options)
                             : nullptr;
    CSLDestroy(options);
    if (!ds) throw std::runtime_error("Cannot create output: " + path);
    double gt[6];
    std::copy(grid.geotransform, grid.geotransform + 6, gt);
    GDALSetGeoTransform(ds, gt);
    if (!grid.projection_wkt.empty()) GDALSetProjection(ds, grid.projection_wkt.c_str());
    return ds;
}

bool close_geotiff_output(GDALDatasetH dataset) {
    const QuietGdalErrors quiet;  // the caller reports a failed close
    CPLErrorReset();
    GDALClose(dataset);
    return CPLGetLastErrorType() < CE_Failure;
}

GeoTiffWriter::GeoTiffWriter(GDALDatasetH dataset, std::string path)
    : dataset_(dataset),
      path_(std::move(path)),
      bands_(GDALGetRasterCount(dataset)),
      height_(GDALGetRasterYSize(dataset)) {
    int tile_width = 0;
    tile_height_ = 1;
    if (bands_ > 0) GDALGetBlockSize(GDALGetRasterBand(dataset, 1), &tile_width, &tile_height_);
    tile_height_ = std::max(tile_height_, 1);
    rows_written_.assign(std::size_t(ceil_div(height_, tile_height_)), 0);
}

void GeoTiffWriter::write_rows(std::int32_t width, std::int32_t rows, const float* data,
                               std::int32_t y_offset) {
    std::lock_guard<std::mutex> lock(output_write_lock());
    const QuietGdalErrors quiet;  // failures are reported as "Cannot write output"
    const std::size_t plane = std::size_t(width) * rows;
    for (int b = 0; b < bands_; ++b) {
        const CPLErr err =
            GDALRasterIO(GDALGetRasterBand(dataset_, b + 1), GF_Write, 0, y_offset, width, rows,
                         const_cast<float*>(data + b * plane), width, rows, GDT_Float32, 0, 0);
        if (err != CE_None) throw std::runtime_error("Cannot write output: " + path_);
    }
    for (int y = y_offset; y < y_offset + rows;) {
        const int tile_row = y / tile_height_;
        const int end = std::min((tile_row + 1) * tile_height_, y_offset + rows);
        int& written = rows_written_[std::size_t(tile_row)];
        written += end - y;
        const int tile_rows = std::min(tile_height_, height_ - tile_row * tile_height_);
        if (written == tile_rows) flush_tile_row(tile_row);
        y = end;
    }
}

void GeoTiffWriter::flush_tile_row(int tile_row) {
    for (int b = 0; b < bands_; ++b) {
        GDALRasterBand* band = GDALRasterBand::FromHandle(GDALGetRasterBand(dataset_, b + 1));
        int tile_width = 0, tile_height = 0;
        band->GetBlockSize(&tile_width, &tile_height);
        const int tiles = int(ceil_div(band->GetXSize(), tile_width));
        for (int x = 0; x < tiles; ++x)
            if (band->FlushBlock(x, tile_row, TRUE) != CE_None)
                throw std::runtime_error("Cannot write output: " + path_);
    }
}

}  // namespace pf
