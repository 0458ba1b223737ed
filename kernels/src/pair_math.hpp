// Arithmetic of one pair, shared by the kernels. Everything here has internal
// linkage: the file is compiled into translation units built for different
// instruction sets, whose copies must never be merged.
#pragma once

#include <cstddef>

namespace qv::invdist {
namespace {

// Squared distance of a pair evaluated on its own. (Pairs evaluated two by two
// in vector lanes group it as (dy² + dz²) + dx² instead.)
inline double squared_distance_alone(double dx, double dy, double dz) {
    return (dx * dx + dz * dz) + dy * dy;
}

// The floor: d2 unless d2 > eps2 fails, which includes a NaN d2.
inline double clamp_squared(double d2, double eps2) { return d2 > eps2 ? d2 : eps2; }

// Correctly rounded square root, then a correctly rounded division. The
// builtin, not std::sqrt: an out-of-line copy of std::sqrt compiled for a
// wider target could be the one the linker keeps for every target.
inline double inverse_sqrt(double c) { return 1.0 / __builtin_sqrt(c); }

// The inverse distance of a pair evaluated on its own.
inline double inverse_distance_alone(double dx, double dy, double dz, double eps2) {
    return inverse_sqrt(clamp_squared(squared_distance_alone(dx, dy, dz), eps2));
}

// Row i, pair after pair: atom j is read only after the entry of the pair
// before it has been stored, so an output segment that overlaps the
// coordinates gives the strictly sequential result.
inline void inverse_distance_row_sequential(const double* R, std::size_t i, std::size_t n,
                                            double eps2, double* out) {
    const double xi = R[3 * i], yi = R[3 * i + 1], zi = R[3 * i + 2];
    for (std::size_t j = i + 1; j < n; ++j) {
        *out++ = inverse_distance_alone(xi - R[3 * j], yi - R[3 * j + 1], zi - R[3 * j + 2], eps2);
    }
}

}  // namespace
}  // namespace qv::invdist
