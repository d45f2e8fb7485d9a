#pragma once
// One texture read for both backends. On the GPU it is the texture unit; on the
// CPU it is a reproduction of that unit's arithmetic (clamp addressing,
// unnormalised coordinates, 8-bit interpolation weights), so a read gives the
// same value whichever backend ran it. Kernels that need exact interpolation
// weights read single texels (texture_texel) and weight them themselves.
#include "common/host_device.hpp"
#include "engine/device.hpp"

#if !defined(__CUDA_ARCH__)
#include <cmath>
#include <cstddef>
#endif

namespace pf {
namespace device {

// What a CPU backend texture object handle points at: a view of an array's
// texels (row-major, `width` floats per row) and the filter it was created with.
struct CpuTexture {
    const float* texels;
    int width;
    int height;
    TextureFilter filter;
};

}  // namespace device

#if !defined(__CUDA_ARCH__)
namespace texture_detail {

// Texel index for a floored coordinate under clamp addressing; clamping in
// float first keeps huge and NaN coordinates away from the int conversion.
inline int clamp_texel(float floored, int extent) {
    if (!(floored >= 0.0f)) return 0;
    const float last = static_cast<float>(extent - 1);
    return floored >= last ? extent - 1 : static_cast<int>(floored);
}

// The texture unit holds the interpolation weight with 8 fractional bits.
inline float quantised_weight(float fraction) { return std::round(fraction * 256.0f) / 256.0f; }

inline float texel(const device::CpuTexture& texture, int x, int y) {
    return texture.texels[static_cast<std::size_t>(y) * static_cast<std::size_t>(texture.width) +
                          static_cast<std::size_t>(x)];
}

}  // namespace texture_detail
#endif

// Reads `tex` at (x, y) in texel units, where texel i covers [i, i + 1) and its
// centre is i + 0.5. Point mode returns the texel containing the position;
// linear mode blends the four texels around it, first along x, then along y.
PF_HOST_DEVICE inline float texture_sample(device::TextureObject tex, float x, float y) {
#if defined(__CUDA_ARCH__)
    return tex2D<float>(static_cast<cudaTextureObject_t>(tex), x, y);
#else
    using namespace texture_detail;
    const auto& texture = *reinterpret_cast<const device::CpuTexture*>(tex);
    if (texture.filter == device::TextureFilter::point) {
        return texel(texture, clamp_texel(std::floor(x), texture.width),
                     clamp_texel(std::floor(y), texture.height));
    }
    const float xb = x - 0.5f;
    const float yb = y - 0.5f;
    const float fx = std::floor(xb);
    const float fy = std::floor(yb);
    const float a = quantised_weight(xb - fx);
    const float b = quantised_weight(yb - fy);
    const int x0 = clamp_texel(fx, texture.width);
    const int x1 = clamp_texel(fx + 1.0f, texture.width);
    const int y0 = clamp_texel(fy, texture.height);
    const int y1 = clamp_texel(fy + 1.0f, texture.height);
    const float row0 = (1.0f - a) * texel(texture, x0, y0) + a * texel(texture, x1, y0);
    const float row1 = (1.0f - a) * texel(texture, x0, y1) + a * texel(texture, x1, y1);
    return (1.0f - b) * row0 + b * row1;
#endif
}

// The texel in column x, row y (clamped to the array) of `tex`, a texture made
// with the point filter: a read at the texel's centre on the GPU, a plain load
// on the CPU. (A linear read at a centre would still blend a NaN neighbour in.)
PF_HOST_DEVICE inline float texture_texel(device::TextureObject tex, int x, int y) {
#if defined(__CUDA_ARCH__)
    return tex2D<float>(static_cast<cudaTextureObject_t>(tex), float(x) + 0.5f, float(y) + 0.5f);
#else
    using namespace texture_detail;
    const auto& texture = *reinterpret_cast<const device::CpuTexture*>(tex);
    const int column = x < 0 ? 0 : (x >= texture.width ? texture.width - 1 : x);
    const int row = y < 0 ? 0 : (y >= texture.height ? texture.height - 1 : y);
    return texel(texture, column, row);
#endif
}

}  // namespace pf
