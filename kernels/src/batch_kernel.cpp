// The row kernels of the batch functions, compiled once per target like the
// vector kernel: their loops over blocks of pairs are written for the compiler
// to vectorise, with the operations of terms_of_pair, so every Jacobian entry
// has the dense J's bits on every target. Sums are formed in double, in an
// order that depends on n alone, and rounded to the result type once.
#include <algorithm>

#include "internal.hpp"
#include "pair_math.hpp"
#include "periodic_image.hpp"

namespace qv::invdist::detail::QV_TARGET {
namespace {

inline std::size_t row_start(std::size_t i, std::size_t n) { return pair_to_index(i, i + 1, n); }

// The pairs of one atom with a run of atoms that follow one another in R, a
// block at a time, in loops of independent lanes: their differences (or
// minimum images) and their arithmetic. 64 pairs fill the lanes of every
// target many times over, and a block's arrays (3 x 512 bytes) stay in L1.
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
        double* const components[3] = {out.x, out.y, out.z};
        for (std::size_t v = 0; v < cell->count; ++v) {
            const std::size_t c = cell->axes[v];
            double* const d = components[c];
            const double length = cell->vectors[v][c], inverse = cell->duals[v][c];
            for (std::size_t b = 0; b < count; ++b) d[b] = wrapped(d[b], length, inverse);
        }
        return;
    }
    // The shortest corners in lanes, then the search where they are not certain.
    const periodic_cell local = *cell;  // which no store in the loop can change: it vectorises
    double best[block_size];
    for (std::size_t b = 0; b < count; ++b) {
        const image corner = shortest_corner(local, out.x[b], out.y[b], out.z[b]);
        out.x[b] = corner.x, out.y[b] = corner.y, out.z[b] = corner.z;
        best[b] = corner.squared_length;
    }
    for (std::size_t b = 0; b < count; ++b) {
        if (best[b] <= local.certain_radius_squared) continue;
        double d[3] = {out.x[b], out.y[b], out.z[b]};
        search_shorter_image(local, best[b], d);
        out.x[b] = d[0], out.y[b] = d[1], out.z[b] = d[2];
    }
}

// What a product keeps of each pair's arithmetic beside its gradient: nothing,
// or, for pair b, what each(b, d2, c2, inverse, w) stores of its squared
// distance, its floored one, its inverse distance and its weight.
struct nothing_more {
    void operator()(std::size_t, double, double, double, double) const {}
};

template <typename Each = nothing_more>
void block_gradients(const periodic_cell* cell, const double* ri, const double* others,
                     std::size_t count, double eps2, gradient_block& out, Each each = {}) {
    // Without a cell, the differences are taken in the same loop.
    if (cell != nullptr) block_differences(cell, ri, others, count, out);
    for (std::size_t b = 0; b < count; ++b) {
        const double* const rj = others + 3 * b;
        const double dx = cell == nullptr ? ri[0] - rj[0] : out.x[b];
        const double dy = cell == nullptr ? ri[1] - rj[1] : out.y[b];
        const double dz = cell == nullptr ? ri[2] - rj[2] : out.z[b];
        const double d2 = squared_distance_alone(dx, dy, dz);
        const double c2 = clamp_squared(d2, eps2);
        const double inverse = inverse_sqrt(c2);
        const double w = gradient_weight(inverse, c2);
        out.x[b] = dx * w, out.y[b] = dy * w, out.z[b] = dz * w;
        each(b, d2, c2, inverse, w);
    }
}

// Calls use(first, k, count, gradients) for the pairs (i, j), j > i, of row
// i, block after block: j from first, pair index from k (each as in
// block_gradients, before use).
template <typename Use, typename Each = nothing_more>
void for_row_blocks(const double* R, std::size_t i, std::size_t n, double eps2,
                    const periodic_cell* cell, Use use, Each each = {}) {
    gradient_block gradients;
    const std::size_t start = row_start(i, n);
    for (std::size_t first = i + 1; first < n; first += block_size) {
        const std::size_t count = std::min(block_size, n - first);
        block_gradients(cell, R + 3 * i, R + 3 * first, count, eps2, gradients, each);
        use(first, start + (first - i - 1), count, gradients);
    }
}

template <typename T>
void rows(products::pair_jacobian, const frame_input& f, std::size_t first, std::size_t last,
          T* G) {
    for (std::size_t i = first; i < last && i + 1 < f.n; ++i) {
        for_row_blocks(f.R, i, f.n, f.eps * f.eps, f.cell,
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
void rows(products::jacobian_vector_product, const frame_input& f, std::size_t first,
          std::size_t last, T* x_dot) {
    for (std::size_t i = first; i < last && i + 1 < f.n; ++i) {
        const double* const dRi = f.operand + 3 * i;
        for_row_blocks(
            f.R, i, f.n, f.eps * f.eps, f.cell,
            [&](std::size_t first_j, std::size_t k, std::size_t count, const gradient_block& t) {
                for (std::size_t b = 0; b < count; ++b) {
                    const double* const dRj = f.operand + 3 * (first_j + b);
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

// x: without a cell the vector kernel's rows, with one the minimum images'
// inverse distances.
template <typename T>
void rows(products::inverse_distances, const frame_input& f, std::size_t first, std::size_t last,
          T* x) {
    if (first >= last || first + 1 >= f.n) return;
    x += row_start(first, f.n);
    if (f.cell == nullptr) {
        inverse_distance_rows(f.R, f.n, f.eps, first, last, x);
        return;
    }
    const double eps2 = f.eps * f.eps;
    gradient_block d;
    for (std::size_t i = first; i < last && i + 1 < f.n; ++i)
        for (std::size_t j = i + 1; j < f.n; j += block_size) {
            const std::size_t count = std::min(block_size, f.n - j);
            block_differences(f.cell, f.R + 3 * i, f.R + 3 * j, count, d);
            for (std::size_t b = 0; b < count; ++b)
                x[b] = static_cast<T>(inverse_distance_alone(d.x[b], d.y[b], d.z[b], eps2));
            x += count;
        }
}

// Atom i's terms of a row go to eight partial sums, pair b of a block to sum
// b mod 8 and the block's last count mod 8 pairs to the first: eight chains of
// additions that do not wait on one another.
constexpr std::size_t lanes = 8;
inline double total(const double (&sums)[lanes]) {
    return ((sums[0] + sums[1]) + (sums[2] + sums[3])) +
           ((sums[4] + sums[5]) + (sums[6] + sums[7]));
}

// The sums of a product per atom along row i, in pair order: each atom j gets
// its term where earlier rows left its own sum, and atom i's terms, the
// negatives of its partners', go to its partial sums.
struct row_sums {
    double x[lanes] = {}, y[lanes] = {}, z[lanes] = {};

    // A block's terms of the partners from first_j on.
    void add(const gradient_block& terms, std::size_t count, double* partner) {
        const std::size_t whole = count - count % lanes;
        for (std::size_t b = 0; b < whole; b += lanes) {
            for (std::size_t l = 0; l < lanes; ++l) x[l] -= terms.x[b + l];
            for (std::size_t l = 0; l < lanes; ++l) y[l] -= terms.y[b + l];
            for (std::size_t l = 0; l < lanes; ++l) z[l] -= terms.z[b + l];
        }
        for (std::size_t b = whole; b < count; ++b) {
            x[0] -= terms.x[b];
            y[0] -= terms.y[b];
            z[0] -= terms.z[b];
        }
        for (std::size_t b = 0; b < count; ++b) {
            partner[3 * b] += terms.x[b];
            partner[3 * b + 1] += terms.y[b];
            partner[3 * b + 2] += terms.z[b];
        }
    }
    // At the row's end, into atom i's own sum.
    void add_total(double* atom) const {
        atom[0] += total(x);
        atom[1] += total(y);
        atom[2] += total(z);
    }
};

void rows(products::vector_jacobian_product, const frame_input& f, std::size_t first,
          std::size_t last, double* grad) {
    const double* const g = f.operand;
    for (std::size_t i = first; i < last && i + 1 < f.n; ++i) {
        row_sums sums;
        for_row_blocks(
            f.R, i, f.n, f.eps * f.eps, f.cell,
            [&](std::size_t first_j, std::size_t k, std::size_t count, const gradient_block& t) {
                // The terms J[3j + c, k] g[k] of the partners; atom i's are their
                // negatives, (-G) g = -(G g) exactly.
                gradient_block terms;
                for (std::size_t b = 0; b < count; ++b) {
                    const double gk = g[k + b];
                    terms.x[b] = t.x[b] * gk, terms.y[b] = t.y[b] * gk, terms.z[b] = t.z[b] * gk;
                }
                sums.add(terms, count, grad + 3 * first_j);
            });
        sums.add_total(grad + 3 * i);
    }
}

// The Hessian of g . x times u, summed as the VJP: the terms of the partners,
// g[k] (s (t . v) t - w v) with v = u[j] - u[i] (see product_rows).
void rows(products::hessian_vector_product, const frame_input& f, std::size_t first,
          std::size_t last, double* hvp) {
    const double* const g = f.operand;
    const double* const u = f.second_operand;
    const double eps2 = f.eps * f.eps;
    for (std::size_t i = first; i < last && i + 1 < f.n; ++i) {
        const double* const ui = u + 3 * i;
        row_sums sums;
        double weight[block_size], factor[block_size], squared[block_size];
        for_row_blocks(
            f.R, i, f.n, eps2, f.cell,
            [&](std::size_t first_j, std::size_t k, std::size_t count, const gradient_block& t) {
                gradient_block terms;
                for (std::size_t b = 0; b < count; ++b) {
                    const double* const uj = u + 3 * (first_j + b);
                    const double vx = uj[0] - ui[0], vy = uj[1] - ui[1], vz = uj[2] - ui[2];
                    const double gk = g[k + b], w = weight[b];
                    const double s = curved(factor[b], squared[b], eps2, w);
                    const double along = s * ((t.x[b] * vx + t.y[b] * vy) + t.z[b] * vz);
                    terms.x[b] = gk * (along * t.x[b] - w * vx);
                    terms.y[b] = gk * (along * t.y[b] - w * vy);
                    terms.z[b] = gk * (along * t.z[b] - w * vz);
                }
                sums.add(terms, count, hvp + 3 * first_j);
            },
            [&](std::size_t b, double d2, double c2, double inverse, double w) {
                weight[b] = w, factor[b] = curvature_factor(c2, inverse), squared[b] = d2;
            });
        sums.add_total(hvp + 3 * i);
    }
}

// The cell VJP: the VJP's terms, of the same operations, summed as the VJP's;
// and each pair's shifts n_v and image d, for C and W (see product_rows),
// summed along the row and added to the frame's at its end.
void rows(products::cell_vector_jacobian_product, const frame_input& f, std::size_t first,
          std::size_t last, double* out) {
    const double* const g = f.operand;
    const double eps2 = f.eps * f.eps;
    double* const frame_sums = out + 3 * f.n;  // C, then W, row-major
    for (std::size_t i = first; i < last && i + 1 < f.n; ++i) {
        const double* const ri = f.R + 3 * i;
        row_sums sums;
        double row_cell[cell_values] = {};
        for (std::size_t first_j = i + 1; first_j < f.n; first_j += block_size) {
            const std::size_t count = std::min(block_size, f.n - first_j);
            const std::size_t k = row_start(i, f.n) + (first_j - i - 1);
            const double* const others = f.R + 3 * first_j;
            gradient_block d, terms;
            block_differences(f.cell, ri, others, count, d);
            for (std::size_t b = 0; b < count; ++b) {
                const double dx = d.x[b], dy = d.y[b], dz = d.z[b];
                const double c2 = clamp_squared(squared_distance_alone(dx, dy, dz), eps2);
                const double w = gradient_weight(inverse_sqrt(c2), c2);
                const double gk = g[k + b];
                terms.x[b] = (dx * w) * gk, terms.y[b] = (dy * w) * gk, terms.z[b] = (dz * w) * gk;
            }
            // g[k] p = -terms: the pair's derivative along its image, times g[k].
            for (std::size_t b = 0; b < count; ++b) {
                const double image[3] = {d.x[b], d.y[b], d.z[b]};
                const double along[3] = {-terms.x[b], -terms.y[b], -terms.z[b]};
                if (f.cell != nullptr) {
                    const double* const rj = others + 3 * b;
                    const double shift[3] = {image[0] - (ri[0] - rj[0]), image[1] - (ri[1] - rj[1]),
                                             image[2] - (ri[2] - rj[2])};
                    for (std::size_t v = 0; v < 3; ++v) {
                        const double n = round_to_integer(dot(shift, f.cell->lattice_duals[v]));
                        for (std::size_t c = 0; c < 3; ++c) row_cell[3 * v + c] += n * along[c];
                    }
                }
                for (std::size_t a = 0; a < 3; ++a)
                    for (std::size_t c = 0; c < 3; ++c)
                        row_cell[9 + 3 * a + c] += image[a] * along[c];
            }
            sums.add(terms, count, out + 3 * first_j);
        }
        sums.add_total(out + 3 * i);
        for (std::size_t e = 0; e < cell_values; ++e) frame_sums[e] += row_cell[e];
    }
}

// A product's kernels: in double, and in float for one per pair.
template <typename P>
constexpr product_kernels<P> kernels() {
    constexpr auto of = [](const frame_input& f, std::size_t first, std::size_t last,
                           auto* out) noexcept { rows(P{}, f, first, last, out); };
    if constexpr (P::result == per::pair)
        return {of, of};
    else
        return {of, nullptr};
}

}  // namespace

const product_table product_kernel_table = {
#define QV_PRODUCT_KERNELS(product, ...) kernels<products::product>(),
    QV_PRODUCTS(QV_PRODUCT_KERNELS)
#undef QV_PRODUCT_KERNELS
};

}  // namespace qv::invdist::detail::QV_TARGET
