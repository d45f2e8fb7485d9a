// Stored blocks through decode_block: the first bytes choose the coding and
// the block's shape, the rest is the stream.
#include <gdal.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "io/block_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    static const char* const kCompressions[] = {"NONE", "DEFLATE", "ZSTD", "PACKBITS"};
    static const std::int32_t kTypes[] = {GDT_Byte,    14 /* Int8 */, GDT_UInt16,
                                          GDT_Int16,   GDT_UInt32,    GDT_Int32,
                                          GDT_Float32, GDT_Float64,   GDT_CInt16};
    pf::BlockCoding coding;
    coding.compression = kCompressions[data[0] % 4];
    coding.predictor = data[1] % 4;  // 0 included: it must be refused
    coding.data_type = kTypes[data[2] % 9];
    pf::BlockShape shape;
    shape.width = 1 + data[3] % 64;
    shape.rows = 1 + data[4] % 64;
    shape.samples = 1 + data[5] % 4;
    // Bit s of data[6]: sample s of a pixel has a nodata value, data[7] or its negative.
    for (int s = 0; s < shape.samples && (data[6] & 0xf); ++s)
        coding.missing.emplace_back(
            (data[6] >> s) & 1 ? std::optional<double>((data[6] & 0x80 ? -1 : 1) * double(data[7]))
                               : std::nullopt,
            coding.data_type);

    // The stream in a buffer of its own size, so a read past its end is caught.
    const std::vector<std::uint8_t> stream(data + 8, data + size);
    std::vector<std::uint8_t> scratch;
    std::vector<float> out;
    try {
        pf::decode_block(stream.data(), stream.size(), shape, coding, scratch, out);
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (out.size() != std::size_t(shape.width) * shape.rows * shape.samples) __builtin_trap();
    // Uncompressed samples without a predictor are the stored values themselves.
    if (coding.compression == std::string("NONE") && coding.predictor == 1 &&
        coding.data_type == GDT_Byte && coding.missing.empty())
        for (std::size_t i = 0; i < out.size(); ++i)
            if (out[i] != float(stream[i])) __builtin_trap();
    return 0;
}
