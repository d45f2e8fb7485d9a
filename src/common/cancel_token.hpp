#pragma once
// How a run is asked to stop: whoever wants it stopped (an interrupted Python
// call, a chunk stream whose reader has gone) cancels the token, and the run
// checks it between chunks, between the blocks of a read and within long kernels.
#include <atomic>
#include <functional>
#include <stdexcept>
#include <utility>

namespace pf {

// Raised inside a run that was asked to stop; ends the run early.
struct RunCancelled : std::runtime_error {
    RunCancelled() : std::runtime_error("run cancelled") {}
};

class CancelToken {
public:
    CancelToken() = default;
    // `poll` answers whether the run should stop; it is asked only by the thread
    // that started the run (between its chunks and while it waits to start), so
    // it may look at state only that thread can see, such as Python's signals.
    explicit CancelToken(std::function<bool()> poll) : poll_(std::move(poll)) {}
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    void cancel() const noexcept { cancelled_.store(true, std::memory_order_relaxed); }
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }
    void check() const {
        if (cancelled()) throw RunCancelled();
    }

    // Called on the run's starting thread only: asks the poll, then checks.
    void poll_and_check() const {
        if (poll_ && !cancelled() && poll_()) cancel();
        check();
    }

    // Whether host thread `thread` of a run should stop: thread 0 is the one
    // that started it, so it also polls. For long kernels, which stop early
    // rather than throw.
    bool stop_requested(int thread) const {
        if (thread == 0 && poll_ && !cancelled() && poll_()) cancel();
        return cancelled();
    }

    // The check for host thread `thread` of a run.
    void check_on_thread(int thread) const {
        if (stop_requested(thread)) throw RunCancelled();
    }

    // A token nobody cancels, for runs that cannot be interrupted.
    static const CancelToken& never() {
        static const CancelToken token;
        return token;
    }

private:
    std::function<bool()> poll_;
    mutable std::atomic<bool> cancelled_{false};
};

}  // namespace pf
