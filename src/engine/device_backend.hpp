#pragma once
// What a device backend implements. device.hpp's free functions forward to the
// backend chosen for the process; only the backends and that forwarding include
// this header.
#include <string>

#include "engine/device.hpp"

namespace pf::device {

class DeviceBackend {
public:
    virtual ~DeviceBackend() = default;

    virtual void* device_alloc(std::size_t bytes) = 0;
    virtual void device_free(void* ptr) noexcept = 0;
    virtual void* host_alloc(std::size_t bytes, unsigned flags) = 0;
    virtual void host_free(void* ptr) noexcept = 0;
    virtual void* device_alias(void* mapped_host) = 0;
    virtual std::uint64_t free_device_memory() = 0;

    virtual Stream stream_create() = 0;
    virtual void stream_synchronize(Stream stream) = 0;
    virtual void stream_destroy(Stream stream) noexcept = 0;

    virtual void copy(void* dst, const void* src, std::size_t bytes) = 0;
    virtual void copy_async(void* dst, const void* src, std::size_t bytes, Stream stream) = 0;
    virtual void clear(void* dst, std::size_t bytes) = 0;
    virtual void clear_async(void* dst, std::size_t bytes, Stream stream) = 0;

    virtual ArrayHandle array_create(int width, int height) = 0;
    virtual void array_destroy(ArrayHandle array) noexcept = 0;
    virtual void array_copy_async(ArrayHandle array, const float* src, std::size_t src_pitch,
                                  int width, int height, Stream stream) = 0;
    virtual TextureObject texture_create(ArrayHandle array, TextureFilter filter) = 0;
    virtual void texture_destroy(TextureObject texture) noexcept = 0;
};

// The CPU backend, always built.
DeviceBackend& cpu_backend();

// What the CUDA runtime offers this process: its backend, or null with the
// runtime's reason (no device, no driver, ...). Defined only in builds with
// the CUDA toolkit.
struct CudaAvailability {
    DeviceBackend* backend = nullptr;
    std::string detail;  // "device 0: <name>, compute <major>.<minor>", or why there is none
};
const CudaAvailability& cuda_availability();

}  // namespace pf::device
