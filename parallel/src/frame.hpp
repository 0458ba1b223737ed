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

// A product per atom of a frame of one tile: each atom's terms summed in pair
// order. sums is scratch of zeros, as write_atom_sums leaves it, resized to
// the result's size.
template <typename P, typename T>
void single_tile_sum(const invdist::frame_input& frame, T* out, std::vector<double>& sums) {
    sums.resize(result_size<P>(frame.n));
    invdist::product_rows<P, double>(frame, 0, frame.n, sums.data());
    write_atom_sums<P>(sums.data(), frame.n, out);
}

// Product P per atom of frames [begin, end) of one tile each, frame(f) the
// input of frame f: each atom's terms summed in pair order, as single_tile_sum
// sums them, the frames taken side by side where they fit (see
// product_frames). out: the result of frame begin; sums: scratch.
template <typename P, typename T, typename Frame>
void whole_frame_sums(std::size_t begin, std::size_t end, Frame frame, T* out,
                      std::vector<double>& sums) {
    constexpr std::size_t together = invdist::frames_side_by_side;
    invdist::frame_input inputs[together];
    for (std::size_t f = begin; f < end; f += together) {
        const std::size_t count = std::min(together, end - f);
        for (std::size_t q = 0; q < count; ++q) inputs[q] = frame(f + q);
        const std::size_t n = inputs[0].n, size = result_size<P>(n);
        sums.resize(count * size);
        invdist::product_frames<P>(inputs, count, sums.data());
        for (std::size_t q = 0; q < count; ++q)
            write_atom_sums<P>(sums.data() + q * size, n, out + (f - begin + q) * size);
    }
}

}  // namespace qv::parallel::frame
