// One frame's part of the batch results, on the calling thread: the pieces
// that the loops over frames, rows and molecules are made of.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "qv/invdist_batch.hpp"

namespace qv::parallel::frame {

// x of the pairs of rows [first, last) of one frame, from out[0] on.
template <typename T>
void inverse_distance_rows(const double* R, std::size_t n, double eps, std::size_t first,
                           std::size_t last, T* out, const invdist::periodic_cell* cell) {
    if (cell != nullptr) {
        invdist::inverse_distance_upper_rows(R, n, eps, first, last, *cell, out);
    } else {
        invdist::inverse_distance_upper_rows(R, n, eps, first, last, out);
    }
}

// What a pair costs, in pairs without a cell: a skewed cell may search up to
// cell->search_images images for some of its pairs.
inline std::size_t pair_cost(const invdist::periodic_cell* cell) {
    if (cell == nullptr || cell->orthorhombic) return 1;
    return 4 + static_cast<std::size_t>(cell->search_images / 8);
}

// The number of tiles in which J g of a frame of n atoms is summed, and the
// rows where they start (and n at the end).
std::size_t tile_count(std::size_t n);
std::vector<std::size_t> tile_rows(std::size_t n);

// J g of a frame of one tile: each atom's products summed in pair order.
// sums is scratch, resized to 3n.
template <typename T>
void single_tile_vector_jacobian_product(const double* R, const double* g, std::size_t n,
                                         double eps, T* grad, const invdist::periodic_cell* cell,
                                         std::vector<double>& sums) {
    sums.assign(3 * n, 0.0);
    invdist::add_vector_jacobian_product(R, g, n, eps, 0, n, sums.data(), cell);
    std::copy(sums.begin(), sums.end(), grad);
}

}  // namespace qv::parallel::frame
