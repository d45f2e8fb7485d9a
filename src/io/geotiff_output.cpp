/*
 * Turns float32 planes into a GeoTIFF, or in a second pass into a Cloud Optimized GeoTIFF. Option
 * texts are parsed one by one, checked as a set, then merged over defaults into the list the GTiff
 * driver gets when the dataset is created. A writer on that dataset replaces NaN, hands rows to
 * GDAL under one process-wide lock and flushes a row of tiles once its rows are in. The dataset
 * must be closed, and the close checked, before the finishing step, which reopens the written file
 * by path and does nothing unless a COG was asked for.
 */
#include "io/geotiff_output.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>

#include <gdal_priv.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/alignment.hpp"
#include "common/gdal_drivers.hpp"
#include "common/quiet_gdal_errors.hpp"

namespace pf {
namespace {

// Shared by all writers in the process, so writes to different datasets also wait for one another.
// The function-local static is built on first use, which C++ makes thread-safe. The mutex is not
// recursive: code that runs while it is held must not lock it again.
std::mutex& output_write_lock() {
    static std::mutex lock;
    return lock;
}

struct TypeName {
    const char* gdal;
    const char* numpy;
    GDALDataType type;
};
constexpr TypeName kTypes[] = {
    {"Byte", "uint8", GDT_Byte},
    {"UInt16", "uint16", GDT_UInt16},  {"Int16", "int16", GDT_Int16},
    {"UInt32", "uint32", GDT_UInt32},  {"Int32", "int32", GDT_Int32},
    {"Float32", "float32", GDT_Float32}, {"Float64", "float64", GDT_Float64},
};

// The cast to unsigned char matters: toupper on a negative char, such as a non-ASCII byte where
// char is signed, is undefined.
std::string upper(std::string text) {
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A number as a person writes it: -1, 0.5, 1e+20.
std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// "A|B|C" as "A, B, C".
std::string listed(std::string alternatives) {
    // Ends because the inserted ", " contains no bar, so each pass leaves one fewer to find.
    for (std::size_t bar; (bar = alternatives.find('|')) != std::string::npos;)
        alternatives.replace(bar, 1, ", ");
    return alternatives;
}

bool is_float(GDALDataType type) { return type == GDT_Float32 || type == GDT_Float64; }

// A rule has two forms. With a non-empty `values` the three numbers are never read and stay 0;
// with an empty one, `multiple` must be at least 1, since the parser takes the number modulo it.
struct OptionRule {
    const char* key;
    const char* values;  // "A|B|C", or "" for a number checked by range
    int min, max, multiple;
};
constexpr OptionRule kOptionRules[] = {
    {"COMPRESS", "DEFLATE|ZSTD|LZW|NONE", 0, 0, 0},
    {"PREDICTOR", "1|2|3", 0, 0, 0},
    {"ZLEVEL", "", 1, 12, 1},
    {"ZSTD_LEVEL", "", 1, 22, 1},
    {"BIGTIFF", "YES|NO|IF_NEEDED|IF_SAFER", 0, 0, 0},
    {"TILED", "YES|NO", 0, 0, 0},
    {"BLOCKSIZE", "", 16, 4096, 16},
    {"BLOCKXSIZE", "", 16, 4096, 16},
    {"BLOCKYSIZE", "", 16, 4096, 16},
};

// Keys are compared exactly as stored, which relies on the parser having upper-cased them. A
// missing key gives nullopt, so callers can tell "not given" from a value and supply their own
// default.
std::optional<std::string> option(const OutputOptions& options, const char* key) {
    for (const auto& [k, v] : options.creation)
        if (k == key) return v;
    return std::nullopt;
}

// The GTiff creation options of `options`, defaults first.
std::vector<std::pair<std::string, std::string>> gtiff_options(const OutputOptions& options) {
    // Order carries the meaning here: create_geotiff_output sets these pairs one after another
    // with CSLSetNameValue, which replaces an earlier value of the same key. Defaults therefore
    // come first, the caller's options next and the COG overrides last.
    std::vector<std::pair<std::string, std::string>> out = {
        {"TILED", "YES"},       {"BLOCKXSIZE", "512"}, {"BLOCKYSIZE", "512"},
        {"COMPRESS", "DEFLATE"}, {"BIGTIFF", "IF_SAFER"},
        // Tiles are compressed on every core while the engine goes on computing.
        {"NUM_THREADS", "ALL_CPUS"}};
    // The fallback must match the COMPRESS default in the list above, and the same "DEFLATE" is
    // assumed in check_output_options and finish_geotiff_output; change them together.
    const std::string compress = option(options, "COMPRESS").value_or("DEFLATE");
    if (compress != "NONE")
        out.emplace_back("PREDICTOR", is_float(options.type) ? "3" : "2");
    for (const auto& [key, value] : options.creation) {
        // GTiff takes the tile width and height separately, so BLOCKSIZE=256 becomes
        // BLOCKXSIZE=256 and BLOCKYSIZE=256.
        if (key == "BLOCKSIZE") {
            out.emplace_back("BLOCKXSIZE", value);
            out.emplace_back("BLOCKYSIZE", value);
        } else {
            out.emplace_back(key, value);
        }
    }
    if (options.cog) {
        // The first pass only has to be quick to write and read back once.
        out.emplace_back("TILED", "YES");
        // Overrides the caller's compression for the intermediate file alone: with COMPRESS=LZW
        // this pass still writes ZSTD, and finish_geotiff_output reads LZW from the options for
        // the final file.
        out.emplace_back("COMPRESS", "ZSTD");
        out.emplace_back("ZSTD_LEVEL", "1");
        out.emplace_back("BIGTIFF", "IF_SAFER");
    }
    return out;
}

}  // namespace

GDALDataType output_type_by_name(const std::string& name) {
    // GDAL names match in any case, numpy names as spelled: "byte" and "BYTE" both give GDT_Byte,
    // as does "uint8".
    for (const TypeName& t : kTypes)
        if (upper(name) == upper(t.gdal) || name == t.numpy) return t.type;
    std::string names;
    for (const TypeName& t : kTypes) names += (names.empty() ? "" : ", ") + std::string(t.gdal);
    throw std::invalid_argument("unknown output type '" + name + "' (types: " + names + ")");
}

std::vector<std::pair<std::string, std::string>> parse_creation_options(
    const std::vector<std::string>& items) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& item : items) {
        const std::size_t equals = item.find('=');
        // The first '=' splits the item. "=YES" is refused here for its empty key, while "TILED="
        // passes and is refused below for its empty value.
        if (equals == std::string::npos || equals == 0)
            throw std::invalid_argument("creation option '" + item + "' is not KEY=VALUE");
        const std::string key = upper(item.substr(0, equals));
        const std::string value = upper(item.substr(equals + 1));
        const OptionRule* rule = nullptr;
        for (const OptionRule& r : kOptionRules)
            if (key == r.key) rule = &r;
        if (!rule) {
            std::string keys;
            for (const OptionRule& r : kOptionRules) keys += (keys.empty() ? "" : ", ") + std::string(r.key);
            throw std::invalid_argument("unknown creation option '" + key + "' (options: " + keys + ")");
        }
        if (*rule->values) {
            // Bars around both the list and the value make the search match whole words: "ZST" is
            // looked up as "|ZST|", which "|DEFLATE|ZSTD|LZW|NONE|" does not contain.
            const std::string allowed = std::string("|") + rule->values + "|";
            if (value.empty() || allowed.find("|" + value + "|") == std::string::npos)
                throw std::invalid_argument("creation option " + item + ": " + key + " is one of " +
                                            listed(rule->values));
        } else {
            char* end = nullptr;
            const long number = std::strtol(value.c_str(), &end, 10);
            // `*end` catches trailing text such as "6x". A number too large for long is clamped by
            // strtol and so falls outside the range. BLOCKSIZE=500 is in range but leaves 4 modulo
            // 16, so it is refused; 512 leaves 0.
            if (value.empty() || *end || number < rule->min || number > rule->max ||
                number % rule->multiple)
                throw std::invalid_argument(
                    "creation option " + item + ": " + key + " is a whole number from " +
                    std::to_string(rule->min) + " to " + std::to_string(rule->max) +
                    (rule->multiple > 1 ? ", a multiple of " + std::to_string(rule->multiple) : ""));
        }
        out.emplace_back(key, value);
    }
    return out;
}

// Expects pairs that parse_creation_options has accepted. It also has to run before the file is
// finished, because finish_geotiff_output counts on at most one of the two level options being
// present.
void check_output_options(const OutputOptions& options) {
    const std::string compress = option(options, "COMPRESS").value_or("DEFLATE");
    if (option(options, "PREDICTOR") == std::optional<std::string>("3") && !is_float(options.type))
        throw std::invalid_argument(
            "creation option PREDICTOR=3 (floating point) needs a Float32 or Float64 output, not " +
            std::string(GDALGetDataTypeName(options.type)));
    if (option(options, "ZLEVEL") && compress != "DEFLATE")
        throw std::invalid_argument("creation option ZLEVEL applies to COMPRESS=DEFLATE, not " +
                                    compress);
    if (option(options, "ZSTD_LEVEL") && compress != "ZSTD")
        throw std::invalid_argument("creation option ZSTD_LEVEL applies to COMPRESS=ZSTD, not " +
                                    compress);
    if (options.cog && option(options, "TILED") == std::optional<std::string>("NO"))
        throw std::invalid_argument("a COG is tiled: creation option TILED=NO does not apply");
    // finish_geotiff_output passes on BLOCKSIZE alone, so a separate width or height would have no
    // effect on the final file.
    if (options.cog && (option(options, "BLOCKXSIZE") || option(options, "BLOCKYSIZE")))
        throw std::invalid_argument("a COG's tiles are square: use BLOCKSIZE");
    if (options.cog) {
        const auto size = option(options, "BLOCKSIZE");
        // stoi cannot throw on a parsed option: the value is already known to be a whole number
        // from 16 to 4096.
        if (size && std::stoi(*size) < 128)
            throw std::invalid_argument("a COG's BLOCKSIZE is at least 128, not " + *size);
    }
    if (options.nodata && !nodata_fits(*options.nodata, options.type))
        throw std::invalid_argument("nodata " + number_text(*options.nodata) +
                                    " cannot be stored in a " +
                                    GDALGetDataTypeName(options.type) + " band");
}

// The 32-bit integer defaults are not float32 values: 4294967293 becomes 4294967296 as a float.
// write_rows detects this and fills in double instead.
double default_nodata(GDALDataType type) {
    switch (type) {
        case GDT_Byte: return 255;
        case GDT_UInt16: return 65535;
        case GDT_Int16: return -32767;
        case GDT_UInt32: return 4294967293.0;
        case GDT_Int32: return -2147483647.0;
        case GDT_Float32: return 3.402823466e+38;
        default: return 1.7976931348623157e+308;
    }
}

// Float64 takes any value, and Float32 takes NaN, infinities and magnitudes up to its largest
// finite value. Integer types need a whole number within range, so NaN and 0.5 are refused for
// them.
bool nodata_fits(double value, GDALDataType type) {
    if (is_float(type)) return type == GDT_Float64 || std::isnan(value) ||
                               std::isinf(value) || std::fabs(value) <= 3.4028234663852886e38;
    if (!std::isfinite(value) || value != std::floor(value)) return false;
    // The limits follow from the bit count. Int16 gives low = -2^15 = -32768 and high = 32768 - 1
    // = 32767; Byte gives 0 and 2^8 - 1 = 255. Up to 32 bits these are exact in double.
    const double low = GDALDataTypeIsSigned(type) ? -std::ldexp(1.0, GDALGetDataTypeSizeBits(type) - 1) : 0;
    const double high = GDALDataTypeIsSigned(type) ? -low - 1
                                                   : std::ldexp(1.0, GDALGetDataTypeSizeBits(type)) - 1;
    return value >= low && value <= high;
}

GDALDatasetH create_geotiff_output(const std::string& path, const DatasetInfo& grid, int bands,
                                   const OutputOptions& options) {
    register_gdal_drivers();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    char** creation = nullptr;
    // CSLSetNameValue copies its strings and may move the list, hence the reassignment; the
    // temporary pairs can go once the loop ends.
    for (const auto& [key, value] : gtiff_options(options))
        creation = CSLSetNameValue(creation, key.c_str(), value.c_str());
    GDALDatasetH ds = driver ? GDALCreate(driver, path.c_str(), grid.width, grid.height, bands,
                                          options.type, creation)
                             : nullptr;
    // Freed before the check, so that the throw below does not leak the list.
    CSLDestroy(creation);
    if (!ds) throw std::runtime_error("Cannot create output: " + path);
    double gt[6];
    std::copy(grid.geotransform, grid.geotransform + 6, gt);
    GDALSetGeoTransform(ds, gt);
    if (!grid.projection_wkt.empty()) GDALSetProjection(ds, grid.projection_wkt.c_str());
    return ds;
}

// `written` must be closed first, since cached blocks may reach the file only at close. Without
// `cog` this returns at once and `path` is not touched.
void finish_geotiff_output(const std::string& written, const std::string& path,
                           const OutputOptions& options) {
    if (!options.cog) return;
    GDALDriverH cog = GDALGetDriverByName("COG");
    if (!cog) throw std::runtime_error("Cannot write output: " + path + ": GDAL has no COG driver");
    // The COG driver names some options differently from GTiff's.
    const std::string compress = option(options, "COMPRESS").value_or("DEFLATE");
    char** creation = nullptr;
    creation = CSLSetNameValue(creation, "COMPRESS", compress.c_str());
    creation = CSLSetNameValue(creation, "BIGTIFF", option(options, "BIGTIFF").value_or("IF_SAFER").c_str());
    creation = CSLSetNameValue(creation, "BLOCKSIZE", option(options, "BLOCKSIZE").value_or("512").c_str());
    creation = CSLSetNameValue(creation, "NUM_THREADS", "ALL_CPUS");
    if (compress != "NONE") {
        const std::string predictor =
            option(options, "PREDICTOR").value_or(is_float(options.type) ? "3" : "2");
        // The COG driver takes words where GTiff takes numbers: 1 becomes NO, 2 STANDARD and 3
        // FLOATING_POINT.
        creation = CSLSetNameValue(creation, "PREDICTOR",
                                   predictor == "1" ? "NO" : predictor == "2" ? "STANDARD" : "FLOATING_POINT");
    }
    // Both level options map to the driver's one LEVEL. They cannot collide after
    // check_output_options, which ties ZLEVEL to DEFLATE and ZSTD_LEVEL to ZSTD.
    if (auto level = option(options, "ZLEVEL")) creation = CSLSetNameValue(creation, "LEVEL", level->c_str());
    if (auto level = option(options, "ZSTD_LEVEL")) creation = CSLSetNameValue(creation, "LEVEL", level->c_str());
    GDALDatasetH source = GDALOpen(written.c_str(), GA_ReadOnly);
    CPLErrorReset();
    GDALDatasetH copy = source ? GDALCreateCopy(cog, path.c_str(), source, FALSE, creation, nullptr, nullptr)
                               : nullptr;
    // Copied into a string now because close_geotiff_output resets GDAL's error state, which would
    // lose the reason for a failed copy.
    const std::string reason = CPLGetLastErrorMsg();
    CSLDestroy(creation);
    // A copy that was created but failed to close counts as a failure too. The source stays open
    // until the copy is closed.
    const bool closed = copy && close_geotiff_output(copy);
    if (source) GDALClose(source);
    if (!closed)
        throw std::runtime_error("Cannot write output: " + path + (reason.empty() ? "" : ": " + reason));
}

bool close_geotiff_output(GDALDatasetH dataset) {
    const QuietGdalErrors quiet;  // the caller reports a failed close
    // Without the reset, an error left from an earlier call on this thread would be taken for a
    // failed close. Warnings rank below CE_Failure and do not count.
    CPLErrorReset();
    GDALClose(dataset);
    return CPLGetLastErrorType() < CE_Failure;
}

// `integer_` is taken from band 1 and applied to the whole dataset. Its initializer reads
// `bands_`, which works because `bands_` is declared before it in the class.
GeoTiffWriter::GeoTiffWriter(GDALDatasetH dataset, std::string path, std::optional<double> nodata)
    : dataset_(dataset),
      path_(std::move(path)),
      bands_(GDALGetRasterCount(dataset)),
      height_(GDALGetRasterYSize(dataset)),
      integer_(bands_ > 0 && !is_float(GDALGetRasterDataType(GDALGetRasterBand(dataset, 1)))) {
    // GDAL would write NaN into an integer band as 0, a plausible value: missing
    // pixels become the nodata value, or the type's default one, counted.
    if (nodata && !std::isnan(*nodata)) nodata_ = *nodata;
    else if (integer_) nodata_ = default_nodata(GDALGetRasterDataType(GDALGetRasterBand(dataset, 1)));
    // A NaN nodata is treated as none given. A float band then keeps its NaN pixels as they are,
    // while an integer band falls back to the default value and counts them; a nodata chosen by
    // the caller is not counted.
    count_nan_ = integer_ && !(nodata && !std::isnan(*nodata));
    int tile_width = 0;
    tile_height_ = 1;
    if (bands_ > 0) GDALGetBlockSize(GDALGetRasterBand(dataset, 1), &tile_width, &tile_height_);
    tile_height_ = std::max(tile_height_, 1);
    // One counter per row of tiles, rounded up: a height of 1000 with tiles of 512 gives 2
    // counters, the second for the 488 rows left over. The minimum tile height of 1 above keeps
    // this division valid.
    rows_written_.assign(std::size_t(ceil_div(height_, tile_height_)), 0);
}

// Each row should arrive exactly once: the counters add up rows without remembering which, so a
// repeated row would upset the moment of the flush. The lock is held to the end and also covers
// the conversion buffers, the counters and the flush.
void GeoTiffWriter::write_rows(std::int32_t width, std::int32_t rows, const float* data,
                               std::int32_t y_offset) {
    std::lock_guard<std::mutex> lock(output_write_lock());
    const QuietGdalErrors quiet;  // failures are reported as "Cannot write output"
    const std::size_t plane = std::size_t(width) * rows;
    for (int b = 0; b < bands_; ++b) {
        const float* values = data + b * plane;
        // GDALRasterIO takes a non-const buffer for reading and writing alike; with GF_Write it
        // only reads from it.
        void* buffer = const_cast<float*>(values);
        GDALDataType buffer_type = GDT_Float32;
        // True when the nodata value survives the trip through float, as -9999 and 65535 do.
        // -2147483647 turns into -2147483648 and takes the double branch, so that the exact value
        // reaches the band.
        if (nodata_ && double(float(*nodata_)) == *nodata_) {
            const float fill = float(*nodata_);
            converted_float_.resize(plane);
            std::int64_t missing = 0;
            for (std::size_t i = 0; i < plane; ++i) {
                const bool nan = std::isnan(values[i]);
                converted_float_[i] = nan ? fill : values[i];
                missing += nan;
            }
            if (count_nan_) nan_pixels_ += missing;
            buffer = converted_float_.data();
        } else if (nodata_) {
            // In double: this nodata (a large 32-bit integer) is not a float32 value.
            converted_.assign(values, values + plane);
            for (double& v : converted_)
                if (std::isnan(v)) {
                    v = *nodata_;
                    nan_pixels_ += count_nan_;
                }
            buffer = converted_.data();
            buffer_type = GDT_Float64;
        }
        const CPLErr err = GDALRasterIO(GDALGetRasterBand(dataset_, b + 1), GF_Write, 0, y_offset,
                                        width, rows, buffer, width, rows, buffer_type, 0, 0);
        if (err != CE_None) throw std::runtime_error("Cannot write output: " + path_);
    }
    // Splits the rows at tile boundaries. With tiles 512 high, rows 500 to 1029 add 12 to tile row
    // 0, 512 to row 1 and 6 to row 2. This follows the band loop, so a full counter means that all
    // bands have the rows.
    for (int y = y_offset; y < y_offset + rows;) {
        const int tile_row = y / tile_height_;
        const int end = std::min((tile_row + 1) * tile_height_, y_offset + rows);
        int& written = rows_written_[std::size_t(tile_row)];
        written += end - y;
        // The bottom row of tiles may be cut short: with a height of 1100 it holds 1100 - 1024 =
        // 76 rows. Waiting for 512 there would leave it unflushed until close.
        const int tile_rows = std::min(tile_height_, height_ - tile_row * tile_height_);
        if (written == tile_rows) flush_tile_row(tile_row);
        y = end;
    }
}

// Called from write_rows with the output lock held, so it must not take the lock itself. An error
// here is thrown on the thread that delivered the last rows of the tile row, even if others
// supplied the rest.
void GeoTiffWriter::flush_tile_row(int tile_row) {
    for (int b = 0; b < bands_; ++b) {
        GDALRasterBand* band = GDALRasterBand::FromHandle(GDALGetRasterBand(dataset_, b + 1));
        int tile_width = 0, tile_height = 0;
        band->GetBlockSize(&tile_width, &tile_height);
        // Rounded up so that a partial tile at the right edge is flushed as well: a width of 1100
        // with tiles of 512 gives 3.
        const int tiles = int(ceil_div(band->GetXSize(), tile_width));
        for (int x = 0; x < tiles; ++x)
            if (band->FlushBlock(x, tile_row, TRUE) != CE_None)
                throw std::runtime_error("Cannot write output: " + path_);
    }
}

}  // namespace pf
