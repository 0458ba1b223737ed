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

// Three arrays of values a pair, from a pair's place on.
struct columns {
    double *x, *y, *z;
    columns from(std::size_t offset) const { return {x + offset, y + offset, z + offset}; }
};
inline columns columns_of(gradient_block& block) { return {block.x, block.y, block.z}; }

// The differences of pairs (i, others[b]), b < count <= block_size, or their
// minimum images.
void block_differences(const periodic_cell* cell, const double* ri, const double* others,
                       std::size_t count, columns out) {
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

// The gradients d w of pairs (i, others[b]), w = 1/r³ as in J.
void block_gradients(const periodic_cell* cell, const double* ri, const double* others,
                     std::size_t count, double eps2, gradient_block& out) {
    // Without a cell, the differences are taken in the same loop.
    if (cell != nullptr) block_differences(cell, ri, others, count, columns_of(out));
    for (std::size_t b = 0; b < count; ++b) {
        const double* const rj = others + 3 * b;
        const double dx = cell == nullptr ? ri[0] - rj[0] : out.x[b];
        const double dy = cell == nullptr ? ri[1] - rj[1] : out.y[b];
        const double dz = cell == nullptr ? ri[2] - rj[2] : out.z[b];
        const double c2 =
            clamp_squared<nan_distance::kept>(squared_distance_alone(dx, dy, dz), eps2);
        const double w = gradient_weight(inverse_sqrt(c2), c2);
        out.x[b] = dx * w, out.y[b] = dy * w, out.z[b] = dz * w;
    }
}

// Calls use(first, k, count, gradients) for the pairs (i, j), j > i, of row
// i, block after block: j from first, pair index from k (each as in
// block_gradients, before use).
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
            block_differences(f.cell, f.R + 3 * i, f.R + 3 * j, count, columns_of(d));
            for (std::size_t b = 0; b < count; ++b)
                x[b] = static_cast<T>(
                    inverse_distance_alone<nan_distance::kept>(d.x[b], d.y[b], d.z[b], eps2));
            x += count;
        }
}

// The products take the pairs of consecutive rows in chunks: whole blocks of
// rows, in pair order, up to chunk_size pairs, so that the lanes of their
// arithmetic run across rows and short rows fill them too. Which chunk a
// block falls in changes no bit: each pair's arithmetic is its own, and the
// sums follow the blocks of each row.
constexpr std::size_t chunk_size = 4 * block_size;

struct row_block {
    std::size_t i, first_j, count, offset;  // pairs (i, first_j + b), b < count, from offset on
};

struct chunk_columns {
    double x[chunk_size], y[chunk_size], z[chunk_size];
    columns all() { return {x, y, z}; }
};

// Calls use(blocks, count, pairs, k) for the chunks of rows [first, last) of
// n atoms: count blocks of pairs pairs in all, the first of index k.
template <typename Use>
void for_chunks(std::size_t n, std::size_t first, std::size_t last, Use use) {
    row_block blocks[chunk_size];
    std::size_t count = 0, pairs = 0, k = row_start(first, n);
    for (std::size_t i = first; i < last && i + 1 < n; ++i)
        for (std::size_t j = i + 1; j < n; j += block_size) {
            const std::size_t size = std::min(block_size, n - j);
            if (pairs + size > chunk_size) {
                use(blocks, count, pairs, k);
                k += pairs, count = pairs = 0;
            }
            blocks[count++] = {i, j, size, pairs};
            pairs += size;
        }
    if (pairs > 0) use(blocks, count, pairs, k);
}

// The differences (or minimum images) of a chunk's pairs.
void chunk_differences(const frame_input& f, const row_block* blocks, std::size_t count,
                       chunk_columns& d) {
    for (std::size_t q = 0; q < count; ++q) {
        const row_block& b = blocks[q];
        block_differences(f.cell, f.R + 3 * b.i, f.R + 3 * b.first_j, b.count,
                          d.all().from(b.offset));
    }
}

// Calls use(p, w, c2, r) for each pair p of a chunk, of differences d: its
// weight w = 1/r³, floored squared distance c2 and distance r, in the same
// loop (whose other work hides the square root's and division's latency).
// One square root and one division where c2 r is a normal double, within
// 1e-14 of J's (1/r) / c2; elsewhere (distances below about 1e-102 or above
// 1e102, where 1/r³ overflows or is subnormal) use is called again with J's
// weight itself, so it may not change d.
constexpr double cube_lowest = 0x1p-680, cube_highest = 0x1p+682;

template <typename Use>
void weigh(const chunk_columns& d, std::size_t pairs, double eps2, Use use) {
    long outside = 0;  // an integer, whose OR over the lanes vectorises
    for (std::size_t p = 0; p < pairs; ++p) {
        const double c =
            clamp_squared<nan_distance::kept>(squared_distance_alone(d.x[p], d.y[p], d.z[p]), eps2);
        const double r = __builtin_sqrt(c);
        use(p, 1.0 / (c * r), c, r);
        outside |= static_cast<long>(c < cube_lowest) | static_cast<long>(c > cube_highest);
    }
    if (outside == 0) return;
    for (std::size_t p = 0; p < pairs; ++p) {
        const double c =
            clamp_squared<nan_distance::kept>(squared_distance_alone(d.x[p], d.y[p], d.z[p]), eps2);
        if (c < cube_lowest || c > cube_highest) {
            const double inverse = inverse_sqrt(c);
            use(p, gradient_weight(inverse, c), c, c * inverse);
        }
    }
}

// J^T dR of a pair: the six entries t, -t of its column times dR, summed in
// row order, a block at a time.
template <typename T>
void rows(products::jacobian_vector_product, const frame_input& f, std::size_t first,
          std::size_t last, T* x_dot) {
    const double eps2 = f.eps * f.eps;
    for_chunks(f.n, first, last,
               [&](const row_block* blocks, std::size_t count, std::size_t pairs, std::size_t k) {
                   chunk_columns d, t;
                   chunk_differences(f, blocks, count, d);
                   weigh(d, pairs, eps2, [&](std::size_t p, double w, double, double) {
                       t.x[p] = d.x[p] * w, t.y[p] = d.y[p] * w, t.z[p] = d.z[p] * w;
                   });
                   for (std::size_t q = 0; q < count; ++q) {
                       const row_block& block = blocks[q];
                       const double* const dRi = f.operand + 3 * block.i;
                       const double* const others = f.operand + 3 * block.first_j;
                       const columns terms = t.all().from(block.offset);
                       T* const out = x_dot + k + block.offset;
                       for (std::size_t b = 0; b < block.count; ++b) {
                           const double* const dRj = others + 3 * b;
                           double sum = 0.0;
                           sum += -terms.x[b] * dRi[0];
                           sum += -terms.y[b] * dRi[1];
                           sum += -terms.z[b] * dRi[2];
                           sum += terms.x[b] * dRj[0];
                           sum += terms.y[b] * dRj[1];
                           sum += terms.z[b] * dRj[2];
                           out[b] = static_cast<T>(sum);
                       }
                   }
               });
}

// Atom i's terms of a row go to eight partial sums, pair b of a block to sum
// b mod 8 and the block's last count mod 8 pairs to the first: eight chains of
// additions that do not wait on one another.
constexpr std::size_t lanes = 8;
inline double total(const double (&sums)[lanes]) {
    return ((sums[0] + sums[1]) + (sums[2] + sums[3])) +
           ((sums[4] + sums[5]) + (sums[6] + sums[7]));
}

// The sums of a product per atom over a run of rows, in pair order: each atom
// j gets its term where earlier rows left its own sum, and atom i's terms, the
// negatives of its partners', go to its partial sums, whose total is added to
// its own at the row's end.
class row_sums {
  public:
    explicit row_sums(double* out) : out_(out) {}
    row_sums(const row_sums&) = delete;
    row_sums& operator=(const row_sums&) = delete;
    ~row_sums() { end_row(); }

    // A block's terms, from its offset in the chunk on.
    void add(const row_block& block, const chunk_columns& terms) {
        if (block.i != row_) {
            end_row();
            row_ = block.i;
        }
        const double *tx = terms.x + block.offset, *ty = terms.y + block.offset,
                     *tz = terms.z + block.offset;
        const std::size_t count = block.count, whole = count - count % lanes;
        for (std::size_t b = 0; b < whole; b += lanes) {
            for (std::size_t l = 0; l < lanes; ++l) x_[l] -= tx[b + l];
            for (std::size_t l = 0; l < lanes; ++l) y_[l] -= ty[b + l];
            for (std::size_t l = 0; l < lanes; ++l) z_[l] -= tz[b + l];
        }
        for (std::size_t b = whole; b < count; ++b) {
            x_[0] -= tx[b];
            y_[0] -= ty[b];
            z_[0] -= tz[b];
        }
        double* const partner = out_ + 3 * block.first_j;
        for (std::size_t b = 0; b < count; ++b) {
            partner[3 * b] += tx[b];
            partner[3 * b + 1] += ty[b];
            partner[3 * b + 2] += tz[b];
        }
    }

  private:
    static constexpr std::size_t no_row = ~std::size_t{0};

    void end_row() {
        if (row_ == no_row) return;
        double* const atom = out_ + 3 * row_;
        atom[0] += total(x_);
        atom[1] += total(y_);
        atom[2] += total(z_);
        for (std::size_t l = 0; l < lanes; ++l) x_[l] = y_[l] = z_[l] = 0.0;
    }

    double* out_;
    std::size_t row_ = no_row;
    double x_[lanes] = {}, y_[lanes] = {}, z_[lanes] = {};
};

// The differences d of a chunk's pairs, from pair k on, and the VJP's terms
// t = (d w) g[k] of the partners.
void vjp_terms(const frame_input& f, const row_block* blocks, std::size_t count, std::size_t pairs,
               std::size_t k, chunk_columns& d, chunk_columns& t) {
    chunk_differences(f, blocks, count, d);
    const double* const g = f.operand + k;
    weigh(d, pairs, f.eps * f.eps, [&](std::size_t p, double w, double, double) {
        t.x[p] = d.x[p] * w * g[p];
        t.y[p] = d.y[p] * w * g[p];
        t.z[p] = d.z[p] * w * g[p];
    });
}

// J g: the terms (d w) g[k] of the partners.
void rows(products::vector_jacobian_product, const frame_input& f, std::size_t first,
          std::size_t last, double* grad) {
    row_sums sums(grad);
    for_chunks(f.n, first, last,
               [&](const row_block* blocks, std::size_t count, std::size_t pairs, std::size_t k) {
                   chunk_columns d, t;
                   vjp_terms(f, blocks, count, pairs, k, d, t);
                   for (std::size_t q = 0; q < count; ++q) sums.add(blocks[q], t);
               });
}

// The Hessian of g . x times u, summed as the VJP: the terms of the partners,
// g[k] (s (t . v) t - w v) with v = u[j] - u[i] and s = 3 r (see product_rows),
// a block at a time after the chunk's weights.
void rows(products::hessian_vector_product, const frame_input& f, std::size_t first,
          std::size_t last, double* hvp) {
    const double eps2 = f.eps * f.eps;
    row_sums sums(hvp);
    for_chunks(f.n, first, last,
               [&](const row_block* blocks, std::size_t count, std::size_t pairs, std::size_t k) {
                   chunk_columns d, t, terms;
                   double weight[chunk_size], factor[chunk_size], floored_squared[chunk_size];
                   chunk_differences(f, blocks, count, d);
                   weigh(d, pairs, eps2, [&](std::size_t p, double w, double c2, double r) {
                       t.x[p] = d.x[p] * w, t.y[p] = d.y[p] * w, t.z[p] = d.z[p] * w;
                       weight[p] = w, factor[p] = 3.0 * r, floored_squared[p] = c2;
                   });
                   for (std::size_t q = 0; q < count; ++q) {
                       const row_block& block = blocks[q];
                       const double* const ui = f.second_operand + 3 * block.i;
                       const double* const others = f.second_operand + 3 * block.first_j;
                       const double* const g = f.operand + k + block.offset;
                       const std::size_t o = block.offset;
                       for (std::size_t b = 0; b < block.count; ++b) {
                           const double* const uj = others + 3 * b;
                           const double vx = uj[0] - ui[0], vy = uj[1] - ui[1], vz = uj[2] - ui[2];
                           const double tx = t.x[o + b], ty = t.y[o + b], tz = t.z[o + b];
                           const double w = weight[o + b];
                           // Of plain values, which vectorises; the floor holds the pair
                           // exactly when it set c2 to eps2.
                           const double s = curved(factor[o + b], floored_squared[o + b], eps2, w);
                           const double along = s * ((tx * vx + ty * vy) + tz * vz);
                           terms.x[o + b] = g[b] * (along * tx - w * vx);
                           terms.y[o + b] = g[b] * (along * ty - w * vy);
                           terms.z[o + b] = g[b] * (along * tz - w * vz);
                       }
                       sums.add(block, terms);
                   }
               });
}

// The cell VJP: the VJP's terms, of the same operations, summed as the VJP's;
// and each pair's shifts n_v and image d, for C and W (see product_rows),
// summed along the row and added to the frame's at its end.
void rows(products::cell_vector_jacobian_product, const frame_input& f, std::size_t first,
          std::size_t last, double* out) {
    double* const frame_sums = out + 3 * f.n;  // C, then W, row-major
    double row_cell[cell_values] = {};
    std::size_t row = first;
    const auto end_row = [&] {
        for (std::size_t e = 0; e < cell_values; ++e) frame_sums[e] += row_cell[e], row_cell[e] = 0;
    };
    row_sums sums(out);
    for_chunks(f.n, first, last,
               [&](const row_block* blocks, std::size_t count, std::size_t pairs, std::size_t k) {
                   chunk_columns d, t;
                   vjp_terms(f, blocks, count, pairs, k, d, t);
                   for (std::size_t q = 0; q < count; ++q) {
                       const row_block& block = blocks[q];
                       if (block.i != row) end_row(), row = block.i;
                       const double* const ri = f.R + 3 * block.i;
                       for (std::size_t b = 0, p = block.offset; b < block.count; ++b, ++p) {
                           const double image[3] = {d.x[p], d.y[p], d.z[p]};
                           // g[k] times the pair's derivative along its image.
                           const double along[3] = {-t.x[p], -t.y[p], -t.z[p]};
                           if (f.cell != nullptr) {
                               const double* const rj = f.R + 3 * (block.first_j + b);
                               const double shift[3] = {image[0] - (ri[0] - rj[0]),
                                                        image[1] - (ri[1] - rj[1]),
                                                        image[2] - (ri[2] - rj[2])};
                               for (std::size_t v = 0; v < 3; ++v) {
                                   const double n =
                                       round_to_integer(dot(shift, f.cell->lattice_duals[v]));
                                   for (std::size_t c = 0; c < 3; ++c)
                                       row_cell[3 * v + c] += n * along[c];
                               }
                           }
                           for (std::size_t a = 0; a < 3; ++a)
                               for (std::size_t c = 0; c < 3; ++c)
                                   row_cell[9 + 3 * a + c] += image[a] * along[c];
                       }
                       sums.add(block, t);
                   }
               });
    end_row();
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
