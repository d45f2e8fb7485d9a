#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace pf {

// Hands out zeroed memory, for whole-raster results: large buffers are fresh
// anonymous mappings, whose pages the kernel zeroes as they are first touched,
// so value-initialisation has nothing left to do (construct() without
// arguments does nothing) and a result is written once, not zeroed and then
// written. A vector grown from empty reads as zeros; one that shrank and grows
// again does not. Small buffers come from calloc.
//
// Huge pages are not requested: on machines that compact memory to find them,
// a fault can stall for tenths of a second.
template <typename T>
struct ZeroedAllocator {
    using value_type = T;
    static constexpr std::size_t kLarge = std::size_t(4) << 20;

    ZeroedAllocator() = default;
    template <typename U>
    ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kLarge) {
            if (void* p = std::calloc(n, sizeof(T))) return static_cast<T*>(p);
            throw std::bad_alloc();
        }
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kLarge)
            std::free(p);
        else
            ::munmap(p, n * sizeof(T));
    }

    template <typename U>
    void construct(U*) noexcept {}
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    bool operator==(const ZeroedAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const ZeroedAllocator<U>&) const noexcept {
        return false;
    }
};

}  // namespace pf
