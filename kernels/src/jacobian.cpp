// The writers of x and J. A J that fits in the caches takes each pair's six
// entries scattered in pair order (after a bulk fill, unless J is already
// zero); a larger one is written in one row-ordered pass, streaming the zeros
// too or skipping them in a J that is already zero.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "internal.hpp"
#include "pair_math.hpp"
#include "qv/invdist.hpp"

namespace qv::invdist {
namespace {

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

// J in row order, atom after atom, each of the atom's three rows in column
// order: the pairs (i, a) with i < a one column each, then the contiguous run
// of pairs (a, j) with j > a. Every pair is computed twice, once from each of
// its atoms, which costs far less than a second pass over J. With write_zeros
// the gaps between those entries are streamed as zeros; without, they are left
// as they are and the entries are plain stores.
template <bool write_zeros>
void jacobian_by_rows(const double* R, std::size_t n, double eps, double* x, double* J) {
    if (n < 2) return;
    const std::size_t m = num_pairs(n);
    const double eps2 = eps * eps;
    const auto store = [](double* p, double value) {
        if constexpr (write_zeros)
            stream(p, value);
        else
            *p = value;
    };
    const auto zeros = [](double* p, std::size_t count) {
        if constexpr (write_zeros) stream_zeros(p, count);
    };
    for (std::size_t a = 0; a < n; ++a) {
        double* const rows[3] = {J + 3 * a * m, J + (3 * a + 1) * m, J + (3 * a + 2) * m};
        const double* const ra = R + 3 * a;
        std::size_t column = 0;     // first column of the rows not yet written
        std::size_t row_start = 0;  // position of pair (i, i+1)
        for (std::size_t i = 0; i < a; row_start += n - 1 - i, ++i) {
            const std::size_t k = row_start + (a - i - 1);
            const pair_terms t = terms_of_pair(R + 3 * i, ra, eps2);
            for (int c = 0; c < 3; ++c) {
                zeros(rows[c] + column, k - column);
                store(rows[c] + k, t.gradient[c]);
            }
            column = k + 1;
        }
        for (int c = 0; c < 3; ++c) zeros(rows[c] + column, row_start - column);
        for (std::size_t j = a + 1, k = row_start; j < n; ++j, ++k) {
            const pair_terms t = terms_of_pair(ra, R + 3 * j, eps2);
            x[k] = t.inverse;
            for (int c = 0; c < 3; ++c) store(rows[c] + k, -t.gradient[c]);
        }
        column = row_start + (n - 1 - a);
        for (int c = 0; c < 3; ++c) zeros(rows[c] + column, m - column);
    }
    if constexpr (write_zeros) _mm_sfence();
}

// Each pair's six entries in pair order, scattered a column apart, into a J
// whose other entries are already zero.
void scatter_pairs(const double* R, std::size_t n, double eps, double* x, double* J) {
    if (n < 2) return;  // no pairs: J has no columns, x no entries
    const std::size_t m = num_pairs(n);
    const double eps2 = eps * eps;
    std::size_t k = 0;
    for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j, ++k) {
            const pair_terms t = terms_of_pair(R + 3 * i, R + 3 * j, eps2);
            x[k] = t.inverse;
            for (std::size_t c = 0; c < 3; ++c) J[(3 * i + c) * m + k] = -t.gradient[c];
            for (std::size_t c = 0; c < 3; ++c) J[(3 * j + c) * m + k] = t.gradient[c];
        }
}

bool stays_in_cache(std::size_t n) {
    return 3 * n * num_pairs(n) * sizeof(double) < detail::jacobian_stream_threshold_bytes;
}

}  // namespace

namespace detail {

// A J that fits in the caches: one bulk zero-fill, then the pairs scattered.
void jacobian_in_cache(const double* R, std::size_t n, double eps, double* x, double* J) noexcept {
    if (n < 2) return;
    std::memset(J, 0, 3 * n * num_pairs(n) * sizeof(double));
    scatter_pairs(R, n, eps, x, J);
}

// A J far larger than the caches, zeros included, in one streaming pass.
void jacobian_streaming(const double* R, std::size_t n, double eps, double* x, double* J) noexcept {
    jacobian_by_rows<true>(R, n, eps, x, J);
}

void jacobian_into_zeros_in_cache(const double* R, std::size_t n, double eps, double* x,
                                  double* J) noexcept {
    scatter_pairs(R, n, eps, x, J);
}

void jacobian_into_zeros_by_rows(const double* R, std::size_t n, double eps, double* x,
                                 double* J) noexcept {
    jacobian_by_rows<false>(R, n, eps, x, J);
}

}  // namespace detail

void inverse_distance_upper_and_jacobian(const double* R, std::size_t n, double eps, double* x,
                                         double* J) noexcept {
    (stays_in_cache(n) ? detail::jacobian_in_cache : detail::jacobian_streaming)(R, n, eps, x, J);
}

void inverse_distance_upper_and_jacobian_into_zeros(const double* R, std::size_t n, double eps,
                                                    double* x, double* J) noexcept {
    (stays_in_cache(n) ? detail::jacobian_into_zeros_in_cache
                       : detail::jacobian_into_zeros_by_rows)(R, n, eps, x, J);
}

}  // namespace qv::invdist
