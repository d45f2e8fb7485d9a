#pragma once
// Kernel arithmetic is written once, in headers of inline functions marked
// PF_HOST_DEVICE: nvcc compiles them for both sides, g++ sees plain inline code.
#if defined(__CUDACC__)
#define PF_HOST_DEVICE __host__ __device__
#else
#define PF_HOST_DEVICE
#endif

#include <cstring>

namespace pf {

// A quiet NaN, the value of a missing pixel, on either backend (built from
// its bits: no library call that fast-math device code might fold away).
PF_HOST_DEVICE inline float missing_pixel() {
    const unsigned bits = 0x7fc00000u;
    float v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace pf
