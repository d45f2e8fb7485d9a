#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace pf {

// Hands out zeroed memory for large buffers (whole-raster results): big ones
// are fresh anonymous mappings with transparent huge pages requested, so
// filling them costs one page fault per 2 MiB instead of one per 4 KiB, and
// the kernel's zero pages make value-initialisation free (construct() with no
// arguments does nothing; so a vector grown from empty reads as zeros, one
// that shrank and grows again does not). Small buffers come from calloc.
template <typename T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t kLarge = std::size_t(4) << 20;

    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kLarge) {
            if (void* p = std::calloc(n, sizeof(T))) return static_cast<T*>(p);
            throw std::bad_alloc();
        }
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        ::madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without huge pages all still works
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kLarge)
            std::free(p);
        else
            ::munmap(p, n * sizeof(T));
    }

    // The memory is already zero: value-initialisation has nothing to do.
    template <typename U>
    void construct(U*) noexcept {}
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const HugePageAllocator<U>&) const noexcept {
        return false;
    }
};

}  // namespace pf
