#include "qv/parallel/batch.hpp"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include "frame.hpp"
#include "qv/invdist_batch.hpp"
#include "qv/invdist_products.hpp"
#include "qv/parallel/pool.hpp"

namespace qv::parallel {
namespace {

using frame::pair_cost;
using invdist::num_pairs;

// About this many pair evaluations make a chunk: well under a millisecond,
// and many chunks per thread for balance.
constexpr std::size_t chunk_pairs = std::size_t{1} << 16;

// Chunks of whole frames, for the results computed a frame at a time; a
// frame costs about as much as evaluating `cost` pairs.
template <typename Frames>
bool over_frames(std::size_t frames, std::size_t cost, const run_options& options, Frames run) {
    const std::size_t grain = chunk_pairs / std::max<std::size_t>(cost, 1);
    return for_each_chunk(frames, grain, options, run);
}

// Chunks of the rows (or atoms) of all frames, frame after frame, each row
// costing about row_cost pairs: run(frame, first, last) for the part of each
// frame a chunk covers.
template <typename Rows>
bool over_rows(std::size_t frames, std::size_t n, std::size_t row_cost, const run_options& options,
               Rows run) {
    const auto body = [n, &run](std::size_t begin, std::size_t end) {
        while (begin < end) {
            const std::size_t frame = begin / n, first = begin % n;
            const std::size_t last = std::min(n, first + (end - begin));
            run(frame, first, last);
            begin += last - first;
        }
    };
    return for_each_chunk(frames * n, chunk_pairs / std::max<std::size_t>(row_cost, 1), options,
                          body);
}

// What a pair of the frames costs at most (see pair_cost).
std::size_t most_pair_cost(std::size_t frames, frame_cells cells) {
    if (!cells.one_each) return pair_cost(cells.cells);
    std::size_t most = 1;
    for (std::size_t f = 0; f < frames; ++f) most = std::max(most, pair_cost(cells.cell(f)));
    return most;
}

// The rows of pairs: row i has n - i - 1 pairs, n on average over a chunk.
template <typename Rows>
bool over_pair_rows(std::size_t frames, std::size_t n, frame_cells cells,
                    const run_options& options, Rows run) {
    return over_rows(frames, n, n * most_pair_cost(frames, cells), options, run);
}

}  // namespace

template <typename T>
bool dense_jacobian(const double* R, std::size_t frames, std::size_t n, double eps, T* J,
                    const run_options& options, frame_cells cells) {
    // An atom's three rows: writing their entries, zeros included, is the cost.
    const std::size_t m = num_pairs(n), size = 3 * n * m;
    return over_rows(frames, n, 3 * m, options,
                     [=](std::size_t f, std::size_t first, std::size_t last) {
                         invdist::dense_jacobian_rows(R + 3 * n * f, n, eps, first, last,
                                                      J + size * f, cells.cell(f));
                     });
}

// A product per atom of one frame in tiles: consecutive rows with about
// equally many pairs, as many as the frame's size asks for, never more than
// max_tiles; each tile's terms go to a partial sum of its own, and the partial
// sums are added in tile order. The tiles depend on n alone, so the sums'
// order does not depend on the thread count; a frame of one tile has each
// atom's terms summed in pair order. A tile of 2^15 pairs is some tens of
// microseconds of work; 32 tiles keep 32 threads busy on one frame, at a
// partial sum of 3n doubles each.
constexpr std::size_t tile_pairs = std::size_t{1} << 15, max_tiles = 32;

std::size_t frame::tile_count(std::size_t n) {
    return std::clamp<std::size_t>(num_pairs(n) / tile_pairs, 1, max_tiles);
}

std::vector<std::size_t> frame::tile_rows(std::size_t n) {
    const std::size_t m = num_pairs(n);
    const std::size_t tiles = tile_count(n);
    std::vector<std::size_t> rows{0};
    for (std::size_t t = 1, row = 0; t < tiles; ++t) {
        while (row < n && invdist::pair_to_index(row, row + 1, n) < t * (m / tiles)) ++row;
        if (row > rows.back()) rows.push_back(row);
    }
    rows.push_back(n);
    return rows;
}

namespace {

// Rows [first, last) cut where about every `pairs` pairs have passed: the
// cuts, first and last included.
std::vector<std::size_t> cut_rows(std::size_t n, std::size_t first, std::size_t last,
                                  std::size_t pairs) {
    const auto row_start = [n](std::size_t row) { return invdist::pair_to_index(row, row + 1, n); };
    std::vector<std::size_t> cuts{first};
    for (std::size_t row = first; row < last;) {
        const std::size_t target = row_start(row) + pairs;
        while (row < last && row_start(row) < target) ++row;
        cuts.push_back(row);
    }
    return cuts;
}

// A tile runs in slices of about this many pair evaluations, one slice of
// every tile per loop, so that a frame of large tiles is polled between
// slices. A tile's sums are formed row after row whatever its slices.
constexpr std::size_t slice_pairs = std::size_t{1} << 20;

// Product P per atom of every frame, summed in tiles.
template <typename P, typename T, typename Frames>
bool summed_per_atom(std::size_t frames, std::size_t n, T* out, const run_options& options,
                     frame_cells cells, Frames frame) {
    const std::size_t size = frame::result_size<P>(n), m = num_pairs(n);
    const std::size_t cost = most_pair_cost(frames, cells);
    const std::vector<std::size_t> rows = frame::tile_rows(n);
    const std::size_t tiles = rows.size() - 1;
    if (tiles == 1)
        return over_frames(frames, m * cost, options, [=](std::size_t begin, std::size_t end) {
            std::vector<double> sums;
            for (std::size_t f = begin; f < end; ++f)
                frame::single_tile_sum<P>(frame(f), out + size * f, sums);
        });
    std::vector<std::vector<std::size_t>> slices(tiles);
    std::size_t rounds = 0;
    for (std::size_t t = 0; t < tiles; ++t) {
        slices[t] = cut_rows(n, rows[t], rows[t + 1], slice_pairs / cost);
        rounds = std::max(rounds, slices[t].size() - 1);
    }
    // Tile t has terms for the atoms from its first row on only: it zeroes and
    // fills that part of its partial sum, and the sums of atoms in blocks are
    // added in tile order, both on all threads.
    const std::unique_ptr<double[]> partial(new double[tiles * size]);
    constexpr std::size_t sum_grain = 1024;  // entries: a few microseconds of additions
    for (std::size_t f = 0; f < frames; ++f) {
        const invdist::frame_input input = frame(f);
        for (std::size_t r = 0; r < rounds; ++r) {
            const bool summed = for_each_chunk(tiles, 1, options, [&](std::size_t t, std::size_t) {
                double* const own = partial.get() + size * t;
                if (r == 0) std::fill(own + P::values * rows[t], own + size, 0.0);
                if (r + 1 < slices[t].size())
                    invdist::product_rows<P, double>(input, slices[t][r], slices[t][r + 1], own);
            });
            if (!summed) return false;
        }
        T* const result = out + size * f;
        const bool added =
            for_each_chunk(size, sum_grain, options, [&](std::size_t begin, std::size_t end) {
                for (std::size_t e = begin; e < end; ++e) {
                    double sum = partial[e];
                    for (std::size_t t = 1; t < tiles && rows[t] <= e / P::values; ++t)
                        sum += partial[size * t + e];
                    result[e] = static_cast<T>(sum);
                }
            });
        if (!added) return false;
    }
    return true;
}

}  // namespace

template <typename P, typename T>
bool run_product(const double* R, operands operand, std::size_t frames, std::size_t n, double eps,
                 T* out, const run_options& options, frame_cells cells) {
    const std::size_t first_size = frame::operand_size<P>(n, 0);
    const std::size_t second_size = frame::operand_size<P>(n, 1);
    const auto frame = [=](std::size_t f) {
        return invdist::frame_input{R + 3 * n * f, operand.first + first_size * f,  n, eps,
                                    cells.cell(f), operand.second + second_size * f};
    };
    if constexpr (P::result == invdist::per::pair) {
        const std::size_t size = frame::result_size<P>(n);
        return over_pair_rows(
            frames, n, cells, options, [=](std::size_t f, std::size_t first, std::size_t last) {
                invdist::product_rows<P, T>(frame(f), first, last, out + size * f);
            });
    } else {
        return summed_per_atom<P>(frames, n, out, options, cells, frame);
    }
}

#define QV_INSTANTIATE_IN(product, T)                                                              \
    template bool run_product<invdist::products::product, T>(const double*, operands, std::size_t, \
                                                             std::size_t, double, T*,              \
                                                             const run_options&, frame_cells);
#define QV_INSTANTIATE(product, ...) \
    QV_INSTANTIATE_IN(product, double) QV_INSTANTIATE_IN(product, float)
QV_PRODUCTS(QV_INSTANTIATE)
#undef QV_INSTANTIATE
#undef QV_INSTANTIATE_IN
template bool dense_jacobian(const double*, std::size_t, std::size_t, double, double*,
                             const run_options&, frame_cells);
template bool dense_jacobian(const double*, std::size_t, std::size_t, double, float*,
                             const run_options&, frame_cells);

}  // namespace qv::parallel
