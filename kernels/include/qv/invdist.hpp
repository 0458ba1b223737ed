// Inverse-distance representation of atomic coordinates and its Jacobian.
//
// Coordinates are a buffer of 3N doubles, atom a's x, y, z at 3a, 3a+1, 3a+2.
// Pairs (i, j), i < j, are ordered row by row over the strict upper triangle:
// (0,1), (0,2), ..., (0,N-1), (1,2), ..., (N-2,N-1).
//
// The functions validate nothing and allocate nothing: buffer sizes are the
// caller's guarantee. They keep no state and may run concurrently on distinct
// output buffers.
#pragma once

#include <cstddef>

#define QV_INVDIST_API __attribute__((visibility("default")))

namespace qv::invdist {

// Number of pairs of n atoms, n(n-1)/2; exact whenever that fits in 64 bits.
QV_INVDIST_API std::size_t num_pairs(std::size_t n) noexcept;

// Position of pair (i, j), i < j < n, in the pair order.
QV_INVDIST_API std::size_t pair_to_index(std::size_t i, std::size_t j, std::size_t n) noexcept;

// x[p(i,j)] = 1 / max(|r_i - r_j|, |eps|) for all num_pairs(n) pairs; a NaN
// distance is floored too. x may overlap R: the result is then that of
// evaluating the pairs one after another in pair order.
QV_INVDIST_API void inverse_distance_upper(const double* R, std::size_t n, double eps,
                                           double* x) noexcept;

// x as above, and J (3n rows, num_pairs(n) columns, row-major) with
// J[3a+c, k] = d x[k] / d R[3a+c]. J is overwritten entirely. No two of
// R, x and J may overlap.
QV_INVDIST_API void inverse_distance_upper_and_jacobian(const double* R, std::size_t n, double eps,
                                                        double* x, double* J) noexcept;

// The same x and J for a J that is all zeros on entry (freshly calloc'd, say):
// only the six non-zero entries of each column are written, row after row, so
// pages of J that hold only zeros are never touched.
QV_INVDIST_API void inverse_distance_upper_and_jacobian_into_zeros(const double* R, std::size_t n,
                                                                   double eps, double* x,
                                                                   double* J) noexcept;

}  // namespace qv::invdist
