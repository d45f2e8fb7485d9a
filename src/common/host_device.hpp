#pragma once
// Kernel arithmetic is written once, in headers of inline functions marked
// PF_HOST_DEVICE: nvcc compiles them for both sides, g++ sees plain inline code.
#if defined(__CUDACC__)
#define PF_HOST_DEVICE __host__ __device__
#else
#define PF_HOST_DEVICE
#endif
