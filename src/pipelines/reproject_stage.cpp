#include "pipelines/reproject_stage.hpp"

#include "engine/chunk_progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/memory_budget.hpp"
#include "warp/warp_kernels.hpp"
#include "warp/warp_math.hpp"

namespace pf {
namespace {

constexpr int kLatticePoints = kWarpLatticeSide * kWarpLatticeSide;
// Output rows one lattice spans.
constexpr int kLatticeBandRows = 256;

}  // namespace

// One thread's window store: the lattice (2 x 1024 floats), then one window
// slice per band, in page-locked memory the kernel reads through its alias; one
// float array with its texture per band, and a device table of the textures.
// The kernels read single texels and weight them themselves, so the textures
// use the point filter whatever the resampling.
struct ReprojectStage::Store {
    int capacity_width = 0, capacity_height = 0;
    device::UniquePinnedMemory floats;
    std::vector<device::UniqueArray> arrays;
    std::vector<device::UniqueTexture> textures;  // destroyed before the arrays
    device::UniqueDeviceMemory table;

    Store(int bands, int width, int height) : capacity_width(width), capacity_height(height) {
        const std::size_t count =
            2 * std::size_t(kLatticePoints) + std::size_t(bands) * width * height;
        floats = device::make_pinned_memory(count * sizeof(float), device::kHostMapped);
        std::vector<device::TextureObject> handles;
        for (int b = 0; b < bands; ++b) {
            arrays.emplace_back(device::array_create(width, height));
            textures.emplace_back(
                device::texture_create(arrays.back().get(), device::TextureFilter::point));
            handles.push_back(textures.back().get());
        }
        table = device::make_device_memory(std::max(1, bands) * sizeof(device::TextureObject));
        if (bands > 0)
            device::copy(table.get(), handles.data(), handles.size() * sizeof(handles[0]));
    }
    ~Store() { textures.clear(); }
    float* grid_x() const { return static_cast<float*>(floats.get()); }
    float* grid_y() const { return grid_x() + kLatticePoints; }
    float* band(int b) const {
        return grid_x() + 2 * kLatticePoints + std::size_t(b) * capacity_width * capacity_height;
    }
};

ReprojectStage::ReprojectStage(std::unique_ptr<Stage> input, const ReprojectParams& params,
                               DatasetInfo target, bool masked)
    : input_(std::move(input)),
      params_(params),
      target_(std::move(target)),
      // A masked chain's pixels without a source are missing (NaN); the
      // nodata argument then only names the value files are tagged with.
      nodata_(masked ? std::numeric_limits<float>::quiet_NaN() : float(params.nodata)),
      masked_(masked) {}

ReprojectStage::~ReprojectStage() = default;

std::vector<bool> ReprojectStage::narrow(const std::vector<bool>& wanted) {
    bands_.clear();
    for (std::size_t b = 0; b < wanted.size(); ++b)
        if (wanted[b]) bands_.push_back(int(b));
    return wanted;
}

std::uint64_t ReprojectStage::row_bytes() const {
    // The source window a row needs is about as wide as the row (more when the
    // warp shrinks the raster, which the window estimate allows for).
    return 2 * bands_.size() * std::uint64_t(target_.width) * sizeof(float) + input_->row_bytes();
}

void ReprojectStage::prepare() {
    const int threads = context_->threads;
    if (context_->verbose) {
        // The budget the run's chunks are sized within: device memory on the
        // GPU, host memory (less other runs' share) on the CPU backend.
        const bool gpu = device::active_backend() == device::Backend::cuda;
        const std::uint64_t budget =
            gpu ? device::free_device_memory() / 10 * 9 : host_memory_unreserved();
        print_message("[Reproject] Using " + std::to_string(threads) + " threads within " +
                      std::to_string(budget >> 20) + " MB " + (gpu ? "VRAM" : "host memory") +
                      " budget.\n");
    }
    transforms_.clear();
    stores_.clear();
    // Each thread's store is made for the first window it reads and grows with
    // a larger one: sized by the chunks the run actually cuts, not by the
    // largest chunk the memory would allow.
    for (int t = 0; t < threads; ++t) {
        transforms_.push_back(create_warp_transform(input_->grid_out(), target_));
        stores_.emplace_back();
    }
    windows_.assign(std::size_t(threads),
                    std::vector<float*>(std::size_t(input_->bands_out()), nullptr));
}

void ReprojectStage::read_rows(int thread, int y0, int rows, float* const* slices) {
    const auto t = std::size_t(thread);
    const device::Stream stream = Stage::stream(thread);
    const DatasetInfo& source = input_->grid_out();
    const int width = target_.width;
    const int bands = int(bands_.size());
    // Lattices cover fixed bands of kLatticeBandRows output rows counted from row
    // 0, whatever rows are asked for, so any row window or chunking gives the
    // same samples as the whole raster.
    struct Lattice {
        int first_row;
        WarpGrid grid;
        SourceWindow window;  // the band's own window: its samples do not depend on the others
    };
    std::vector<Lattice> lattices;
    SourceWindow window{};
    int x_end = 0, y_end = 0;
    for (int b0 = y0 / kLatticeBandRows * kLatticeBandRows; b0 < y0 + rows;
         b0 += kLatticeBandRows) {
        const int band_rows = std::min(kLatticeBandRows, target_.height - b0);
        Lattice lattice{b0, build_chunk_grid(transforms_[t], b0, band_rows, width), {}};
        lattice.window = source_window_of(lattice.grid, source.width, source.height);
        const SourceWindow& w = lattice.window;
        if (lattices.empty()) {
            window = w;
        } else {
            window.x0 = std::min(window.x0, w.x0);
            window.y0 = std::min(window.y0, w.y0);
        }
        x_end = std::max(x_end, w.x0 + w.width);
        y_end = std::max(y_end, w.y0 + w.height);
        lattices.push_back(lattice);
    }
    window.width = x_end - window.x0;
    window.height = y_end - window.y0;
    // A window beyond the store's size grows the store rather than losing the
    // source pixels past it.
    std::unique_ptr<Store>& store = stores_[t];
    if (!store || window.width > store->capacity_width || window.height > store->capacity_height) {
        device::stream_synchronize(stream);  // the old textures may still be read
        const int width = std::max(store ? store->capacity_width : 0, window.width);
        const int height = std::max(store ? store->capacity_height : 0, window.height);
        store.reset();  // the old one's memory goes before the new one's comes
        store = std::make_unique<Store>(bands, width, height);
    }
    std::vector<float*>& windows = windows_[t];
    for (int k = 0; k < bands; ++k) windows[std::size_t(bands_[std::size_t(k)])] = store->band(k);
    input_->read_window(thread, window.x0, window.y0, window.width, window.height, windows.data());
    const auto* grid_x = static_cast<const float*>(device::device_alias(store->grid_x()));
    const auto* grid_y = static_cast<const float*>(device::device_alias(store->grid_y()));
    const auto* textures = static_cast<const device::TextureObject*>(store->table.get());
    const std::size_t pitch = std::size_t(window.width);
    for (const Lattice& lattice : lattices) {
        // Each lattice samples its own window, cut from the one read: its edges
        // are the raster's or lie beyond every tap, so the rest of the array,
        // left from earlier windows, is never read.
        const SourceWindow& own = lattice.window;
        const std::size_t corner = std::size_t(own.y0 - window.y0) * pitch + (own.x0 - window.x0);
        for (int k = 0; k < bands; ++k)
            device::array_copy_async(store->arrays[std::size_t(k)].get(), store->band(k) + corner,
                                     pitch * sizeof(float), own.width, own.height, stream);
        for (int p = 0; p < kLatticePoints; ++p) {
            store->grid_x()[p] = float(lattice.grid.x[p] - own.x0);  // NaN stays NaN
            store->grid_y()[p] = float(lattice.grid.y[p] - own.y0);
        }
        const int b0 = lattice.first_row;
        const int first = std::max(y0, b0);
        const int last = std::min(y0 + rows, b0 + kLatticeBandRows);
        const int band_rows = std::min(kLatticeBandRows, target_.height - b0);
        WarpLaunch warp;
        warp.resampling = params_.resampling;
        warp.band_count = 1;
        warp.window_width = own.width;
        warp.window_height = own.height;
        warp.skip_missing = masked_;
        warp.nodata = nodata_;
        for (int k = 0; k < bands; ++k) {
            warp.textures = textures + k;
            launch_warp(grid_x, grid_y, warp,
                        static_cast<float*>(device::device_alias(slices[bands_[std::size_t(k)]] +
                                                                 std::size_t(first - y0) * width)),
                        width, band_rows, first - b0, last - first, 0, stream);
        }
        device::stream_synchronize(stream);  // the lattice and arrays are refilled next
    }
}

}  // namespace pf
