#include "engine/pinned_arena.hpp"

#include <limits>
#include <stdexcept>
#include <string>

#include "engine/device.hpp"

namespace pf {

void* PinnedArena::allocate(std::uint64_t length, std::uint64_t alignment) {
    if (length == 0) return nullptr;
    if (alignment == 0) alignment = 1;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturating arithmetic: an absurd request must still produce the error,
    // not wrap around into the region.
    const std::uint64_t slack = alignment - 1;
    const std::uint64_t offset =
        used > kMax - slack ? kMax : (used + slack) / alignment * alignment;
    const std::uint64_t end = offset > kMax - length ? kMax : offset + length;
    if (end > capacity) {
        throw std::runtime_error("PinnedArena: out of pinned memory (" + std::to_string(end >> 20) +
                                 " MB requested, " + std::to_string(capacity >> 20) +
                                 " MB capacity)");
    }
    used = end;
    return static_cast<unsigned char*>(base) + offset;
}

void PinnedArena::reserve(std::uint64_t bytes) {
    if (base != nullptr && capacity >= bytes) return;
    release();
    if (bytes == 0) return;
    base = device::host_alloc(bytes, device::kHostMapped | device::kHostWriteCombined);
    capacity = bytes;
}

void PinnedArena::release() noexcept {
    device::host_free(base);
    base = nullptr;
    capacity = 0;
    used = 0;
}

PinnedArena& process_arena() {
    // Never destroyed: a stream producer may still be running at exit.
    static PinnedArena* arena = new PinnedArena;
    return *arena;
}

}  // namespace pf
