// CPU backend of the device layer: device memory is host memory, a stream runs
// its work at once on the calling thread, and a texture object is a small
// description of a float array read by texture_sample().
#include "engine/device_cpu.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/alignment.hpp"
#include "common/os_memory.hpp"
#include "engine/device_backend.hpp"
#include "engine/memory_budget.hpp"
#include "engine/texture_sample.hpp"

namespace pf::device {
namespace {

// A stream holds no queue: work runs when it is submitted. All it keeps is the
// first failure, which later work on the stream skips past and the next
// synchronise reports, as a GPU stream does.
struct CpuStream {
    bool failed = false;
    bool out_of_memory = false;  // the failure was host memory running out
    std::string error;
};

struct CpuArray {
    int width = 0;
    int height = 0;
    std::vector<float> texels;  // row-major, `width` floats per row
};

constexpr const char* kErrorPrefix = "CUDA error: ";

CpuArray* cpu_array(ArrayHandle array) { return reinterpret_cast<CpuArray*>(array); }

// Work on the null stream goes to the calling thread's own default stream, so
// host threads sharing it cannot see each other's failures.
CpuStream& resolve(Stream stream) {
    thread_local CpuStream default_stream;
    return stream != nullptr ? *reinterpret_cast<CpuStream*>(stream) : default_stream;
}

// The CPU backend's memory is the host's, so running out of it is a MemoryError
// that says what was needed, not a device error.
OutOfMemory host_memory_exhausted(std::size_t bytes) {
    return OutOfMemory("Not enough host memory: the engine's buffers need " +
                       std::to_string((bytes + (std::size_t{1} << 20) - 1) >> 20) + " MB more");
}

template <class Make>
auto or_host_memory_error(std::size_t bytes, Make make) {
    try {
        return make();
    } catch (const std::bad_alloc&) {
        throw host_memory_exhausted(bytes);
    }
}

void* aligned_host_block(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    void* ptr = nullptr;
    if (posix_memalign(&ptr, kDeviceAlignment, bytes) != 0) throw host_memory_exhausted(bytes);
    return ptr;
}

class CpuBackend final : public DeviceBackend {
public:
    void* device_alloc(std::size_t bytes) override { return aligned_host_block(bytes); }
    void device_free(void* ptr) noexcept override { std::free(ptr); }
    void* host_alloc(std::size_t bytes, unsigned /*flags*/) override {
        return aligned_host_block(bytes);
    }
    void host_free(void* ptr) noexcept override { std::free(ptr); }
    void* device_alias(void* mapped_host) override { return mapped_host; }
    // Device memory is host memory here.
    std::uint64_t free_device_memory() override { return available_host_memory(); }

    Stream stream_create() override {
        return or_host_memory_error(sizeof(CpuStream),
                                    [] { return reinterpret_cast<Stream>(new CpuStream); });
    }
    void stream_synchronize(Stream stream) override {
        CpuStream& state = resolve(stream);
        if (!state.failed) return;
        // The failure is reported once; the stream is usable again afterwards.
        std::string text = std::move(state.error);
        const bool out_of_memory = state.out_of_memory;
        state.failed = state.out_of_memory = false;
        state.error.clear();
        if (out_of_memory) throw OutOfMemory(text);
        raise_device_error(text);
    }
    void stream_destroy(Stream stream) noexcept override {
        delete reinterpret_cast<CpuStream*>(stream);
    }

    void copy(void* dst, const void* src, std::size_t bytes) override {
        if (bytes != 0) std::memmove(dst, src, bytes);
    }
    void copy_async(void* dst, const void* src, std::size_t bytes, Stream stream) override {
        run_on_stream(stream, [=] { copy(dst, src, bytes); });
    }
    void clear(void* dst, std::size_t bytes) override {
        if (bytes != 0) std::memset(dst, 0, bytes);
    }
    void clear_async(void* dst, std::size_t bytes, Stream stream) override {
        run_on_stream(stream, [=] { clear(dst, bytes); });
    }

    ArrayHandle array_create(int width, int height) override {
        if (width <= 0 || height <= 0) raise_device_error("invalid argument");
        return or_host_memory_error(std::size_t(width) * std::size_t(height) * sizeof(float), [&] {
            auto* array = new CpuArray;
            array->width = width;
            array->height = height;
            array->texels.assign(std::size_t(width) * std::size_t(height), 0.0f);
            return reinterpret_cast<ArrayHandle>(array);
        });
    }
    void array_destroy(ArrayHandle array) noexcept override { delete cpu_array(array); }
    void array_copy_async(ArrayHandle handle, const float* src, std::size_t src_pitch, int width,
                          int height, Stream stream) override {
        CpuArray* array = cpu_array(handle);
        // Bad arguments fail the call itself, before anything reaches the stream.
        if (array == nullptr || width < 0 || height < 0 || width > array->width ||
            height > array->height)
            raise_device_error("invalid argument");
        const std::size_t row_bytes = std::size_t(width) * sizeof(float);
        if (height > 1 && src_pitch < row_bytes) raise_device_error("invalid pitch argument");
        run_on_stream(stream, [=] {
            const auto* src_bytes = reinterpret_cast<const unsigned char*>(src);
            for (int row = 0; row < height; ++row)
                copy(array->texels.data() + std::size_t(row) * std::size_t(array->width),
                     src_bytes + std::size_t(row) * src_pitch, row_bytes);
        });
    }
    TextureObject texture_create(ArrayHandle handle, TextureFilter filter) override {
        CpuArray* array = cpu_array(handle);
        if (array == nullptr) raise_device_error("invalid argument");
        return or_host_memory_error(sizeof(CpuTexture), [&] {
            auto* texture =
                new CpuTexture{array->texels.data(), array->width, array->height, filter};
            return reinterpret_cast<TextureObject>(texture);
        });
    }
    void texture_destroy(TextureObject texture) noexcept override {
        delete reinterpret_cast<CpuTexture*>(texture);
    }
};

}  // namespace

DeviceBackend& cpu_backend() {
    static CpuBackend backend;
    return backend;
}

void run_on_stream(Stream stream, const std::function<void()>& body) {
    CpuStream& state = resolve(stream);
    if (state.failed) return;
    std::string text;
    try {
        body();
        return;
    } catch (const OutOfMemory& failure) {
        text = failure.what();
        state.out_of_memory = true;
    } catch (const std::bad_alloc&) {
        // A kernel's own buffers did not fit: host memory, not a device, ran out.
        text = "Not enough host memory for a kernel's working buffers";
        state.out_of_memory = true;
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

}  // namespace pf::device
