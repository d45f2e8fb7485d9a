// What both backends share: the choice of backend for the process, the error
// text, and the forwarding of every device call to the chosen backend.
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/device_backend.hpp"

namespace pf::device {
namespace {

// Lets the selection code below compile the same in both builds: a null backend means CUDA cannot
// run, and detail then holds the reason.
const CudaAvailability& cuda() {
#if PIXFORGE_WITH_CUDA
    return cuda_availability();
#else
    static const CudaAvailability none{nullptr, "pixforge was built without the CUDA backend"};
    return none;
#endif
}

// PIXFORGE_DEVICE=cuda where CUDA cannot run: the run fails at its first
// device call, with the runtime's reason, rather than quietly using the CPU.
class UnavailableBackend final : public DeviceBackend {
public:
    // Calls that would create or use a resource throw, while the releasing ones do nothing: they
    // are noexcept, and no allocation here ever succeeds, so there is nothing to release.
    explicit UnavailableBackend(std::string why) : why_(std::move(why)) {}
    void* device_alloc(std::size_t) override { fail(); }
    void device_free(void*) noexcept override {}
    void* host_alloc(std::size_t, unsigned) override { fail(); }
    void host_free(void*) noexcept override {}
    void* device_alias(void*) override { fail(); }
    std::uint64_t free_device_memory() override { fail(); }
    Stream stream_create() override { fail(); }
    void stream_synchronize(Stream) override { fail(); }
    void stream_destroy(Stream) noexcept override {}
    void copy(void*, const void*, std::size_t) override { fail(); }
    void copy_async(void*, const void*, std::size_t, Stream) override { fail(); }
    void clear(void*, std::size_t) override { fail(); }
    void clear_async(void*, std::size_t, Stream) override { fail(); }
    ArrayHandle array_create(int, int) override { fail(); }
    void array_destroy(ArrayHandle) noexcept override {}
    void array_copy_async(ArrayHandle, const float*, std::size_t, int, int, Stream) override {
        fail();
    }
    TextureObject texture_create(ArrayHandle, TextureFilter) override { fail(); }
    void texture_destroy(TextureObject) noexcept override {}

private:
    // Being noreturn, it lets the overrides that return a value end without a return statement.
    [[noreturn]] void fail() const { raise_device_error(why_); }
    std::string why_;
};

const char* requested_device() { return std::getenv("PIXFORGE_DEVICE"); }

// The static is initialised once, by the first device call, even if several threads arrive
// together. Every later call gets the same backend, so a pointer or handle is released by the
// backend that made it.
DeviceBackend& backend() {
    static DeviceBackend& chosen = [&]() -> DeviceBackend& {
        if (active_backend() == Backend::cpu) return cpu_backend();
        if (cuda().backend != nullptr) return *cuda().backend;
        // Static because the reference returned here is kept for the rest of the process. It is
        // reached only when "cuda" was requested and none is usable.
        static UnavailableBackend unavailable(cuda().detail);
        return unavailable;
    }();
    return chosen;
}

}  // namespace

// The match is exact, so "CUDA" in capitals counts as auto. A request for "cuda" is returned even
// when cuda_usable is false; backend() then supplies the object whose calls throw the reason.
Backend choose_backend(const char* requested, bool cuda_usable) {
    if (requested != nullptr && std::strcmp(requested, "cpu") == 0) return Backend::cpu;
    if (requested != nullptr && std::strcmp(requested, "cuda") == 0) return Backend::cuda;
    return cuda_usable ? Backend::cuda : Backend::cpu;
}

Backend active_backend() {
    // Evaluated once, so changing the variable later does not switch backends. The CUDA query is
    // an argument and therefore runs even when "cpu" is requested.
    static const Backend chosen = choose_backend(requested_device(), cuda().backend != nullptr);
    return chosen;
}

std::string backend_description() {
    const CudaAvailability& gpu = cuda();
    if (active_backend() == Backend::cuda)
        return gpu.backend != nullptr ? "cuda (" + gpu.detail + ")"
                                      : "cuda (unusable: " + gpu.detail + ")";
    // From here on the CPU is in use: either it was asked for, or no CUDA backend is usable and
    // detail holds a reason, not a device name.
    const char* requested = requested_device();
    if (requested != nullptr && std::strcmp(requested, "cpu") == 0)
        return "cpu (PIXFORGE_DEVICE=cpu)";
    // Without a usable GPU, the plain statement first, then the runtime's reason.
    const std::string& why = gpu.detail;
    // rfind with position 0 tests for a prefix. A reason that already says there is no device or
    // no CUDA build stands alone; another, say "driver too old", becomes "cpu (no CUDA device:
    // driver too old)".
    if (why.rfind("no CUDA device", 0) == 0 || why.find("built without") != std::string::npos)
        return "cpu (" + why + ")";
    return "cpu (no CUDA device: " + why + ")";
}

const char* backend_name(Backend backend) { return backend == Backend::cuda ? "cuda" : "cpu"; }

// The CPU backend's run_on_stream() strips this same prefix from a caught error before storing it,
// since synchronising adds it again. The two spellings must stay identical.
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
// On the CPU backend the copy has already run, or been skipped after an earlier failure, when this
// returns. Errors still surface only at stream_synchronize(), so callers need that call on either
// backend.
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
// The CPU backend's texture points straight into the array's texels, so the array must outlive the
// texture.
TextureObject texture_create(ArrayHandle array, TextureFilter filter) {
    return backend().texture_create(array, filter);
}
void texture_destroy(TextureObject texture) noexcept { backend().texture_destroy(texture); }

}  // namespace pf::device
