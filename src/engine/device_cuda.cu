// CUDA backend of the device layer: each call is one CUDA runtime call. A
// stream handle is the cudaStream_t itself, a texture handle the
// cudaTextureObject_t; only arrays carry a small host record, for their extent.
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include "engine/device_backend.hpp"
#include "engine/launch_cuda.cuh"

namespace pf::device {
namespace {

// A failed call leaves its code as the thread's last error too; it is cleared
// here, having been reported, so that the error check after a later kernel
// launch does not blame the launch for it.
void check_cuda(cudaError_t status) {
    if (status == cudaSuccess) return;
    static_cast<void>(cudaGetLastError());
    raise_device_error(cudaGetErrorString(status));
}

// Release paths cannot report anything, but must not leave a stale last error.
void ignore_cuda(cudaError_t status) noexcept {
    if (status != cudaSuccess) static_cast<void>(cudaGetLastError());
}

// The runtime does not bound-check copies against the array the way the CPU
// backend does, so the extent is kept alongside.
struct CudaArray {
    cudaArray_t array = nullptr;
    int width = 0;
    int height = 0;
};

CudaArray* cuda_array(ArrayHandle array) { return reinterpret_cast<CudaArray*>(array); }

class CudaBackend final : public DeviceBackend {
public:
    void* device_alloc(std::size_t bytes) override {
        if (bytes == 0) return nullptr;
        void* ptr = nullptr;
        check_cuda(cudaMalloc(&ptr, bytes));  // at least 256-byte aligned
        return ptr;
    }
    void device_free(void* ptr) noexcept override {
        if (ptr != nullptr) ignore_cuda(cudaFree(ptr));
    }
    void* host_alloc(std::size_t bytes, unsigned flags) override {
        if (bytes == 0) return nullptr;
        void* ptr = nullptr;
        // HostAllocFlags are numerically cudaHostAlloc's flags; page-aligned.
        check_cuda(cudaHostAlloc(&ptr, bytes, flags));
        return ptr;
    }
    void host_free(void* ptr) noexcept override {
        if (ptr != nullptr) ignore_cuda(cudaFreeHost(ptr));
    }
    void* device_alias(void* mapped_host) override {
        // A zero-byte mapped buffer is null and stays so, as on the CPU.
        if (mapped_host == nullptr) return nullptr;
        void* device_ptr = nullptr;
        check_cuda(cudaHostGetDevicePointer(&device_ptr, mapped_host, 0));
        return device_ptr;
    }
    std::uint64_t free_device_memory() override {
        std::size_t free_bytes = 0;
        std::size_t total_bytes = 0;
        check_cuda(cudaMemGetInfo(&free_bytes, &total_bytes));
        return free_bytes;
    }

    Stream stream_create() override {
        cudaStream_t stream = nullptr;
        check_cuda(cudaStreamCreate(&stream));
        return reinterpret_cast<Stream>(stream);
    }
    void stream_synchronize(Stream stream) override {
        check_cuda(cudaStreamSynchronize(cuda::to_cuda_stream(stream)));
    }
    void stream_destroy(Stream stream) noexcept override {
        // The default stream is not ours to destroy.
        if (stream != nullptr) ignore_cuda(cudaStreamDestroy(cuda::to_cuda_stream(stream)));
    }

    // Zero bytes is a no-op on both backends, whatever the pointers are.
    void copy(void* dst, const void* src, std::size_t bytes) override {
        if (bytes != 0) check_cuda(cudaMemcpy(dst, src, bytes, cudaMemcpyDefault));
    }
    void copy_async(void* dst, const void* src, std::size_t bytes, Stream stream) override {
        if (bytes != 0)
            check_cuda(
                cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDefault, cuda::to_cuda_stream(stream)));
    }
    void clear(void* dst, std::size_t bytes) override {
        if (bytes != 0) check_cuda(cudaMemset(dst, 0, bytes));
    }
    void clear_async(void* dst, std::size_t bytes, Stream stream) override {
        if (bytes != 0) check_cuda(cudaMemsetAsync(dst, 0, bytes, cuda::to_cuda_stream(stream)));
    }

    ArrayHandle array_create(int width, int height) override {
        if (width <= 0 || height <= 0) raise_device_error("invalid argument");
        const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
        cudaArray_t array = nullptr;
        check_cuda(cudaMallocArray(&array, &desc, std::size_t(width), std::size_t(height)));
        auto* record = new (std::nothrow) CudaArray{array, width, height};
        if (record == nullptr) {
            ignore_cuda(cudaFreeArray(array));
            raise_device_error("out of memory");
        }
        return reinterpret_cast<ArrayHandle>(record);
    }
    void array_destroy(ArrayHandle handle) noexcept override {
        CudaArray* record = cuda_array(handle);
        if (record == nullptr) return;
        ignore_cuda(cudaFreeArray(record->array));
        delete record;
    }
    void array_copy_async(ArrayHandle handle, const float* src, std::size_t src_pitch, int width,
                          int height, Stream stream) override {
        const CudaArray* record = cuda_array(handle);
        if (record == nullptr || width < 0 || height < 0 || width > record->width ||
            height > record->height)
            raise_device_error("invalid argument");
        const std::size_t row_bytes = std::size_t(width) * sizeof(float);
        if (height > 1 && src_pitch < row_bytes) raise_device_error("invalid pitch argument");
        // The runtime rejects empty copies the CPU backend accepts as no-ops.
        if (width == 0 || height == 0) return;
        // One row has no pitch to speak of, but the runtime still wants it to
        // cover the row.
        const std::size_t pitch = height == 1 && src_pitch < row_bytes ? row_bytes : src_pitch;
        check_cuda(cudaMemcpy2DToArrayAsync(record->array, 0, 0, src, pitch, row_bytes,
                                            std::size_t(height), cudaMemcpyDefault,
                                            cuda::to_cuda_stream(stream)));
    }
    TextureObject texture_create(ArrayHandle handle, TextureFilter filter) override {
        const CudaArray* record = cuda_array(handle);
        if (record == nullptr) raise_device_error("invalid argument");
        cudaResourceDesc resource{};
        resource.resType = cudaResourceTypeArray;
        resource.res.array.array = record->array;
        cudaTextureDesc sampling{};
        sampling.addressMode[0] = cudaAddressModeClamp;
        sampling.addressMode[1] = cudaAddressModeClamp;
        sampling.filterMode =
            filter == TextureFilter::linear ? cudaFilterModeLinear : cudaFilterModePoint;
        sampling.readMode = cudaReadModeElementType;
        sampling.normalizedCoords = 0;
        cudaTextureObject_t texture = 0;
        check_cuda(cudaCreateTextureObject(&texture, &resource, &sampling, nullptr));
        return static_cast<TextureObject>(texture);
    }
    void texture_destroy(TextureObject texture) noexcept override {
        if (texture != 0) ignore_cuda(cudaDestroyTextureObject(cudaTextureObject_t(texture)));
    }
};

}  // namespace

const CudaAvailability& cuda_availability() {
    // Without a driver or a GPU the runtime answers with an error code rather
    // than failing to load (cudart is linked statically).
    static const CudaAvailability availability = [] {
        CudaAvailability a;
        int count = 0;
        const cudaError_t status = cudaGetDeviceCount(&count);
        if (status != cudaSuccess) {
            a.detail = cudaGetErrorString(status);
            static_cast<void>(cudaGetLastError());
            return a;
        }
        if (count <= 0) {
            a.detail = "no CUDA device";
            return a;
        }
        cudaDeviceProp properties{};
        if (cudaGetDeviceProperties(&properties, 0) == cudaSuccess)
            a.detail = std::string("device 0: ") + properties.name + ", compute " +
                       std::to_string(properties.major) + "." + std::to_string(properties.minor);
        static CudaBackend backend;
        a.backend = &backend;
        return a;
    }();
    return availability;
}

}  // namespace pf::device
