// The floors that invdist_repr is measured against, bound to Python exactly
// as invdist_repr is (same argument conversion, checks and result arrays), so
// that a ratio compares the work done, not the way of calling it, the plain
// parallel copy of the same bytes that the batch functions' thread scaling is judged against,
// and the plain loops of the products. Built for this processor's widest
// vectors by the benchmark; never shipped. The product loops are compiled
// again with QV_FLOOR_LOOPS_ONLY for AVX2 with FMA, and for both targets
// unfused (see limits.py), so one machine measures the floor of both targets,
// and what fused multiply-adds give.
#include <cmath>
#include <cstddef>

// The plain loops of the products, in the namespace FLOOR_TARGET: coordinates
// (and the HVP's u) in structure-of-arrays form, pairs row by row, each pair
// three differences, its squared length, one square root and one division,
// and its two atoms' terms; written for the compiler to fill its lanes.
namespace floor_loops {
struct atoms {
    const double *x, *y, *z;
};
// Small frames go this many side by side, one a lane.
constexpr std::size_t frame_lanes = 8;
}  // namespace floor_loops

namespace floor_loops::FLOOR_TARGET {

// The squared length, at least eps2 (std::fmax would be a call of the library).
inline double floored(double c, double eps2) { return c > eps2 ? c : eps2; }

// The gradient of g . x into (gx, gy, gz), zeroed by the caller.
void vector_jacobian_product(atoms r, std::size_t n, double eps2, const double* g, double* gx,
                             double* gy, double* gz) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double xi = r.x[i], yi = r.y[i], zi = r.z[i];
        const double* const gi = g - (i + 1);
        double sx = 0.0, sy = 0.0, sz = 0.0;
#pragma omp simd reduction(+ : sx, sy, sz)
        for (std::size_t j = i + 1; j < n; ++j) {
            const double dx = xi - r.x[j], dy = yi - r.y[j], dz = zi - r.z[j];
            const double c = floored(dx * dx + dy * dy + dz * dz, eps2);
            const double w = gi[j] / (c * std::sqrt(c));
            sx += dx * w, sy += dy * w, sz += dz * w;
            gx[j] += dx * w, gy[j] += dy * w, gz[j] += dz * w;
        }
        gx[i] -= sx, gy[i] -= sy, gz[i] -= sz;
        g += n - 1 - i;
    }
}

// J^T dR, one value a pair.
void jacobian_vector_product(atoms r, std::size_t n, double eps2, atoms dr, double* out) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double xi = r.x[i], yi = r.y[i], zi = r.z[i];
        const double ui = dr.x[i], vi = dr.y[i], wi = dr.z[i];
        double* const row = out - (i + 1);
#pragma omp simd
        for (std::size_t j = i + 1; j < n; ++j) {
            const double dx = xi - r.x[j], dy = yi - r.y[j], dz = zi - r.z[j];
            const double c = floored(dx * dx + dy * dy + dz * dz, eps2);
            const double w = 1.0 / (c * std::sqrt(c));
            row[j] = w * (dx * (dr.x[j] - ui) + dy * (dr.y[j] - vi) + dz * (dr.z[j] - wi));
        }
        out += n - 1 - i;
    }
}

// The Hessian of g . x times u: per pair t = d w, s = 3 r, v = u[j] - u[i],
// atom j's term g (s (t . v) t - w v), atom i's its negative.
void hessian_vector_product(atoms r, std::size_t n, double eps2, const double* g, atoms u,
                            double* hx, double* hy, double* hz) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double xi = r.x[i], yi = r.y[i], zi = r.z[i];
        const double ui = u.x[i], vi = u.y[i], wi = u.z[i];
        const double* const gi = g - (i + 1);
        double sx = 0.0, sy = 0.0, sz = 0.0;
#pragma omp simd reduction(+ : sx, sy, sz)
        for (std::size_t j = i + 1; j < n; ++j) {
            const double dx = xi - r.x[j], dy = yi - r.y[j], dz = zi - r.z[j];
            const double c = floored(dx * dx + dy * dy + dz * dz, eps2);
            const double root = std::sqrt(c);
            const double w = 1.0 / (c * root), s = 3.0 * root;
            const double tx = dx * w, ty = dy * w, tz = dz * w;
            const double vx = u.x[j] - ui, vy = u.y[j] - vi, vz = u.z[j] - wi;
            const double along = s * (tx * vx + ty * vy + tz * vz), gk = gi[j];
            const double ex = gk * (along * tx - w * vx), ey = gk * (along * ty - w * vy),
                         ez = gk * (along * tz - w * vz);
            sx += ex, sy += ey, sz += ez;
            hx[j] += ex, hy[j] += ey, hz[j] += ez;
        }
        hx[i] -= sx, hy[i] -= sy, hz[i] -= sz;
        g += n - 1 - i;
    }
}

// The gradient of g . x of frame_lanes frames of n atoms side by side, frame
// q in lane q: value c of atom a at r[(c n + a) frame_lanes + q], pair k's g
// at g[k frame_lanes + q], the gradient as r into out, zeroed by the caller.
void vector_jacobian_product_of_frames(const double* r, std::size_t n, double eps2, const double* g,
                                       double* out) {
    constexpr std::size_t L = frame_lanes;
    for (std::size_t i = 0, k = 0; i + 1 < n; ++i) {
        const double *xi = r + i * L, *yi = r + (n + i) * L, *zi = r + (2 * n + i) * L;
        double sx[L] = {}, sy[L] = {}, sz[L] = {};
        for (std::size_t j = i + 1; j < n; ++j, ++k) {
            const double *xj = r + j * L, *yj = r + (n + j) * L, *zj = r + (2 * n + j) * L;
            double *ox = out + j * L, *oy = out + (n + j) * L, *oz = out + (2 * n + j) * L;
#pragma omp simd
            for (std::size_t q = 0; q < L; ++q) {
                const double dx = xi[q] - xj[q], dy = yi[q] - yj[q], dz = zi[q] - zj[q];
                const double c = floored(dx * dx + dy * dy + dz * dz, eps2);
                const double w = g[k * L + q] / (c * std::sqrt(c));
                sx[q] += dx * w, sy[q] += dy * w, sz[q] += dz * w;
                ox[q] += dx * w, oy[q] += dy * w, oz[q] += dz * w;
            }
        }
        for (std::size_t q = 0; q < L; ++q)
            out[i * L + q] -= sx[q], out[(n + i) * L + q] -= sy[q],
                out[(2 * n + i) * L + q] -= sz[q];
    }
}

}  // namespace floor_loops::FLOOR_TARGET

#ifndef QV_FLOOR_LOOPS_ONLY
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/mman.h>

#include <algorithm>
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
#include <string>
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

// The loops of the other compilations (see limits.py): AVX2 with FMA, and
// both targets' with every multiply and add rounded on its own, as the same
// bits on every processor require of the library's kernels.
#define QV_FLOOR_LOOPS(target)                                                                \
    namespace floor_loops::target {                                                           \
    void vector_jacobian_product(atoms, std::size_t, double, const double*, double*, double*, \
                                 double*);                                                    \
    void jacobian_vector_product(atoms, std::size_t, double, atoms, double*);                 \
    void hessian_vector_product(atoms, std::size_t, double, const double*, atoms, double*,    \
                                double*, double*);                                            \
    void vector_jacobian_product_of_frames(const double*, std::size_t, double, const double*, \
                                           double*);                                          \
    }
QV_FLOOR_LOOPS(avx2)
QV_FLOOR_LOOPS(widest_unfused)
QV_FLOOR_LOOPS(avx2_unfused)
#undef QV_FLOOR_LOOPS

namespace {

// Three columns of an (N, 3) array, and (N, 3) from three columns.
struct columns {
    std::vector<double> x, y, z;
    explicit columns(std::size_t n) : x(n, 0.0), y(n, 0.0), z(n, 0.0) {}
    explicit columns(const coordinate_array& a) : columns(static_cast<std::size_t>(a.shape(0))) {
        const double* p = a.data();
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = p[3 * i], y[i] = p[3 * i + 1], z[i] = p[3 * i + 2];
    }
    floor_loops::atoms view() const { return {x.data(), y.data(), z.data()}; }
    py::array_t<double> rows() const {
        py::array_t<double> out({static_cast<py::ssize_t>(x.size()), py::ssize_t{3}});
        double* p = out.mutable_data();
        for (std::size_t i = 0; i < x.size(); ++i)
            p[3 * i] = x[i], p[3 * i + 1] = y[i], p[3 * i + 2] = z[i];
        return out;
    }
};

// The loops of one target, "widest" (this processor's) or "avx2", with FMA
// or unfused.
struct product_loops {
    decltype(&floor_loops::widest::vector_jacobian_product) vjp;
    decltype(&floor_loops::widest::jacobian_vector_product) jvp;
    decltype(&floor_loops::widest::hessian_vector_product) hvp;
    decltype(&floor_loops::widest::vector_jacobian_product_of_frames) vjp_of_frames;
};
#define QV_LOOPS_OF(target)                                        \
    product_loops {                                                \
        floor_loops::target::vector_jacobian_product,              \
            floor_loops::target::jacobian_vector_product,          \
            floor_loops::target::hessian_vector_product,           \
            floor_loops::target::vector_jacobian_product_of_frames \
    }
const product_loops& loops_of(const std::string& target, bool fused) {
    static const product_loops widest = QV_LOOPS_OF(widest), avx2 = QV_LOOPS_OF(avx2),
                               widest_unfused = QV_LOOPS_OF(widest_unfused),
                               avx2_unfused = QV_LOOPS_OF(avx2_unfused);
    if (target == "widest") return fused ? widest : widest_unfused;
    if (target == "avx2") return fused ? avx2 : avx2_unfused;
    throw std::invalid_argument("target must be 'widest' or 'avx2'.");
}
#undef QV_LOOPS_OF

void check_pairs(const coordinate_array& R, const coordinate_array& g) {
    check_coordinates(R);
    if (g.ndim() != 1 || g.shape(0) != pairs_of(R))
        throw std::invalid_argument("g must hold one value a pair.");
}

// R of one frame (N, 3) or of frames (F, N, 3), g of one value a pair of each
// frame: the loop frame after frame, the result as R.
py::array_t<double> vjp_floor(coordinate_array R, coordinate_array g, const std::string& target,
                              bool fused, double eps) {
    if (R.ndim() < 2 || R.ndim() > 3 || R.shape(R.ndim() - 1) != 3)
        throw std::invalid_argument("R must be of shape (N, 3) or (F, N, 3).");
    const py::ssize_t count = R.ndim() == 3 ? R.shape(0) : 1, n = R.shape(R.ndim() - 2);
    if (n <= 1) throw std::invalid_argument("Need at least 2 atoms (N>=2).");
    const std::size_t m = static_cast<std::size_t>(n * (n - 1) / 2);
    if (static_cast<std::size_t>(g.size()) != m * static_cast<std::size_t>(count))
        throw std::invalid_argument("g must hold one value a pair of each frame.");
    const coordinate_array values = g.reshape({g.size()});
    const columns r(coordinate_array(R.reshape({count * n, py::ssize_t{3}})));
    columns out(r.x.size());
    const floor_loops::atoms all = r.view();
    for (std::size_t f = 0, a = 0; f < static_cast<std::size_t>(count); ++f, a += n)
        loops_of(target, fused)
            .vjp({all.x + a, all.y + a, all.z + a}, n, eps * eps, values.data() + m * f,
                 out.x.data() + a, out.y.data() + a, out.z.data() + a);
    return out.rows().reshape(R.request().shape);
}

// R (F, N, 3) and g (F, M) of frames, F a multiple of frame_lanes: the loop
// of frames side by side, each group's R and g put in lanes and its gradient
// taken out of them, as a plain implementation of it must.
py::array_t<double> vjp_of_frames_floor(coordinate_array R, coordinate_array g,
                                        const std::string& target, bool fused, double eps) {
    constexpr std::size_t L = floor_loops::frame_lanes;
    if (R.ndim() != 3 || R.shape(2) != 3 || R.shape(0) % L != 0 || R.shape(1) < 2)
        throw std::invalid_argument("R must be of shape (F, N, 3), N >= 2, F a multiple of 8.");
    const std::size_t frames = R.shape(0), n = R.shape(1), m = n * (n - 1) / 2;
    if (static_cast<std::size_t>(g.size()) != m * frames)
        throw std::invalid_argument("g must hold one value a pair of each frame.");
    const auto loop = loops_of(target, fused).vjp_of_frames;
    py::array_t<double> result(R.request().shape);
    std::vector<double> r(3 * n * L), lanes_g(m * L), out(3 * n * L);
    for (std::size_t f = 0; f < frames; f += L) {
        for (std::size_t q = 0; q < L; ++q) {
            const double* const frame = R.data() + 3 * n * (f + q);
            for (std::size_t a = 0; a < n; ++a)
                for (std::size_t c = 0; c < 3; ++c) r[(c * n + a) * L + q] = frame[3 * a + c];
            for (std::size_t k = 0; k < m; ++k) lanes_g[k * L + q] = g.data()[m * (f + q) + k];
        }
        std::fill(out.begin(), out.end(), 0.0);
        loop(r.data(), n, eps * eps, lanes_g.data(), out.data());
        for (std::size_t q = 0; q < L; ++q) {
            double* const frame = result.mutable_data() + 3 * n * (f + q);
            for (std::size_t a = 0; a < n; ++a)
                for (std::size_t c = 0; c < 3; ++c) frame[3 * a + c] = out[(c * n + a) * L + q];
        }
    }
    return result;
}

py::array_t<double> jvp_floor(coordinate_array R, coordinate_array dR, const std::string& target,
                              bool fused, double eps) {
    check_coordinates(R);
    const columns r(R), d(dR);
    py::array_t<double> out(pairs_of(R));
    loops_of(target, fused).jvp(r.view(), r.x.size(), eps * eps, d.view(), out.mutable_data());
    return out;
}

py::array_t<double> hvp_floor(coordinate_array R, coordinate_array g, coordinate_array u,
                              const std::string& target, bool fused, double eps) {
    check_pairs(R, g);
    const columns r(R), v(u);
    columns out(r.x.size());
    loops_of(target, fused)
        .hvp(r.view(), r.x.size(), eps * eps, g.data(), v.view(), out.x.data(), out.y.data(),
             out.z.data());
    return out.rows();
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
#define QV_FUSED_DOC "; fused: its multiplies and adds fused where they may, or each rounded."
    m.def("vjp_floor", &vjp_floor, py::arg("R"), py::arg("g"), py::arg("target") = "widest",
          py::arg("fused") = true, py::arg("eps") = 1e-12,
          "The VJP's plain loop, in the lanes of target" QV_FUSED_DOC);
    m.def("vjp_of_frames_floor", &vjp_of_frames_floor, py::arg("R"), py::arg("g"),
          py::arg("target") = "widest", py::arg("fused") = true, py::arg("eps") = 1e-12,
          "The VJP's plain loop of frames side by side, eight a time, in the lanes of "
          "target" QV_FUSED_DOC);
    m.def("jvp_floor", &jvp_floor, py::arg("R"), py::arg("dR"), py::arg("target") = "widest",
          py::arg("fused") = true, py::arg("eps") = 1e-12,
          "The JVP's plain loop, in the lanes of target" QV_FUSED_DOC);
    m.def("hvp_floor", &hvp_floor, py::arg("R"), py::arg("g"), py::arg("u"),
          py::arg("target") = "widest", py::arg("fused") = true, py::arg("eps") = 1e-12,
          "The HVP's plain loop, in the lanes of target" QV_FUSED_DOC);
#undef QV_FUSED_DOC
}
#endif
