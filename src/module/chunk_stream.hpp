#pragma once
#include <memory>

#include "chain/chain.hpp"
#include "sinks/chunk_queue.hpp"

namespace pf {

// Starts a producer thread that runs `chain` into a new queue of `buf_chunks`
// chunks and returns the queue at once. The run's failure, if any, reaches
// the consumer through the queue after the chunks delivered before it.
// Throws std::invalid_argument when buf_chunks < 1.
std::shared_ptr<ChunkQueue> start_chunk_stream(const Chain& chain, int buf_chunks);

// Closes every stream whose producer is still running and waits until all
// producers have stopped; called when the interpreter exits, so no producer is
// left inside GDAL while the process tears down.
void stop_all_chunk_streams();

}  // namespace pf
