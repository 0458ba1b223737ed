// The row kernels of the batch functions, compiled once per target like the
// vector kernel: their loops over blocks of pairs are written for the compiler
// to vectorise, with the operations of terms_of_pair, so every Jacobian entry
// has the dense J's bits on every target. Sums are formed in double, in an
// order that depends on n alone, and rounded to the result type once.
#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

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

// The products take each pair's difference (or minimum image), squared
// length, square root, division and terms in one loop, as a plain loop of the
// product would: the divider's latency hides behind the rest of the work.
//
// The weight w = 1/r³ of a pair of floored squared distance c and distance r
// is one square root and one division, within 1e-14 of J's (1/r) / c where
// c r is a normal double. A call whose frame may have a pair outside that
// range (distances below about 1e-102 or above 1e102, where 1/r³ overflows or
// is subnormal; see with_weights) runs careful: it takes J's weight itself
// there.
constexpr double cube_lowest = 0x1p-680, cube_highest = 0x1p+682;

struct pair_weight {
    double w, c, r;  // 1/r³, the floored squared distance and the distance
};

template <bool careful>
inline pair_weight weigh(double dx, double dy, double dz, double eps2) {
    const double c = clamp_squared<nan_distance::kept>(squared_distance_alone(dx, dy, dz), eps2);
    const double r = __builtin_sqrt(c);
    const double w = 1.0 / (c * r);
    if constexpr (!careful) {
        return {w, c, r};
    } else {
        const double inverse = inverse_sqrt(c);
        const long outside =
            static_cast<long>(c < cube_lowest) | static_cast<long>(c > cube_highest);
        return {outside != 0 ? gradient_weight(inverse, c) : w, c, outside != 0 ? c * inverse : r};
    }
}

// Atom i's terms of a row go to eight partial sums, pair b of a block to sum
// b mod 8 and the block's last count mod 8 pairs to the first: eight chains of
// additions that do not wait on one another, whole vectors of them on every
// target.
constexpr std::size_t lanes = 8;
inline double total(const double (&sums)[lanes]) {
    return ((sums[0] + sums[1]) + (sums[2] + sums[3])) +
           ((sums[4] + sums[5]) + (sums[6] + sums[7]));
}

// A pair (i, j) of a block: its place b in the block, its index k, its
// differences (or image) and weight.
struct block_pair {
    std::size_t i, j, b, k;
    double dx, dy, dz;
    pair_weight weight;
};

// Atoms [from, n) of an (n, 3) array as three columns, x, y and z: a group
// of pairs loads its partners' values as whole vectors. Kept on the stack for
// small frames, whose rows are many and short.
class atom_columns {
  public:
    atom_columns(const double* A, std::size_t from, std::size_t n)
        : from_(from), count_(n - std::min(from, n)) {
        if (count_ > local_atoms) heap_.resize(3 * count_);
        double* const x = count_ > local_atoms ? heap_.data() : local_;
        for (std::size_t a = 0; a < count_; ++a) {
            const double* const row = A + 3 * (from + a);
            x[a] = row[0], x[count_ + a] = row[1], x[2 * count_ + a] = row[2];
        }
        x_ = x;
    }
    atom_columns(const atom_columns&) = delete;
    atom_columns& operator=(const atom_columns&) = delete;

    // Coordinate c of atom j >= from.
    double at(std::size_t c, std::size_t j) const { return x_[c * count_ + (j - from_)]; }

  private:
    static constexpr std::size_t local_atoms = 128;
    std::size_t from_, count_;
    double local_[3 * local_atoms];
    std::vector<double> heap_;
    const double* x_;
};

// The lanes of a group neither read nor write what another lane writes, so
// GCC may vectorise a group as it stands (other compilers check for
// themselves, and may warn of a hint they cannot follow).
#if defined(__GNUC__) && !defined(__clang__)
#define QV_INDEPENDENT_LANES _Pragma("GCC ivdep")
#else
#define QV_INDEPENDENT_LANES
#endif

// Calls pair(p, lane) for the pairs (i, first + b), b < count, the first of
// index k, and the lane of atom i's partial sums that each one's terms go to
// (see lanes): differences taken from the columns r in the loop, or the
// images given. The lanes of a group are independent, so it runs as whole
// vectors, one pair a lane.
template <bool careful, bool imaged, typename Pair>
void block_pairs(const atom_columns& r, const double* ri, std::size_t i, std::size_t first,
                 std::size_t count, std::size_t k, const gradient_block& images, double eps2,
                 Pair& pair) {
    const auto at = [&](std::size_t b, std::size_t lane) {
        const std::size_t j = first + b;
        const double dx = imaged ? images.x[b] : ri[0] - r.at(0, j);
        const double dy = imaged ? images.y[b] : ri[1] - r.at(1, j);
        const double dz = imaged ? images.z[b] : ri[2] - r.at(2, j);
        pair(block_pair{i, first + b, b, k + b, dx, dy, dz, weigh<careful>(dx, dy, dz, eps2)},
             lane);
    };
    const std::size_t whole = count - count % lanes;
    for (std::size_t group = 0; group < whole; group += lanes)
        QV_INDEPENDENT_LANES for (std::size_t lane = 0; lane < lanes; ++lane)
            at(group + lane, lane);
    for (std::size_t b = whole; b < count; ++b) at(b, 0);
}

// Whether every pair of a frame has the 1/r³ the one division gives: eps²
// within [cube_lowest, cube_highest] and every coordinate (no NaN) below
// 2^338 in magnitude, whose differences, or their images, square no higher
// than cube_highest. with_weights calls rows(careful) with careful a
// std::bool_constant, true for a frame that is not.
bool weights_bounded(const frame_input& f) {
    const double eps2 = f.eps * f.eps;
    long bounded = static_cast<long>(eps2 >= cube_lowest && eps2 <= cube_highest);
    for (std::size_t q = 0; q < 3 * f.n; ++q)
        bounded &= static_cast<long>(__builtin_fabs(f.R[q]) < 0x1p338);
    return bounded != 0;
}

template <typename Rows>
void with_weights(const frame_input& f, Rows rows) {
    if (weights_bounded(f))
        rows(std::false_type{});
    else
        rows(std::true_type{});
}

// A block of pairs (i, first_j + b), b < count, the first of index k.
struct row_block {
    std::size_t i, first_j, count, k;
};

constexpr auto no_block_end = [](const row_block&) {};

// Calls pair(p, lane) for each pair of row i, a block at a time, and
// done(block) after each block; r: the columns of f.R from row i on at least;
// careful as with_weights gives it. Without images, and with nothing to do
// at a block's end, the row is one block: its groups follow one another
// without a break.
template <typename Careful, typename Pair, typename Done>
void row_pairs(Careful, const frame_input& f, const atom_columns& r, std::size_t i, Pair pair,
               Done done) {
    const double eps2 = f.eps * f.eps;
    const bool imaged = f.cell != nullptr;
    const std::size_t size =
        imaged || !std::is_same_v<Done, std::decay_t<decltype(no_block_end)>> ? block_size : f.n;
    gradient_block images;
    std::size_t k = row_start(i, f.n);
    for (std::size_t first = i + 1; first < f.n; first += size, k += size) {
        const std::size_t count = std::min(size, f.n - first);
        if (imaged)
            block_differences(f.cell, f.R + 3 * i, f.R + 3 * first, count, columns_of(images));
        if (imaged)
            block_pairs<Careful::value, true>(r, f.R + 3 * i, i, first, count, k, images, eps2,
                                              pair);
        else
            block_pairs<Careful::value, false>(r, f.R + 3 * i, i, first, count, k, images, eps2,
                                               pair);
        done(row_block{i, first, count, k});
    }
}

// J^T dR of a pair of difference d and weight w: w d . e, e = dR[j] - dR[i],
// its column's entries t, -t times dR with t = d w, in fewer operations than
// six products.
inline double jvp_value(double dx, double dy, double dz, double w, double ex, double ey,
                        double ez) {
    return w * ((dx * ex + dy * ey) + dz * ez);
}

template <typename T>
void rows(products::jacobian_vector_product, const frame_input& f, std::size_t first,
          std::size_t last, T* x_dot) {
    const atom_columns r(f.R, first, f.n), dR(f.operand, first, f.n);
    with_weights(f, [&](auto careful) {
        for (std::size_t i = first; i < last && i + 1 < f.n; ++i) {
            const double* const dRi = f.operand + 3 * i;
            row_pairs(
                careful, f, r, i,
                [&dR, dRi, x_dot](const block_pair& p, std::size_t) {
                    x_dot[p.k] = static_cast<T>(
                        jvp_value(p.dx, p.dy, p.dz, p.weight.w, dR.at(0, p.j) - dRi[0],
                                  dR.at(1, p.j) - dRi[1], dR.at(2, p.j) - dRi[2]));
                },
                no_block_end);
        }
    });
}

struct term {
    double x, y, z;
};

// A product per atom over rows [first, last), in pair order: pair (i, j)'s
// term_of(p) is added to atom j's sum where earlier rows left it and
// subtracted from atom i's partial sums of the row, whose totals are added to
// atom i's at the row's end; then done(block). The sums are x of every atom,
// then y, then z: a group of pairs adds to its partners with whole vectors.
template <typename Term, typename Done>
void atom_rows(const frame_input& f, std::size_t first, std::size_t last, double* out, Term term_of,
               Done done) {
    double *const out_x = out, *const out_y = out + f.n, *const out_z = out + 2 * f.n;
    const atom_columns r(f.R, first, f.n);
    with_weights(f, [&](auto careful) {
        for (std::size_t i = first; i < last && i + 1 < f.n; ++i) {
            double x[lanes] = {}, y[lanes] = {}, z[lanes] = {};
            row_pairs(
                careful, f, r, i,
                [&](const block_pair& p, std::size_t lane) {
                    const term e = term_of(p);
                    x[lane] -= e.x, y[lane] -= e.y, z[lane] -= e.z;
                    out_x[p.j] += e.x, out_y[p.j] += e.y, out_z[p.j] += e.z;
                },
                done);
            out_x[i] += total(x), out_y[i] += total(y), out_z[i] += total(z);
        }
    });
}

// The VJP's term of a pair of difference d and weight w: (d w) g.
inline term vjp_term(double dx, double dy, double dz, double w, double g) {
    return {dx * w * g, dy * w * g, dz * w * g};
}
inline term vjp_term(const double* g_of_pairs, const block_pair& p) {
    return vjp_term(p.dx, p.dy, p.dz, p.weight.w, g_of_pairs[p.k]);
}

// The HVP's term of a pair of difference d: g (s (t . v) t - w v) with
// t = d w, v = u[j] - u[i] and s = 3 r (see product_rows).
inline term hvp_term(double dx, double dy, double dz, const pair_weight& weight, double vx,
                     double vy, double vz, double g, double eps2) {
    const auto [w, c2, r] = weight;
    const double tx = dx * w, ty = dy * w, tz = dz * w;
    // Of plain values, which vectorises; the floor holds the pair exactly
    // when it set c2 to eps2.
    const double s = curved(3.0 * r, c2, eps2, w);
    const double along = s * ((tx * vx + ty * vy) + tz * vz);
    return term{g * (along * tx - w * vx), g * (along * ty - w * vy), g * (along * tz - w * vz)};
}

// J g.
void rows(products::vector_jacobian_product, const frame_input& f, std::size_t first,
          std::size_t last, double* grad) {
    atom_rows(
        f, first, last, grad, [g = f.operand](const block_pair& p) { return vjp_term(g, p); },
        no_block_end);
}

// The Hessian of g . x times u, summed as the VJP (see hvp_term).
void rows(products::hessian_vector_product, const frame_input& f, std::size_t first,
          std::size_t last, double* hvp) {
    const double eps2 = f.eps * f.eps;
    const atom_columns u(f.second_operand, first, f.n);
    atom_rows(
        f, first, last, hvp,
        [eps2, g_of_pairs = f.operand, &u, u_rows = f.second_operand](const block_pair& p) {
            const double* const ui = u_rows + 3 * p.i;
            return hvp_term(p.dx, p.dy, p.dz, p.weight, u.at(0, p.j) - ui[0], u.at(1, p.j) - ui[1],
                            u.at(2, p.j) - ui[2], g_of_pairs[p.k], eps2);
        },
        no_block_end);
}

// The cell VJP: the VJP's terms, summed as the VJP's; and each pair's shifts
// n_v and image d, for C and W (see product_rows), summed along the row after
// each block and added to the frame's at the row's end.
void rows(products::cell_vector_jacobian_product, const frame_input& f, std::size_t first,
          std::size_t last, double* out) {
    double* const frame_sums = out + 3 * f.n;  // C, then W, row-major
    double row_cell[cell_values] = {};
    std::size_t row = first;
    const auto end_row = [&] {
        for (std::size_t e = 0; e < cell_values; ++e) frame_sums[e] += row_cell[e], row_cell[e] = 0;
    };
    gradient_block images, along;  // along: g[k] times the pair's derivative along its image
    atom_rows(
        f, first, last, out,
        [&images, &along, g = f.operand](const block_pair& p) {
            const term e = vjp_term(g, p);
            images.x[p.b] = p.dx, images.y[p.b] = p.dy, images.z[p.b] = p.dz;
            along.x[p.b] = -e.x, along.y[p.b] = -e.y, along.z[p.b] = -e.z;
            return e;
        },
        [&](const row_block& block) {
            if (block.i != row) end_row(), row = block.i;
            const double* const ri = f.R + 3 * block.i;
            for (std::size_t b = 0; b < block.count; ++b) {
                const double image[3] = {images.x[b], images.y[b], images.z[b]};
                const double p[3] = {along.x[b], along.y[b], along.z[b]};
                if (f.cell != nullptr) {
                    const double* const rj = f.R + 3 * (block.first_j + b);
                    const double shift[3] = {image[0] - (ri[0] - rj[0]), image[1] - (ri[1] - rj[1]),
                                             image[2] - (ri[2] - rj[2])};
                    for (std::size_t v = 0; v < 3; ++v) {
                        const double n = round_to_integer(dot(shift, f.cell->lattice_duals[v]));
                        for (std::size_t c = 0; c < 3; ++c) row_cell[3 * v + c] += n * p[c];
                    }
                }
                for (std::size_t a = 0; a < 3; ++a)
                    for (std::size_t c = 0; c < 3; ++c) row_cell[9 + 3 * a + c] += image[a] * p[c];
            }
        });
    end_row();
}

// Frames side by side: a product of frames_side_by_side frames without a
// cell, frame q in lane q of every vector, each lane taking the operations of
// its rows (the VJP's and the HVP's of atom_rows) in their order, for the
// same bits. A row's pairs go to atom i's partial sums as there (see lanes),
// each partial sum's pairs in order; atom j's sum takes one term a row, in
// row order. Up to 64 atoms
// they beat the rows on every target, and AVX-512's up to 128 (measured).
constexpr std::size_t side_by_side = frames_side_by_side;
#ifdef __AVX512F__
constexpr std::size_t most_side_by_side_atoms = 128;
#else
constexpr std::size_t most_side_by_side_atoms = 64;
#endif

// Values per atom of frames side by side (three each for n atoms, or none):
// value c of atom a of frame q at [(c n + a) side_by_side + q], zeros where
// no values are given, in room for lane_values(n) doubles.
inline std::size_t lane_values(std::size_t n) { return 3 * n * side_by_side; }
class frame_lanes {
  public:
    frame_lanes(const double* const* frames, std::size_t n, double* room) : n_(n), values_(room) {
        for (std::size_t q = 0; q < side_by_side; ++q)
            for (std::size_t a = 0; a < n; ++a)
                for (std::size_t c = 0; c < 3; ++c)
                    at(c, a)[q] = frames == nullptr ? 0.0 : frames[q][3 * a + c];
    }
    frame_lanes(const frame_lanes&) = delete;
    frame_lanes& operator=(const frame_lanes&) = delete;

    double* at(std::size_t c, std::size_t a) { return values_ + (c * n_ + a) * side_by_side; }
    const double* at(std::size_t c, std::size_t a) const {
        return values_ + (c * n_ + a) * side_by_side;
    }

  private:
    std::size_t n_;
    double* values_;
};

// Room for a group of frames of n atoms side by side: three arrays of values
// per atom, then one row's values per pair, aligned for whole vectors. On the
// heap: at 128 atoms each array takes 24 KB, more than every caller's thread
// may have of stack. Left uninitialised: every value is written before it is
// read.
class side_by_side_room {
  public:
    explicit side_by_side_room(std::size_t n)
        : size_(3 * lane_values(n) + n * side_by_side + 8), values_(new double[size_]) {}
    double* start() {
        void* first = values_.get();
        std::size_t size = size_ * sizeof(double);
        return static_cast<double*>(std::align(64, size - 64, first, size));
    }

  private:
    std::size_t size_;
    std::unique_ptr<double[]> values_;
};

// One partial sum of atom i for frames side by side.
struct lane_sums {
    double x[side_by_side], y[side_by_side], z[side_by_side];
};

// The products that go side by side (see side_by_side_product), the HVP
// where registers hold four lanes or more (SSE2's two-lane ones spill its
// values, and the rows are faster there).
#ifdef __AVX2__
constexpr bool hessian_side_by_side = true;
#else
constexpr bool hessian_side_by_side = false;
#endif
template <typename P>
constexpr bool goes_side_by_side =
    side_by_side_product<P> &&
    (hessian_side_by_side || !std::is_same_v<P, products::hessian_vector_product>);

// Whether frames [0, side_by_side) go side by side: of n atoms (a most), the
// same floor, no cell, and each pair's weight the one division's.
bool fit_side_by_side(const frame_input* frames) {
    const std::size_t n = frames[0].n;
    bool fit = n <= most_side_by_side_atoms;
    for (std::size_t q = 0; q < side_by_side && fit; ++q)
        fit = frames[q].n == n && frames[q].eps == frames[0].eps && frames[q].cell == nullptr &&
              weights_bounded(frames[q]);
    return fit;
}

// Product P per atom of frames [0, side_by_side) that fit side by side, each
// frame's sums into sums (result_size<P>(n) each).
template <typename P>
void side_by_side_sums(const frame_input* frames, double* sums, double* room) {
    constexpr bool hessian = std::is_same_v<P, products::hessian_vector_product>;
    const std::size_t n = frames[0].n;
    const double eps2 = frames[0].eps * frames[0].eps;
    const double *R[side_by_side], *u[side_by_side];
    for (std::size_t q = 0; q < side_by_side; ++q)
        R[q] = frames[q].R, u[q] = frames[q].second_operand;
    const std::size_t values = lane_values(n);
    const frame_lanes r(R, n, room), v(u, hessian ? n : 0, room + values);
    frame_lanes out(nullptr, n, room + 2 * values);
    double* const g = room + 3 * values;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::size_t count = n - i - 1, whole = count - count % lanes, k = row_start(i, n);
        for (std::size_t b = 0; b < count; ++b)
            for (std::size_t q = 0; q < side_by_side; ++q)
                g[b * side_by_side + q] = frames[q].operand[k + b];
        const auto pair = [&](std::size_t b, lane_sums& sum) {
            const std::size_t j = i + 1 + b;
            const double *const xi = r.at(0, i), *const yi = r.at(1, i), *const zi = r.at(2, i);
            const double *const xj = r.at(0, j), *const yj = r.at(1, j), *const zj = r.at(2, j);
            double *const out_x = out.at(0, j), *const out_y = out.at(1, j),
                          *const out_z = out.at(2, j);
            const double* const g_of_pair = g + b * side_by_side;
            QV_INDEPENDENT_LANES for (std::size_t q = 0; q < side_by_side; ++q) {
                const double dx = xi[q] - xj[q], dy = yi[q] - yj[q], dz = zi[q] - zj[q];
                const pair_weight weight = weigh<false>(dx, dy, dz, eps2);
                term e;
                if constexpr (hessian)
                    e = hvp_term(dx, dy, dz, weight, v.at(0, j)[q] - v.at(0, i)[q],
                                 v.at(1, j)[q] - v.at(1, i)[q], v.at(2, j)[q] - v.at(2, i)[q],
                                 g_of_pair[q], eps2);
                else
                    e = vjp_term(dx, dy, dz, weight.w, g_of_pair[q]);
                sum.x[q] -= e.x, sum.y[q] -= e.y, sum.z[q] -= e.z;
                out_x[q] += e.x, out_y[q] += e.y, out_z[q] += e.z;
            }
        };
        lane_sums parts[lanes] = {};
        for (std::size_t group = 0; group < whole; group += lanes)
            for (std::size_t lane = 0; lane < lanes; ++lane) pair(group + lane, parts[lane]);
        for (std::size_t b = whole; b < count; ++b) pair(b, parts[0]);
        for (std::size_t q = 0; q < side_by_side; ++q) {
            double x[lanes], y[lanes], z[lanes];
            for (std::size_t lane = 0; lane < lanes; ++lane)
                x[lane] = parts[lane].x[q], y[lane] = parts[lane].y[q], z[lane] = parts[lane].z[q];
            out.at(0, i)[q] += total(x), out.at(1, i)[q] += total(y), out.at(2, i)[q] += total(z);
        }
    }
    const std::size_t size = result_size<P>(n);
    for (std::size_t q = 0; q < side_by_side; ++q)
        for (std::size_t c = 0; c < 3; ++c)
            for (std::size_t a = 0; a < n; ++a) sums[q * size + c * n + a] = out.at(c, a)[q];
}

// The JVP of frames [0, side_by_side) that fit side by side, each frame's
// values into out (num_pairs(n) each), a row's at a time.
template <typename T>
void side_by_side_jvp(const frame_input* frames, T* out, double* room) {
    const std::size_t n = frames[0].n, m = num_pairs(n);
    const double eps2 = frames[0].eps * frames[0].eps;
    const double *R[side_by_side], *dR[side_by_side];
    for (std::size_t q = 0; q < side_by_side; ++q) R[q] = frames[q].R, dR[q] = frames[q].operand;
    const frame_lanes r(R, n, room), v(dR, n, room + lane_values(n));
    double* const x_dot = room + 2 * lane_values(n);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const std::size_t count = n - i - 1, k = row_start(i, n);
        const double *const xi = r.at(0, i), *const yi = r.at(1, i), *const zi = r.at(2, i);
        const double *const vxi = v.at(0, i), *const vyi = v.at(1, i), *const vzi = v.at(2, i);
        for (std::size_t b = 0; b < count; ++b) {
            const std::size_t j = i + 1 + b;
            const double *const xj = r.at(0, j), *const yj = r.at(1, j), *const zj = r.at(2, j);
            const double *const vxj = v.at(0, j), *const vyj = v.at(1, j), *const vzj = v.at(2, j);
            double* const values = x_dot + b * side_by_side;
            QV_INDEPENDENT_LANES for (std::size_t q = 0; q < side_by_side; ++q) {
                const double dx = xi[q] - xj[q], dy = yi[q] - yj[q], dz = zi[q] - zj[q];
                values[q] = jvp_value(dx, dy, dz, weigh<false>(dx, dy, dz, eps2).w, vxj[q] - vxi[q],
                                      vyj[q] - vyi[q], vzj[q] - vzi[q]);
            }
        }
        for (std::size_t q = 0; q < side_by_side; ++q)
            for (std::size_t b = 0; b < count; ++b)
                out[q * m + k + b] = static_cast<T>(x_dot[b * side_by_side + q]);
    }
}

// Product P of whole frames (see product_frames): side by side where they
// fit, else each by its rows.
template <typename P, typename T>
void whole_frames(const frame_input* frames, std::size_t count, T* out) {
    if (count == 0) return;
    const std::size_t n = frames[0].n, size = result_size<P>(n);
    std::optional<side_by_side_room> room;
    for (std::size_t f = 0; f < count;) {
        if constexpr (goes_side_by_side<P>) {
            if (f + side_by_side <= count && fit_side_by_side(frames + f)) {
                if (!room) room.emplace(n);
                if constexpr (P::result == per::pair)
                    side_by_side_jvp(frames + f, out + f * size, room->start());
                else
                    side_by_side_sums<P>(frames + f, out + f * size, room->start());
                f += side_by_side;
                continue;
            }
        }
        if constexpr (P::result != per::pair) std::fill(out + f * size, out + (f + 1) * size, T{0});
        rows(P{}, frames[f], 0, frames[f].n, out + f * size);
        ++f;
    }
}

// A product's kernels, of rows and of whole frames: in double, and in float
// for one per pair.
template <typename P>
constexpr product_kernels<P> kernels() {
    constexpr auto of = [](const frame_input& f, std::size_t first, std::size_t last,
                           auto* out) noexcept { rows(P{}, f, first, last, out); };
    constexpr auto whole = [](const frame_input* frames, std::size_t count, auto* out) noexcept {
        whole_frames<P>(frames, count, out);
    };
    if constexpr (P::result == per::pair)
        return {{of, whole}, {of, whole}};
    else
        return {{of, whole}, {nullptr, nullptr}};
}

}  // namespace

const product_table product_kernel_table = {
#define QV_PRODUCT_KERNELS(product, ...) kernels<products::product>(),
    QV_PRODUCTS(QV_PRODUCT_KERNELS)
#undef QV_PRODUCT_KERNELS
};

}  // namespace qv::invdist::detail::QV_TARGET
