#pragma once
#include <atomic>
#include <functional>
#include <string>

namespace pf {

// Where the engine's progress and notes go: C stdio (flushed) unless a host
// installs its own printer (the Python module writes to sys.stdout, so the text
// stays in order with the caller's own prints). Called from any thread.
void set_message_printer(std::function<void(const std::string&)> printer);
void print_message(const std::string& text);

// A run's progress line when verbose, in GDAL's style: "label: 0...10...20..."
// up to "100 - done.", advancing as chunks finish.
class ChunkProgress {
public:
    ChunkProgress(bool verbose, int chunk_count, std::string label = {});
    void start();
    void chunk_done();  // thread-safe
    void finish();

private:
    void advance_to(double fraction);  // under the progress lock

    bool verbose_;
    int chunk_count_;
    std::string label_;
    std::atomic<int> done_{0};
    int ticks_ = -1;  // 2.5 % steps printed; guarded by the progress lock
};

}  // namespace pf
