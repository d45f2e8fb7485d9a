// What both backends share: the choice of backend for the process, the error
// text, and the forwarding of every device call to the chosen backend.
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "engine/device_backend.hpp"

namespace pf::device {
namespace {

DeviceBackend* usable_cuda_backend() {
#if PIXFORGE_WITH_CUDA
    return cuda_backend_if_usable();
#else
    return nullptr;
#endif
}

DeviceBackend& backend() {
    static DeviceBackend& chosen =
        active_backend() == Backend::cuda ? *usable_cuda_backend() : cpu_backend();
    return chosen;
}

}  // namespace

Backend choose_backend(const char* requested, bool cuda_usable) {
    if (requested != nullptr && std::strcmp(requested, "cpu") == 0) return Backend::cpu;
    return cuda_usable ? Backend::cuda : Backend::cpu;
}

Backend active_backend() {
    static const Backend chosen =
        choose_backend(std::getenv("PIXFORGE_DEVICE"), usable_cuda_backend() != nullptr);
    return chosen;
}

const char* backend_name(Backend backend) { return backend == Backend::cuda ? "cuda" : "cpu"; }

void raise_device_error(const std::string& text) {
    throw std::runtime_error("CUDA error: " + text);
}

void* device_alloc(std::size_t bytes) { return backend().device_alloc(bytes); }
void device_free(void* ptr) noexcept { backend().device_free(ptr); }
void* host_alloc(std::size_t bytes, unsigned flags) { return backend().host_alloc(bytes, flags); }
void host_free(void* ptr) noexcept { backend().host_free(ptr); }
void* device_alias(void* mapped_host) { return backend().device_alias(mapped_host); }
std::uint64_t free_device_memory() { return backend().free_device_memory(); }

Stream stream_create() { return backend().stream_create(); }
void stream_synchronize(Stream stream) { backend().stream_synchronize(stream); }
void stream_destroy(Stream stream) noexcept { backend().stream_destroy(stream); }

void copy(void* dst, const void* src, std::size_t bytes) { backend().copy(dst, src, bytes); }
void copy_async(void* dst, const void* src, std::size_t bytes, Stream stream) {
    backend().copy_async(dst, src, bytes, stream);
}
void clear(void* dst, std::size_t bytes) { backend().clear(dst, bytes); }
void clear_async(void* dst, std::size_t bytes, Stream stream) {
    backend().clear_async(dst, bytes, stream);
}

ArrayHandle array_create(int width, int height) { return backend().array_create(width, height); }
void array_destroy(ArrayHandle array) noexcept { backend().array_destroy(array); }
void array_copy_async(ArrayHandle array, const float* src, std::size_t src_pitch, int width,
                      int height, Stream stream) {
    backend().array_copy_async(array, src, src_pitch, width, height, stream);
}
TextureObject texture_create(ArrayHandle array, TextureFilter filter) {
    return backend().texture_create(array, filter);
}
void texture_destroy(TextureObject texture) noexcept { backend().texture_destroy(texture); }

}  // namespace pf::device
