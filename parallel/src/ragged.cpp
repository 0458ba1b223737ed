#include "qv/parallel/ragged.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "frame.hpp"
#include "qv/parallel/pool.hpp"

namespace qv::parallel {
namespace {

// A molecule with at least this many pairs runs alone over all threads;
// smaller ones are grouped into chunks of about this many pairs.
constexpr std::size_t group_pairs = std::size_t{1} << 16;

// Runs large(f, options) for the molecules f that is_small(f) says are not,
// one after another, each over all threads, and before them small(first,
// last) for the others, in groups: ranges of the small molecules' indices in
// their order (by size, where by_size says, else as given), each group on
// one thread, the groups taken in `sweeps` sweeps.
template <typename IsSmall, typename Small, typename Large>
bool for_each_molecule(const molecules& batch, const run_options& options, std::size_t sweeps,
                       bool by_size, IsSmall is_small, Small small, Large large) {
    std::vector<std::size_t> order, group_starts, large_ones;
    order.reserve(batch.count());
    for (std::size_t f = 0; f < batch.count(); ++f) (is_small(f) ? order : large_ones).push_back(f);
    if (by_size)
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return batch.atoms[a] < batch.atoms[b];
        });
    std::size_t pairs_in_group = 0;
    for (std::size_t s = 0; s < order.size(); ++s) {
        const std::size_t f = order[s];
        const std::size_t pairs =
            (batch.pair_offsets[f + 1] - batch.pair_offsets[f]) * frame::pair_cost(batch.cell(f));
        if (group_starts.empty() || pairs_in_group + pairs > group_pairs) {
            group_starts.push_back(s);
            pairs_in_group = 0;
        }
        pairs_in_group += pairs;
    }
    group_starts.push_back(order.size());
    const auto groups = [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g)
            small(order.data() + group_starts[g], order.data() + group_starts[g + 1]);
    };
    if (!for_each_chunk(group_starts.size() - 1, 1, options, groups, sweeps)) return false;
    for (std::size_t f : large_ones)
        if (!large(f, options)) return false;
    return true;
}

// Molecules of fewer pairs than a group holds are small.
struct fewer_pairs_than_a_group {
    const molecules& batch;
    bool operator()(std::size_t f) const {
        return batch.pair_offsets[f + 1] - batch.pair_offsets[f] < group_pairs;
    }
};

}  // namespace

molecules::molecules(std::vector<std::size_t> counts) : atoms(std::move(counts)) {
    atom_offsets.reserve(atoms.size() + 1);
    pair_offsets.reserve(atoms.size() + 1);
    atom_offsets.assign(1, 0);
    pair_offsets.assign(1, 0);
    for (std::size_t n : atoms) {
        std::size_t atoms_so_far, pairs, pairs_so_far;
        if (__builtin_add_overflow(atom_offsets.back(), n, &atoms_so_far))
            throw std::overflow_error(
                "counts: the atoms of all molecules add up to more than "
                "fit in 64 bits");
        if (!invdist::checked_num_pairs(n, pairs) ||
            __builtin_add_overflow(pair_offsets.back(), pairs, &pairs_so_far))
            throw std::overflow_error(
                "counts: the pairs of all molecules add up to more than "
                "fit in 64 bits");
        atom_offsets.push_back(atoms_so_far);
        pair_offsets.push_back(pairs_so_far);
    }
}

template <typename P, typename T>
bool run_product(const double* R, operands operand, const molecules& batch, double eps, T* out,
                 const run_options& options) {
    constexpr bool per_pair = P::result == invdist::per::pair;
    const auto frame = [&](std::size_t f) {
        // Molecule f's part of operand number `index`, when P reads it.
        const auto part = [&](const double* values, std::size_t index) -> const double* {
            if (index >= P::operands) return nullptr;
            return values + (invdist::operand_per_pair(P::reads, index)
                                 ? batch.pair_offsets[f]
                                 : 3 * batch.atom_offsets[f]);
        };
        return invdist::frame_input{R + 3 * batch.atom_offsets[f],
                                    part(operand.first, 0),
                                    batch.atoms[f],
                                    eps,
                                    batch.cell(f),
                                    part(operand.second, 1)};
    };
    // A result per atom and cell has the frame's cell values after each molecule's atoms.
    const std::size_t cell_values =
        P::result == invdist::per::atom_and_cell ? invdist::cell_values : 0;
    const auto result = [&](std::size_t f) {
        return out + P::values * (per_pair ? batch.pair_offsets[f] : batch.atom_offsets[f]) +
               cell_values * f;
    };
    // Small; a sum per atom also in one tile, as a molecule of its size is on its own.
    const auto small = [&](std::size_t f) {
        return fewer_pairs_than_a_group{batch}(f) &&
               (per_pair || frame::tile_count(batch.atoms[f]) == 1);
    };
    // A product per atom writes a few values an atom: its groups need not be spread.
    const std::size_t sweeps =
        per_pair ? frame::sweeps_a_huge_page_apart(group_pairs * P::values * sizeof(T)) : 1;
    // Molecules of one size go side by side, a product per atom's (see
    // whole_frame_sums): its groups take them by size.
    return for_each_molecule(
        batch, options, sweeps, !per_pair, small,
        [&](const std::size_t* first, const std::size_t* last) {
            if constexpr (per_pair) {
                for (; first != last; ++first)
                    invdist::product_rows<P, T>(frame(*first), 0, batch.atoms[*first],
                                                result(*first));
            } else {
                thread_local std::vector<double> sums;
                while (first != last) {
                    const std::size_t n = batch.atoms[*first];
                    const std::size_t* const end = std::find_if(
                        first, last, [&](std::size_t f) { return batch.atoms[f] != n; });
                    frame::whole_frame_sums<P>(
                        end - first, [&](std::size_t q) { return frame(first[q]); },
                        [&](std::size_t q) { return result(first[q]); }, sums);
                    first = end;
                }
            }
        },
        [&](std::size_t f, const run_options& o) {
            const invdist::frame_input molecule = frame(f);
            return run_product<P>(molecule.R, {molecule.operand, molecule.second_operand}, 1,
                                  molecule.n, eps, result(f), o, molecule.cell);
        });
}

#define QV_INSTANTIATE_IN(product, T)                         \
    template bool run_product<invdist::products::product, T>( \
        const double*, operands, const molecules&, double, T*, const run_options&);
#define QV_INSTANTIATE(product, ...) \
    QV_INSTANTIATE_IN(product, double) QV_INSTANTIATE_IN(product, float)
QV_PRODUCTS(QV_INSTANTIATE)
#undef QV_INSTANTIATE
#undef QV_INSTANTIATE_IN

}  // namespace qv::parallel
