// Chunked parallel loops on a pool of threads that lives across calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace qv::parallel {

// How one call runs: on how many threads, and what stops it. stop is called
// on the calling thread only, about every poll_interval while the call's loops
// run (between chunks: a chunk should take well under that), however many
// loops the call is made of: they share next_poll. Returning true cancels.
struct run_options {
    std::size_t threads = 1;
    std::function<bool()> stop = [] { return false; };
    std::chrono::milliseconds poll_interval{50};
    mutable std::chrono::steady_clock::time_point next_poll =
        std::chrono::steady_clock::now() + poll_interval;
};

// Runs body(begin, end) over the chunks [0, grain), [grain, 2 grain), ... of
// [0, count): the chunk boundaries depend on count and grain only, never on
// the number of threads. The calling thread and up to options.threads - 1
// pool workers (never more than max_threads() in all) take chunks in
// `sweeps` interleaved sweeps: chunks 0, sweeps, 2 sweeps, ..., then 1,
// sweeps + 1, ..., and so on (ascending order for one sweep), so that threads
// that start together can be set to work far apart. A single chunk, or
// threads <= 1, runs on the calling thread alone.
//
// When options.stop asks to stop, chunks not yet started never start. An
// exception thrown by body cancels too, and is rethrown here. On return no
// chunk is running. Returns false when cancelled.
bool for_each_chunk(std::size_t count, std::size_t grain, const run_options& options,
                    const std::function<void(std::size_t, std::size_t)>& body,
                    std::size_t sweeps = 1);

// The most threads that run one loop: the processor count, since more cannot
// help. A larger thread count gives the same results on that many threads.
std::size_t max_threads() noexcept;

}  // namespace qv::parallel
