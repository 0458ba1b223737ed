// Chunked parallel loops on a pool of threads that lives across calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace qv::parallel {

// Runs body(begin, end) over the chunks [0, grain), [grain, 2 grain), ... of
// [0, count): the chunk boundaries depend on count and grain only, never on
// the number of threads. The calling thread and up to threads - 1 pool
// workers take chunks in ascending order; a single chunk, or threads <= 1,
// runs on the calling thread alone.
//
// stop is called on the calling thread only, about every poll_interval while
// the loop runs (between chunks: a chunk should take well under that);
// returning true cancels: chunks not yet started never start. An exception
// thrown by body cancels too, and is rethrown here. On return no chunk is
// running. Returns false when cancelled.
bool for_each_chunk(std::size_t count, std::size_t grain, std::size_t threads,
                    const std::function<void(std::size_t, std::size_t)>& body,
                    const std::function<bool()>& stop,
                    std::chrono::milliseconds poll_interval = std::chrono::milliseconds(50));

// The most pool workers that ever run; a larger thread count gives the same
// results, with no more threads than this.
inline constexpr std::size_t max_workers = 255;

}  // namespace qv::parallel
