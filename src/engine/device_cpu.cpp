// CPU backend of the device layer: device memory is host memory, a stream runs
// its work at once on the calling thread, and a texture object is a small
// description of a float array read by texture_sample().
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/device.hpp"
#include "engine/memory_budget.hpp"
#include "engine/texture_sample.hpp"

namespace pf::device {

// A stream holds no queue: work runs when it is submitted. All it keeps is the
// first failure, which later work on the stream skips past and the next
// synchronise reports, as a GPU stream does.
struct StreamState {
    bool failed = false;
    std::string error;
};

struct ArrayState {
    int width = 0;
    int height = 0;
    std::vector<float> texels;  // row-major, `width` floats per row
};

namespace {

constexpr std::size_t kDeviceAlignment = 256;
constexpr const char* kErrorPrefix = "CUDA error: ";

// This build carries no CUDA backend, so it never sees a device.
bool cuda_backend_usable() { return false; }

void* aligned_host_block(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    void* ptr = nullptr;
    if (posix_memalign(&ptr, kDeviceAlignment, bytes) != 0) raise_device_error("out of memory");
    return ptr;
}

// Work on the null stream goes to the calling thread's own default stream, so
// host threads sharing it cannot see each other's failures.
StreamState& resolve(Stream stream) {
    thread_local StreamState default_stream;
    return stream != nullptr ? *stream : default_stream;
}

}  // namespace

Backend choose_backend(const char* requested, bool cuda_usable) {
    if (requested != nullptr && std::strcmp(requested, "cpu") == 0) return Backend::cpu;
    return cuda_usable ? Backend::cuda : Backend::cpu;
}

Backend active_backend() {
    static const Backend chosen =
        choose_backend(std::getenv("PIXFORGE_DEVICE"), cuda_backend_usable());
    return chosen;
}

const char* backend_name(Backend backend) {
    return backend == Backend::cuda ? "cuda" : "cpu";
}

void raise_device_error(const std::string& text) {
    throw std::runtime_error(kErrorPrefix + text);
}

void* device_alloc(std::size_t bytes) { return aligned_host_block(bytes); }

void device_free(void* ptr) noexcept { std::free(ptr); }

void* host_alloc(std::size_t bytes, unsigned /*flags*/) { return aligned_host_block(bytes); }

void host_free(void* ptr) noexcept { std::free(ptr); }

void* device_alias(void* mapped_host) { return mapped_host; }

// Device memory is host memory here.
std::uint64_t free_device_memory() { return available_host_memory(); }

Stream stream_create() {
    try {
        return new StreamState;
    } catch (const std::bad_alloc&) {
        raise_device_error("out of memory");
    }
}

void stream_synchronize(Stream stream) {
    StreamState& state = resolve(stream);
    if (!state.failed) return;
    // The failure is reported once; the stream is usable again afterwards.
    std::string text = std::move(state.error);
    state.failed = false;
    state.error.clear();
    raise_device_error(text);
}

void stream_destroy(Stream stream) noexcept { delete stream; }

void copy(void* dst, const void* src, std::size_t bytes) {
    if (bytes != 0) std::memmove(dst, src, bytes);
}

void copy_async(void* dst, const void* src, std::size_t bytes, Stream stream) {
    run_on_stream(stream, [=] { copy(dst, src, bytes); });
}

void clear(void* dst, std::size_t bytes) {
    if (bytes != 0) std::memset(dst, 0, bytes);
}

void clear_async(void* dst, std::size_t bytes, Stream stream) {
    run_on_stream(stream, [=] { clear(dst, bytes); });
}

void run_on_stream(Stream stream, const std::function<void()>& body) {
    StreamState& state = resolve(stream);
    if (state.failed) return;
    std::string text;
    try {
        body();
        return;
    } catch (const std::exception& failure) {
        text = failure.what();
    } catch (...) {
        text = "unknown error";
    }
    // A body that itself raised a device error must not be reported with the
    // prefix twice.
    const std::size_t prefix_length = std::strlen(kErrorPrefix);
    if (text.compare(0, prefix_length, kErrorPrefix) == 0) text.erase(0, prefix_length);
    state.failed = true;
    state.error = std::move(text);
}

ArrayHandle array_create(int width, int height) {
    if (width <= 0 || height <= 0) raise_device_error("invalid argument");
    try {
        auto* array = new ArrayState;
        array->width = width;
        array->height = height;
        array->texels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                             0.0f);
        return array;
    } catch (const std::bad_alloc&) {
        raise_device_error("out of memory");
    }
}

void array_destroy(ArrayHandle array) noexcept { delete array; }

void array_copy_async(ArrayHandle array, const float* src, std::size_t src_pitch, int width,
                      int height, Stream stream) {
    // Bad arguments fail the call itself, before anything reaches the stream.
    if (array == nullptr || width < 0 || height < 0 || width > array->width ||
        height > array->height)
        raise_device_error("invalid argument");
    const std::size_t row_bytes = static_cast<std::size_t>(width) * sizeof(float);
    if (height > 1 && src_pitch < row_bytes) raise_device_error("invalid pitch argument");
    run_on_stream(stream, [=] {
        const auto* src_bytes = reinterpret_cast<const unsigned char*>(src);
        for (int row = 0; row < height; ++row) {
            float* dst_row = array->texels.data() +
                             static_cast<std::size_t>(row) * static_cast<std::size_t>(array->width);
            copy(dst_row, src_bytes + static_cast<std::size_t>(row) * src_pitch, row_bytes);
        }
    });
}

TextureObject texture_create(ArrayHandle array, TextureFilter filter) {
    if (array == nullptr) raise_device_error("invalid argument");
    try {
        auto* texture = new CpuTexture{array->texels.data(), array->width, array->height, filter};
        return reinterpret_cast<TextureObject>(texture);
    } catch (const std::bad_alloc&) {
        raise_device_error("out of memory");
    }
}

void texture_destroy(TextureObject texture) noexcept {
    delete reinterpret_cast<CpuTexture*>(texture);
}

}  // namespace pf::device
