#pragma once
// CPU backend only: how its kernel launchers run their work. CUDA launchers
// launch kernels instead and never include this header.
#include <functional>

#include "engine/device.hpp"

namespace pf::device {

// Runs `body` now on the calling thread unless the stream already holds an
// error; an exception from `body` becomes the stream's error, reported by its
// next synchronise.
void run_on_stream(Stream stream, const std::function<void()>& body);

}  // namespace pf::device
