// Batch-facing kernels: every Jacobian entry comes from terms_of_pair, as in
// the dense writers, so all layouts and products share the dense J's bits.
// Sums are formed in double and rounded to the result type once.
#include <algorithm>
#include <cmath>

#include "pair_math.hpp"
#include "qv/invdist_batch.hpp"

namespace qv::invdist {
namespace {

inline std::size_t row_start(std::size_t i, std::size_t n) { return pair_to_index(i, i + 1, n); }

inline double dot(const double* a, const double* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Round to nearest, ties to even, without a library call: below 2^51 in
// magnitude, adding 1.5 * 2^52 leaves no fraction bits; larger values are
// integers already.
inline double round_to_integer(double v) {
    constexpr double magic = 6755399441055744.0;
    return std::fabs(v) < 2251799813685248.0 ? (v + magic) - magic : v;
}
inline double floor_of(double v) {
    const double r = round_to_integer(v);
    return r > v ? r - 1.0 : r;
}
inline double ceil_of(double v) {
    const double r = round_to_integer(v);
    return r < v ? r + 1.0 : r;
}

// Rounding without a branch, so that blocks of pairs round in vector lanes:
// that of round_to_integer up to 2^51, an integer beyond, so a difference
// shifted by it is always an image. A difference along a box axis to its
// nearest image: in a box of orthogonal axes each axis on its own gives the
// minimum image.
inline double nearest_integer_in_lanes(double v) {
    constexpr double magic = 6755399441055744.0;  // 1.5 * 2^52
    return (v + magic) - magic;
}
inline double wrapped(double d, double length, double inverse_length) {
    return d - length * nearest_integer_in_lanes(d * inverse_length);
}

// minimum_image, in place on the difference d: in a box, each axis wrapped;
// else the image by rounding the coordinates along the periodic vectors, then
// the search of the shifts that could give a shorter one.
inline void image_of(const periodic_cell& cell, double* d) {
    const std::size_t p = cell.count;
    if (cell.orthorhombic) {
        for (std::size_t v = 0; v < p; ++v) {
            const std::size_t c = cell.axes[v];
            d[c] = wrapped(d[c], cell.vectors[v][c], cell.duals[v][c]);
        }
        return;
    }
    double base[3] = {d[0], d[1], d[2]};
    double s[3] = {0.0, 0.0, 0.0};
    for (std::size_t v = 0; v < p; ++v) {
        const double coordinate = dot(base, cell.duals[v]);
        const double shift = -round_to_integer(coordinate);
        for (int c = 0; c < 3; ++c) base[c] += shift * cell.vectors[v][c];
        s[v] = coordinate + shift;
    }
    std::copy(base, base + 3, d);
    double best = dot(base, base);
    // Within half the shortest lattice vector, no other image is shorter.
    if (best <= cell.unique_radius_squared) return;
    // A shorter image d' has |d' . duals[v]| <= |d'| |duals[v]| <= |base| |duals[v]|
    // for each v: that bounds the shifts m_v to try. The margins cover rounding.
    const double reach = std::sqrt(best) * (1.0 + 1e-9);
    double lo[3] = {0.0, 0.0, 0.0}, hi[3] = {0.0, 0.0, 0.0};
    for (std::size_t v = 0; v < p; ++v) {
        const double width = reach * cell.dual_lengths[v] + 1e-9;
        lo[v] = ceil_of(-s[v] - width);
        hi[v] = floor_of(-s[v] + width);
    }
    for (double m0 = lo[0]; m0 <= hi[0]; ++m0)
        for (double m1 = lo[1]; m1 <= hi[1]; ++m1)
            for (double m2 = lo[2]; m2 <= hi[2]; ++m2) {
                if (m0 == 0.0 && m1 == 0.0 && m2 == 0.0) continue;
                const double m[3] = {m0, m1, m2};
                double image[3];
                for (int c = 0; c < 3; ++c) {
                    image[c] = base[c];
                    for (std::size_t v = 0; v < p; ++v) image[c] += m[v] * cell.vectors[v][c];
                }
                const double length = dot(image, image);
                if (length < best) {
                    best = length;
                    std::copy(image, image + 3, d);
                }
            }
}

// A pair's terms, of its minimum image when there is a cell. The image enters
// as the first atom at the second's place at the origin: terms_of_pair's
// differences then reproduce it exactly.
inline pair_terms terms(const periodic_cell* cell, const double* ri, const double* rj,
                        double eps2) {
    if (cell == nullptr) return terms_of_pair(ri, rj, eps2);
    static constexpr double origin[3] = {0.0, 0.0, 0.0};
    double d[3] = {ri[0] - rj[0], ri[1] - rj[1], ri[2] - rj[2]};
    image_of(*cell, d);
    return terms_of_pair(d, origin, eps2);
}

// The pairs of one atom with a run of atoms that follow one another in R, a
// block at a time: their differences first, then the arithmetic in a loop of
// independent lanes that the compiler vectorises. The operations are those of
// terms_of_pair, so are the bits.
constexpr std::size_t block_size = 64;

struct gradient_block {
    double x[block_size], y[block_size], z[block_size];
};

// The differences of pairs (i, others[b]), b < count <= block_size, or their
// minimum images.
void block_differences(const periodic_cell* cell, const double* ri, const double* others,
                       std::size_t count, gradient_block& out) {
    for (std::size_t b = 0; b < count; ++b) {
        const double* const rj = others + 3 * b;
        out.x[b] = ri[0] - rj[0], out.y[b] = ri[1] - rj[1], out.z[b] = ri[2] - rj[2];
    }
    if (cell == nullptr) return;
    if (cell->orthorhombic) {
        // Axis by axis, in vector lanes.
        double* const components[3] = {out.x, out.y, out.z};
        for (std::size_t v = 0; v < cell->count; ++v) {
            const std::size_t c = cell->axes[v];
            double* const d = components[c];
            const double length = cell->vectors[v][c], inverse = cell->duals[v][c];
            for (std::size_t b = 0; b < count; ++b) d[b] = wrapped(d[b], length, inverse);
        }
        return;
    }
    // The rounding along each periodic vector in vector lanes, then the
    // search for the differences it leaves too long to be sure of.
    for (std::size_t v = 0; v < cell->count; ++v) {
        const double* const dual = cell->duals[v];
        const double* const vector = cell->vectors[v];
        for (std::size_t b = 0; b < count; ++b) {
            const double shift = -nearest_integer_in_lanes(out.x[b] * dual[0] + out.y[b] * dual[1] +
                                                           out.z[b] * dual[2]);
            out.x[b] += shift * vector[0];
            out.y[b] += shift * vector[1];
            out.z[b] += shift * vector[2];
        }
    }
    for (std::size_t b = 0; b < count; ++b) {
        double d[3] = {out.x[b], out.y[b], out.z[b]};
        if (dot(d, d) <= cell->unique_radius_squared) continue;
        image_of(*cell, d);
        out.x[b] = d[0], out.y[b] = d[1], out.z[b] = d[2];
    }
}

void block_gradients(const periodic_cell* cell, const double* ri, const double* others,
                     std::size_t count, double eps2, gradient_block& out) {
    block_differences(cell, ri, others, count, out);
    for (std::size_t b = 0; b < count; ++b) {
        const double dx = out.x[b], dy = out.y[b], dz = out.z[b];
        const double c2 = clamp_squared(squared_distance_alone(dx, dy, dz), eps2);
        const double w = inverse_sqrt(c2) / c2;
        out.x[b] = dx * w, out.y[b] = dy * w, out.z[b] = dz * w;
    }
}

// Calls use(first, k, count, gradients) for the pairs (i, j), j > i, of row
// i, block after block: j from first, pair index from k.
template <typename Use>
void for_row_blocks(const double* R, std::size_t i, std::size_t n, double eps2,
                    const periodic_cell* cell, Use use) {
    gradient_block gradients;
    const std::size_t start = row_start(i, n);
    for (std::size_t first = i + 1; first < n; first += block_size) {
        const std::size_t count = std::min(block_size, n - first);
        block_gradients(cell, R + 3 * i, R + 3 * first, count, eps2, gradients);
        use(first, start + (first - i - 1), count, gradients);
    }
}

template <typename T>
void pair_jacobian_rows(const double* R, std::size_t n, double eps, std::size_t row_begin,
                        std::size_t row_end, T* G, const periodic_cell* cell) {
    for (std::size_t i = row_begin; i < row_end && i + 1 < n; ++i) {
        for_row_blocks(R, i, n, eps * eps, cell,
                       [&](std::size_t, std::size_t k, std::size_t count, const gradient_block& t) {
                           for (std::size_t b = 0; b < count; ++b) {
                               T* const out = G + 3 * (k + b);
                               out[0] = static_cast<T>(-t.x[b]);
                               out[1] = static_cast<T>(-t.y[b]);
                               out[2] = static_cast<T>(-t.z[b]);
                           }
                       });
    }
}

template <typename T>
void jvp_rows(const double* R, const double* dR, std::size_t n, double eps, std::size_t row_begin,
              std::size_t row_end, T* x_dot, const periodic_cell* cell) {
    for (std::size_t i = row_begin; i < row_end && i + 1 < n; ++i) {
        const double* const dRi = dR + 3 * i;
        for_row_blocks(
            R, i, n, eps * eps, cell,
            [&](std::size_t first, std::size_t k, std::size_t count, const gradient_block& t) {
                for (std::size_t b = 0; b < count; ++b) {
                    const double* const dRj = dR + 3 * (first + b);
                    double sum = 0.0;
                    sum += -t.x[b] * dRi[0];
                    sum += -t.y[b] * dRi[1];
                    sum += -t.z[b] * dRi[2];
                    sum += t.x[b] * dRj[0];
                    sum += t.y[b] * dRj[1];
                    sum += t.z[b] * dRj[2];
                    x_dot[k + b] = static_cast<T>(sum);
                }
            });
    }
}

// Row i's pairs (i, j) in pair order: atom i's sum runs along the row, and
// each atom j gets its term where earlier rows left its own sum.
void add_vjp_rows(const double* R, const double* g, std::size_t n, double eps,
                  std::size_t row_begin, std::size_t row_end, double* grad,
                  const periodic_cell* cell) {
    for (std::size_t i = row_begin; i < row_end && i + 1 < n; ++i) {
        double sum[3] = {grad[3 * i], grad[3 * i + 1], grad[3 * i + 2]};
        for_row_blocks(
            R, i, n, eps * eps, cell,
            [&](std::size_t first, std::size_t k, std::size_t count, const gradient_block& t) {
                // The terms J[3j + c, k] g[k] of the partners; atom i's are their
                // negatives, (-G) g = -(G g) exactly.
                gradient_block terms;
                for (std::size_t b = 0; b < count; ++b) {
                    const double gk = g[k + b];
                    terms.x[b] = t.x[b] * gk, terms.y[b] = t.y[b] * gk, terms.z[b] = t.z[b] * gk;
                }
                for (std::size_t b = 0; b < count; ++b) {
                    sum[0] -= terms.x[b];
                    sum[1] -= terms.y[b];
                    sum[2] -= terms.z[b];
                }
                double* const partner = grad + 3 * first;
                for (std::size_t b = 0; b < count; ++b) {
                    partner[3 * b] += terms.x[b];
                    partner[3 * b + 1] += terms.y[b];
                    partner[3 * b + 2] += terms.z[b];
                }
            });
        for (int c = 0; c < 3; ++c) grad[3 * i + c] = sum[c];
    }
}

template <typename T>
void periodic_distances(const double* R, std::size_t n, double eps, std::size_t row_begin,
                        std::size_t row_end, const periodic_cell& cell, T* x) {
    const double eps2 = eps * eps;
    gradient_block d;
    for (std::size_t i = row_begin; i < row_end && i + 1 < n; ++i)
        for (std::size_t first = i + 1; first < n; first += block_size) {
            const std::size_t count = std::min(block_size, n - first);
            block_differences(&cell, R + 3 * i, R + 3 * first, count, d);
            for (std::size_t b = 0; b < count; ++b)
                x[b] = static_cast<T>(inverse_distance_alone(d.x[b], d.y[b], d.z[b], eps2));
            x += count;
        }
}

template <typename T>
void dense_rows(const double* R, std::size_t n, double eps, T* J, const periodic_cell* cell) {
    const std::size_t m = num_pairs(n);
    std::fill(J, J + 3 * n * m, T{0});
    const double eps2 = eps * eps;
    std::size_t k = 0;
    for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j, ++k) {
            const pair_terms t = terms(cell, R + 3 * i, R + 3 * j, eps2);
            for (std::size_t c = 0; c < 3; ++c)
                J[(3 * i + c) * m + k] = static_cast<T>(-t.gradient[c]);
            for (std::size_t c = 0; c < 3; ++c)
                J[(3 * j + c) * m + k] = static_cast<T>(t.gradient[c]);
        }
}

// (λ/2)², λ the length of the shortest lattice vector of the periodic
// vectors. Any vector as short as the shortest basis vector b has
// |m_v| <= |b| |duals[v]|, which bounds the search; a cell that would need too
// long a search gets 0, which only costs speed.
double unique_radius_squared(const periodic_cell& cell) {
    if (cell.count == 0) return 0.0;
    double shortest = dot(cell.vectors[0], cell.vectors[0]);
    for (std::size_t v = 1; v < cell.count; ++v)
        shortest = std::min(shortest, dot(cell.vectors[v], cell.vectors[v]));
    double bound[3] = {0.0, 0.0, 0.0}, candidates = 1.0;
    for (std::size_t v = 0; v < cell.count; ++v) {
        bound[v] = floor_of(std::sqrt(shortest) * cell.dual_lengths[v] * (1.0 + 1e-9));
        candidates *= 2.0 * bound[v] + 1.0;
    }
    if (!(candidates <= 1e6)) return 0.0;
    for (double m0 = -bound[0]; m0 <= bound[0]; ++m0)
        for (double m1 = -bound[1]; m1 <= bound[1]; ++m1)
            for (double m2 = -bound[2]; m2 <= bound[2]; ++m2) {
                if (m0 == 0.0 && m1 == 0.0 && m2 == 0.0) continue;
                const double m[3] = {m0, m1, m2};
                double vector[3] = {0.0, 0.0, 0.0};
                for (std::size_t v = 0; v < cell.count; ++v)
                    for (int c = 0; c < 3; ++c) vector[c] += m[v] * cell.vectors[v][c];
                shortest = std::min(shortest, dot(vector, vector));
            }
    return shortest / 4.0 * (1.0 - 1e-9);
}

// Shortens the periodic vectors, keeping the lattice they span: a vector
// minus the nearest multiple of another, while that makes it shorter. Each
// step shortens one vector of a discrete lattice, so the loop ends; short,
// nearly orthogonal vectors keep the search of minimum images small.
void reduce(double (*vectors)[3], std::size_t count) {
    for (bool shortened = true; shortened;) {
        shortened = false;
        for (std::size_t u = 0; u < count; ++u)
            for (std::size_t v = 0; v < count; ++v) {
                if (u == v) continue;
                const double q =
                    round_to_integer(dot(vectors[v], vectors[u]) / dot(vectors[u], vectors[u]));
                double shorter[3];
                for (int c = 0; c < 3; ++c) shorter[c] = vectors[v][c] - q * vectors[u][c];
                if (q != 0.0 && dot(shorter, shorter) < dot(vectors[v], vectors[v])) {
                    std::copy(shorter, shorter + 3, vectors[v]);
                    shortened = true;
                }
            }
    }
}

}  // namespace

bool make_periodic_cell(const double* cell, const bool* periodic, periodic_cell& out) noexcept {
    const double* a = cell;
    const double* b = cell + 3;
    const double* c = cell + 6;
    const double volume = a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                          a[2] * (b[0] * c[1] - b[1] * c[0]);
    const double scale = std::sqrt(dot(a, a) * dot(b, b) * dot(c, c));
    if (!(std::fabs(volume) > 1e-12 * scale)) return false;  // NaN entries included
    periodic_cell result{};
    for (std::size_t v = 0; v < 3; ++v)
        if (periodic[v]) std::copy(cell + 3 * v, cell + 3 * v + 3, result.vectors[result.count++]);
    // duals = (V V^T)^-1 V for the periodic vectors V, by Gauss-Jordan
    // elimination on [V V^T | V]; the Gram matrix of independent vectors is
    // positive definite, so no pivoting is needed.
    const std::size_t p = result.count;
    reduce(result.vectors, p);
    double gram[3][3], rhs[3][3];
    for (std::size_t r = 0; r < p; ++r) {
        for (std::size_t q = 0; q < p; ++q) gram[r][q] = dot(result.vectors[r], result.vectors[q]);
        std::copy(result.vectors[r], result.vectors[r] + 3, rhs[r]);
    }
    for (std::size_t col = 0; col < p; ++col) {
        const double pivot = gram[col][col];
        for (std::size_t q = 0; q < p; ++q) gram[col][q] /= pivot;
        for (std::size_t q = 0; q < 3; ++q) rhs[col][q] /= pivot;
        for (std::size_t r = 0; r < p; ++r) {
            if (r == col) continue;
            const double factor = gram[r][col];
            for (std::size_t q = 0; q < p; ++q) gram[r][q] -= factor * gram[col][q];
            for (std::size_t q = 0; q < 3; ++q) rhs[r][q] -= factor * rhs[col][q];
        }
    }
    for (std::size_t r = 0; r < p; ++r) {
        std::copy(rhs[r], rhs[r] + 3, result.duals[r]);
        result.dual_lengths[r] = std::sqrt(dot(rhs[r], rhs[r]));
    }
    result.unique_radius_squared = unique_radius_squared(result);
    result.orthorhombic = true;
    for (std::size_t v = 0; v < 3; ++v)
        for (std::size_t c = 0; c < 3; ++c)
            if (c != v && cell[3 * v + c] != 0.0) result.orthorhombic = false;
    for (std::size_t v = 0, r = 0; v < 3; ++v)
        if (periodic[v]) result.axes[r++] = v;
    out = result;
    return true;
}

void minimum_image(const periodic_cell& cell, const double* ri, const double* rj,
                   double* d) noexcept {
    d[0] = ri[0] - rj[0], d[1] = ri[1] - rj[1], d[2] = ri[2] - rj[2];
    image_of(cell, d);
}

void inverse_distance_upper_rows(const double* R, std::size_t n, double eps, std::size_t row_begin,
                                 std::size_t row_end, const periodic_cell& cell,
                                 double* x) noexcept {
    periodic_distances(R, n, eps, row_begin, row_end, cell, x);
}
void inverse_distance_upper_rows(const double* R, std::size_t n, double eps, std::size_t row_begin,
                                 std::size_t row_end, const periodic_cell& cell,
                                 float* x) noexcept {
    periodic_distances(R, n, eps, row_begin, row_end, cell, x);
}

#define QV_DEFINE_FOR(T)                                                                       \
    void pair_jacobian(const double* R, std::size_t n, double eps, std::size_t row_begin,      \
                       std::size_t row_end, T* G, const periodic_cell* cell) noexcept {        \
        pair_jacobian_rows(R, n, eps, row_begin, row_end, G, cell);                            \
    }                                                                                          \
    void jacobian_vector_product(const double* R, const double* dR, std::size_t n, double eps, \
                                 std::size_t row_begin, std::size_t row_end, T* x_dot,         \
                                 const periodic_cell* cell) noexcept {                         \
        jvp_rows(R, dR, n, eps, row_begin, row_end, x_dot, cell);                              \
    }                                                                                          \
    void dense_jacobian(const double* R, std::size_t n, double eps, T* J,                      \
                        const periodic_cell* cell) noexcept {                                  \
        dense_rows(R, n, eps, J, cell);                                                        \
    }
QV_DEFINE_FOR(double)
QV_DEFINE_FOR(float)
#undef QV_DEFINE_FOR

void add_vector_jacobian_product(const double* R, const double* g, std::size_t n, double eps,
                                 std::size_t row_begin, std::size_t row_end, double* grad,
                                 const periodic_cell* cell) noexcept {
    add_vjp_rows(R, g, n, eps, row_begin, row_end, grad, cell);
}

}  // namespace qv::invdist
