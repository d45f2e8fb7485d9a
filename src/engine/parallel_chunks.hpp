#pragma once
#include <functional>

namespace pf {

// Runs step(chunk, thread) for chunk = 0 .. chunk_count - 1 on `threads` host
// threads (one OpenMP parallel region, dynamic schedule, one chunk at a time);
// in a child forked after this process ran a region, on the calling thread
// alone, as thread 0 (OpenMP's pool does not survive a fork).
// The first exception any step throws stops the other threads at their next
// chunk and is rethrown here once the region has ended; no exception escapes
// a worker thread. `waiting`, when given, is called every 20 ms by thread 0
// (the calling thread) once it has no chunk left while others still run, so
// that what only the calling thread can poll (Ctrl-C) is still seen then.
void for_each_chunk_parallel(int chunk_count, int threads,
                             const std::function<void(int chunk, int thread)>& step,
                             const std::function<void()>& waiting = nullptr);

}  // namespace pf
