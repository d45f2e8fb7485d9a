#pragma once
// Running engine work from a Python call without holding the interpreter: other
// Python threads keep running, and Ctrl-C stops the run.
#include <pybind11/pybind11.h>

#include <chrono>
#include <exception>

#include "common/cancel_token.hpp"

namespace pf {

// How often a waiting stream read looks for signals.
constexpr std::chrono::milliseconds kSignalPoll{50};

// Runs `work(cancel)` on the calling thread with the interpreter lock released.
// Between chunks the run asks the token, which runs Python's pending signal
// handlers; one that raises (Ctrl-C's KeyboardInterrupt) cancels the run, and
// once the run has stopped and released everything that exception is raised
// here. Otherwise the run's own failure, if any, propagates.
template <class Work>
void run_interruptibly(Work&& work) {
    namespace py = pybind11;
    bool interrupted = false;
    const CancelToken cancel([&interrupted] {
        py::gil_scoped_acquire locked;
        interrupted = PyErr_CheckSignals() != 0;
        return interrupted;
    });
    std::exception_ptr failure;
    {
        py::gil_scoped_release unlocked;
        try {
            work(cancel);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (interrupted) throw py::error_already_set();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace pf
