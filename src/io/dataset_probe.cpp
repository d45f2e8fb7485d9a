#include "io/dataset_probe.hpp"

#include <gdal_priv.h>

#include <cstring>
#include <stdexcept>

#include "common/gdal_drivers.hpp"
#include "common/quiet_gdal_errors.hpp"
#include "common/strict_numbers.hpp"

namespace pf {
namespace {

std::string metadata_item(GDALDataset& ds, const char* name, const char* fallback) {
    const char* value = ds.GetMetadataItem(name, "IMAGE_STRUCTURE");
    return value ? value : fallback;
}

}  // namespace

void GdalDatasetCloser::operator()(GDALDataset* dataset) const {
    GDALClose(GDALDataset::ToHandle(dataset));
}

GdalDatasetPtr open_read_only(const std::string& path) {
    register_gdal_drivers();
    QuietGdalErrors quiet;
    return GdalDatasetPtr(GDALDataset::FromHandle(GDALOpen(path.c_str(), GA_ReadOnly)));
}

DatasetInfo probe_dataset(const std::string& path) {
    const GdalDatasetPtr ds = open_read_only(path);
    if (!ds) throw std::runtime_error("Cannot open: " + path);

    DatasetInfo info;
    info.width = ds->GetRasterXSize();
    info.height = ds->GetRasterYSize();
    info.band_count = ds->GetRasterCount();
    // Taken whatever the status: GDAL writes its identity transform when there is none.
    ds->GetGeoTransform(info.geotransform);
    const char* wkt = ds->GetProjectionRef();
    info.projection_wkt = wkt ? wkt : "";

    if (GDALRasterBand* band = info.band_count > 0 ? ds->GetRasterBand(1) : nullptr) {
        info.data_type = band->GetRasterDataType();
        int bw = 512, bh = 512;
        band->GetBlockSize(&bw, &bh);
        info.block_width = bw;
        info.block_height = bh;
    }
    info.tiled = info.block_width != info.width;
    if (!info.tiled) info.rows_per_strip = info.block_height;

    if (char** entries = ds->GetMetadata("SUBDATASETS")) {
        for (; *entries; ++entries) {
            const std::string entry = *entries;
            const std::size_t equals = entry.find('=');
            if (equals != std::string::npos && equals >= 5 &&
                entry.compare(equals - 5, 5, "_NAME") == 0)
                info.subdatasets.push_back(entry.substr(equals + 1));
        }
    }
    info.interleave = metadata_item(*ds, "INTERLEAVE", "BAND");
    info.compression = metadata_item(*ds, "COMPRESSION", "NONE");
    if (char** entries = ds->GetMetadata("IMAGE_STRUCTURE")) {
        for (; *entries; ++entries) {
            const char* entry = *entries;
            if (std::strlen(entry) >= 10 && std::strncmp(entry, "PREDICTOR=", 10) == 0)
                info.predictor = parse_stoi(entry + 10);  // the handle closes on throw
        }
    }
    return info;
}

}  // namespace pf
