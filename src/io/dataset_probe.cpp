#include "io/dataset_probe.hpp"

#include <gdal_priv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "common/gdal_drivers.hpp"
#include "common/paths.hpp"
#include "common/quiet_gdal_errors.hpp"
#include "common/strict_numbers.hpp"
#include "io/s3_location.hpp"

namespace pf {
namespace {

std::string metadata_item(GDALDataset& ds, const char* name, const char* fallback) {
    const char* value = ds.GetMetadataItem(name, "IMAGE_STRUCTURE");
    return value ? value : fallback;
}

std::uint64_t tiff_block_item(GDALRasterBand& band, const char* item, std::int64_t x,
                              std::int64_t y) {
    const std::string name = std::string(item) + "_" + std::to_string(x) + "_" + std::to_string(y);
    const char* value = band.GetMetadataItem(name.c_str(), "TIFF");
    return value ? std::strtoull(value, nullptr, 10) : 0;  // none: a sparse block
}

template <typename T>
bool read_at(VSILFILE* file, std::uint64_t offset, T& value) {
    return VSIFSeekL(file, offset, SEEK_SET) == 0 && VSIFReadL(&value, sizeof value, 1, file) == 1;
}

// What the first directory of a little-endian TIFF (classic or BigTIFF) says
// beyond GDAL's metadata: whether it holds the TileWidth tag (tiles, unlike
// strips, are stored full size at the bottom edge), and its Predictor tag.
// GDAL leaves predictors it does not know (0, say) out of its metadata, yet
// libtiff refuses to decode such blocks.
struct FirstDirectory {
    bool tiles = false;
    std::optional<std::int32_t> predictor;
};

FirstDirectory read_first_directory(VSILFILE* file) {
    FirstDirectory found;
    std::uint16_t version = 0;
    if (!read_at(file, 2, version)) return found;
    const bool big = version == 43;
    std::uint64_t directory = 0, entries = 0;
    if (big) {
        if (!read_at(file, 8, directory) || !read_at(file, directory, entries)) return found;
    } else {
        std::uint32_t offset = 0;
        std::uint16_t count = 0;
        if (!read_at(file, 4, offset) || !read_at(file, offset, count)) return found;
        directory = offset;
        entries = count;
    }
    const std::uint64_t first = directory + (big ? 8 : 2), size = big ? 20 : 12;
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(entries, 4096); ++i) {
        const std::uint64_t entry = first + i * size;
        std::uint16_t tag = 0, type = 0;
        if (!read_at(file, entry, tag) || !read_at(file, entry + 2, type)) break;
        if (tag == 322) found.tiles = true;  // TileWidth
        std::uint16_t value = 0;             // a SHORT, stored in the entry itself
        if (tag == 317 && type == 3 && read_at(file, entry + (big ? 12 : 8), value))
            found.predictor = value;
    }
    return found;
}

// The stored blocks of a GeoTIFF in TIFF block order (band planes one after
// another when band-separate), from GDAL's per-block "TIFF" metadata. A single
// column of tiles as wide as the raster is addressed as strips, so its blocks
// go to the strip lists. The lists stay empty, and GDAL reads the file, when
// the blocks cannot be trusted to be the file's own: a name GDAL opens but
// the file system does not, or a block without stored bytes (a sparse file,
// whose holes GDAL fills with the nodata value; or blocks GDAL made up, as it
// does when it splits one huge strip).
void fill_block_lists(GDALDataset& ds, DatasetInfo& info) {
    if (ds.GetDriver() == nullptr || std::strcmp(ds.GetDriver()->GetDescription(), "GTiff") != 0)
        return;
    VSILFILE* file = VSIFOpenL(ds.GetDescription(), "rb");
    if (file == nullptr) return;
    std::uint8_t order[2] = {0, 0};
    const bool header = VSIFReadL(order, 1, 2, file) == 2;
    info.little_endian = order[0] == 'I';
    if (header && info.little_endian) {
        const FirstDirectory directory = read_first_directory(file);
        info.stored_as_tiles = directory.tiles;
        if (directory.predictor) info.predictor = *directory.predictor;
    }
    if (VSIFSeekL(file, 0, SEEK_END) == 0) info.file_size = VSIFTellL(file);
    VSIFCloseL(file);
    if (!header || info.block_width <= 0 || info.block_height <= 0) return;
    auto& offsets = info.tiled ? info.tile_offsets : info.strip_offsets;
    auto& counts = info.tiled ? info.tile_byte_counts : info.strip_byte_counts;
    const std::int64_t across =
        (std::int64_t(info.width) + info.block_width - 1) / info.block_width;
    const std::int64_t down =
        (std::int64_t(info.height) + info.block_height - 1) / info.block_height;
    const int planes = info.pixel_interleaved() ? 1 : info.band_count;
    for (int plane = 0; plane < planes; ++plane) {
        GDALRasterBand* band = ds.GetRasterBand(plane + 1);
        for (std::int64_t y = 0; y < down; ++y)
            for (std::int64_t x = 0; x < across; ++x) {
                offsets.push_back(tiff_block_item(*band, "BLOCK_OFFSET", x, y));
                counts.push_back(tiff_block_item(*band, "BLOCK_SIZE", x, y));
                if (counts.back() == 0) {
                    offsets.clear();
                    counts.clear();
                    return;
                }
            }
    }
}

}  // namespace

const char* data_type_name(std::int32_t data_type) {
    if (data_type == kGdalInt8) return "Int8";
    const char* name = GDALGetDataTypeName(GDALDataType(data_type));
    return name ? name : "Unknown";
}

bool signed_byte_band(GDALRasterBand& band) {
    const char* type = band.GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE");
    return band.GetRasterDataType() == GDT_Byte && type && std::strcmp(type, "SIGNEDBYTE") == 0;
}

void GdalDatasetCloser::operator()(GDALDataset* dataset) const {
    GDALClose(GDALDataset::ToHandle(dataset));
}

GdalDatasetPtr open_read_only(const std::string& path, std::string* why) {
    register_gdal_drivers();
    if (is_s3_path(path)) point_gdal_at_s3_endpoint();
    CollectedGdalErrors errors;
    GdalDatasetPtr dataset(GDALDataset::FromHandle(GDALOpen(gdal_path(path).c_str(), GA_ReadOnly)));
    if (!dataset && why != nullptr) *why = errors.text();
    return dataset;
}

DatasetInfo probe_dataset(const std::string& path) {
    require_no_nul(path);
    // Each run's probe sees an S3 object as it is now, not GDAL's cached view
    // of it (an earlier failure, an older upload); the run's own handles then
    // share what the probe fetched.
    if (is_s3_path(path)) VSICurlPartialClearCache(gdal_path(path).c_str());
    std::string why;
    const GdalDatasetPtr ds = open_read_only(path, &why);
    // A remote open fails for reasons worth naming (a rejected signature, a
    // missing key, no server); a local one keeps its plain message.
    if (!ds)
        throw std::runtime_error("Cannot open: " + path +
                                 (is_s3_path(path) && !why.empty() ? " (" + why + ")" : ""));

    // A damaged file's complaints (block lists that do not add up, say) reach the
    // user as the read's error, not on the terminal.
    const QuietGdalErrors quiet;
    DatasetInfo info;
    info.width = ds->GetRasterXSize();
    info.height = ds->GetRasterYSize();
    info.band_count = ds->GetRasterCount();
    // Taken whatever the status: GDAL writes its identity transform when there is none.
    ds->GetGeoTransform(info.geotransform);
    const char* wkt = ds->GetProjectionRef();
    info.projection_wkt = wkt ? wkt : "";

    if (GDALRasterBand* band = info.band_count > 0 ? ds->GetRasterBand(1) : nullptr) {
        info.data_type = signed_byte_band(*band) ? kGdalInt8 : band->GetRasterDataType();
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
    for (int b = 1; b <= info.band_count; ++b) {
        int has = 0;
        const double value = ds->GetRasterBand(b)->GetNoDataValue(&has);
        info.nodata.push_back(has ? std::optional<double>(value) : std::nullopt);
    }
    if (info.band_count > 0)
        if (const char* nbits = ds->GetRasterBand(1)->GetMetadataItem("NBITS", "IMAGE_STRUCTURE"))
            info.nbits = std::atoi(nbits);
    // Block lists for the direct reads: S3 objects and plain local files (not
    // GDAL's other virtual file systems, which a positional read cannot open).
    const bool direct = is_s3_path(path) || path.rfind("/vsi", 0) != 0;
    if (direct && info.band_count > 0 && info.width > 0 && info.height > 0)
        fill_block_lists(*ds, info);
    return info;
}

}  // namespace pf
