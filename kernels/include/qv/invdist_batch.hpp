// Batches of frames, products with the Jacobian and its compact layout.
//
// Each function works on one frame of n atoms (3n doubles, as in invdist.hpp);
// a batch is frames one after another, and so are their results. The values
// are those of inverse_distance_upper (x) and of the J of
// inverse_distance_upper_and_jacobian, bit for bit; a float result is the
// double result rounded once. Functions taking a range of rows or atoms write
// only the outputs that range owns, so disjoint ranges may run concurrently.
// Like the kernels of invdist.hpp, they validate and allocate nothing, and no
// output may overlap an input.
#pragma once

#include <cstddef>

#include "qv/invdist.hpp"

namespace qv::invdist {

// x rounded to float; scratch holds num_pairs(n) doubles.
QV_INVDIST_API void inverse_distance_upper(const double* R, std::size_t n, double eps, float* x,
                                           double* scratch) noexcept;

// The pair layout of J: G is (num_pairs(n), 3), row-major, with
// G[k, c] = J[3i + c, k] = d x[k] / d R[3i + c] for pair k = (i, j); atom j's
// entries are -G[k, c]. Written for the pairs of rows i in [row_begin, row_end).
QV_INVDIST_API void pair_jacobian(const double* R, std::size_t n, double eps, std::size_t row_begin,
                                  std::size_t row_end, double* G) noexcept;
QV_INVDIST_API void pair_jacobian(const double* R, std::size_t n, double eps, std::size_t row_begin,
                                  std::size_t row_end, float* G) noexcept;

// x_dot = J^T dR: x_dot[k] is the sum of J[r, k] * dR[r] over the six rows r
// where column k is not zero, in row order. Written for the pairs of rows
// [row_begin, row_end).
QV_INVDIST_API void jacobian_vector_product(const double* R, const double* dR, std::size_t n,
                                            double eps, std::size_t row_begin, std::size_t row_end,
                                            double* x_dot) noexcept;
QV_INVDIST_API void jacobian_vector_product(const double* R, const double* dR, std::size_t n,
                                            double eps, std::size_t row_begin, std::size_t row_end,
                                            float* x_dot) noexcept;

// grad = J g, the gradient of g . x: grad[3a + c] is the sum of J[3a + c, k] * g[k]
// over the pairs k of atom a, in pair order. Written for atoms
// [atom_begin, atom_end); each atom's sum depends on nothing but its own pairs.
QV_INVDIST_API void vector_jacobian_product(const double* R, const double* g, std::size_t n,
                                            double eps, std::size_t atom_begin,
                                            std::size_t atom_end, double* grad) noexcept;
QV_INVDIST_API void vector_jacobian_product(const double* R, const double* g, std::size_t n,
                                            double eps, std::size_t atom_begin,
                                            std::size_t atom_end, float* grad) noexcept;

// The dense J (3n rows, num_pairs(n) columns, row-major), overwritten entirely.
QV_INVDIST_API void dense_jacobian(const double* R, std::size_t n, double eps, double* J) noexcept;
QV_INVDIST_API void dense_jacobian(const double* R, std::size_t n, double eps, float* J) noexcept;

}  // namespace qv::invdist
