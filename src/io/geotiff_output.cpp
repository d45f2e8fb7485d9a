#include "io/geotiff_output.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>

#include <mutex>
#include <stdexcept>

#include "common/gdal_drivers.hpp"

namespace pf {
namespace {

std::mutex& output_write_lock() {
    static std::mutex lock;
    return lock;
}

std::string dataset_path(GDALRasterBandH band) {
    GDALDatasetH ds = GDALGetBandDataset(band);
    return ds ? GDALGetDescription(ds) : "";
}

}  // namespace

GDALDatasetH create_geotiff_output(const std::string& path, const DatasetInfo& grid, int bands) {
    register_gdal_drivers();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    char** options = nullptr;
    options = CSLSetNameValue(options, "TILED", "YES");
    options = CSLSetNameValue(options, "BLOCKXSIZE", "512");
    options = CSLSetNameValue(options, "BLOCKYSIZE", "512");
    options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
    options = CSLSetNameValue(options, "PREDICTOR", "3");
    options = CSLSetNameValue(options, "BIGTIFF", "YES");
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
    CPLErrorReset();
    GDALClose(dataset);
    return CPLGetLastErrorType() < CE_Failure;
}

void write_output_rows(GDALRasterBandH band, std::int32_t width, std::int32_t rows,
                       const float* data, std::int32_t y_offset) {
    std::lock_guard<std::mutex> lock(output_write_lock());
    const CPLErr err = GDALRasterIO(band, GF_Write, 0, y_offset, width, rows,
                                    const_cast<float*>(data), width, rows, GDT_Float32, 0, 0);
    if (err != CE_None) throw std::runtime_error("Cannot write output: " + dataset_path(band));
}

}  // namespace pf
