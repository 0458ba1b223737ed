// One frame's part of the batch results, on the calling thread: the pieces
// that the loops over frames, rows and molecules are made of.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "qv/invdist_batch.hpp"
#include "qv/invdist_products.hpp"

namespace qv::parallel::frame {

using invdist::result_size;

// How many values product P's operand number `index` holds for a frame of n
// atoms (0 for one it does not read).
template <typename P>
std::size_t operand_size(std::size_t n, std::size_t index = 0) {
    if (index >= P::operands) return 0;
    return invdist::operand_per_pair(P::reads, index) ? invdist::num_pairs(n) : 3 * n;
}

// What a pair costs, in pairs without a cell: a skewed cell may search up to
// cell->search_images images for some of its pairs.
inline std::size_t pair_cost(const invdist::periodic_cell* cell) {
    if (cell == nullptr || cell->orthorhombic) return 1;
    return 4 + static_cast<std::size_t>(cell->search_images / 8);
}

// A fresh result's pages are zeroed as they are first written, a huge page
// (NumPy advises them for large arrays) by the thread that touches it first
// while the others that write it wait: the chunks that threads start together
// lie a huge page apart or more, so that they zero pages side by side. The
// sweeps of for_each_chunk that do so for chunks of about chunk_bytes each.
inline std::size_t sweeps_a_huge_page_apart(std::size_t chunk_bytes) {
    constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
    return huge_page_bytes / std::max<std::size_t>(chunk_bytes, 1) + 1;
}

// The number of tiles in which a product per atom of a frame of n atoms is
// summed, and the rows where they start (and n at the end).
std::size_t tile_count(std::size_t n);
std::vector<std::size_t> tile_rows(std::size_t n);

// Writes the sums of a product per atom of a frame of n atoms, as
// product_rows leaves them (each value of every atom in turn, then the
// cell's), to out in atom order, and zeroes them as it reads them.
template <typename P, typename T>
void write_atom_sums(double* sums, std::size_t n, T* out) {
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t c = 0; c < P::values; ++c) {
            out[P::values * a + c] = static_cast<T>(sums[c * n + a]);
            sums[c * n + a] = 0.0;
        }
    for (std::size_t e = P::values * n; e < result_size<P>(n); ++e) {
        out[e] = static_cast<T>(sums[e]);
        sums[e] = 0.0;
    }
}

// Product P per atom of count frames of the same size and one tile each,
// input(q) and result(q) those of frame q: each atom's terms summed in pair
// order, the frames taken side by side where they fit (see product_frames).
// sums: scratch.
template <typename P, typename Input, typename Result>
void whole_frame_sums(std::size_t count, Input input, Result result, std::vector<double>& sums) {
    constexpr std::size_t together = invdist::frames_side_by_side;
    invdist::frame_input inputs[together];
    for (std::size_t f = 0; f < count; f += together) {
        const std::size_t group = std::min(together, count - f);
        for (std::size_t q = 0; q < group; ++q) inputs[q] = input(f + q);
        const std::size_t n = inputs[0].n, size = result_size<P>(n);
        sums.resize(group * size);
        invdist::product_frames<P, double>(inputs, group, sums.data());
        for (std::size_t q = 0; q < group; ++q)
            write_atom_sums<P>(sums.data() + q * size, n, result(f + q));
    }
}

}  // namespace qv::parallel::frame
