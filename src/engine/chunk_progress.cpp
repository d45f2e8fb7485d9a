#include "engine/chunk_progress.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace pf {
namespace {

// Shared by every run: one progress line at a time.
std::mutex& progress_lock() {
    static std::mutex lock;
    return lock;
}

std::function<void(const std::string&)>& printer() {
    static std::function<void(const std::string&)> installed;
    return installed;
}

// The line's 40 steps of 2.5 %: every fourth a percentage, the rest dots.
constexpr int kTicks = 40;

}  // namespace

void set_message_printer(std::function<void(const std::string&)> print) {
    std::lock_guard<std::mutex> lock(progress_lock());
    printer() = std::move(print);
}

void print_message(const std::string& text) {
    if (printer()) {
        printer()(text);
        return;
    }
    // C stdio holds text back when stdout is a pipe: flushed at once.
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

ChunkProgress::ChunkProgress(bool verbose, int chunk_count, std::string label)
    : verbose_(verbose), chunk_count_(chunk_count > 0 ? chunk_count : 1), label_(std::move(label)) {}

void ChunkProgress::advance_to(double fraction) {
    const int target = int(fraction * kTicks + 1e-9);
    if (target <= ticks_) return;
    std::string text = ticks_ < 0 && !label_.empty() ? label_ + ": " : "";
    for (int tick = ticks_ + 1; tick <= target; ++tick)
        text += tick % 4 == 0 ? std::to_string(tick / 4 * 10) : ".";
    if (target == kTicks) text += " - done.\n";
    ticks_ = target;
    print_message(text);
}

void ChunkProgress::start() {
    if (!verbose_) return;
    std::lock_guard<std::mutex> lock(progress_lock());
    advance_to(0.0);
}

void ChunkProgress::chunk_done() {
    if (!verbose_) return;
    // Counted under the lock, so the line only ever moves forward.
    std::lock_guard<std::mutex> lock(progress_lock());
    advance_to(double(++done_) / chunk_count_);
}

void ChunkProgress::finish() {
    if (!verbose_) return;
    std::lock_guard<std::mutex> lock(progress_lock());
    advance_to(1.0);
}

}  // namespace pf
