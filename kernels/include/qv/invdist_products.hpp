// The products of the batch kernels. Each computes, for the pairs of a range
// of rows of one frame, a result of some values per pair or per atom. A line
// of QV_PRODUCTS makes a product known to every layer: the per-target kernel
// tables and the entry point that dispatches to them, the threading layer's
// drivers over frames and molecules, and the Python binding. Its kernel is a
// `rows` overload in kernels/src/batch_kernel.cpp.
#pragma once

#include <cstddef>
#include <type_traits>

#include "qv/invdist_batch.hpp"

namespace qv::invdist {

// What a product's result holds for one frame, and what operands it reads
// beside R: none, one per pair (like x) or per atom (like R), or both, the one
// per pair first. A result per atom and cell holds, after its values per atom,
// cell_values more for the frame: two 3x3 matrices (see the products below).
enum class per { pair, atom, atom_and_cell };
inline constexpr std::size_t cell_values = 18;
enum class operand { none, per_pair, per_atom, per_pair_and_atom };

// How many operands a product of each kind reads, and whether its operand
// number `index` is the one per pair (else it is per atom).
constexpr std::size_t operand_count(operand kind) {
    return kind == operand::none ? 0 : kind == operand::per_pair_and_atom ? 2 : 1;
}
constexpr bool operand_per_pair(operand kind, std::size_t index) {
    return index == 0 && (kind == operand::per_pair || kind == operand::per_pair_and_atom);
}

// X(name, result per pair or atom, values each, operands, their names):
// - inverse_distances: x;
// - pair_jacobian: G, d x[k] / d R[i] for pair k = (i, j);
// - jacobian_vector_product: J^T dR;
// - vector_jacobian_product: J g, the gradient of g . x;
// - hessian_vector_product: the Hessian of g . x times u;
// - cell_vector_jacobian_product: J g, then the gradient of g . x with respect
//   to the cell's rows and its derivative under a strain (see product_rows).
#define QV_PRODUCTS(X)                                              \
    X(inverse_distances, pair, 1, none, "")                         \
    X(pair_jacobian, pair, 3, none, "")                             \
    X(jacobian_vector_product, pair, 1, per_atom, "dR")             \
    X(vector_jacobian_product, atom, 3, per_pair, "g")              \
    X(hessian_vector_product, atom, 3, per_pair_and_atom, "g", "u") \
    X(cell_vector_jacobian_product, atom_and_cell, 3, per_pair, "g")

namespace products {
#define QV_PRODUCT_TAG(product, result_per, value_count, operand_kind, ...)      \
    struct product {                                                             \
        static constexpr const char* name = #product;                            \
        static constexpr per result = per::result_per;                           \
        static constexpr std::size_t values = value_count;                       \
        static constexpr operand reads = operand::operand_kind;                  \
        static constexpr std::size_t operands = operand_count(reads);            \
        static constexpr const char* operand_names[] = {__VA_ARGS__};            \
        static_assert(sizeof operand_names / sizeof *operand_names >= operands); \
    };
QV_PRODUCTS(QV_PRODUCT_TAG)
#undef QV_PRODUCT_TAG
}  // namespace products

// How many values product P's result holds for a frame of n atoms.
template <typename P>
std::size_t result_size(std::size_t n) {
    if constexpr (P::result == per::atom_and_cell) return P::values * n + cell_values;
    return P::values * (P::result == per::pair ? num_pairs(n) : n);
}

// One frame of n atoms: its coordinates (3n doubles), its operands (3n values
// each per atom, num_pairs(n) per pair; nullptr where the product reads none),
// its floor and its cell (nullptr for none).
struct frame_input {
    const double* R;
    const double* operand;  // the first
    std::size_t n;
    double eps;
    const periodic_cell* cell;
    const double* second_operand = nullptr;  // per atom, of a product per pair and atom
};

// Product P of the pairs of rows [first, last) of one frame, into out, the
// whole frame's result (values per pair in pair order; per atom, the first
// value of every atom in atom order, then the second's, then the third's, and
// a cell's values after them), so that disjoint ranges may run concurrently.
// A product per pair writes those pairs' values as T; one per atom sums over
// pairs and adds the rows' terms to out, in double only, in an order that
// depends on n alone.
// x and the pair Jacobian are those of inverse_distance_upper and of the J of
// inverse_distance_upper_and_jacobian, bit for bit, or of minimum images in a
// cell (see invdist_batch.hpp). A float result is the double one rounded
// once, but x without a cell: each pair's floored squared distance is taken
// in double, rounded to float and its inverse square root taken in float,
// within 2 float ulps of the exact inverse, the same bits on every processor.
// The JVP, the VJP and the HVP weigh each pair k = (i, j), of difference d
// (R[i] - R[j], or its minimum image, held fixed) and floored squared
// distance c2, by w = 1/(c2 r), r = sqrt(c2): one square root and one
// division, within 1e-14 of J's weight (where 1/r³ would overflow or be
// subnormal, J's weight itself), so their results are within 1e-14 of the
// sums of J's entries, relative to the sums of their magnitudes; with
// t = d w, J[3j:3j+3, k], the same bits on every target and for every range
// of rows. The JVP takes a pair's w ((d_x e_x + d_y e_y) + d_z e_z), e =
// dR[j] - dR[i]: its column's six entries times dR. The VJP adds, for
// each pair k in pair order, t g[k] to atom j's (out[j], out[n + j],
// out[2n + j]); atom i's terms of row i go to eight partial sums along the row
// (pair k to the sum of its place in its block, see batch_kernel.cpp), whose
// total is added to atom i's at the row's end. The HVP sums its terms the
// same way: with v = u[j] - u[i] and s = 3 r, or 0 for a pair at the floor
// (whose w is constant) or of w = 0 (whose t is 0), atom j's term is
// g[k] (s (t . v) t - w v) and atom i's its negative. The cell VJP writes
// the VJP's values, bit for bit, then, with each pair's image
// d = R[i] - R[j] + sum_v n_v cell[v] held fixed (integers n_v, 0 for a row
// that does not repeat) and p = dx[k]/dd = -t,
// C[v][c] = sum_k g[k] n_v p_c, the gradient with respect to cell[v][c] (R
// fixed), and W[a][b] = sum_k g[k] d_a p_b, the derivative with respect to
// e[a][b] of R and the cell both taken to themselves times (I + e), each
// summed in pair order within a row and added to the frame's at the row's
// end; without a cell C is 0. Like the kernels of invdist.hpp, it validates
// and allocates nothing, and out may not overlap an input.
template <typename P, typename T>
QV_INVDIST_API void product_rows(const frame_input& frame, std::size_t first, std::size_t last,
                                 T* out) noexcept;

// Product P of count whole frames of n atoms each: frame f's result into
// out + f * result_size<P>(n), bit for bit as product_rows(frames[f], 0, n, ·)
// leaves a result of zeros (a product per atom's in double only). The VJP and
// the JVP of small frames without a cell, of one floor, go
// frames_side_by_side frames at a time, one frame a lane of the vectors,
// which their short rows alone would not fill, and so does the HVP on targets
// of four lanes or more; other frames go row by row.
inline constexpr std::size_t frames_side_by_side = 8;
template <typename P>
inline constexpr bool side_by_side_product = std::is_same_v<P, products::vector_jacobian_product> ||
                                             std::is_same_v<P, products::jacobian_vector_product> ||
                                             std::is_same_v<P, products::hessian_vector_product>;
template <typename P, typename T>
QV_INVDIST_API void product_frames(const frame_input* frames, std::size_t count, T* out) noexcept;

}  // namespace qv::invdist
