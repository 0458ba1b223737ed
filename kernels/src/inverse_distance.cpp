#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "internal.hpp"
#include "pair_math.hpp"
#include "qv/invdist.hpp"

namespace qv::invdist {

namespace detail {
namespace {
bool always() noexcept { return true; }
bool has_avx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
}  // namespace

const vector_target vector_targets[2] = {
    {"sse2", sse2::inverse_distance_upper, always},
    {"avx2", avx2::inverse_distance_upper, has_avx2},
};
}  // namespace detail

namespace {
detail::vector_kernel widest_vector_kernel() noexcept {
    detail::vector_kernel kernel = nullptr;
    for (const auto& target : detail::vector_targets)
        if (target.supported()) kernel = target.kernel;
    return kernel;
}
}  // namespace

void inverse_distance_upper(const double* R, std::size_t n, double eps, double* x) noexcept {
    static const detail::vector_kernel kernel = widest_vector_kernel();
    kernel(R, n, eps, x);
}

namespace {

// One pair's entries, computed by the same operations wherever the pair is met.
struct pair_terms {
    double inverse;
    double gradient[3];  // d * w, w = 1/r³: the entries of the pair's second atom
};

inline pair_terms terms_of_pair(const double* ri, const double* rj, double eps2) {
    const double dx = ri[0] - rj[0], dy = ri[1] - rj[1], dz = ri[2] - rj[2];
    const double c2 = clamp_squared(squared_distance_alone(dx, dy, dz), eps2);
    const double inverse = inverse_sqrt(c2);
    const double w = inverse / c2;
    return {inverse, {dx * w, dy * w, dz * w}};
}

// Non-temporal stores: J goes to memory once, without being read into the
// cache first.
inline void stream(double* p, double value) {
    long long bits;
    std::memcpy(&bits, &value, sizeof bits);
    _mm_stream_si64(reinterpret_cast<long long*>(p), bits);
}

inline void stream_zeros(double* p, std::size_t count) {
    for (; count > 0 && reinterpret_cast<std::uintptr_t>(p) % 16 != 0; --count) stream(p++, 0.0);
    for (; count >= 2; count -= 2, p += 2) _mm_stream_pd(p, _mm_setzero_pd());
    if (count > 0) stream(p, 0.0);
}

}  // namespace

namespace detail {

// A J that fits in the caches: one bulk zero-fill, then each pair's six
// entries, scattered a column apart.
void jacobian_in_cache(const double* R, std::size_t n, double eps, double* x, double* J) noexcept {
    if (n < 2) return;  // no pairs: J has no columns, x no entries
    const std::size_t m = num_pairs(n);
    const double eps2 = eps * eps;
    std::memset(J, 0, 3 * n * m * sizeof(double));
    std::size_t k = 0;
    for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j, ++k) {
            const pair_terms t = terms_of_pair(R + 3 * i, R + 3 * j, eps2);
            x[k] = t.inverse;
            for (std::size_t c = 0; c < 3; ++c) J[(3 * i + c) * m + k] = -t.gradient[c];
            for (std::size_t c = 0; c < 3; ++c) J[(3 * j + c) * m + k] = t.gradient[c];
        }
}

// A J far larger than the caches, in one streaming pass, atom after atom, each
// of the atom's three rows in column order: zeros, the pairs (i, a) with
// i < a one column each, the contiguous run of pairs (a, j) with j > a,
// zeros. Every pair is computed twice, once from each of its atoms, which
// costs far less than a second pass over J.
void jacobian_streaming(const double* R, std::size_t n, double eps, double* x, double* J) noexcept {
    if (n < 2) return;
    const std::size_t m = num_pairs(n);
    const double eps2 = eps * eps;
    for (std::size_t a = 0; a < n; ++a) {
        double* const rows[3] = {J + 3 * a * m, J + (3 * a + 1) * m, J + (3 * a + 2) * m};
        const double* const ra = R + 3 * a;
        std::size_t column = 0;     // first column of the rows not yet written
        std::size_t row_start = 0;  // position of pair (i, i+1)
        for (std::size_t i = 0; i < a; row_start += n - 1 - i, ++i) {
            const std::size_t k = row_start + (a - i - 1);
            const pair_terms t = terms_of_pair(R + 3 * i, ra, eps2);
            for (int c = 0; c < 3; ++c) {
                stream_zeros(rows[c] + column, k - column);
                stream(rows[c] + k, t.gradient[c]);
            }
            column = k + 1;
        }
        for (int c = 0; c < 3; ++c) stream_zeros(rows[c] + column, row_start - column);
        for (std::size_t j = a + 1, k = row_start; j < n; ++j, ++k) {
            const pair_terms t = terms_of_pair(ra, R + 3 * j, eps2);
            x[k] = t.inverse;
            for (int c = 0; c < 3; ++c) stream(rows[c] + k, -t.gradient[c]);
        }
        column = row_start + (n - 1 - a);
        for (int c = 0; c < 3; ++c) stream_zeros(rows[c] + column, m - column);
    }
    _mm_sfence();
}

}  // namespace detail

void inverse_distance_upper_and_jacobian(const double* R, std::size_t n, double eps, double* x,
                                         double* J) noexcept {
    const bool large =
        3 * n * num_pairs(n) * sizeof(double) >= detail::jacobian_stream_threshold_bytes;
    (large ? detail::jacobian_streaming : detail::jacobian_in_cache)(R, n, eps, x, J);
}

}  // namespace qv::invdist
