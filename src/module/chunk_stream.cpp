/*
 * Runs each chain on a detached thread that fills a queue, and keeps a process-wide count of
 * running producers so that shutdown can wait for them. Starting a stream registers its queue
 * before the thread exists. The producer finishes its queue first and only then takes itself off
 * the register. Stopping closes the registered queues and blocks until the count is zero. One
 * mutex guards both the count and the list.
 */
#include "module/chunk_stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "chain/terminals.hpp"

namespace pf {
namespace {

// Queues whose producers are still running.
struct LiveStreams {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::weak_ptr<ChunkQueue>> queues;
    int producers = 0;
};

LiveStreams& live_streams() {
    static LiveStreams* live = new LiveStreams;  // never destroyed: detached threads use it
    return *live;
}

void produce(Chain chain, std::shared_ptr<ChunkQueue> queue) {
    std::exception_ptr failure;
    try {
        run_into_queue(chain, queue);
    } catch (...) {
        // An exception leaving a thread's function would terminate the process, so it is handed to
        // the queue instead.
        failure = std::current_exception();
    }
    queue->finish(failure);
    LiveStreams& live = live_streams();
    std::lock_guard<std::mutex> lock(live.mutex);
    --live.producers;
    live.queues.erase(std::remove_if(live.queues.begin(), live.queues.end(),
                                     [&](const std::weak_ptr<ChunkQueue>& q) {
                                         auto held = q.lock();
                                         return !held || held == queue;
                                     }),
                      live.queues.end());
    live.ended.notify_all();
}

}  // namespace

std::shared_ptr<ChunkQueue> start_chunk_stream(const Chain& chain, int buf_chunks) {
    auto queue = std::make_shared<ChunkQueue>(buf_chunks);
    LiveStreams& live = live_streams();
    {
        std::lock_guard<std::mutex> lock(live.mutex);
        ++live.producers;
        live.queues.push_back(queue);
    }
    try {
        std::thread(produce, chain, queue).detach();
    } catch (...) {
        std::lock_guard<std::mutex> lock(live.mutex);
        --live.producers;
        live.queues.pop_back();
        throw;
    }
    return queue;
}

void stop_all_chunk_streams() {
    LiveStreams& live = live_streams();
    std::unique_lock<std::mutex> lock(live.mutex);
    for (const auto& weak : live.queues)
        if (auto queue = weak.lock()) queue->close();
    // Waiting releases the mutex, which each ending producer needs to lower the count.
    live.ended.wait(lock, [&] { return live.producers == 0; });
}

}  // namespace pf
