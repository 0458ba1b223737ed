// Plain scalar evaluation of the kernels, written straight from their
// definition, for the tests to compare against.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace reference {

// Normally distributed values, with a spread of atoms' coordinates.
inline std::vector<double> random_values(std::size_t count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 2.0);
    std::vector<double> values(count);
    for (double& v : values) v = normal(rng);
    return values;
}

// The bits of a double, so that comparisons see signed zeros and NaN payloads.
inline std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// What the floor makes of a NaN squared distance: invdist_repr floors it, the
// batch functions keep it.
enum class nan_distance { floored, kept };

// The floor of a squared distance: d2 unless it is not above eps2, where a
// NaN d2 is floored, or kept by the ordered comparison.
inline double floored_squared(double d2, double eps2, nan_distance nan) {
    if (nan == nan_distance::kept) return d2 <= eps2 ? eps2 : d2;
    return d2 > eps2 ? d2 : eps2;
}

inline double clamped_inverse(double dx, double dy, double dz, double eps2, double* c2_out,
                              nan_distance nan = nan_distance::floored) {
    const double d2 = (dx * dx + dz * dz) + dy * dy;
    const double c2 = floored_squared(d2, eps2, nan);
    *c2_out = c2;
    return 1.0 / std::sqrt(c2);
}

// Strictly sequential in pair order, on the caller's memory: atom i read at the
// start of its row, each entry stored before atom j is read.
inline void inverse_distance_upper_row(const double* R, std::size_t i, std::size_t n, double eps2,
                                       double* out, nan_distance nan = nan_distance::floored) {
    const double xi = R[3 * i], yi = R[3 * i + 1], zi = R[3 * i + 2];
    for (std::size_t j = i + 1; j < n; ++j) {
        double c2;
        *out++ =
            clamped_inverse(xi - R[3 * j], yi - R[3 * j + 1], zi - R[3 * j + 2], eps2, &c2, nan);
    }
}

inline void inverse_distance_upper(const double* R, std::size_t n, double eps, double* x) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
        inverse_distance_upper_row(R, i, n, eps * eps, x);
        x += n - 1 - i;
    }
}

// The vector kernel's documented grouping: a row whose output shares no byte
// with the coordinates it reads is taken in couples from the row start, each
// couple's squares added as (dy² + dz²) + dx², the odd last pair alone; any
// other row pair after pair, strictly in order.
inline void inverse_distance_upper_paired(const double* R, std::size_t n, double eps, double* x,
                                          nan_distance nan = nan_distance::floored) {
    const double eps2 = eps * eps;
    double* out = x;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::size_t count = n - 1 - i;
        const auto out_begin = reinterpret_cast<std::uintptr_t>(out);
        const auto in_begin = reinterpret_cast<std::uintptr_t>(R + 3 * (i + 1));
        const bool apart = out_begin >= in_begin + 3 * count * sizeof(double) ||
                           in_begin >= out_begin + count * sizeof(double);
        if (count < 2 || !apart) {
            inverse_distance_upper_row(R, i, n, eps2, out, nan);
        } else {
            const double xi = R[3 * i], yi = R[3 * i + 1], zi = R[3 * i + 2];
            for (std::size_t k = 0; k < count; ++k) {
                const double* a = R + 3 * (i + 1 + k);
                const double dx = xi - a[0], dy = yi - a[1], dz = zi - a[2];
                const bool alone = k + 1 == count && count % 2 == 1;
                const double d2 =
                    alone ? (dx * dx + dz * dz) + dy * dy : (dy * dy + dz * dz) + dx * dx;
                out[k] = 1.0 / std::sqrt(floored_squared(d2, eps2, nan));
            }
        }
        out += count;
    }
}

inline void inverse_distance_upper_and_jacobian(const double* R, std::size_t n, double eps,
                                                double* x, double* J,
                                                nan_distance nan = nan_distance::floored) {
    const std::size_t m = n * (n - 1) / 2;
    if (3 * n * m != 0) std::memset(J, 0, 3 * n * m * sizeof(double));
    const double eps2 = eps * eps;
    std::size_t k = 0;
    for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j, ++k) {
            const double d[3] = {R[3 * i] - R[3 * j], R[3 * i + 1] - R[3 * j + 1],
                                 R[3 * i + 2] - R[3 * j + 2]};
            double c2;
            const double inv = clamped_inverse(d[0], d[1], d[2], eps2, &c2, nan);
            const double w = inv / c2;
            x[k] = inv;
            for (std::size_t c = 0; c < 3; ++c) {
                J[(3 * i + c) * m + k] = -(d[c] * w);
                J[(3 * j + c) * m + k] = d[c] * w;
            }
        }
}

// Atom j's term of the Hessian of g x_k times u of one pair k = (i, j) whose
// difference (or minimum image) is d = r_i - r_j, with v = u_j - u_i: from the
// second derivative of 1/r, g (3 r (t . v) t - w v), with w = 1/r³ and t = d w
// in double as the kernels take them (and J above), the rest in long double.
// A NaN distance stays NaN, as in the batch functions. A pair the floor holds
// (its squared distance, in double, not above eps²) has a constant w: no part along t; nor has one
// whose w is 0 (its squared distance overflows, or w underflows), whose t is 0. Atom i's term is
// its negative. magnitude[c] is what coordinate c's rounding is relative to: the sum of the
// magnitudes of its parts, with min() for each part that may fall below the normal range, and
// infinite where a part of the kernels' arithmetic leaves the double range.
inline void hessian_vector_term(const double* d, double eps, double g, const double* v,
                                long double* term, long double* magnitude) {
    constexpr long double huge = std::numeric_limits<double>::max() / 2;
    constexpr long double tiny = std::numeric_limits<double>::min();
    const double eps2 = eps * eps;
    double c2;
    const double inverse = clamped_inverse(d[0], d[1], d[2], eps2, &c2, nan_distance::kept);
    const double w = inverse / c2, d2 = (d[0] * d[0] + d[2] * d[2]) + d[1] * d[1];
    const long double s =
        d2 <= eps2 || w == 0.0 ? 0.0L : 3 * std::sqrt(static_cast<long double>(c2));
    long double t[3], along = 0, along_size = 0, t_size = 0;
    for (std::size_t c = 0; c < 3; ++c) {
        t[c] = d[c] * w;
        along += t[c] * v[c];
        along_size += std::fabs(t[c] * v[c]);
        t_size += std::fabs(t[c]);
    }
    bool in_range = std::fabs(static_cast<long double>(w)) <= huge && s * along_size <= huge;
    for (std::size_t c = 0; c < 3; ++c) {
        const long double curved = s * along_size * std::fabs(t[c]), straight = w * std::fabs(v[c]);
        in_range = in_range && std::fabs(static_cast<long double>(v[c])) <= huge &&
                   std::fabs(t[c]) <= huge && curved <= huge && straight <= huge;
        term[c] = g * (s * along * t[c] - w * v[c]);
        magnitude[c] = std::fabs(g) * (curved + straight + 4 * (1 + s * t_size) * tiny);
    }
    if (!in_range)
        for (std::size_t c = 0; c < 3; ++c) magnitude[c] = HUGE_VALL;
}

}  // namespace reference
