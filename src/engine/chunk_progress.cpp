#include "engine/chunk_progress.hpp"

#include <gdal.h>

#include <cstdio>
#include <mutex>

namespace pf {
namespace {

// Shared by every run: one progress line at a time.
std::mutex& progress_lock() {
    static std::mutex lock;
    return lock;
}

// GDAL's printer writes through C stdio, which holds the text back when stdout
// is a pipe: each step is flushed so the bar is complete when the run returns.
void print_progress(double fraction) {
    GDALTermProgress(fraction, nullptr, nullptr);
    std::fflush(stdout);
}

}  // namespace

ChunkProgress::ChunkProgress(bool verbose, int chunk_count)
    : verbose_(verbose), chunk_count_(chunk_count > 0 ? chunk_count : 1) {}

void ChunkProgress::start() {
    if (verbose_) print_progress(0.0);
}

void ChunkProgress::chunk_done() {
    if (!verbose_) return;
    // Counted under the lock, so the printer sees its fractions in order (it
    // starts its line again when one goes back).
    std::lock_guard<std::mutex> lock(progress_lock());
    print_progress(double(++done_) / chunk_count_);
}

void ChunkProgress::finish() {
    if (verbose_) print_progress(1.0);
}

}  // namespace pf
