// Expression text through the compiler; programs the evaluator accepts are run
// on a few pixels of every band they read.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "algebra/algebra_kernels.hpp"
#include "algebra/expression_compiler.hpp"
#include "engine/device.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::int32_t> band_list = {2};  // an earlier expression's band, shared
    std::vector<pf::Instruction> program;
    try {
        program = pf::compile_expression(text, band_list);
    } catch (const std::invalid_argument&) {
        if (band_list != std::vector<std::int32_t>{2}) __builtin_trap();  // left as it was
        return 0;
    }
    const pf::ProgramShape shape = pf::program_shape(program);
    if (shape.underflows || shape.final_depth != 1 || shape.max_depth > pf::kAlgebraStackDepth)
        return 0;
    for (const pf::Instruction& i : program)
        if (i.op == pf::LOAD_BAND && (i.band < 0 || std::size_t(i.band) >= band_list.size()))
            __builtin_trap();  // a band slot the table would not have

    constexpr std::size_t kPixels = 19;  // a block and a ragged tail
    const float samples[] = {0.f, -1.f, 2.5f, 1e30f, -0.f, 3.f, 1e-40f, 7.f, -8.f, 100.f};
    std::vector<std::vector<float>> bands(band_list.size(), std::vector<float>(kPixels));
    std::vector<const float*> table;
    for (std::size_t b = 0; b < bands.size(); ++b) {
        for (std::size_t i = 0; i < kPixels; ++i) bands[b][i] = samples[(i * 3 + b) % 10];
        table.push_back(bands[b].data());
    }
    std::vector<float> out(kPixels);
    pf::device::UniqueStream stream = pf::device::make_stream();
    pf::cpu::launch_raster_algebra(program.data(), int(program.size()), table.data(), out.data(),
                                   kPixels, stream.get());
    return 0;
}
