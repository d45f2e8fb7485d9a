#pragma once
// A stage of a run's plan: one step of a chain (or its source) that produces the
// rows of a raster on request. A stage pulls what it needs from the stage before
// it, so a plan is a chain of stages and a run asks the last one for each chunk.
// Every band slice handed between stages is the host address of mapped
// page-locked memory: kernels read and write its device alias.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "engine/device.hpp"
#include "io/dataset_probe.hpp"

namespace pf {

class Stage;

// A page-locked, mapped buffer of one host thread that grows on demand and
// keeps its memory for later chunks of the run.
class ThreadBuffer {
public:
    // At least `bytes` bytes; earlier contents are lost when it grows.
    void* bytes(std::size_t bytes, device::Stream stream);
    float* floats(std::size_t count, device::Stream stream) {
        return static_cast<float*>(bytes(count * sizeof(float), stream));
    }
    float* data() const { return static_cast<float*>(memory_.get()); }

private:
    device::UniquePinnedMemory memory_;
    std::size_t capacity_ = 0;
};

// One ThreadBuffer per band and thread: the slices a stage hands its input.
class BandBuffers {
public:
    void resize(int threads, int bands) {
        buffers_.clear();
        for (int t = 0; t < threads; ++t) buffers_.emplace_back(std::size_t(bands));
        pointers_.assign(std::size_t(threads), std::vector<float*>(std::size_t(bands), nullptr));
    }
    // Slices of `count` floats for thread `thread`: null for the bands not in `use`.
    float* const* slices(int thread, std::size_t count, const std::vector<bool>& use,
                         device::Stream stream);

private:
    std::vector<std::vector<ThreadBuffer>> buffers_;
    std::vector<std::vector<float*>> pointers_;
};

// What one run lends its stages: its host threads, one device stream per
// thread, its cancellation and a way to run a sub-plan (a texture step measures
// its input's value range with it). Made by the run's driver, alive for the run.
struct RunContext {
    int threads = 1;
    const CancelToken* cancel = &CancelToken::never();
    bool verbose = false;
    std::vector<device::UniqueStream> streams;
    // Smallest and largest non-NaN value of every row of `stage`'s band `band`.
    std::function<std::pair<float, float>(Stage& stage, int band)> value_range;

    device::Stream stream(int thread) const { return streams[std::size_t(thread)].get(); }
};

class Stage {
public:
    virtual ~Stage() = default;

    // Bands this stage produces and the grid they lie on.
    virtual int bands_out() const = 0;
    virtual const DatasetInfo& grid_out() const = 0;
    // Rows of its input this stage reads above and below each output row.
    virtual int halo() const { return 0; }
    // The stage before this one (null for a source).
    virtual Stage* input() const { return nullptr; }
    // Chunks are cut in whole multiples of these rows: the source's blocks, or
    // the warp's 512-row unit below a reprojection.
    virtual int row_unit() const { return input()->row_unit(); }
    // True when the rows come from a remote file: reads are block fetches,
    // cheaper in few large chunks than in many small ones.
    virtual bool remote() const { return input()->remote(); }
    // A name for each output band: "B1", "B2", ... for a source's bands, the
    // expression for an algebra band, the metric or feature for terrain and
    // texture; steps that keep their input's bands keep its names.
    virtual std::vector<std::string> band_names() const { return input()->band_names(); }
    // Bytes of buffers this stage and those before it hold per output row.
    virtual std::uint64_t row_bytes() const = 0;

    // Narrows the stage to the output bands marked in `wanted` (bands_out()
    // entries) and returns the input bands it then reads. A band not wanted is
    // neither computed nor given a slice: its slice pointer may be null.
    virtual std::vector<bool> narrow(const std::vector<bool>& wanted) = 0;

    // Per-run set-up (device programs, per-thread state), before any read; the
    // input is started first. Not virtual: stages add theirs in prepare().
    void start(RunContext& context);

    // Rows y0 .. y0 + rows - 1, full width, of every wanted band into
    // slices[band] (width x rows floats), on host thread `thread` and its
    // stream. The rows are complete when that stream is synchronised.
    virtual void read_rows(int thread, int y0, int rows, float* const* slices) = 0;

    // Columns x0 .. x0 + width - 1 of rows y0 .. y0 + rows - 1, the same way.
    // By default the full rows are computed and the window cut out of them.
    virtual void read_window(int thread, int x0, int y0, int width, int rows,
                             float* const* slices);

protected:
    virtual void prepare() = 0;
    device::Stream stream(int thread) const { return context_->stream(thread); }
    RunContext* context_ = nullptr;

private:
    BandBuffers full_rows_;  // read_window's whole rows
};

// Narrows `last` and every stage before it to what `wanted` (of last's bands) needs.
void narrow_stages(Stage& last, const std::vector<bool>& wanted);

// Every entry true.
inline std::vector<bool> all_bands(int bands) { return std::vector<bool>(std::size_t(bands), true); }

}  // namespace pf
