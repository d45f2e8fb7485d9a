/*
 * Passes a finished chunk to whichever of the plan's targets are set, one after another on the
 * calling thread, and prints the share of chunks done through GDAL. An exception from one target
 * keeps the chunk from those after it.
 */
#include "engine/chunk_delivery.hpp"

#include <gdal.h>

#include <mutex>

#include "io/geotiff_output.hpp"

namespace pf {

void deliver_chunk(const ExecutionPlan& plan, std::int32_t width, std::int32_t rows,
                   const float* data, std::int32_t y_offset) {
    if (plan.output_band)
        write_output_rows(plan.output_band, width, rows, data, y_offset);
    if (plan.output_dataset) {
        const std::size_t plane = std::size_t(width) * rows;
        // GDAL numbers bands from 1 while the planes lie back to back from 0: with width 100 and
        // 10 rows, band 2 starts at data + 1000.
        for (int b = 0; b < plan.output_bands(); ++b)
            write_output_rows(GDALGetRasterBand(plan.output_dataset, b + 1), width, rows,
                              data + b * plane, y_offset);
    }
    if (plan.queue_sink) plan.queue_sink(width, rows, data, y_offset);
    if (plan.memory_sink) plan.memory_sink(width, rows, data, y_offset);
}

namespace {
std::mutex& progress_lock() {
    static std::mutex lock;
    return lock;
}
}  // namespace

// A count of zero or less becomes 1, so chunk_done() never divides by zero.
ChunkProgress::ChunkProgress(bool verbose, int chunk_count)
    : verbose_(verbose), chunk_count_(chunk_count > 0 ? chunk_count : 1) {}

void ChunkProgress::start() {
    if (verbose_) GDALTermProgress(0.0, nullptr, nullptr);
}

void ChunkProgress::chunk_done() {
    if (!verbose_) return;
    const int done = ++done_;
    std::lock_guard<std::mutex> lock(progress_lock());
    GDALTermProgress(double(done) / chunk_count_, nullptr, nullptr);
}

void ChunkProgress::finish() {
    if (verbose_) GDALTermProgress(1.0, nullptr, nullptr);
}

}  // namespace pf
