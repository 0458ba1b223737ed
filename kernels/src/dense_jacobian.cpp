// The dense J of the batch functions, atom after atom. Every entry comes from
// terms_of_pair, as in the writers of invdist_repr's J, so all layouts and
// products share the dense J's bits; a NaN distance stays NaN, as in every
// batch function.
#include <algorithm>

#include "pair_math.hpp"
#include "periodic_image.hpp"
#include "qv/invdist_batch.hpp"

namespace qv::invdist {
namespace {

// A pair's terms, of its minimum image when there is a cell. The image enters
// as the first atom at the second's place at the origin: terms_of_pair's
// differences then reproduce it exactly.
inline pair_terms terms(const periodic_cell* cell, const double* ri, const double* rj,
                        double eps2) {
    if (cell == nullptr) return terms_of_pair<nan_distance::kept>(ri, rj, eps2);
    static constexpr double origin[3] = {0.0, 0.0, 0.0};
    double d[3] = {ri[0] - rj[0], ri[1] - rj[1], ri[2] - rj[2]};
    image_of(*cell, d);
    return terms_of_pair<nan_distance::kept>(d, origin, eps2);
}

// Atom a's rows: for each pair (i, a) its gradient, for each pair (a, j) its
// negative; a pair's terms are those of the pair's own order (i, j).
template <typename T>
void dense_rows(const double* R, std::size_t n, double eps, std::size_t atom_begin,
                std::size_t atom_end, T* J, const periodic_cell* cell) {
    const std::size_t m = num_pairs(n);
    const double eps2 = eps * eps;
    for (std::size_t a = atom_begin; a < atom_end; ++a) {
        T* const rows = J + 3 * a * m;
        std::fill(rows, rows + 3 * m, T{0});
        for (std::size_t i = 0; i < a; ++i) {
            const pair_terms t = terms(cell, R + 3 * i, R + 3 * a, eps2);
            const std::size_t k = pair_to_index(i, a, n);
            for (std::size_t c = 0; c < 3; ++c) rows[c * m + k] = static_cast<T>(t.gradient[c]);
        }
        for (std::size_t j = a + 1; j < n; ++j) {
            const pair_terms t = terms(cell, R + 3 * a, R + 3 * j, eps2);
            const std::size_t k = pair_to_index(a, j, n);
            for (std::size_t c = 0; c < 3; ++c) rows[c * m + k] = static_cast<T>(-t.gradient[c]);
        }
    }
}

}  // namespace

#define QV_DEFINE_FOR(T)                                                                         \
    void dense_jacobian(const double* R, std::size_t n, double eps, T* J,                        \
                        const periodic_cell* cell) noexcept {                                    \
        dense_rows(R, n, eps, 0, n, J, cell);                                                    \
    }                                                                                            \
    void dense_jacobian_rows(const double* R, std::size_t n, double eps, std::size_t atom_begin, \
                             std::size_t atom_end, T* J, const periodic_cell* cell) noexcept {   \
        dense_rows(R, n, eps, atom_begin, atom_end, J, cell);                                    \
    }
QV_DEFINE_FOR(double)
QV_DEFINE_FOR(float)
#undef QV_DEFINE_FOR

}  // namespace qv::invdist
