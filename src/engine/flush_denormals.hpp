#pragma once
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace pf {

// The GPU computes with subnormal inputs and results flushed to zero. CPU
// kernels hold this scope while they run so their results match whichever
// thread launches them; the caller's mode is restored afterwards
// (x86 MXCSR FTZ and DAZ; a no-op elsewhere).
class FlushDenormalsScope {
public:
    FlushDenormalsScope() {
#if defined(__SSE__)
        saved_ = _mm_getcsr();
        _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero);
#endif
    }
    ~FlushDenormalsScope() {
#if defined(__SSE__)
        _mm_setcsr(saved_);
#endif
    }
    FlushDenormalsScope(const FlushDenormalsScope&) = delete;
    FlushDenormalsScope& operator=(const FlushDenormalsScope&) = delete;

private:
    static constexpr unsigned kFlushToZero = 0x8000;
    static constexpr unsigned kDenormalsAreZero = 0x0040;
    unsigned saved_ = 0;
};

}  // namespace pf
