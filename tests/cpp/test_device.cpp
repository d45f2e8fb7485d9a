// Device layer on the CPU backend, the pinned arena, GPU workers and the
// per-pipeline caches.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/device.hpp"
#include "engine/device_cpu.hpp"
#include "engine/texture_sample.hpp"

namespace pf {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::uintptr_t address(const void* ptr) { return reinterpret_cast<std::uintptr_t>(ptr); }

// The message of the exception stream_synchronize throws, or "" when it returns.
std::string sync_error(device::Stream stream) {
    // Catches runtime_error alone: a bad_alloc is not one and passes through to the caller, which
    // is why the memory error test has its own try block. A call also uses up the pending failure,
    // so calling twice in a row shows whether it is reported once.
    try {
        device::stream_synchronize(stream);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

// ---------------------------------------------------------------- backend

TEST(Backend, selection_rule) {
    struct Case {
        const char* requested;
        bool cuda_usable;
        device::Backend expected;
    };
    // An unset request and "auto" follow the hardware, and so does the unrecognised "GPU". An
    // explicit "cpu" wins over a usable device, and an explicit "cuda" stands even without one
    // rather than falling back. Both inputs are arguments, so the CUDA outcomes can be checked on
    // a machine that has no GPU.
    const std::vector<Case> cases = {
        {nullptr, false, device::Backend::cpu}, {nullptr, true, device::Backend::cuda},
        {"auto", false, device::Backend::cpu},  {"auto", true, device::Backend::cuda},
        {"cpu", true, device::Backend::cpu},    {"cuda", true, device::Backend::cuda},
        {"cuda", false, device::Backend::cuda}, {"GPU", true, device::Backend::cuda},
        {"GPU", false, device::Backend::cpu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.requested ? c.requested : "(unset)") +
                     (c.cuda_usable ? " with device" : " without device"));
        EXPECT_EQ(device::choose_backend(c.requested, c.cuda_usable), c.expected);
    }
}

TEST(Backend, machine_without_a_gpu_runs_on_cpu_and_says_why) {
    // Holds only where the CPU backend is the active one; a run that selects CUDA fails here.
    EXPECT_EQ(device::active_backend(), device::Backend::cpu);
    const std::string description = device::backend_description();
    // rfind with start position 0 can match at the very beginning only, which makes this a prefix
    // test.
    EXPECT_EQ(description.rfind("cpu (", 0), 0u) << description;
    // "cpu ()" has 6 characters, so a longer text means there is something after the opening
    // bracket besides the closing one.
    EXPECT_GT(description.size(), 6u);
    EXPECT_STREQ(device::backend_name(device::Backend::cpu), "cpu");
    EXPECT_STREQ(device::backend_name(device::Backend::cuda), "cuda");
}

// ----------------------------------------------------------------- memory

TEST(DeviceMemory, allocations_are_256_aligned_and_alias_themselves) {
    // Apart from 4096 the sizes are not multiples of 256, so the alignment cannot come from the
    // request being a round number.
    for (std::size_t bytes :
         {std::size_t{1}, std::size_t{100}, std::size_t{4096}, std::size_t{1000003}}) {
        SCOPED_TRACE(bytes);
        void* dev = device::device_alloc(bytes);
        void* host = device::host_alloc(bytes, device::kHostMapped | device::kHostWriteCombined);
        ASSERT_NE(dev, nullptr);
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(address(dev) % 256, 0u);
        EXPECT_EQ(address(host) % 256, 0u);
        // Host and device share one address space on the CPU backend, so mapped memory has the
        // same pointer on both sides.
        EXPECT_EQ(device::device_alias(host), host);
        device::device_free(dev);
        device::host_free(host);
    }
    // Freeing null has to be accepted by both functions, as with std::free.
    device::device_free(nullptr);
    device::host_free(nullptr);
}

TEST(DeviceMemory, exhaustion_on_the_cpu_backend_is_a_memory_error_saying_what_was_needed) {
    // About 2^63 bytes, more than any machine can supply, yet far enough below the top of size_t
    // that rounding the size up to an alignment does not wrap to a small number.
    const std::size_t impossible = std::numeric_limits<std::size_t>::max() / 2;
    // The shift drops the partial megabyte and the + 1 rounds it back up: 2^63 - 1 bytes become
    // 2^43 - 1 + 1 = 8796093022208 MB.
    const std::string needed = "Not enough host memory: the engine's buffers need " +
                               std::to_string((impossible >> 20) + 1) + " MB more";
    const std::vector<std::function<void()>> allocations = {
        [&] { device::device_alloc(impossible); },
        [&] { device::host_alloc(impossible, device::kHostMapped); },
        [&] { device::array_create(1 << 30, 1 << 30); },
    };
    for (const auto& allocate : allocations) {
        try {
            allocate();
            ADD_FAILURE() << "allocation succeeded";
        } catch (const std::bad_alloc& error) {
            // The array's figure is its own size; the others the request's.
            EXPECT_EQ(std::string(error.what()).rfind("Not enough host memory: ", 0), 0u);
        }
    }
    // The loop has already shown that this call throws, which leaves the full text, figure
    // included, to compare.
    try {
        device::device_alloc(impossible);
    } catch (const std::bad_alloc& error) {
        EXPECT_EQ(error.what(), needed);
    }
}

TEST(DeviceMemory, free_memory_is_positive_and_within_physical_memory) {
    // Each factor is widened before multiplying, so the product is formed in 64 bits: 4194304
    // pages of 4096 bytes are 16 GiB.
    const std::uint64_t physical = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                                   static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t free_bytes = device::free_device_memory();
    EXPECT_GT(free_bytes, 0u);
    EXPECT_LE(free_bytes, physical);
}

TEST(DeviceMemory, copy_and_clear_sync_and_on_stream) {
    std::vector<float> source(64);
    // No element is zero, so a cleared element can always be told from a copied one.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = 0.5f + static_cast<float>(i);
    const std::size_t bytes = source.size() * sizeof(float);
    auto* dev = static_cast<float*>(device::device_alloc(bytes));
    device::Stream stream = device::stream_create();

    device::copy(dev, source.data(), bytes);
    // -1 occurs nowhere in the source, so a copy that did nothing would show up.
    std::vector<float> back(source.size(), -1.0f);
    device::copy(back.data(), dev, bytes);
    EXPECT_EQ(back, source);

    // Clears elements 8 to 23. The copy queued after it on the same stream has to see the zeros,
    // which checks that work runs in the order it was queued.
    device::clear_async(dev + 8, 16 * sizeof(float), stream);
    device::copy_async(back.data(), dev, bytes, stream);
    // The contents of back may be relied on only after this call, since asynchronous work need not
    // be finished when the queueing call returns.
    device::stream_synchronize(stream);
    for (std::size_t i = 0; i < back.size(); ++i)
        EXPECT_EQ(back[i], (i >= 8 && i < 24) ? 0.0f : source[i]) << "element " << i;

    device::clear(dev, bytes);
    device::copy(back.data(), dev, bytes);
    EXPECT_EQ(back, std::vector<float>(source.size(), 0.0f));

    device::stream_destroy(stream);
    device::device_free(dev);
}

// ---------------------------------------------------------------- streams

TEST(Stream, failure_reported_once_by_next_synchronize_and_later_work_skipped) {
    struct Case {
        const char* what;
        bool default_stream;
        std::function<void()> failing_body;
        const char* message;
    };
    // The texts show the rule for messages: the exception's own text gets the "CUDA error: "
    // prefix exactly once, even when it came from raise_device_error, and a thrown value that is
    // not a std::exception becomes "unknown error".
    const std::vector<Case> cases = {
        {"runtime_error", false, [] { throw std::runtime_error("an illegal memory access"); },
         "CUDA error: an illegal memory access"},
        {"runtime_error on default stream", true, [] { throw std::runtime_error("boom"); },
         "CUDA error: boom"},
        {"device error keeps one prefix", false,
         [] { device::raise_device_error("out of memory"); }, "CUDA error: out of memory"},
        {"non-standard exception", false, [] { throw 42; }, "CUDA error: unknown error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null stream stands for the default stream, which must follow the same rules as a
        // created one.
        device::Stream stream = c.default_stream ? nullptr : device::stream_create();
        int runs = 0;
        // The exception must not escape from this call; the stream holds it until the next
        // synchronize.
        device::run_on_stream(stream, c.failing_body);
        device::run_on_stream(stream, [&] { ++runs; });
        // 7 survives only if both calls below are skipped: the clear would leave 0, and the copy
        // alone would leave 9.
        float target = 7.0f;
        const float replacement = 9.0f;
        device::copy_async(&target, &replacement, sizeof(float), stream);
        device::clear_async(&target, sizeof(float), stream);
        // Read without synchronizing first, because that would report the failure and reset the
        // stream. This relies on the CPU backend having run or skipped the work by the time the
        // queueing call returns.
        EXPECT_EQ(runs, 0);
        EXPECT_EQ(target, 7.0f);

        EXPECT_EQ(sync_error(stream), c.message);
        EXPECT_EQ(sync_error(stream), "");  // reported once only

        // Once reported, the failure is gone and the stream takes work again.
        device::run_on_stream(stream, [&] { ++runs; });
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(sync_error(stream), "");
        device::stream_destroy(stream);
    }
}

// On the CPU backend a kernel's allocation failing is host memory running out:
// a std::bad_alloc (MemoryError in Python) that says so, never a device error.
TEST(Stream, host_memory_running_out_in_work_is_a_memory_error_not_a_device_error) {
    struct Case {
        const char* what;
        std::function<void()> failing_body;
        std::string message;
    };
    const std::string kernel = "Not enough host memory for a kernel's working buffers";
    // A bare bad_alloc carries no size, so it gets the general kernel text, while the one thrown
    // by device_alloc keeps its own message with the figure.
    const std::vector<Case> cases = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, kernel},
        {"allocation with its size",
         [] { device::device_alloc(std::numeric_limits<std::size_t>::max() / 2); },
         "Not enough host memory: the engine's buffers need " +
             std::to_string((std::numeric_limits<std::size_t>::max() / 2 >> 20) + 1) + " MB more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device::Stream stream = device::stream_create();
        device::run_on_stream(stream, c.failing_body);
        int runs = 0;
        device::run_on_stream(stream, [&] { ++runs; });
        EXPECT_EQ(runs, 0);  // later work is skipped, as for any failure
        // bad_alloc has to be caught before std::exception, its base class, or a correct result
        // would land in the failure branch.
        try {
            device::stream_synchronize(stream);
            ADD_FAILURE() << "no error";
        } catch (const std::bad_alloc& error) {
            EXPECT_EQ(error.what(), c.message);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "not a memory error: " << error.what();
        }
        EXPECT_EQ(sync_error(stream), "");  // reported once
        // Uses the same stream after its memory error, to show that the earlier kind of failure
        // does not colour the next one.
        device::run_on_stream(stream, [] { throw std::runtime_error("boom"); });
        EXPECT_EQ(sync_error(stream), "CUDA error: boom");  // other failures keep their form
        device::stream_destroy(stream);
    }
}

TEST(Stream, failure_stays_on_its_own_stream) {
    device::Stream failing = device::stream_create();
    device::Stream healthy = device::stream_create();
    device::run_on_stream(failing, [] { throw std::runtime_error("boom"); });
    int runs = 0;
    device::run_on_stream(healthy, [&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sync_error(healthy), "");
    EXPECT_EQ(sync_error(nullptr), "");
    // Synchronized last, so the failure is still pending while the healthy and default streams are
    // checked.
    EXPECT_EQ(sync_error(failing), "CUDA error: boom");
    device::stream_destroy(failing);
    device::stream_destroy(healthy);
}

// ----------------------------------------------------------------- arena

// --------------------------------------------------------------- textures

// A texture made through the device layer from row-major texels given with a
// row pitch of `pitch` floats (padding filled with a value that must never be read).
class DeviceTexture {
public:
    DeviceTexture(const std::vector<float>& rows, int width, int height,
                  device::TextureFilter filter) {
        // Two extra floats per row make the pitch differ from the width: for 4 texels the pitch is
        // 6, so texel (1, 2) sits at 2 * 6 + 1 = 13. A copy that ignored the pitch would pull
        // 1.0e30 into the samples.
        const int pitch = width + 2;
        std::vector<float> pitched(static_cast<std::size_t>(pitch * height), 1.0e30f);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) pitched[y * pitch + x] = rows[y * width + x];
        array_ = device::array_create(width, height);
        device::Stream stream = device::stream_create();
        // The pitch is in bytes, while width and height are in texels.
        device::array_copy_async(array_, pitched.data(), pitch * sizeof(float), width, height,
                                 stream);
        // pitched is a local buffer that the queued copy reads, so the copy has to finish before
        // the constructor ends. A failed copy also surfaces here.
        device::stream_synchronize(stream);
        device::stream_destroy(stream);
        texture_ = device::texture_create(array_, filter);
    }
    ~DeviceTexture() {
        // The texture refers to the array, so it goes first.
        device::texture_destroy(texture_);
        device::array_destroy(array_);
    }
    // A copy would own the same handles and destroy them a second time.
    DeviceTexture(const DeviceTexture&) = delete;
    DeviceTexture& operator=(const DeviceTexture&) = delete;
    // Takes continuous coordinates and applies the filter, whereas texel takes whole indices and
    // reads one value unfiltered.
    float at(float x, float y) const { return texture_sample(texture_, x, y); }
    float texel(int x, int y) const { return texture_texel(texture_, x, y); }

private:
    device::ArrayHandle array_ = nullptr;
    device::TextureObject texture_ = 0;
};

// Coordinates are in texel units, not normalised: texel i covers i up to but not including i + 1,
// and its centre is at i + 0.5.
struct SampleCase {
    const char* what;
    device::TextureFilter filter;
    float x;
    float y;
    float expected;
};

void expect_samples(const std::vector<float>& texels, int width, int height,
                    const std::vector<SampleCase>& cases) {
    // Both filters are built over the same texels, so a case differs from its neighbours by filter
    // and position alone.
    const DeviceTexture point(texels, width, height, device::TextureFilter::point);
    const DeviceTexture linear(texels, width, height, device::TextureFilter::linear);
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " at (" + std::to_string(c.x) + ", " +
                     std::to_string(c.y) + ")");
        const DeviceTexture& texture = c.filter == device::TextureFilter::point ? point : linear;
        // Exact comparison works because linear weights are multiples of 1/256, which keeps the
        // expected values representable: (20 * 179 + 40 * 77) / 256 = 6660 / 256 = 26.015625.
        EXPECT_EQ(texture.at(c.x, c.y), c.expected);
    }
}

// Linear sampling measures from texel centres: x = 1.0 lies 0.5 past the first centre, so it gives
// (10 + 20) / 2 = 15. Before the first centre and after the last, both neighbours clamp to the
// same texel, so the edge value comes back unchanged.
TEST(TextureSample, one_dimensional_point_and_linear) {
    constexpr auto point = device::TextureFilter::point;
    constexpr auto linear = device::TextureFilter::linear;
    // Row of 4 texels; y = 0.5 is the centre of the only row.
    const std::vector<SampleCase> cases = {
        {"nearest below half", point, 2.4f, 0.5f, 40.0f},
        {"nearest above half picks the same texel", point, 2.6f, 0.5f, 40.0f},
        {"texel start belongs to that texel", point, 1.0f, 0.5f, 20.0f},
        {"nearest just inside the end", point, 3.999f, 0.5f, 80.0f},
        {"nearest clamps left", point, -5.0f, 0.5f, 10.0f},
        {"nearest clamps right", point, 100.0f, 0.5f, 80.0f},
        {"linear at first centre", linear, 0.5f, 0.5f, 10.0f},
        {"linear at a centre", linear, 1.5f, 0.5f, 20.0f},
        {"linear at last centre", linear, 3.5f, 0.5f, 80.0f},
        {"linear halfway between centres", linear, 1.0f, 0.5f, 15.0f},
        {"linear halfway near the end", linear, 3.0f, 0.5f, 60.0f},
        {"linear before first centre clamps", linear, 0.2f, 0.5f, 10.0f},
        {"linear far left clamps", linear, -7.0f, 0.5f, 10.0f},
        {"linear after last centre clamps", linear, 3.9f, 0.5f, 80.0f},
        {"linear far right clamps", linear, 50.0f, 0.5f, 80.0f},
        // Weight 0.001 is 0.256/256: it rounds to 0, not 20.01.
        {"weight below 1/512 vanishes", linear, 1.5f + 0.001f, 0.5f, 20.0f},
        // Weight 0.3 becomes 77/256: 20 * 179/256 + 40 * 77/256.
        {"weight quantised to 77/256", linear, 1.8f, 0.5f, 26.015625f},
        // Weight 0.999 rounds up to 256/256: all of the next texel.
        {"weight rounds up to one", linear, 0.5f + 0.999f, 0.5f, 20.0f},
        {"row clamps above and below", linear, 1.0f, -3.0f, 15.0f},
    };
    expect_samples({10.0f, 20.0f, 40.0f, 80.0f}, 4, 1, cases);
}

TEST(TextureSample, two_dimensional_bilinear) {
    constexpr auto point = device::TextureFilter::point;
    constexpr auto linear = device::TextureFilter::linear;
    const std::vector<float> texels = {
        0.0f,   1.0f,   2.0f,    //
        10.0f,  20.0f,  30.0f,   //
        100.0f, 200.0f, 300.0f,  //
    };
    // Point sampling takes the floor of each coordinate, so (2.7, 1.2) reads column 2, row 1.
    // Clamping works per axis: (-1, 10) becomes column 0 of the last row, which is 100.
    const std::vector<SampleCase> cases = {
        {"nearest", point, 2.7f, 1.2f, 30.0f},
        {"nearest bottom-left", point, 0.0f, 2.999f, 100.0f},
        {"nearest clamps top-left", point, -3.0f, -3.0f, 0.0f},
        {"nearest clamps bottom-right", point, 9.0f, 9.0f, 300.0f},
        // a = 0.75, b = 0.25: rows 0.75 and 17.5, then 0.75 * 0.75 + 0.25 * 17.5.
        {"bilinear quarter weights", linear, 1.25f, 0.75f, 4.9375f},
        // Middle of texels (1,1), (2,1), (1,2), (2,2): (20 + 30 + 200 + 300) / 4.
        {"bilinear centre of four", linear, 2.0f, 2.0f, 137.5f},
        {"bilinear between two rows", linear, 0.5f, 1.0f, 5.0f},
        {"bilinear at a texel centre", linear, 1.5f, 2.5f, 200.0f},
        {"bilinear clamps to a corner", linear, -1.0f, 10.0f, 100.0f},
    };
    expect_samples(texels, 3, 3, cases);
}

TEST(TextureSample, texel_reads_one_texel_and_clamps_its_indices) {
    // NaN times a zero weight is still NaN, so any read that blended in this neighbour would spoil
    // the result. The cases beside and below it therefore prove that a single texel is read.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> texels = {
        1.0f,  nan,   3.0f,   //
        10.0f, 20.0f, 30.0f,  //
    };
    const DeviceTexture texture(texels, 3, 2, device::TextureFilter::point);
    struct Case {
        const char* what;
        int x, y;
        float expected;
    };
    // Each index is clamped on its own: (5, -2) becomes (2, 0), which holds 3, and (0, 9) becomes
    // (0, 1), which holds 10.
    const Case cases[] = {
        {"beside a NaN neighbour", 0, 0, 1.0f},
        {"below a NaN neighbour", 1, 1, 20.0f},
        {"last texel", 2, 1, 30.0f},
        {"left of the array", -4, 1, 10.0f},
        {"past the last column", 7, 0, 3.0f},
        {"above and past the end", 5, -2, 3.0f},
        {"below the last row", 0, 9, 10.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(texture.texel(c.x, c.y), c.expected);
    }
    // NaN never compares equal, not even to itself, so this texel cannot be a row in the table.
    EXPECT_TRUE(std::isnan(texture.texel(1, 0)));
}

TEST(TextureSample, copy_into_array_rejects_oversized_source) {
    device::ArrayHandle array = device::array_create(3, 2);
    // Holds four rows of 4 floats, enough for the largest source tried, so it is the 3 x 2 array
    // that a request exceeds and not this buffer.
    const std::vector<float> source(16, 1.0f);
    struct Case {
        int width;
        int height;
    };
    // Each case breaks one limit: too wide, too tall, and a negative width.
    for (const Case& c : std::vector<Case>{{4, 1}, {3, 3}, {-1, 1}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        try {
            // The error has to come from this call itself; nothing is queued and left for a later
            // synchronize to report.
            device::array_copy_async(array, source.data(), 4 * sizeof(float), c.width, c.height,
                                     nullptr);
            ADD_FAILURE() << "copy accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "CUDA error: invalid argument");
        }
    }
    device::array_destroy(array);
}

}  // namespace
}  // namespace pf
