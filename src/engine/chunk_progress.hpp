#pragma once
#include <atomic>

namespace pf {

// Progress through GDAL's terminal printer when verbose: 0 before the first
// chunk, finished chunks / chunk count after each, 1 at the end.
class ChunkProgress {
public:
    ChunkProgress(bool verbose, int chunk_count);
    void start();
    void chunk_done();  // thread-safe
    void finish();

private:
    bool verbose_;
    int chunk_count_;
    std::atomic<int> done_{0};
};

}  // namespace pf
