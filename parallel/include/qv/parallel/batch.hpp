// The batch kernels of qv/invdist_products.hpp and qv/invdist_batch.hpp over
// many frames and threads.
//
// R holds `frames` frames of n atoms, 3n doubles each, and each result holds
// the frames' results one after another. Every output element is written by
// one chunk, and sums are formed in an order that depends on n alone, so the
// results are bit-identical for every thread count.
#pragma once

#include <cstddef>

#include "qv/invdist_batch.hpp"
#include "qv/invdist_products.hpp"
#include "qv/parallel/pool.hpp"

namespace qv::parallel {

// Product P of every frame (see qv/invdist_products.hpp), into out, the
// frames' results one after another; operand holds the frames' operands one
// after another when P reads one (else nullptr). With a cell, pairs use their
// minimum images. Returns false when stopped; the result is then incomplete.
template <typename P, typename T>
bool run_product(const double* R, const double* operand, std::size_t frames, std::size_t n,
                 double eps, T* out, const run_options& options,
                 const invdist::periodic_cell* cell = nullptr);

// The dense J of every frame, likewise.
template <typename T>
bool dense_jacobian(const double* R, std::size_t frames, std::size_t n, double eps, T* J,
                    const run_options& options, const invdist::periodic_cell* cell = nullptr);

}  // namespace qv::parallel
