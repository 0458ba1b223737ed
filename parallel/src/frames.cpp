#include "qv/parallel/batch.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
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
// frame costs about as much as evaluating `cost` pairs and writes
// frame_bytes of a result that may be fresh (see sweeps_a_huge_page_apart).
template <typename Frames>
bool over_frames(std::size_t frames, std::size_t cost, const run_options& options, Frames run,
                 std::size_t frame_bytes = 0) {
    const std::size_t grain =
        std::max<std::size_t>(chunk_pairs / std::max<std::size_t>(cost, 1), 1);
    const std::size_t sweeps =
        frame_bytes == 0 ? 1 : frame::sweeps_a_huge_page_apart(grain * frame_bytes);
    return for_each_chunk(frames, grain, options, run, sweeps);
}

// Chunks of the rows (or atoms) of all frames, frame after frame, each row
// costing about row_cost pairs and writing about row_bytes of the result:
// run(frame, first, last) for the part of each frame a chunk covers.
template <typename Rows>
bool over_rows(std::size_t frames, std::size_t n, std::size_t row_cost, std::size_t row_bytes,
               const run_options& options, Rows run) {
    const auto body = [n, &run](std::size_t begin, std::size_t end) {
        while (begin < end) {
            const std::size_t frame = begin / n, first = begin % n;
            const std::size_t last = std::min(n, first + (end - begin));
            run(frame, first, last);
            begin += last - first;
        }
    };
    const std::size_t grain =
        std::max<std::size_t>(chunk_pairs / std::max<std::size_t>(row_cost, 1), 1);
    return for_each_chunk(frames * n, grain, options, body,
                          frame::sweeps_a_huge_page_apart(grain * row_bytes));
}

// What a pair of the frames costs at most (see pair_cost).
std::size_t most_pair_cost(std::size_t frames, frame_cells cells) {
    if (!cells.one_each) return pair_cost(cells.cells);
    std::size_t most = 1;
    for (std::size_t f = 0; f < frames; ++f) most = std::max(most, pair_cost(cells.cell(f)));
    return most;
}

// The rows of pairs, costed at n pairs each (row i has n - i - 1, n / 2 on
// average), each pair writing bytes_per_pair of the result.
template <typename Rows>
bool over_pair_rows(std::size_t frames, std::size_t n, std::size_t bytes_per_pair,
                    frame_cells cells, const run_options& options, Rows run) {
    return over_rows(frames, n, n * most_pair_cost(frames, cells), n / 2 * bytes_per_pair, options,
                     run);
}

}  // namespace

template <typename T>
bool dense_jacobian(const double* R, std::size_t frames, std::size_t n, double eps, T* J,
                    const run_options& options, frame_cells cells) {
    // An atom's three rows: writing their entries, zeros included, is the cost.
    const std::size_t m = num_pairs(n), size = 3 * n * m;
    return over_rows(frames, n, 3 * m, 3 * m * sizeof(T), options,
                     [=](std::size_t f, std::size_t first, std::size_t last) {
                         invdist::dense_jacobian_rows(R + 3 * n * f, n, eps, first, last,
                                                      J + size * f, cells.cell(f));
                     });
}

// A product per atom of one frame in tiles: consecutive rows, about equally
// many in each, as many tiles as the frame's size asks for, never more than
// max_tiles; each tile's terms go to a partial sum of its own, and the partial
// sums are added in tile order. The tiles depend on n alone, so the sums'
// order does not depend on the thread count; a frame of one tile has each
// atom's terms summed in pair order. Along the triangle a tile's pairs shrink
// with its partial sum (it has terms for the atoms from its first row on), so
// adding that sum costs each tile about the same share of its work, and the
// tiles that threads take last are the smallest: the threads finish about
// together, even when one of them runs slower. 2^15 pairs a tile on average is
// some hundred microseconds of work; 64 tiles give 8 threads 8 each, at a
// partial sum of 3n doubles each.
constexpr std::size_t tile_pairs = std::size_t{1} << 15, max_tiles = 64;

std::size_t frame::tile_count(std::size_t n) {
    return std::clamp<std::size_t>(num_pairs(n) / tile_pairs, 1, max_tiles);
}

std::vector<std::size_t> frame::tile_rows(std::size_t n) {
    const std::size_t tiles = tile_count(n);
    std::vector<std::size_t> rows{0};
    for (std::size_t t = 1; t < tiles; ++t)
        if (t * n / tiles > rows.back()) rows.push_back(t * n / tiles);
    rows.push_back(n);
    return rows;
}

namespace {

// Rows [first, last) of a frame of n atoms cut where about every `pairs` pairs
// have passed, at least a row apart: the cuts, first and last included.
std::vector<std::size_t> cut_rows(std::size_t n, std::size_t first, std::size_t last,
                                  std::size_t pairs) {
    std::vector<std::size_t> cuts{first};
    std::size_t passed = 0;
    for (std::size_t row = first; row < last; ++row) {
        passed += n - 1 - row;
        if (passed >= pairs || row + 1 == last) {
            cuts.push_back(row + 1);
            passed = 0;
        }
    }
    return cuts;
}

// The partial sums of the tiles of some frames. A frame's tiles are added into
// its tile 0's partial sum in tile order, each as soon as it and every tile
// before it are complete, by the thread that completes the last of them; after
// the last tile the frame's sum goes to its result. So the sums are those of
// the tiles in tile order, whichever thread runs which tile and in whatever
// order they complete. A partial sum is added while it is fresh in a cache,
// zeroed in the same pass, and then serves a tile that starts later: there are
// about as many as there are threads, and only the first ones are zeroed on
// their own.
template <typename P, typename T>
class tile_sums {
  public:
    // n: a frame's atoms; first[t]: the first atom that tile t has terms for,
    // and writes; threads: about as many partial sums as are made at once, at
    // the start, without taking the lock.
    tile_sums(std::size_t n, const std::vector<std::size_t>& first, std::size_t frames,
              std::size_t threads)
        : n_(n),
          size_(frame::result_size<P>(n)),
          first_(first),
          fresh_count_(std::min(threads + 1, frames * first.size())),
          fresh_(new double[fresh_count_ * size_]),
          partial_(frames * first.size()),
          complete_(frames * first.size()),
          added_(frames),
          adding_(frames) {}

    // Tile t of frame f starts: its partial sum, all zeros.
    double* start(std::size_t f, std::size_t t) {
        const std::size_t fresh = next_fresh_.fetch_add(1, std::memory_order_relaxed);
        if (fresh < fresh_count_) {
            double* const sum = fresh_.get() + fresh * size_;
            std::fill(sum, sum + size_, 0.0);
            return partial_[f * tiles() + t] = sum;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (zeroed_.empty()) {
            lock.unlock();  // others go on while this one is made
            std::unique_ptr<double[]> made(new double[size_]());
            lock.lock();
            owned_.push_back(std::move(made));
            return partial_[f * tiles() + t] = owned_.back().get();
        }
        double* const sum = partial_[f * tiles() + t] = zeroed_.back();
        zeroed_.pop_back();
        return sum;
    }

    // The partial sum of tile t of frame f, started.
    double* partial(std::size_t f, std::size_t t) const { return partial_[f * tiles() + t]; }

    // Tile t of frame f is complete: adds the tiles that are next in order and
    // complete, unless another thread is adding this frame's (it will add them),
    // and writes the frame's result after its last tile.
    void complete(std::size_t f, std::size_t t, T* result) {
        std::unique_lock<std::mutex> lock(mutex_);
        complete_[f * tiles() + t] = true;
        if (adding_[f]) return;
        adding_[f] = true;
        std::size_t& added = added_[f];
        // Tile 0's partial sum, the frame's sum, is read only once tile 0 is
        // complete: the thread that starts a tile sets its partial_ entry alone.
        for (; added < tiles() && complete_[f * tiles() + added]; ++added) {
            if (added == 0) continue;
            double *const sum = partial(f, 0), *const terms = partial(f, added);
            const auto add = [sum, terms](std::size_t from, std::size_t to) {
                for (std::size_t e = from; e < to; ++e) {
                    sum[e] += terms[e];
                    terms[e] = 0.0;
                }
            };
            lock.unlock();
            // Each value of the atoms the tile has terms for, then the cell's.
            for (std::size_t c = 0; c < P::values; ++c) add(c * n_ + first_[added], (c + 1) * n_);
            add(P::values * n_, size_);
            lock.lock();
            zeroed_.push_back(terms);
        }
        adding_[f] = false;
        if (added < tiles()) return;
        double* const sum = partial(f, 0);
        lock.unlock();
        frame::write_atom_sums<P>(sum, n_, result);
        lock.lock();
        zeroed_.push_back(sum);
    }

  private:
    std::size_t tiles() const { return first_.size(); }

    const std::size_t n_, size_;
    const std::vector<std::size_t>& first_;
    // The first partial sums, made in one piece; each is zeroed by the thread
    // that takes it.
    const std::size_t fresh_count_;
    const std::unique_ptr<double[]> fresh_;
    std::atomic<std::size_t> next_fresh_{0};
    std::mutex mutex_;  // guards all below (but each partial_ entry, set by its tile's thread)
    std::vector<double*> partial_;
    std::vector<char> complete_;
    std::vector<std::size_t> added_;  // tiles added, of each frame
    std::vector<char> adding_;        // whether a thread is adding a frame's tiles
    std::vector<std::unique_ptr<double[]>> owned_;
    std::vector<double*> zeroed_;  // the partial sums that no tile holds
};

// A tile runs in slices of at most about this many pair evaluations, as many
// slices for every tile, one slice of every tile per loop, so that a frame of
// large tiles is polled between slices. A tile's sums are formed row after row
// whatever its slices.
constexpr std::size_t slice_pairs = std::size_t{1} << 20;

// The pairs of rows [first, last) of a frame of n atoms.
std::size_t pairs_in_rows(std::size_t n, std::size_t first, std::size_t last) {
    return (last - first) * (2 * n - first - last - 1) / 2;
}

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
            frame::whole_frame_sums<P>(
                end - begin, [&](std::size_t q) { return frame(begin + q); },
                [&](std::size_t q) { return out + size * (begin + q); }, sums);
        });
    std::vector<std::vector<std::size_t>> slices(tiles);
    std::vector<std::size_t> first(tiles);
    std::size_t largest = 0;
    for (std::size_t t = 0; t < tiles; ++t)
        largest = std::max(largest, pairs_in_rows(n, rows[t], rows[t + 1]));
    const std::size_t loops = largest * cost / slice_pairs + 1;
    std::size_t rounds = 0;
    for (std::size_t t = 0; t < tiles; ++t) {
        const std::size_t pairs = pairs_in_rows(n, rows[t], rows[t + 1]);
        slices[t] = cut_rows(n, rows[t], rows[t + 1], pairs / loops + 1);
        rounds = std::max(rounds, slices[t].size() - 1);
        // Tile t has terms for the atoms from its first row on only. A result
        // per atom and cell has its cell values after the atoms', where every
        // tile has terms.
        first[t] = rows[t];
    }
    // The tiles of frames whose tiles are one slice each run in one loop, frame
    // after frame; a frame of larger tiles runs alone.
    const std::size_t together = rounds == 1 ? frames : 1;
    for (std::size_t start = 0; start < frames; start += together) {
        const std::size_t count = std::min(together, frames - start);
        tile_sums<P, T> sums(n, first, count, std::min(options.threads, max_threads()));
        for (std::size_t r = 0; r < rounds; ++r) {
            const auto slice = [&](std::size_t chunk, std::size_t) {
                const std::size_t f = chunk / tiles, t = chunk % tiles;
                const std::vector<std::size_t>& cuts = slices[t];
                if (r + 1 >= cuts.size()) return;
                double* const own = r == 0 ? sums.start(f, t) : sums.partial(f, t);
                invdist::product_rows<P, double>(frame(start + f), cuts[r], cuts[r + 1], own);
                if (r + 2 == cuts.size()) sums.complete(f, t, out + size * (start + f));
            };
            if (!for_each_chunk(count * tiles, 1, options, slice)) return false;
        }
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
        // Frames that go side by side (see product_frames) run whole, a chunk's at once.
        const std::size_t cost = num_pairs(n) * most_pair_cost(frames, cells);
        if (invdist::side_by_side_product<P> && cost * invdist::frames_side_by_side <= chunk_pairs)
            return over_frames(
                frames, cost, options,
                [=](std::size_t begin, std::size_t end) {
                    std::vector<invdist::frame_input> inputs;
                    for (std::size_t f = begin; f < end; ++f) inputs.push_back(frame(f));
                    invdist::product_frames<P, T>(inputs.data(), inputs.size(), out + size * begin);
                },
                size * sizeof(T));
        return over_pair_rows(frames, n, P::values * sizeof(T), cells, options,
                              [=](std::size_t f, std::size_t first, std::size_t last) {
                                  invdist::product_rows<P, T>(frame(f), first, last,
                                                              out + size * f);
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
