#include "engine/chunk_progress.hpp"

#include <gdal.h>

#include <mutex>

namespace pf {
namespace {

// Shared by every pipeline: one progress line at a time.
std::mutex& progress_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

ChunkProgress::ChunkProgress(bool verbose, int chunk_count)
    : verbose_(verbose), chunk_count_(chunk_count > 0 ? chunk_count : 1) {}

void ChunkProgress::start() {
    if (verbose_) GDALTermProgress(0.0, nullptr, nullptr);
}

void ChunkProgress::chunk_done() {
    if (!verbose_) return;
    // Counted under the lock, so the printer sees its fractions in order (it
    // starts its line again when one goes back).
    std::lock_guard<std::mutex> lock(progress_lock());
    GDALTermProgress(double(++done_) / chunk_count_, nullptr, nullptr);
}

void ChunkProgress::finish() {
    if (verbose_) GDALTermProgress(1.0, nullptr, nullptr);
}

}  // namespace pf
