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

// The operands of a product (see invdist::operand), each holding the frames'
// (or molecules') operands one after another: the first, and the second of a
// product that reads two; nullptr where it reads none. A single pointer is
// the first.
struct operands {
    const double* first = nullptr;
    const double* second = nullptr;
    operands(const double* first_operand = nullptr, const double* second_operand = nullptr) noexcept
        : first(first_operand), second(second_operand) {}
};

// The cells of the frames, like the molecules' of ragged.hpp: none (null), one
// for all frames, or with one_each, cells[f] for frame f. A single pointer is
// the one for all.
struct frame_cells {
    const invdist::periodic_cell* cells = nullptr;
    bool one_each = false;
    frame_cells(const invdist::periodic_cell* shared = nullptr) noexcept : cells(shared) {}
    frame_cells(const invdist::periodic_cell* each, bool per_frame) noexcept
        : cells(each), one_each(per_frame) {}
    const invdist::periodic_cell* cell(std::size_t f) const { return one_each ? cells + f : cells; }
};

// Product P of every frame (see qv/invdist_products.hpp), into out, the
// frames' results one after another, from the operands P reads. With a cell,
// pairs use their minimum images. Returns false when stopped; the result is
// then incomplete.
template <typename P, typename T>
bool run_product(const double* R, operands operand, std::size_t frames, std::size_t n, double eps,
                 T* out, const run_options& options, frame_cells cells = {});

// The dense J of every frame, likewise.
template <typename T>
bool dense_jacobian(const double* R, std::size_t frames, std::size_t n, double eps, T* J,
                    const run_options& options, frame_cells cells = {});

}  // namespace qv::parallel
