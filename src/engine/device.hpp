#pragma once
// The engine's only door to the device. Pipelines allocate, copy, synchronise and
// sample textures through these calls and never see which backend runs them:
// the CPU backend (always built) executes kernels on the calling host thread;
// the CUDA backend (built where the toolkit exists) launches them on the GPU.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace pf::device {

enum class Backend { cpu, cuda };

// The backend chosen for this process (PIXFORGE_DEVICE=cpu|cuda|auto, default
// auto: cuda when built and a device is present, else cpu).
Backend active_backend();
// The selection rule on its own: `requested` is PIXFORGE_DEVICE's value (null when
// unset; unknown values count as auto), `cuda_usable` whether a CUDA backend is
// built and sees a device. "cpu" overrides a usable GPU; "cuda" insists on one,
// and where there is none every device call raises "CUDA error: " + the reason.
Backend choose_backend(const char* requested, bool cuda_usable);
const char* backend_name(Backend backend);
// The backend in use and why: "cuda (device 0: <name>, compute 8.6)",
// "cpu (no CUDA device)", "cpu (PIXFORGE_DEVICE=cpu)", "cuda (unusable: <reason>)".
std::string backend_description();

// Throws std::runtime_error("CUDA error: " + text), the text every device
// failure carries whatever the backend.
[[noreturn]] void raise_device_error(const std::string& text);

// Page-locked host allocation flags, numerically those of the CUDA runtime.
enum HostAllocFlags : unsigned { kHostMapped = 2, kHostWriteCombined = 4 };

void* device_alloc(std::size_t bytes);                // 256-byte aligned; throws on failure
void device_free(void* ptr) noexcept;                 // null is a no-op
void* host_alloc(std::size_t bytes, unsigned flags);  // page-locked, 256-byte aligned
void host_free(void* ptr) noexcept;
void* device_alias(void* mapped_host);  // device view of a mapped host buffer

// Free device memory in bytes (CPU backend: the host's available memory).
std::uint64_t free_device_memory();

// In-order work queues, opaque to everything above the backends. An error
// raised by work on a stream is reported by the next stream_synchronize on that
// stream, as "CUDA error: " + text; on the CPU backend, host memory running out
// in that work is reported as OutOfMemory (memory_budget.hpp) instead, since no
// device is involved. The null stream is the calling thread's own.
using Stream = struct StreamHandle*;
Stream stream_create();
void stream_synchronize(Stream stream);
void stream_destroy(Stream stream) noexcept;

void copy(void* dst, const void* src, std::size_t bytes);  // synchronous, any direction
void copy_async(void* dst, const void* src, std::size_t bytes, Stream stream);
void clear(void* dst, std::size_t bytes);
void clear_async(void* dst, std::size_t bytes, Stream stream);

// 2-D float arrays with texture sampling (warp resampling).
enum class TextureFilter { point, linear };
using ArrayHandle = struct ArrayHandleState*;
using TextureObject = std::uint64_t;  // 0 means none

ArrayHandle array_create(int width, int height);
void array_destroy(ArrayHandle array) noexcept;
// Copies `height` rows of `width` floats, `src_pitch` bytes apart, to the top-left of the array.
void array_copy_async(ArrayHandle array, const float* src, std::size_t src_pitch, int width,
                      int height, Stream stream);
// Clamp addressing, unnormalised coordinates, float element reads.
TextureObject texture_create(ArrayHandle array, TextureFilter filter);
void texture_destroy(TextureObject texture) noexcept;

// Move-only owner of one device-layer resource, released by `Release` when the
// owner goes out of scope or is reset.
template <class Handle, void (*Release)(Handle) noexcept>
class Unique {
public:
    Unique() = default;
    explicit Unique(Handle handle) : handle_(handle) {}
    ~Unique() { reset(); }
    Unique(Unique&& other) noexcept : handle_(std::exchange(other.handle_, Handle{})) {}
    Unique& operator=(Unique&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, Handle{}));
        return *this;
    }
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != Handle{}; }
    void reset(Handle handle = Handle{}) noexcept {
        if (handle_ != Handle{}) Release(handle_);
        handle_ = handle;
    }

private:
    Handle handle_{};
};

using UniqueDeviceMemory = Unique<void*, device_free>;
using UniquePinnedMemory = Unique<void*, host_free>;
using UniqueStream = Unique<Stream, stream_destroy>;
using UniqueArray = Unique<ArrayHandle, array_destroy>;
using UniqueTexture = Unique<TextureObject, texture_destroy>;

// Owning allocations in one call.
inline UniqueDeviceMemory make_device_memory(std::size_t bytes) {
    return UniqueDeviceMemory(device_alloc(bytes));
}
inline UniquePinnedMemory make_pinned_memory(std::size_t bytes, unsigned flags) {
    return UniquePinnedMemory(host_alloc(bytes, flags));
}
inline UniqueStream make_stream() { return UniqueStream(stream_create()); }

}  // namespace pf::device
