// The floors that invdist_repr is measured against, bound to Python exactly
// as invdist_repr is (same argument conversion, checks and result arrays), so
// that a ratio compares the work done, not the way of calling it, and the
// plain parallel copy of the same bytes that the batch functions' thread
// scaling is judged against. Built for this processor's widest vectors by the benchmark; never
// shipped.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using coordinate_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// NumPy's own switch for huge-page advice (its _get_madvise_hugepage), read at import.
bool advise_hugepages = false;

void check_coordinates(const coordinate_array& R) {
    if (R.ndim() != 2 || R.shape(1) != 3)
        throw std::runtime_error("R must be a 2D array of shape (N,3).");
    if (R.shape(0) <= 1) throw std::runtime_error("Need at least 2 atoms (N>=2).");
}

py::ssize_t pairs_of(const coordinate_array& R) { return R.shape(0) * (R.shape(0) - 1) / 2; }

// The arithmetic floor of the inverse-distance vector: out[k] = 1/sqrt(c) for
// m values, inputs cycling through a block that stays in L1.
void fill_inverse_sqrt(double* out, std::size_t m) {
    constexpr std::size_t block = 64;
    alignas(64) double inputs[block];
    for (std::size_t b = 0; b < block; ++b) inputs[b] = 1.0 + 0.37 * static_cast<double>(b);
    std::size_t k = 0;
    for (; k + block <= m; k += block) {
        // Keep the compiler from computing the block once and copying it.
        asm volatile("" : : "r"(inputs) : "memory");
        for (std::size_t b = 0; b < block; ++b) out[k + b] = 1.0 / std::sqrt(inputs[b]);
    }
    for (std::size_t b = 0; k < m; ++k, ++b) out[k] = 1.0 / std::sqrt(inputs[b]);
}

// A zeroed (rows, cols) array obtained the way np.zeros obtains it: below
// 1 KiB NumPy's own allocation (its small-block cache) cleared with memset;
// above, calloc, then MADV_HUGEPAGE from the next page boundary on for 4 MiB
// and more.
py::array_t<double> zeros_as_numpy_allocates(py::ssize_t rows, py::ssize_t cols) {
    const auto count = static_cast<std::size_t>(rows * cols);
    const std::size_t bytes = count * sizeof(double);
    if (bytes < 1024) {
        py::array_t<double> small({rows, cols});
        std::memset(small.mutable_data(), 0, bytes);
        return small;
    }
    void* data = std::calloc(count, sizeof(double));
    if (data == nullptr) throw std::bad_alloc();
    if (advise_hugepages && bytes >= (std::size_t{1} << 22)) {
        const std::size_t offset = 4096 - reinterpret_cast<std::uintptr_t>(data) % 4096;
        madvise(static_cast<char*>(data) + offset, bytes - offset, MADV_HUGEPAGE);
    }
    py::capsule owner(data, [](void* p) { std::free(p); });
    return py::array_t<double>({rows, cols}, static_cast<double*>(data), owner);
}

py::array_t<double> inverse_distance_limit(coordinate_array R, double /*eps*/) {
    check_coordinates(R);
    const py::ssize_t m = pairs_of(R);
    py::array_t<double> x(m);
    fill_inverse_sqrt(x.mutable_data(), static_cast<std::size_t>(m));
    return x;
}

// x as above, and J zeroed with only its 6M non-zeros written: for pair
// k = (i, j), rows 3i..3i+2 and 3j..3j+2 of column k. Rows are written one
// after another, each in increasing column order, so every page is visited
// once and in address order.
py::tuple jacobian_zeroed_limit(coordinate_array R, double /*eps*/) {
    check_coordinates(R);
    const auto n = static_cast<std::size_t>(R.shape(0));
    const py::ssize_t m = pairs_of(R);
    py::array_t<double> x(m);
    py::array_t<double> J = zeros_as_numpy_allocates(3 * R.shape(0), m);
    double* xs = x.mutable_data();
    double* js = J.mutable_data();
    fill_inverse_sqrt(xs, static_cast<std::size_t>(m));
    const auto cols = static_cast<std::size_t>(m);
    auto first_pair = [n](std::size_t i) { return i * (2 * n - i - 1) / 2; };
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t c = 0; c < 3; ++c) {
            double* row = js + (3 * a + c) * cols;
            for (std::size_t i = 0; i < a; ++i) {  // pairs (i, a): a is the second atom
                const std::size_t k = first_pair(i) + (a - i - 1);
                row[k] = xs[k];
            }
            const std::size_t begin = first_pair(a), end = begin + (n - a - 1);
            for (std::size_t k = begin; k < end; ++k) row[k] = -xs[k];  // pairs (a, j)
        }
    }
    return py::make_tuple(std::move(x), std::move(J));
}

// Helper threads kept for the process and woken for each call, as the batch
// functions keep theirs: starting a thread can cost more than a small write.
class write_team {
  public:
    // share(0) on the calling thread, share(1) .. share(threads - 1) on helpers.
    void run(std::size_t threads, const std::function<void(std::size_t)>& share) {
        if (threads == 1) return share(0);
        std::lock_guard<std::mutex> one_call_at_a_time(calls_);
        std::unique_lock<std::mutex> lock(mutex_);
        while (helpers_.size() + 1 < threads)
            helpers_.emplace_back(
                [this, index = helpers_.size() + 1, seen = generation_] { serve(index, seen); });
        share_ = &share;
        active_ = pending_ = threads - 1;
        ++generation_;
        lock.unlock();
        wake_.notify_all();
        share(0);
        lock.lock();
        done_.wait(lock, [this] { return pending_ == 0; });
    }

  private:
    void serve(std::size_t index, std::uint64_t seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            if (index > active_) continue;
            const auto& share = *share_;
            lock.unlock();
            share(index);
            lock.lock();
            if (--pending_ == 0) done_.notify_one();
        }
    }

    std::mutex calls_, mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> helpers_;
    const std::function<void(std::size_t)>* share_ = nullptr;
    std::size_t active_ = 0, pending_ = 0;
    std::uint64_t generation_ = 0;
};

// The memory half of a threaded call: the arrays `reads` read (their bits
// folded, so that the loads are kept) and value stored into each of count
// doubles, each thread a contiguous share of every array, with the
// interpreter lock released. The result is out when given, otherwise a fresh
// array obtained as the batch functions obtain one for out=None (NumPy's
// allocation, through pybind11).
py::array_t<double, py::array::c_style> parallel_copy(const std::vector<py::array>& reads,
                                                      py::ssize_t count, std::size_t threads,
                                                      double value, const py::object& out) {
    static write_team& team = *new write_team;  // never destroyed: its helpers never end
    static std::atomic<std::uint64_t> folded{0};
    if (count < 0) throw std::invalid_argument("count must be >= 0.");
    if (threads < 1) throw std::invalid_argument("threads must be >= 1.");
    using result_array = py::array_t<double, py::array::c_style>;
    std::vector<std::pair<const std::uint64_t*, std::size_t>> sources;
    for (const py::array& read : reads) {
        if (!py::isinstance<result_array>(read))
            throw std::invalid_argument("reads must be C-contiguous float64 arrays.");
        sources.emplace_back(static_cast<const std::uint64_t*>(read.data()),
                             static_cast<std::size_t>(read.size()));
    }
    if (!out.is_none() && !py::isinstance<result_array>(out))
        throw std::invalid_argument("out must be a C-contiguous float64 array.");
    auto result = out.is_none() ? result_array(count) : py::reinterpret_borrow<result_array>(out);
    if (result.size() != count) throw std::invalid_argument("out must have count elements.");
    double* data = result.mutable_data();
    const auto total = static_cast<std::size_t>(count);
    const std::function<void(std::size_t)> share = [&, data, total](std::size_t t) {
        std::uint64_t bits = 0;
        for (const auto& [source, size] : sources)
            for (std::size_t k = size * t / threads; k < size * (t + 1) / threads; ++k)
                bits ^= source[k];
        folded.fetch_xor(bits, std::memory_order_relaxed);
        const std::size_t begin = total * t / threads, end = total * (t + 1) / threads;
        for (std::size_t k = begin; k < end; ++k) data[k] = value;
    };
    {
        py::gil_scoped_release release;
        team.run(threads, share);
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(limit_probe, m) {
    auto multiarray = py::detail::import_numpy_core_submodule("multiarray");
    advise_hugepages = py::hasattr(multiarray, "_get_madvise_hugepage") &&
                       multiarray.attr("_get_madvise_hugepage")().cast<bool>();
    m.attr("advise_hugepages") = advise_hugepages;
    m.def("inverse_distance_limit", &inverse_distance_limit, py::arg("R"), py::arg("eps") = 1e-12,
          "x's floor: checks and result as inverse_distance_upper, then 1/sqrt arithmetic.");
    m.def("jacobian_zeroed_limit", &jacobian_zeroed_limit, py::arg("R"), py::arg("eps") = 1e-12,
          "J's floor: zeroed J as np.zeros allocates it, only its non-zeros (and x) written.");
    m.def("parallel_copy", &parallel_copy, py::arg("reads"), py::arg("count"), py::arg("threads"),
          py::arg("value") = 1.0, py::arg("out") = py::none(),
          "The arrays reads read and value stored into count doubles (out, or a fresh array) "
          "by threads threads.");
}
