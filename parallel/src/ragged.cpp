#include "qv/parallel/ragged.hpp"

#include <utility>

#include "qv/parallel/pool.hpp"

namespace qv::parallel {
namespace {

// A molecule with at least this many pairs runs alone over all threads;
// smaller ones are grouped into chunks of about this many pairs.
constexpr std::size_t group_pairs = std::size_t{1} << 16;

// Runs one(f, options) for every molecule f: the small ones in groups of
// consecutive molecules on the pool, each group on one thread, then the large
// ones one after another with the caller's options.
template <typename One>
bool for_each_molecule(const molecules& batch, const run_options& options, One one) {
    std::vector<std::size_t> group_starts, large;
    std::size_t pairs_in_group = 0;
    for (std::size_t f = 0; f < batch.count(); ++f) {
        const std::size_t pairs = batch.pair_offsets[f + 1] - batch.pair_offsets[f];
        if (pairs >= group_pairs) {
            large.push_back(f);
            continue;
        }
        if (group_starts.empty() || pairs_in_group + pairs > group_pairs) {
            group_starts.push_back(f);
            pairs_in_group = 0;
        }
        pairs_in_group += pairs;
    }
    group_starts.push_back(batch.count());

    const run_options inline_options{1, [] { return false; }};
    const auto groups = [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g)
            for (std::size_t f = group_starts[g]; f < group_starts[g + 1]; ++f)
                if (batch.pair_offsets[f + 1] - batch.pair_offsets[f] < group_pairs)
                    one(f, inline_options);
    };
    if (!for_each_chunk(group_starts.size() - 1, 1, options.threads, groups, options.stop))
        return false;
    for (std::size_t f : large)
        if (!one(f, options)) return false;
    return true;
}

}  // namespace

molecules::molecules(std::vector<std::size_t> counts) : atoms(std::move(counts)) {
    atom_offsets.assign(1, 0);
    pair_offsets.assign(1, 0);
    for (std::size_t n : atoms) {
        atom_offsets.push_back(atom_offsets.back() + n);
        pair_offsets.push_back(pair_offsets.back() + invdist::num_pairs(n));
    }
}

template <typename T>
bool inverse_distances(const double* R, const molecules& batch, double eps, T* x,
                       const run_options& options) {
    return for_each_molecule(batch, options, [&](std::size_t f, const run_options& o) {
        return inverse_distances(R + 3 * batch.atom_offsets[f], 1, batch.atoms[f], eps,
                                 x + batch.pair_offsets[f], o, batch.cell(f));
    });
}

template <typename T>
bool pair_jacobian(const double* R, const molecules& batch, double eps, T* G,
                   const run_options& options) {
    return for_each_molecule(batch, options, [&](std::size_t f, const run_options& o) {
        return pair_jacobian(R + 3 * batch.atom_offsets[f], 1, batch.atoms[f], eps,
                             G + 3 * batch.pair_offsets[f], o, batch.cell(f));
    });
}

template <typename T>
bool jacobian_vector_product(const double* R, const double* dR, const molecules& batch, double eps,
                             T* x_dot, const run_options& options) {
    return for_each_molecule(batch, options, [&](std::size_t f, const run_options& o) {
        const std::size_t at = 3 * batch.atom_offsets[f];
        return jacobian_vector_product(R + at, dR + at, 1, batch.atoms[f], eps,
                                       x_dot + batch.pair_offsets[f], o, batch.cell(f));
    });
}

template <typename T>
bool vector_jacobian_product(const double* R, const double* g, const molecules& batch, double eps,
                             T* grad, const run_options& options) {
    return for_each_molecule(batch, options, [&](std::size_t f, const run_options& o) {
        const std::size_t at = 3 * batch.atom_offsets[f];
        return vector_jacobian_product(R + at, g + batch.pair_offsets[f], 1, batch.atoms[f], eps,
                                       grad + at, o, batch.cell(f));
    });
}

#define QV_INSTANTIATE(T)                                                                         \
    template bool inverse_distances(const double*, const molecules&, double, T*,                  \
                                    const run_options&);                                          \
    template bool pair_jacobian(const double*, const molecules&, double, T*, const run_options&); \
    template bool jacobian_vector_product(const double*, const double*, const molecules&, double, \
                                          T*, const run_options&);                                \
    template bool vector_jacobian_product(const double*, const double*, const molecules&, double, \
                                          T*, const run_options&);
QV_INSTANTIATE(double)
QV_INSTANTIATE(float)
#undef QV_INSTANTIATE

}  // namespace qv::parallel
