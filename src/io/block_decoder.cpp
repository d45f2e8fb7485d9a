/*
 * Turns a GeoTIFF block's stored bytes into float samples in two stages. inflate_block undoes the
 * compression, or hands back its input when there is none; convert_block then undoes the predictor
 * row by row and writes just the wanted columns and samples to the placement's targets.
 * decode_block_to chains both stages through one buffer, and decode_block uses it for a whole
 * block. block_decodable tells from the metadata whether a raster suits these stages, which throw
 * on codings they do not support. Decompressor handles are per thread, while the working buffers
 * belong to the caller.
 */
#include "io/block_decoder.hpp"

#include <gdal.h>
#include <libdeflate.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "io/dataset_probe.hpp"

// Samples are read with plain loads, so the host must share the files' byte order.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the block decoder assumes a little-endian host"
#endif

namespace pf {
namespace {

constexpr std::int32_t kInt8 = kGdalInt8;

// A size of 0 marks a type the decoder does not handle. block_decodable and checked_block_bytes
// both reject it, which lets convert_sample_row treat its default case as Float64.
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

// Predictor 1 leaves samples as they are, 2 is horizontal differencing, taken here for integers
// only, and 3 is the floating-point byte-plane scheme. A new combination accepted here also needs
// a path in convert_row_as or convert_block.
bool predictor_fits(std::int32_t predictor, std::int32_t data_type) {
    if (predictor == 1) return true;
    if (predictor == 2) return !is_float(data_type);
    if (predictor == 3) return is_float(data_type);
    return false;
}

[[noreturn]] void fail_truncated(std::size_t got, std::size_t expected) {
    throw std::runtime_error("block is truncated (" + std::to_string(got) + " of " +
                             std::to_string(expected) + " bytes)");
}

// One decompressor per thread: allocating it costs more than inflating a small tile.
struct DeflateDecompressor {
    // A failed allocation leaves a null handle rather than throwing, so inflate_zlib checks it
    // before use.
    libdeflate_decompressor* handle = libdeflate_alloc_decompressor();
    ~DeflateDecompressor() { libdeflate_free_decompressor(handle); }
};

// The same arrangement for ZSTD; the one-shot call and the prefix fallback share this context.
struct ZstdContext {
    ZSTD_DCtx* handle = ZSTD_createDCtx();
    ~ZstdContext() { ZSTD_freeDCtx(handle); }
};

// The first `expected` bytes of a zlib stream that holds more, as libtiff
// takes them: inflate until the block is full and ignore the rest.
void inflate_zlib_prefix(const std::uint8_t* data, std::size_t size, std::uint8_t* dst,
                         std::size_t expected) {
    // Zeroed fields select zlib's default allocators and give inflateInit an empty input.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw std::bad_alloc();
    stream.next_in = const_cast<Bytef*>(data);
    stream.next_out = dst;
    int result = Z_OK;
    // zlib counts in 32 bits: feed and drain in pieces.
    std::size_t in_left = size, out_left = expected;
    while (out_left > 0 && result == Z_OK) {
        // Each piece is at most 1 GiB, which fits uInt. zlib advances next_in and next_out itself,
        // so only the two counts are set again on each turn.
        const uInt in_piece = uInt(std::min<std::size_t>(in_left, 1u << 30));
        const uInt out_piece = uInt(std::min<std::size_t>(out_left, 1u << 30));
        stream.avail_in = in_piece;
        stream.avail_out = out_piece;
        result = inflate(&stream, Z_SYNC_FLUSH);
        // inflate leaves the unused part of each piece in avail_in and avail_out; the differences
        // are what this call consumed and produced.
        in_left -= in_piece - stream.avail_in;
        out_left -= out_piece - stream.avail_out;
        if (result == Z_BUF_ERROR && in_left == 0) break;  // the stream ends short
    }
    inflateEnd(&stream);
    // Once the block is full the last result no longer matters, whether the stream ended there or
    // has more to give.
    if (out_left == 0) return;
    // With these results the stream was valid as far as it went but yielded too little, so it is
    // reported as truncated rather than corrupt.
    if (result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR)
        fail_truncated(expected - out_left, expected);
    throw std::runtime_error("DEFLATE stream is corrupt");
}

void inflate_zlib(const std::uint8_t* data, std::size_t size, std::uint8_t* dst,
                  std::size_t expected) {
    thread_local DeflateDecompressor decompressor;
    if (decompressor.handle == nullptr) throw std::bad_alloc();
    // Passing `got` makes libdeflate accept a stream shorter than the buffer and report its
    // length, so the shortfall can be named in the message below.
    std::size_t got = 0;
    const libdeflate_result result =
        libdeflate_zlib_decompress(decompressor.handle, data, size, dst, expected, &got);
    // libdeflate decodes in one call and cannot stop at a full buffer. A stream holding more than
    // the block is therefore decoded again from its start by zlib, which can.
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE)
        return inflate_zlib_prefix(data, size, dst, expected);
    if (result != LIBDEFLATE_SUCCESS) throw std::runtime_error("DEFLATE stream is corrupt");
    if (got < expected) fail_truncated(got, expected);
}

[[noreturn]] void fail_zstd(std::size_t code) {
    throw std::runtime_error(std::string("ZSTD stream is corrupt (") + ZSTD_getErrorName(code) +
                             ")");
}

// The first `expected` bytes of ZSTD frames that hold more, as libtiff takes
// them: decompress until the block is full and ignore the rest.
void decompress_zstd_prefix(ZSTD_DCtx* context, const std::uint8_t* data, std::size_t size,
                            std::uint8_t* dst, std::size_t expected) {
    // The one-shot call that failed may have left the context in the middle of a frame; resetting
    // the session starts afresh and keeps its parameters.
    ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
    ZSTD_inBuffer in{data, size, 0};
    ZSTD_outBuffer out{dst, expected, 0};
    // When one frame ends, the next call begins the following one, so concatenated frames are read
    // until the block is full.
    while (out.pos < out.size) {
        const std::size_t in_before = in.pos, out_before = out.pos;
        const std::size_t result = ZSTD_decompressStream(context, &out, &in);
        if (ZSTD_isError(result)) fail_zstd(result);
        // Neither side moving means there is nothing left to feed or flush, and further calls
        // could not fill the block.
        if (in.pos == in_before && out.pos == out_before) break;  // the input is used up
    }
    if (out.pos < expected) fail_truncated(out.pos, expected);
}

void decompress_zstd(const std::uint8_t* data, std::size_t size, std::uint8_t* dst,
                     std::size_t expected) {
    thread_local ZstdContext context;
    if (context.handle == nullptr) throw std::bad_alloc();
    const std::size_t got = ZSTD_decompressDCtx(context.handle, dst, expected, data, size);
    if (ZSTD_isError(got)) {
        // Frames that hold more than the block end up here; other errors mean the data itself
        // cannot be decoded.
        if (ZSTD_getErrorCode(got) == ZSTD_error_dstSize_tooSmall)
            return decompress_zstd_prefix(context.handle, data, size, dst, expected);
        fail_zstd(got);
    }
    if (got < expected) fail_truncated(got, expected);
}

// Runs that reach past the block are cut at its end and decoding stops there,
// as libtiff does.
void unpack_bits(const std::uint8_t* data, std::size_t size, std::uint8_t* dst,
                 std::size_t expected) {
    std::size_t in = 0;
    std::size_t out = 0;
    while (in < size && out < expected) {
        // The control byte is signed: 3 means that the next 4 bytes are copied, and 0xFB, which is
        // -5, means that the next byte is repeated 1 + 5 = 6 times.
        const int control = static_cast<std::int8_t>(data[in++]);
        if (control == -128) continue;  // a no-op by definition
        if (control >= 0) {
            // The count is cut to the room left in the block before it is compared with the input
            // left, so the copy stays inside both buffers. `in` then advances by the uncut length;
            // it can pass `size` only if the run was cut, and then the block is full and the loop
            // ends.
            const std::size_t count = std::min(std::size_t(control) + 1, expected - out);
            if (count > size - in) throw std::runtime_error("PACKBITS literal run is truncated");
            std::memcpy(dst + out, data + in, count);
            in += std::size_t(control) + 1;
            out += count;
        } else {
            const std::size_t count = std::min(std::size_t(1 - control), expected - out);
            if (in >= size) throw std::runtime_error("PACKBITS repeat run is truncated");
            std::memset(dst + out, data[in++], count);
            out += count;
        }
    }
    if (out < expected) fail_truncated(out, expected);
}

// Goes through memcpy because a sample's address in the block need not be aligned for T.
template <typename T>
T load(const std::uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// The unsigned twin of an integer sample type, in which differences wrap.
template <typename T, bool = std::is_integral<T>::value>
struct Wrapping {
    using type = std::make_unsigned_t<T>;
};
// convert_row names this type for floats too, where make_unsigned_t would not compile; there it
// merely types a sum that is not used.
template <typename T>
struct Wrapping<T, false> {
    using type = T;
};

// Columns c0 .. c1 - 1 of one sample of a stored row, as floats. With
// `differenced` (horizontal differencing), each stored sample is its
// difference from the same sample one pixel to the left, wrapping at the
// type's width: a running sum from the row's start restores it, visiting only
// this sample, so unwanted samples are never touched.
template <typename T, bool differenced, bool tested>
void convert_row(const std::uint8_t* row, std::size_t samples, const SampleTarget& target,
                 std::int32_t c0, std::int32_t c1, const NodataMatch& missing, float* dst) {
    using U = typename Wrapping<T>::type;
    // Bytes from one pixel to the next. For 16-bit samples, three to a pixel, the stride is 6 and
    // sample 1 starts at row + 2.
    const std::size_t stride = samples * sizeof(T);
    const std::uint8_t* p = row + std::size_t(target.sample) * sizeof(T);
    const std::ptrdiff_t step = target.pixel_step;
    // Each addition is cast back to U because narrow types are promoted to int: for 8-bit samples,
    // a stored 250 followed by 10 restores 250 and then 4. Columns before c0 are summed without
    // being written.
    U running = 0;
    if constexpr (differenced)
        for (std::int32_t c = 0; c < c0; ++c)
            running = static_cast<U>(running + load<U>(p + std::size_t(c) * stride));
    if (!differenced && !tested && samples == 1 && step == 1) {
        // Contiguous samples: a loop the compiler vectorises.
        const std::uint8_t* q = p + std::size_t(c0) * sizeof(T);
        for (std::int32_t c = 0; c < c1 - c0; ++c)
            dst[c] = static_cast<float>(load<T>(q + std::size_t(c) * sizeof(T)));
        return;
    }
    for (std::int32_t c = c0; c < c1; ++c) {
        T value;
        if constexpr (differenced) {
            running = static_cast<U>(running + load<U>(p + std::size_t(c) * stride));
            // Copies the sum's bits into the sample type, so an 8-bit sum of 0xFF becomes -1 when
            // T is signed.
            std::memcpy(&value, &running, sizeof(T));
        } else {
            value = load<T>(p + std::size_t(c) * stride);
        }
        float out = static_cast<float>(value);
        // The test uses the sample as a double, not the float: the 32-bit integer 16777217 rounds
        // to 16777216 as a float and could match a nodata value it does not equal.
        if constexpr (tested)
            if (missing(static_cast<double>(value))) out = std::numeric_limits<float>::quiet_NaN();
        // Output positions count from c0, so dst receives column c0 and its neighbours follow
        // `step` floats apart.
        dst[std::ptrdiff_t(c - c0) * step] = out;
    }
}

// Turns the run-time flags into template arguments once per row, which keeps their tests out of
// the pixel loop. Differenced variants exist for integers only; for floats the flag is ignored, a
// case that cannot arrive from convert_block because predictor_fits refuses predictor 2 on them.
template <typename T>
void convert_row_as(const std::uint8_t* row, std::size_t samples, bool differenced,
                    const SampleTarget& target, std::int32_t c0, std::int32_t c1,
                    const NodataMatch& missing, float* dst) {
    const bool tested = missing.active();
    if constexpr (std::is_integral<T>::value) {
        if (differenced) {
            if (tested) return convert_row<T, true, true>(row, samples, target, c0, c1, missing, dst);
            return convert_row<T, true, false>(row, samples, target, c0, c1, missing, dst);
        }
    }
    if (tested) return convert_row<T, false, true>(row, samples, target, c0, c1, missing, dst);
    convert_row<T, false, false>(row, samples, target, c0, c1, missing, dst);
}

void convert_sample_row(const std::uint8_t* row, std::size_t samples, std::int32_t data_type,
                        bool differenced, const SampleTarget& target, std::int32_t c0,
                        std::int32_t c1, const NodataMatch& missing, float* dst) {
    switch (data_type) {
        case GDT_Byte:
            return convert_row_as<std::uint8_t>(row, samples, differenced, target, c0, c1,
                                                missing, dst);
        case kInt8:
            return convert_row_as<std::int8_t>(row, samples, differenced, target, c0, c1, missing,
                                               dst);
        case GDT_UInt16:
            return convert_row_as<std::uint16_t>(row, samples, differenced, target, c0, c1,
                                                 missing, dst);
        case GDT_Int16:
            return convert_row_as<std::int16_t>(row, samples, differenced, target, c0, c1,
                                                missing, dst);
        case GDT_UInt32:
            return convert_row_as<std::uint32_t>(row, samples, differenced, target, c0, c1,
                                                 missing, dst);
        case GDT_Int32:
            return convert_row_as<std::int32_t>(row, samples, differenced, target, c0, c1,
                                                missing, dst);
        case GDT_Float32:
            return convert_row_as<float>(row, samples, differenced, target, c0, c1, missing, dst);
        // Stands for Float64: checked_block_bytes has rejected unsupported types before
        // convert_block gets here.
        default:
            return convert_row_as<double>(row, samples, differenced, target, c0, c1, missing,
                                          dst);
    }
}

// Running sums, wrapping at 256, of `n` bytes. Sixteen at a time: each vector
// adds itself shifted by 1, 2, 4 and 8 bytes, then the previous vector's last sum.
void byte_running_sums(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    std::size_t i = 0;
    std::uint8_t running = 0;
#if defined(__SSE2__)
    __m128i carry = _mm_setzero_si128();  // the sum so far, in every byte
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        // On a vector of ones, the first step gives 1, 2, 2, 2 and so on, the second 1, 2, 3, 4, 4
        // and so on, and after the fourth the bytes run from 1 to 16.
        x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi8(x, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
        const __m128i high = _mm_unpackhi_epi8(x, x);  // bytes 8..15, each twice
        // Doubling once more puts byte 15 four times into the top 32-bit lane, and the selector
        // 0xFF copies that lane to all four.
        carry = _mm_shuffle_epi32(_mm_unpackhi_epi16(high, high), 0xFF);  // byte 15 everywhere
    }
    // Hands the sum over to the scalar loop, which finishes the last n % 16 bytes, or does the
    // whole row without SSE2.
    if (i > 0) running = out[i - 1];
#endif
    for (; i < n; ++i) out[i] = running = static_cast<std::uint8_t>(running + in[i]);
}

// Floating-point prediction: each row holds the values' bytes split into
// planes, most significant first, then byte-differenced across the whole row.
// The row is restored into `restored` and reassembled into `values`.
void undo_float_predictor(const std::uint8_t* row, std::uint8_t* restored, std::uint8_t* values,
                          std::size_t count, std::size_t samples, std::size_t size) {
    // `count` is the number of values in the row, pixels times samples, so each byte plane is
    // `count` bytes long.
    const std::size_t row_bytes = count * size;
    if (samples == 1) {
        byte_running_sums(row, restored, row_bytes);
    } else {
        // The first `samples` bytes have nothing to their left and are stored as they are. The min
        // covers a row of width 0, which has fewer bytes than that.
        std::memcpy(restored, row, std::min(samples, row_bytes));
        // Each byte builds on the restored byte `samples` positions back, so this loop must run in
        // ascending order.
        for (std::size_t i = samples; i < row_bytes; ++i)
            restored[i] = static_cast<std::uint8_t>(row[i] + restored[i - samples]);
    }
    std::size_t k = 0;
#if defined(__SSE2__)
    if (size == 4) {
        // Sixteen values at a time: interleave the planes' bytes, least significant first.
        const std::uint8_t* p3 = restored;  // most significant bytes
        const std::uint8_t *p2 = p3 + count, *p1 = p2 + count, *p0 = p1 + count;
        const auto load = [](const std::uint8_t* p) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        };
        for (; k + 16 <= count; k += 16) {
            const __m128i b0 = load(p0 + k), b1 = load(p1 + k), b2 = load(p2 + k),
                          b3 = load(p3 + k);
            // The first interleave pairs bytes into the low and high 16-bit halves of the values;
            // the stores below interleave those halves into whole values, in their original order.
            const __m128i low_lo = _mm_unpacklo_epi8(b0, b1), low_hi = _mm_unpackhi_epi8(b0, b1);
            const __m128i high_lo = _mm_unpacklo_epi8(b2, b3), high_hi = _mm_unpackhi_epi8(b2, b3);
            auto* out = reinterpret_cast<__m128i*>(values + k * 4);
            _mm_storeu_si128(out, _mm_unpacklo_epi16(low_lo, high_lo));
            _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(low_lo, high_lo));
            _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(low_hi, high_hi));
            _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(low_hi, high_hi));
        }
    }
#endif
    // Handles the values the vector loop left over, or all of them for other sizes. Plane 0 goes
    // to the highest byte: 1.0f is 3F 80 00 00 across the four planes and becomes 00 00 80 3F in
    // memory.
    for (std::size_t plane = 0; plane < size; ++plane) {
        const std::uint8_t* src = restored + plane * count;
        const std::size_t position = size - 1 - plane;  // little-endian byte of this plane
        for (std::size_t j = k; j < count; ++j) values[j * size + position] = src[j];
    }
}

}  // namespace

bool block_decodable(const DatasetInfo& info) {
    const std::size_t size = bytes_per_sample(info.data_type);
    if (size == 0 || !info.little_endian) return false;
    // Samples are loaded at their full width, so a packed depth such as 12 bits in a 16-bit type
    // is refused; 0 passes as no constraint.
    if (info.nbits != 0 && std::size_t(info.nbits) != 8 * size) return false;
    const std::string& c = info.compression;
    if (c != "NONE" && c != "DEFLATE" && c != "ZSTD" && c != "PACKBITS") return false;
    if (!predictor_fits(info.predictor, info.data_type)) return false;
    // libtiff ignores a Predictor tag on uncompressed and PackBits blocks; GDAL reads
    // such a rare file as libtiff does.
    if (info.predictor != 1 && (c == "NONE" || c == "PACKBITS")) return false;
    if (info.width <= 0 || info.height <= 0 || info.band_count <= 0) return false;
    // The offset and byte count tables must exist for the layout the raster uses, since blocks are
    // located through them.
    if (info.tiled)
        return info.block_width > 0 && info.block_height > 0 && !info.tile_offsets.empty() &&
               !info.tile_byte_counts.empty();
    return info.rows_per_strip > 0 && !info.strip_offsets.empty() &&
           !info.strip_byte_counts.empty();
}

// Each row is rounded up to whole bytes before the rows are multiplied: 10 one-bit samples take
// (10 + 7) / 8 = 2 bytes a row, so 4 rows take 8 bytes. Negative fields count as 0.
std::uint64_t decoded_block_bytes(const BlockShape& shape, std::int32_t bits_per_sample) {
    const std::uint64_t row_bits = std::uint64_t(std::max(shape.width, 0)) *
                                   std::uint64_t(std::max(shape.samples, 0)) *
                                   std::uint64_t(std::max(bits_per_sample, 0));
    return (row_bits + 7) / 8 * std::uint64_t(std::max(shape.rows, 0));
}

// Caps how many stored bytes are worth reading for a block. Compressed data may take ten times the
// decoded size plus 4096 bytes, so a block of 65536 bytes allows 659456; the bound saturates at
// UINT64_MAX instead of wrapping.
std::uint64_t stored_bytes_limit(const std::string& compression, std::uint64_t decoded) {
    if (compression == "NONE") return decoded;
    return decoded > (UINT64_MAX - 4096) / 10 ? UINT64_MAX : decoded * 10 + 4096;
}

std::uint64_t decoded_bytes_limit(const std::string& compression, std::uint64_t stored) {
    // The most each codec's stream can expand: PackBits repeats a byte 128
    // times for two; a DEFLATE match of 258 bytes costs at least two bits
    // (1032 to 1); a ZSTD block of at most 128 KiB costs at least four bytes;
    // an LZW code of at least 9 bits stands for at most 4096 bytes.
    std::uint64_t factor = 0;
    if (compression == "NONE")
        factor = 1;
    else if (compression == "PACKBITS")
        factor = 64;
    else if (compression == "DEFLATE")
        factor = 1032;
    else if (compression == "ZSTD")
        factor = 32768;
    else if (compression == "LZW")
        factor = 4096;
    // A result of 0 for a compression not listed means that no bound is known here, not that
    // nothing can be decoded.
    if (factor == 0) return 0;
    return stored > UINT64_MAX / factor ? UINT64_MAX : stored * factor;
}

namespace {

// Throws for codings and shapes no block can have; returns the block's bytes.
std::size_t checked_block_bytes(const BlockShape& shape, const BlockCoding& coding) {
    const std::size_t sample_size = bytes_per_sample(coding.data_type);
    if (sample_size == 0)
        throw std::runtime_error("unsupported sample type " + std::to_string(coding.data_type));
    if (!predictor_fits(coding.predictor, coding.data_type))
        throw std::runtime_error("predictor " + std::to_string(coding.predictor) +
                                 " does not apply to these samples");
    // Negative sizes are refused before the casts below would turn them into huge unsigned ones. A
    // width or row count of 0 is allowed and gives an empty block.
    if (shape.width < 0 || shape.rows < 0 || shape.samples < 1)
        throw std::runtime_error("invalid block shape");
    // convert_block indexes this list by sample number, so it must be empty, meaning no tests at
    // all, or complete.
    if (!coding.missing.empty() && coding.missing.size() != std::size_t(shape.samples))
        throw std::invalid_argument("one nodata test per sample of a pixel is needed");
    return std::size_t(shape.width) * std::size_t(shape.samples) * sample_size *
           std::size_t(shape.rows);
}

}  // namespace

// The returned bytes still carry the predictor. They lie in `data` itself for an uncompressed
// block and in `bytes` otherwise, so they live only as long as that buffer stays unchanged;
// callers compare the result with `data` to tell which it is.
const std::uint8_t* inflate_block(const std::uint8_t* data, std::size_t size,
                                  const BlockShape& shape, const BlockCoding& coding,
                                  std::vector<std::uint8_t>& bytes) {
    const std::size_t expected = checked_block_bytes(shape, coding);
    const std::string& compression = coding.compression;
    if (compression == "NONE") {
        // Bytes past the block's end are ignored, as they are for the compressed formats.
        if (size < expected) fail_truncated(size, expected);
        return data;
    }
    bytes.resize(expected);
    // An empty block is complete already, so no codec is asked to fill zero bytes.
    if (expected == 0) return bytes.data();
    std::uint8_t* dst = bytes.data();
    if (compression == "DEFLATE")
        inflate_zlib(data, size, dst, expected);
    else if (compression == "ZSTD")
        decompress_zstd(data, size, dst, expected);
    else if (compression == "PACKBITS")
        unpack_bits(data, size, dst, expected);
    else
        throw std::runtime_error("unsupported compression " + compression);
    return dst;
}

std::size_t convert_scratch_bytes(const BlockShape& shape, const BlockCoding& coding) {
    // The float predictor restores a row, then reassembles it: two rows.
    if (coding.predictor != 3) return 0;
    // A Float32 block 128 pixels wide with one sample needs 2 * 128 * 4 = 1024 bytes. The size
    // does not depend on the number of rows, because the same two rows serve them all.
    return 2 * std::size_t(std::max(shape.width, 0)) * std::size_t(std::max(shape.samples, 0)) *
           bytes_per_sample(coding.data_type);
}

void convert_block(const std::uint8_t* inflated, const BlockShape& shape,
                   const BlockCoding& coding, std::uint8_t* scratch,
                   const BlockPlacement& placement) {
    // Called for its exceptions alone: `inflated` may come from a cache rather than from an
    // inflate_block call just before. That it holds the whole block remains the caller's duty, as
    // no size is passed.
    checked_block_bytes(shape, coding);
    const BlockPlacement& p = placement;
    // Both ranges are half-open, so c1 may equal the width and r1 the row count, and an empty
    // range is valid.
    if (p.c0 < 0 || p.c0 > p.c1 || p.c1 > shape.width || p.r0 < 0 || p.r0 > p.r1 ||
        p.r1 > shape.rows)
        throw std::invalid_argument("the placement lies outside the block");
    for (const SampleTarget& target : p.targets)
        if (target.sample < 0 || target.sample >= shape.samples)
            throw std::invalid_argument("the block has no sample " +
                                        std::to_string(target.sample));
    const std::size_t sample_size = bytes_per_sample(coding.data_type);
    const std::size_t samples = std::size_t(shape.samples);
    const std::size_t row_count = std::size_t(shape.width) * samples;  // samples per row
    const std::size_t row_bytes = row_count * sample_size;

    static const NodataMatch kNone;
    const bool differenced = coding.predictor == 2;
    // Both predictors start afresh on each row, so rows outside the placement are skipped without
    // being restored.
    for (std::int32_t r = p.r0; r < p.r1; ++r) {
        const std::uint8_t* row = inflated + std::size_t(r) * row_bytes;
        // Restored once per row and shared by all targets. The first half of `scratch` takes the
        // summed bytes, the second the reassembled values, from which the targets then read plain
        // samples.
        if (coding.predictor == 3) {
            undo_float_predictor(row, scratch, scratch + row_bytes, row_count, samples,
                                 sample_size);
            row = scratch + row_bytes;
        }
        for (const SampleTarget& target : p.targets) {
            const NodataMatch& missing =
                coding.missing.empty() ? kNone : coding.missing[std::size_t(target.sample)];
            // Output rows count from r0, so target.dst is where the first wanted row begins, and
            // row_step is measured in floats.
            convert_sample_row(row, samples, coding.data_type, differenced, target, p.c0, p.c1,
                               missing, target.dst + std::ptrdiff_t(r - p.r0) * target.row_step);
        }
    }
}

void decode_block_to(const std::uint8_t* data, std::size_t size, const BlockShape& shape,
                     const BlockCoding& coding, std::vector<std::uint8_t>& bytes,
                     const BlockPlacement& placement) {
    // The converter's rows follow the inflated block in the same buffer,
    // reserved first so that inflated bytes never move.
    const std::size_t scratch = convert_scratch_bytes(shape, coding);
    const bool stored_plain = coding.compression == "NONE";
    bytes.reserve((stored_plain ? 0 : checked_block_bytes(shape, coding)) + scratch);
    const std::uint8_t* inflated = inflate_block(data, size, shape, coding, bytes);
    // An uncompressed block stays in the caller's memory, so the scratch rows start at 0.
    // Otherwise they follow the block: 65536 inflated bytes and 1024 of scratch make a buffer of
    // 66560, within the capacity reserved above, so `inflated` stays valid through the resize.
    const std::size_t used = inflated == data ? 0 : bytes.size();
    bytes.resize(used + scratch);
    convert_block(inflated, shape, coding, bytes.data() + used, placement);
}

void decode_block(const std::uint8_t* data, std::size_t size, const BlockShape& shape,
                  const BlockCoding& coding, std::vector<std::uint8_t>& bytes,
                  std::vector<float>& out) {
    // Clamping keeps a negative field from becoming a huge allocation; decode_block_to then
    // rejects the shape with an exception.
    const std::size_t count = std::size_t(std::max(shape.width, 0)) *
                              std::size_t(std::max(shape.rows, 0)) *
                              std::size_t(std::max(shape.samples, 0));
    out.resize(count);
    // Makes every sample a target, which yields pixel-interleaved output. With width 4 and 3
    // samples, sample 1 of pixel 2 in row 1 lands at 1 + 2 * 3 + 1 * 12 = 19.
    BlockPlacement whole{0, shape.width, 0, shape.rows, {}};
    for (std::int32_t s = 0; s < shape.samples; ++s)
        whole.targets.push_back({s, out.data() + s, shape.samples,
                                 std::ptrdiff_t(shape.width) * shape.samples});
    decode_block_to(data, size, shape, coding, bytes, whole);
}

}  // namespace pf
