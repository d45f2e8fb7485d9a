#pragma once
// The engine's only door to the device. Pipelines allocate, copy, synchronise and
// sample textures through these calls and never see which backend runs them:
// the CPU backend (always built) executes kernels on the calling host thread;
// the CUDA backend (built where the toolkit exists) launches them on the GPU.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace pf::device {

enum class Backend { cpu, cuda };

// The backend chosen for this process (PIXFORGE_DEVICE=cpu|cuda|auto, default
// auto: cuda when built and a device is present, else cpu).
Backend active_backend();
// The selection rule on its own: `requested` is PIXFORGE_DEVICE's value (null when
// unset; unknown values count as auto), `cuda_usable` whether a CUDA backend is
// built and sees a device. Only an explicit "cpu" overrides a usable GPU.
Backend choose_backend(const char* requested, bool cuda_usable);
const char* backend_name(Backend backend);

// Throws std::runtime_error("CUDA error: " + text), the text every device
// failure carries whatever the backend.
[[noreturn]] void raise_device_error(const std::string& text);

// Page-locked host allocation flags, numerically those of the CUDA runtime.
enum HostAllocFlags : unsigned { kHostMapped = 2, kHostWriteCombined = 4 };

void* device_alloc(std::size_t bytes);          // 256-byte aligned; throws on failure
void device_free(void* ptr) noexcept;           // null is a no-op
void* host_alloc(std::size_t bytes, unsigned flags);  // page-locked, 256-byte aligned
void host_free(void* ptr) noexcept;
void* device_alias(void* mapped_host);           // device view of a mapped host buffer

// Free device memory in bytes (CPU backend: the host's available memory).
std::uint64_t free_device_memory();

// In-order work queues. An error raised by work on a stream is reported by the
// next stream_synchronize on that stream, as "CUDA error: " + text.
using Stream = struct StreamState*;
Stream stream_create();
void stream_synchronize(Stream stream);
void stream_destroy(Stream stream) noexcept;

void copy(void* dst, const void* src, std::size_t bytes);  // synchronous, any direction
void copy_async(void* dst, const void* src, std::size_t bytes, Stream stream);
void clear(void* dst, std::size_t bytes);
void clear_async(void* dst, std::size_t bytes, Stream stream);

// CPU backend kernel launch: runs `body` now on the calling thread unless the
// stream already holds an error; an exception from `body` becomes the stream's
// error. Kernel launchers of the CPU backend call this; CUDA launchers do not.
void run_on_stream(Stream stream, const std::function<void()>& body);

// 2-D float arrays with texture sampling (warp resampling).
enum class TextureFilter { point, linear };
using ArrayHandle = struct ArrayState*;
using TextureObject = std::uint64_t;  // 0 means none

ArrayHandle array_create(int width, int height);
void array_destroy(ArrayHandle array) noexcept;
// Copies `height` rows of `width` floats, `src_pitch` bytes apart, to the top-left of the array.
void array_copy_async(ArrayHandle array, const float* src, std::size_t src_pitch, int width,
                      int height, Stream stream);
// Clamp addressing, unnormalised coordinates, float element reads.
TextureObject texture_create(ArrayHandle array, TextureFilter filter);
void texture_destroy(TextureObject texture) noexcept;

}  // namespace pf::device
