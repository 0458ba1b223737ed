// The batch functions of qv/parallel/batch.hpp over molecules of different
// sizes, stored one after another.
//
// Molecule f has atoms[f] atoms: its coordinates start at atom
// atom_offsets[f] of R (3 doubles an atom), its pair results at
// pair_offsets[f] (times the values a pair), and its cell, when
// cells is not null, is cells[f] (null for none). Each molecule's results are
// those of the same function called on that molecule alone, bit for bit, and
// do not depend on the thread count: small molecules are taken in groups whose
// bounds depend on the sizes only (a product per atom's in order of size, so
// that molecules of one size go side by side, see product_frames), large ones
// one at a time over all threads.
#pragma once

#include <cstddef>
#include <vector>

#include "qv/parallel/batch.hpp"

namespace qv::parallel {

struct molecules {
    std::vector<std::size_t> atoms, atom_offsets, pair_offsets;
    std::vector<const invdist::periodic_cell*> cells;  // empty, or one per molecule

    // From the atom counts: offsets of atoms and pairs, no cells.
    explicit molecules(std::vector<std::size_t> counts);
    std::size_t count() const { return atoms.size(); }
    const invdist::periodic_cell* cell(std::size_t f) const {
        return cells.empty() ? nullptr : cells[f];
    }
};

// Product P of every molecule, into out, their results one after another
// (molecule f's from pair_offsets[f] or atom_offsets[f] on, times P::values,
// and for a result per atom and cell after f molecules' cell values);
// the operands hold theirs likewise. Returns false when stopped; the result
// is then incomplete.
template <typename P, typename T>
bool run_product(const double* R, operands operand, const molecules& batch, double eps, T* out,
                 const run_options& options);

}  // namespace qv::parallel
