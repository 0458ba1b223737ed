// Plain scalar evaluation of the kernels, written straight from their
// definition, for the tests to compare against.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

inline double clamped_inverse(double dx, double dy, double dz, double eps2, double* c2_out) {
    const double d2 = (dx * dx + dz * dz) + dy * dy;
    const double c2 = d2 > eps2 ? d2 : eps2;
    *c2_out = c2;
    return 1.0 / std::sqrt(c2);
}

// Strictly sequential in pair order, on the caller's memory: atom i read at the
// start of its row, each entry stored before atom j is read.
inline void inverse_distance_upper_row(const double* R, std::size_t i, std::size_t n, double eps2,
                                       double* out) {
    const double xi = R[3 * i], yi = R[3 * i + 1], zi = R[3 * i + 2];
    for (std::size_t j = i + 1; j < n; ++j) {
        double c2;
        *out++ = clamped_inverse(xi - R[3 * j], yi - R[3 * j + 1], zi - R[3 * j + 2], eps2, &c2);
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
inline void inverse_distance_upper_paired(const double* R, std::size_t n, double eps, double* x) {
    const double eps2 = eps * eps;
    double* out = x;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::size_t count = n - 1 - i;
        const auto out_begin = reinterpret_cast<std::uintptr_t>(out);
        const auto in_begin = reinterpret_cast<std::uintptr_t>(R + 3 * (i + 1));
        const bool apart = out_begin >= in_begin + 3 * count * sizeof(double) ||
                           in_begin >= out_begin + count * sizeof(double);
        if (count < 2 || !apart) {
            inverse_distance_upper_row(R, i, n, eps2, out);
        } else {
            const double xi = R[3 * i], yi = R[3 * i + 1], zi = R[3 * i + 2];
            for (std::size_t k = 0; k < count; ++k) {
                const double* a = R + 3 * (i + 1 + k);
                const double dx = xi - a[0], dy = yi - a[1], dz = zi - a[2];
                const bool alone = k + 1 == count && count % 2 == 1;
                const double d2 =
                    alone ? (dx * dx + dz * dz) + dy * dy : (dy * dy + dz * dz) + dx * dx;
                out[k] = 1.0 / std::sqrt(d2 > eps2 ? d2 : eps2);
            }
        }
        out += count;
    }
}

inline void inverse_distance_upper_and_jacobian(const double* R, std::size_t n, double eps,
                                                double* x, double* J) {
    const std::size_t m = n * (n - 1) / 2;
    if (3 * n * m != 0) std::memset(J, 0, 3 * n * m * sizeof(double));
    const double eps2 = eps * eps;
    std::size_t k = 0;
    for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j, ++k) {
            const double d[3] = {R[3 * i] - R[3 * j], R[3 * i + 1] - R[3 * j + 1],
                                 R[3 * i + 2] - R[3 * j + 2]};
            double c2;
            const double inv = clamped_inverse(d[0], d[1], d[2], eps2, &c2);
            const double w = inv / c2;
            x[k] = inv;
            for (std::size_t c = 0; c < 3; ++c) {
                J[(3 * i + c) * m + k] = -(d[c] * w);
                J[(3 * j + c) * m + k] = d[c] * w;
            }
        }
}

}  // namespace reference
