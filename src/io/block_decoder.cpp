#include "io/block_decoder.hpp"

#include <gdal.h>
#include <libdeflate.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "io/dataset_probe.hpp"

// Samples are read with plain loads, so the host must share the files' byte order.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the block decoder assumes a little-endian host"
#endif

namespace pf {
namespace {

// GDT_Int8 only exists from GDAL 3.7 on; files from newer writers still carry it.
constexpr std::int32_t kInt8 = 14;

std::size_t bytes_per_sample(std::int32_t data_type) {
    switch (data_type) {
        case GDT_Byte:
        case kInt8:
            return 1;
        case GDT_UInt16:
        case GDT_Int16:
            return 2;
        case GDT_UInt32:
        case GDT_Int32:
        case GDT_Float32:
            return 4;
        case GDT_Float64:
            return 8;
        default:
            return 0;
    }
}

bool is_float(std::int32_t data_type) {
    return data_type == GDT_Float32 || data_type == GDT_Float64;
}

bool predictor_fits(std::int32_t predictor, std::int32_t data_type) {
    if (predictor == 1) return true;
    if (predictor == 2) return !is_float(data_type);
    if (predictor == 3) return is_float(data_type);
    return false;
}

[[noreturn]] void fail_oversized(std::size_t expected) {
    throw std::runtime_error("block decodes to more than its " + std::to_string(expected) +
                             " bytes");
}

[[noreturn]] void fail_truncated(std::size_t got, std::size_t expected) {
    throw std::runtime_error("block is truncated (" + std::to_string(got) + " of " +
                             std::to_string(expected) + " bytes)");
}

// One decompressor per thread: allocating it costs more than inflating a small tile.
struct DeflateDecompressor {
    libdeflate_decompressor* handle = libdeflate_alloc_decompressor();
    ~DeflateDecompressor() { libdeflate_free_decompressor(handle); }
};

struct ZstdContext {
    ZSTD_DCtx* handle = ZSTD_createDCtx();
    ~ZstdContext() { ZSTD_freeDCtx(handle); }
};

void inflate_zlib(const std::uint8_t* data, std::size_t size, std::uint8_t* dst,
                  std::size_t expected) {
    thread_local DeflateDecompressor decompressor;
    if (decompressor.handle == nullptr) throw std::bad_alloc();
    std::size_t got = 0;
    const libdeflate_result result =
        libdeflate_zlib_decompress(decompressor.handle, data, size, dst, expected, &got);
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) fail_oversized(expected);
    if (result != LIBDEFLATE_SUCCESS) throw std::runtime_error("DEFLATE stream is corrupt");
    if (got < expected) fail_truncated(got, expected);
}

void decompress_zstd(const std::uint8_t* data, std::size_t size, std::uint8_t* dst,
                     std::size_t expected) {
    // A frame that declares its size is rejected before any work when it is too big.
    const unsigned long long declared = ZSTD_getFrameContentSize(data, size);
    if (declared == ZSTD_CONTENTSIZE_ERROR) throw std::runtime_error("ZSTD stream is corrupt");
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > expected) fail_oversized(expected);
    thread_local ZstdContext context;
    if (context.handle == nullptr) throw std::bad_alloc();
    const std::size_t got = ZSTD_decompressDCtx(context.handle, dst, expected, data, size);
    if (ZSTD_isError(got)) {
        if (ZSTD_getErrorCode(got) == ZSTD_error_dstSize_tooSmall) fail_oversized(expected);
        throw std::runtime_error("ZSTD stream is corrupt");
    }
    if (got < expected) fail_truncated(got, expected);
}

void unpack_bits(const std::uint8_t* data, std::size_t size, std::uint8_t* dst,
                 std::size_t expected) {
    std::size_t in = 0;
    std::size_t out = 0;
    while (in < size) {
        const int control = static_cast<std::int8_t>(data[in++]);
        if (control == -128) continue;  // a no-op by definition
        if (control >= 0) {
            const std::size_t count = std::size_t(control) + 1;
            if (count > size - in) throw std::runtime_error("PACKBITS literal run is truncated");
            if (count > expected - out) fail_oversized(expected);
            std::memcpy(dst + out, data + in, count);
            in += count;
            out += count;
        } else {
            const std::size_t count = std::size_t(1 - control);
            if (in >= size) throw std::runtime_error("PACKBITS repeat run is truncated");
            if (count > expected - out) fail_oversized(expected);
            std::memset(dst + out, data[in++], count);
            out += count;
        }
    }
    if (out < expected) fail_truncated(out, expected);
}

// Horizontal differencing: each sample was stored as its difference from the
// same band's sample one pixel to the left, wrapping at the type's width.
template <typename U>
void undo_differencing(std::uint8_t* row, std::size_t count, std::size_t samples) {
    for (std::size_t i = samples; i < count; ++i) {
        U previous, current;
        std::memcpy(&previous, row + (i - samples) * sizeof(U), sizeof(U));
        std::memcpy(&current, row + i * sizeof(U), sizeof(U));
        current = static_cast<U>(current + previous);
        std::memcpy(row + i * sizeof(U), &current, sizeof(U));
    }
}

void undo_integer_predictor(std::uint8_t* bytes, const BlockShape& shape, std::size_t size) {
    const std::size_t count = std::size_t(shape.width) * shape.samples;
    const std::size_t samples = std::size_t(shape.samples);
    const std::size_t row_bytes = count * size;
    for (std::int32_t r = 0; r < shape.rows; ++r) {
        std::uint8_t* row = bytes + std::size_t(r) * row_bytes;
        switch (size) {
            case 1:
                undo_differencing<std::uint8_t>(row, count, samples);
                break;
            case 2:
                undo_differencing<std::uint16_t>(row, count, samples);
                break;
            default:
                undo_differencing<std::uint32_t>(row, count, samples);
                break;
        }
    }
}

template <typename T>
void widen(const std::uint8_t* src, std::size_t count, float* dst) {
    for (std::size_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, src + i * sizeof(T), sizeof(T));
        dst[i] = static_cast<float>(value);
    }
}

void to_float(const std::uint8_t* src, std::size_t count, std::int32_t data_type, float* dst) {
    switch (data_type) {
        case GDT_Byte:
            return widen<std::uint8_t>(src, count, dst);
        case kInt8:
            return widen<std::int8_t>(src, count, dst);
        case GDT_UInt16:
            return widen<std::uint16_t>(src, count, dst);
        case GDT_Int16:
            return widen<std::int16_t>(src, count, dst);
        case GDT_UInt32:
            return widen<std::uint32_t>(src, count, dst);
        case GDT_Int32:
            return widen<std::int32_t>(src, count, dst);
        case GDT_Float32:
            std::memcpy(dst, src, count * sizeof(float));
            return;
        default:
            return widen<double>(src, count, dst);
    }
}

// Floating-point prediction: each row holds the values' bytes split into
// planes, most significant first, then byte-differenced across the whole row.
// `scratch` holds one row; the reassembled row goes straight to floats.
void undo_float_predictor(std::uint8_t* bytes, std::uint8_t* scratch, const BlockShape& shape,
                          std::int32_t data_type, std::size_t size, float* out) {
    const std::size_t count = std::size_t(shape.width) * shape.samples;
    const std::size_t samples = std::size_t(shape.samples);
    const std::size_t row_bytes = count * size;
    for (std::int32_t r = 0; r < shape.rows; ++r) {
        std::uint8_t* row = bytes + std::size_t(r) * row_bytes;
        for (std::size_t i = samples; i < row_bytes; ++i)
            row[i] = static_cast<std::uint8_t>(row[i] + row[i - samples]);
        for (std::size_t plane = 0; plane < size; ++plane) {
            const std::uint8_t* src = row + plane * count;
            const std::size_t position = size - 1 - plane;  // little-endian byte of this plane
            for (std::size_t k = 0; k < count; ++k) scratch[k * size + position] = src[k];
        }
        to_float(scratch, count, data_type, out + std::size_t(r) * count);
    }
}

}  // namespace

bool block_decodable(const DatasetInfo& info) {
    const std::size_t size = bytes_per_sample(info.data_type);
    if (size == 0 || !info.little_endian) return false;
    if (info.nbits != 0 && std::size_t(info.nbits) != 8 * size) return false;
    const std::string& c = info.compression;
    if (c != "NONE" && c != "DEFLATE" && c != "ZSTD" && c != "PACKBITS") return false;
    if (!predictor_fits(info.predictor, info.data_type)) return false;
    // libtiff ignores a Predictor tag on uncompressed and PackBits blocks; GDAL reads
    // such a rare file as libtiff does.
    if (info.predictor != 1 && (c == "NONE" || c == "PACKBITS")) return false;
    if (info.width <= 0 || info.height <= 0 || info.band_count <= 0) return false;
    if (info.tiled)
        return info.block_width > 0 && info.block_height > 0 && !info.tile_offsets.empty() &&
               !info.tile_byte_counts.empty();
    return info.rows_per_strip > 0 && !info.strip_offsets.empty() &&
           !info.strip_byte_counts.empty();
}

void decode_block(const std::uint8_t* data, std::size_t size, const BlockShape& shape,
                  const BlockCoding& coding, std::vector<std::uint8_t>& bytes,
                  std::vector<float>& out) {
    const std::size_t sample_size = bytes_per_sample(coding.data_type);
    if (sample_size == 0)
        throw std::runtime_error("unsupported sample type " + std::to_string(coding.data_type));
    if (!predictor_fits(coding.predictor, coding.data_type))
        throw std::runtime_error("predictor " + std::to_string(coding.predictor) +
                                 " does not apply to these samples");
    if (shape.width < 0 || shape.rows < 0 || shape.samples < 1)
        throw std::runtime_error("invalid block shape");
    const std::size_t count = std::size_t(shape.width) * shape.rows * shape.samples;
    const std::size_t expected = count * sample_size;
    out.resize(count);
    if (count == 0) return;

    const std::string& compression = coding.compression;
    if (compression == "NONE") {
        if (size < expected) fail_truncated(size, expected);
        // Stored samples need no scratch copy unless a predictor rewrites them.
        if (coding.predictor == 1) {
            to_float(data, count, coding.data_type, out.data());
            return;
        }
    }
    // The float predictor reassembles one row at a time behind the block.
    const std::size_t row_scratch =
        coding.predictor == 3 ? std::size_t(shape.width) * shape.samples * sample_size : 0;
    bytes.resize(expected + row_scratch);
    std::uint8_t* dst = bytes.data();
    if (compression == "NONE")
        std::memcpy(dst, data, expected);
    else if (compression == "DEFLATE")
        inflate_zlib(data, size, dst, expected);
    else if (compression == "ZSTD")
        decompress_zstd(data, size, dst, expected);
    else if (compression == "PACKBITS")
        unpack_bits(data, size, dst, expected);
    else
        throw std::runtime_error("unsupported compression " + compression);

    if (coding.predictor == 3) {
        undo_float_predictor(dst, dst + expected, shape, coding.data_type, sample_size, out.data());
        return;
    }
    if (coding.predictor == 2) undo_integer_predictor(dst, shape, sample_size);
    to_float(dst, count, coding.data_type, out.data());
}

}  // namespace pf
