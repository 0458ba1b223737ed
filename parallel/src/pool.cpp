#include "qv/parallel/pool.hpp"

#include <pthread.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::parallel {
namespace {

using clock = std::chrono::steady_clock;

// One for_each_chunk call; it lives on the caller's stack.
struct job {
    std::size_t count, grain, chunks, sweeps;
    const std::function<void(std::size_t, std::size_t)>* body;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> cancelled{false};
    std::mutex error_mutex;
    std::exception_ptr error;
    // Changed under the pool's mutex; helpers_running is read without it too.
    std::size_t helpers_wanted = 0, helpers_joined = 0;
    std::atomic<std::size_t> helpers_running{0};

    // The chunk taken `taken`-th: the first chunks % sweeps sweeps hold one
    // chunk more than the others.
    std::size_t chunk_taken(std::size_t taken) const {
        const std::size_t short_sweep = chunks / sweeps, long_sweeps = chunks % sweeps;
        const std::size_t in_long_sweeps = long_sweeps * (short_sweep + 1);
        if (taken < in_long_sweeps)
            return taken / (short_sweep + 1) + taken % (short_sweep + 1) * sweeps;
        taken -= in_long_sweeps;
        return long_sweeps + taken / short_sweep + taken % short_sweep * sweeps;
    }

    // Runs the next chunk; false when none is left or the job is cancelled.
    bool run_next_chunk() {
        if (cancelled.load(std::memory_order_relaxed)) return false;
        const std::size_t taken = next.fetch_add(1, std::memory_order_relaxed);
        if (taken >= chunks) return false;
        const std::size_t begin = chunk_taken(taken) * grain;
        try {
            (*body)(begin, std::min(count, begin + grain));
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
            cancelled = true;
            return false;
        }
        return true;
    }
};

// The caller's stop callback, called when the call's next poll is due.
class poller {
  public:
    explicit poller(const run_options& options) : options_(options) {}
    bool due() const { return clock::now() >= options_.next_poll; }
    clock::time_point next() const { return options_.next_poll; }
    // Polls when due; true when the caller asked to stop.
    bool stop_requested() {
        if (!due()) return false;
        options_.next_poll = clock::now() + options_.poll_interval;
        return options_.stop();
    }

  private:
    const run_options& options_;
};

// The caller's share: chunks until none is left, polling between them.
void take_chunks(job& j, poller& poll) {
    do {
        if (poll.stop_requested()) j.cancelled = true;
    } while (j.run_next_chunk());
}

class pool {
  public:
    void run(job& j, poller& poll) {
        bool anyone_asleep;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (workers_.size() < j.helpers_wanted) workers_.emplace_back([this] { serve(); });
            queue_.push_back(&j);
            queued_.store(queue_.size(), std::memory_order_release);
            anyone_asleep = asleep_ > 0;
        }
        if (anyone_asleep) work_.notify_all();
        take_chunks(j, poll);
        std::unique_lock<std::mutex> lock(mutex_);
        // No worker joins once the caller has stopped taking chunks.
        queue_.erase(std::remove(queue_.begin(), queue_.end(), &j), queue_.end());
        queued_.store(queue_.size(), std::memory_order_release);
        if (j.helpers_running > 0) {
            // The helpers finish about when the caller does: it watches for
            // that a while before it waits to be woken.
            lock.unlock();
            const auto until = clock::now() + watch_time;
            while (j.helpers_running.load(std::memory_order_acquire) > 0 && clock::now() < until)
                std::this_thread::yield();
            lock.lock();
        }
        while (j.helpers_running > 0) {
            finished_.wait_until(lock, poll.next());
            if (j.helpers_running == 0 || j.cancelled || !poll.due()) continue;
            lock.unlock();
            if (poll.stop_requested()) j.cancelled = true;
            lock.lock();
        }
    }

  private:
    // A worker out of work watches the queue for a while before it sleeps:
    // calls that follow one another closely find it awake, without the
    // tens of microseconds that waking a thread costs.
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                lock.unlock();
                const auto until = clock::now() + watch_time;
                while (queued_.load(std::memory_order_acquire) == 0 && clock::now() < until)
                    std::this_thread::yield();
                lock.lock();
                ++asleep_;
                work_.wait(lock, [this] { return !queue_.empty(); });
                --asleep_;
            }
            job& j = *queue_.front();
            if (++j.helpers_joined == j.helpers_wanted) {
                queue_.pop_front();
                queued_.store(queue_.size(), std::memory_order_release);
            }
            ++j.helpers_running;
            lock.unlock();
            while (j.run_next_chunk()) {
            }
            lock.lock();
            if (--j.helpers_running == 0) finished_.notify_all();
        }
    }

    static constexpr std::chrono::microseconds watch_time{500};
    std::mutex mutex_;
    std::condition_variable work_, finished_;
    std::deque<job*> queue_;
    std::atomic<std::size_t> queued_{0};  // queue_.size(), read without the mutex
    std::size_t asleep_ = 0;              // workers waiting for work_
    std::vector<std::thread> workers_;
};

// The pool of the process. Its workers wait for work until the process ends,
// so it is never destroyed. A child made by fork has none of the parent's
// threads, nor a usable copy of its pool's state: it starts a pool of its own.
pool& shared_pool() {
    static pool* current = [] {
        pthread_atfork(nullptr, nullptr, [] { current = new pool; });
        return new pool;
    }();
    return *current;
}

}  // namespace

std::size_t max_threads() noexcept {
    static const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    return processors;
}

bool for_each_chunk(std::size_t count, std::size_t grain, const run_options& options,
                    const std::function<void(std::size_t, std::size_t)>& body, std::size_t sweeps) {
    job j;
    j.count = count;
    j.grain = std::max<std::size_t>(grain, 1);
    j.chunks = count / j.grain + (count % j.grain != 0);
    j.sweeps = std::clamp<std::size_t>(sweeps, 1, std::max<std::size_t>(j.chunks, 1));
    j.body = &body;
    const std::size_t threads = std::min(options.threads, max_threads());
    const std::size_t spare_chunks = j.chunks > 0 ? j.chunks - 1 : 0;
    j.helpers_wanted = std::min(threads > 0 ? threads - 1 : 0, spare_chunks);
    poller poll(options);
    if (j.helpers_wanted == 0) {
        take_chunks(j, poll);
    } else {
        shared_pool().run(j, poll);
    }
    if (j.error) std::rethrow_exception(j.error);
    return !j.cancelled;
}

}  // namespace qv::parallel
