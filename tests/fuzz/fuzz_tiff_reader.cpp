// A file as it reaches pixforge: written to a temporary file, probed, and, when
// its blocks are read directly, read whole through the block reader (masked or
// not), as a run would.
#include <cpl_conv.h>
#include <cpl_error.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "io/block_decoder.hpp"
#include "io/dataset_probe.hpp"
#include "io/raster_source.hpp"

namespace {

std::string temporary_path() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/pixforge_fuzz_" +
           std::to_string(::getpid()) + ".tif";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CPLSetErrorHandler(CPLQuietErrorHandler);
    CPLSetConfigOption("GDAL_CACHEMAX", "16");
    CPLSetConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR");  // no .aux.xml, .ovr lookups
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    static const std::string path = temporary_path();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    pf::DatasetInfo info;
    try {
        info = pf::probe_dataset(path);
    } catch (const std::exception&) {
        return 0;
    }
    // The direct reader is ours; GDAL's own reading of other files is not fuzzed here.
    if (!pf::block_decodable(info)) return 0;
    if (std::int64_t(info.width) * info.height * info.band_count > (1 << 22)) return 0;
    std::vector<std::int32_t> bands;
    for (std::int32_t b = 0; b < info.band_count; ++b) bands.push_back(b);
    std::vector<std::vector<float>> slices(
        bands.size(), std::vector<float>(std::size_t(info.width) * info.height));
    std::vector<float*> pointers;
    for (auto& slice : slices) pointers.push_back(slice.data());
    for (const bool masked : {false, true}) {
        try {
            auto source =
                pf::open_raster_source(path, info, bands, 1, pf::CancelToken::never(), masked);
            source->read_rows(0, 0, info.height, pointers.data());
        } catch (const std::runtime_error&) {
        } catch (const std::invalid_argument&) {
        }
    }
    return 0;
}
