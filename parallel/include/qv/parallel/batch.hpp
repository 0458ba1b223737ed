// The batch kernels of qv/invdist_batch.hpp over many frames and threads.
//
// R holds `frames` frames of n atoms, 3n doubles each, and each result holds
// the frames' results one after another. Work is cut into chunks whose
// boundaries depend only on frames and n, and every output element is written
// by one chunk, so the results are bit-identical for every thread count.
#pragma once

#include <cstddef>

#include "qv/invdist_batch.hpp"
#include "qv/parallel/pool.hpp"

namespace qv::parallel {

// Each returns false when stopped; the result is then incomplete. With a
// cell, pairs use their minimum images.
template <typename T>
bool inverse_distances(const double* R, std::size_t frames, std::size_t n, double eps, T* x,
                       const run_options& options, const invdist::periodic_cell* cell = nullptr);
template <typename T>
bool pair_jacobian(const double* R, std::size_t frames, std::size_t n, double eps, T* G,
                   const run_options& options, const invdist::periodic_cell* cell = nullptr);
template <typename T>
bool dense_jacobian(const double* R, std::size_t frames, std::size_t n, double eps, T* J,
                    const run_options& options, const invdist::periodic_cell* cell = nullptr);
template <typename T>
bool jacobian_vector_product(const double* R, const double* dR, std::size_t frames, std::size_t n,
                             double eps, T* x_dot, const run_options& options,
                             const invdist::periodic_cell* cell = nullptr);
template <typename T>
bool vector_jacobian_product(const double* R, const double* g, std::size_t frames, std::size_t n,
                             double eps, T* grad, const run_options& options,
                             const invdist::periodic_cell* cell = nullptr);

}  // namespace qv::parallel
