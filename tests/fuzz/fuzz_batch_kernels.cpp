// Differential fuzzing of the batch row kernels and the minimum image against
// plain scalar references. Every vector target's rows, in double and float,
// write the pairs of a drawn range of rows of a small frame, with or without a
// periodic cell. x, G and the JVP have the bits of each pair taken on its own
// (x without a cell: those of the vector kernel's grouping); float results are
// those bits rounded once, but float x without a cell, which is within 2 float
// ulps and the same on every target. The VJP is within the rounding of its
// sums and the same on every target, in ranges of rows or at once, and so is
// the HVP, against each pair's second derivatives (of its image held fixed,
// at the floor without the part along the pair) in long double. Nothing
// outside a range's outputs changes. The cells are boxes and skewed cells,
// periodic along all their vectors or one or two, and sheared prisms, whose
// reduced vectors leave minimum images beyond every corner of the lattice
// cell around a difference, for the search alone to find; their atoms are
// drawn at such differences from one another too. Each pair's minimum image
// is its difference plus whole periodic vectors, and as short as an
// exhaustive search over the lattice finds, to the rounding of forming it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "fuzz_support.hpp"
#include "internal.hpp"
#include "qv/invdist.hpp"
#include "qv/invdist_batch.hpp"
#include "reference.hpp"

namespace {

using fuzz::bits;
using fuzz::check_guards;
using fuzz::check_untouched;
using fuzz::draw_value;
using fuzz::fail;
using fuzz::kGuard;
using fuzz::kGuardCount;
using fuzz::same;
using qv::invdist::periodic_cell;
namespace detail = qv::invdist::detail;
namespace products = qv::invdist::products;
using qv::invdist::detail::vector_target;
using qv::invdist::detail::vector_targets;

constexpr long double kUnit = 0x1p-53L;  // of a double's rounding

// The pairs of the rows before row i of n atoms.
std::size_t pairs_before(std::size_t i, std::size_t n) { return i * (2 * n - i - 1) / 2; }

// --- Periodic cells and their exhaustive minimum image -----------------------

// The lowest of the cell's three heights over its longest vector (rows of
// v): the volume over the largest face and the longest vector; NaN or 0 when
// the cell is singular.
double height_ratio(const double* v) {
    double volume = 0.0, largest_face = 0.0, longest = 0.0;
    for (std::size_t w = 0; w < 3; ++w) {
        const double* a = v + 3 * ((w + 1) % 3);
        const double* b = v + 3 * ((w + 2) % 3);
        const double face[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                                a[0] * b[1] - a[1] * b[0]};
        if (w == 0) volume = std::fabs(face[0] * v[0] + face[1] * v[1] + face[2] * v[2]);
        largest_face = std::max(largest_face, std::hypot(face[0], face[1], face[2]));
        longest = std::max(longest, std::hypot(v[3 * w], v[3 * w + 1], v[3 * w + 2]));
    }
    return volume / (largest_face * longest);
}

// A drawn cell: its vectors (rows) and which of them repeat; and, when the
// minimum images of some differences lie beyond every corner of the lattice
// cell around them, such a difference (fractions of each vector).
struct drawn_cell {
    double vectors[9];
    bool periodic[3];
    bool has_beyond;
    double beyond[3];
};

// A sheared hexagonal prism: a and b of one length L, 120 degrees apart (b a
// hair longer), and c = a + b (a hair shorter) plus a height from L/2 to 4L
// across their plane. No vector is longer than its sum with or difference
// from another, so the pairwise reduction keeps the three, far from
// orthogonal, while the lattice is the upright prism of a, b and
// w = c - a - b. The difference 1.06 a + 0.76 b - 0.46 c = 0.6 a + 0.3 b -
// 0.46 w, near a corner of the prism of points nearest the origin, is its
// own minimum image: more than one along a, where no corner of the lattice
// cell around it reaches, so only the search finds it. The vectors come in
// a rotated order along rotated axes, which keeps every product of the
// reduction exact.
void draw_sheared_prism(FuzzedDataProvider& data, drawn_cell& cell) {
    const double L = data.ConsumeFloatingPointInRange(0.6, 10.0);
    const double height = L * data.ConsumeFloatingPointInRange(0.5, 4.0);
    const double hair = data.ConsumeFloatingPointInRange(1e-6, 1e-3);
    const double y = L * 0.8660254037844386;  // L sin(120 degrees)
    const double prism[3][3] = {{L, 0.0, 0.0},
                                {-L / 2, (1 + hair / 4) * y, 0.0},
                                {(1 - hair) * L / 2, (1 - hair) * y, height}};
    static constexpr double beyond[3] = {1.06, 0.76, -0.46};
    const int order = data.ConsumeIntegralInRange(0, 2), axes = data.ConsumeIntegralInRange(0, 2);
    for (std::size_t r = 0; r < 3; ++r) {
        const std::size_t v = (r + order) % 3;
        for (std::size_t c = 0; c < 3; ++c) cell.vectors[3 * r + c] = prism[v][(c + axes) % 3];
        cell.periodic[r] = true;
        cell.beyond[r] = beyond[v];
    }
    cell.has_beyond = true;
}

// A box, a skewed cell whose off-diagonal entries are halved until each
// height is at least 1/20 of its longest vector (the diagonal alone is), or
// a sheared prism.
void draw_cell(FuzzedDataProvider& data, drawn_cell& cell) {
    cell = drawn_cell{};
    const int kind = data.ConsumeIntegralInRange(0, 2);
    if (kind == 2) return draw_sheared_prism(data, cell);
    double* const vectors = cell.vectors;
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c)
            vectors[3 * r + c] = r == c      ? data.ConsumeFloatingPointInRange(0.6, 10.0)
                                 : kind == 0 ? 0.0
                                             : data.ConsumeFloatingPointInRange(-10.0, 10.0);
    while (!(height_ratio(vectors) >= 1.0 / 20))
        for (std::size_t e = 0; e < 9; ++e)
            if (e % 4 != 0) vectors[e] *= 0.5;
    const int mask = data.ConsumeBool() ? 7 : data.ConsumeIntegralInRange(1, 6);
    for (std::size_t v = 0; v < 3; ++v) cell.periodic[v] = (mask >> v) & 1;
}

// A fractional coordinate: inside the cell, a few cells out, up to 50 cells
// out, or a multiple of one half, where images tie.
double draw_fraction(FuzzedDataProvider& data) {
    switch (data.ConsumeIntegralInRange(0, 3)) {
        case 0: return data.ConsumeProbability<double>();
        case 1: return data.ConsumeFloatingPointInRange(-3.0, 4.0);
        case 2: return data.ConsumeFloatingPointInRange(-50.0, 50.0);
        default: return data.ConsumeIntegralInRange(-100, 100) / 2.0;
    }
}

// Atoms at drawn fractional coordinates, or whole periodic vectors away from
// an earlier atom (none included: a coincident atom), or, in a cell with a
// difference beyond the corners, as often that difference away (either way,
// within 0.02 of each fraction; input that runs out draws it, the way
// alternating from atom to atom).
std::vector<double> draw_periodic_coordinates(FuzzedDataProvider& data, std::size_t n,
                                              const drawn_cell& cell) {
    std::vector<double> R(3 * n, 0.0);
    for (std::size_t a = 0; a < n; ++a) {
        double* const r = &R[3 * a];
        if (a > 0 && data.ConsumeIntegralInRange(0, 4) < (cell.has_beyond ? 2 : 1)) {
            std::copy_n(&R[3 * data.ConsumeIntegralInRange<std::size_t>(0, a - 1)], 3, r);
            const bool beyond = cell.has_beyond && !data.ConsumeBool();
            const double sign = beyond && data.ConsumeBool() == (a % 2 == 0) ? -1.0 : 1.0;
            for (std::size_t v = 0; v < 3; ++v) {
                double shift = cell.periodic[v] ? data.ConsumeIntegralInRange(-3, 3) : 0;
                if (beyond)
                    shift += sign * cell.beyond[v] + data.ConsumeFloatingPointInRange(-0.02, 0.02);
                for (std::size_t c = 0; c < 3; ++c) r[c] += shift * cell.vectors[3 * v + c];
            }
        } else {
            for (std::size_t v = 0; v < 3; ++v) {
                const double s = draw_fraction(data);
                for (std::size_t c = 0; c < 3; ++c) r[c] += s * cell.vectors[3 * v + c];
            }
        }
    }
    return R;
}

// The periodic vectors as drawn, in long double, and the inverse of their Gram
// matrix, padded with the identity beyond count: coordinates along them of a
// vector's part in their span.
struct lattice {
    std::size_t count = 0;
    long double vectors[3][3] = {};
    long double inverse_gram[3][3] = {};

    lattice(const double* cell, const bool* periodic) {
        for (std::size_t v = 0; v < 3; ++v)
            if (periodic[v]) std::copy_n(cell + 3 * v, 3, vectors[count++]);
        long double gram[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        for (std::size_t u = 0; u < count; ++u)
            for (std::size_t v = 0; v < count; ++v) gram[u][v] = dot(vectors[u], vectors[v]);
        long double cofactor[3][3];
        for (std::size_t r = 0; r < 3; ++r)
            for (std::size_t c = 0; c < 3; ++c) {
                const std::size_t r1 = (r + 1) % 3, r2 = (r + 2) % 3;
                const std::size_t c1 = (c + 1) % 3, c2 = (c + 2) % 3;
                cofactor[r][c] = gram[r1][c1] * gram[r2][c2] - gram[r1][c2] * gram[r2][c1];
            }
        const long double det =
            gram[0][0] * cofactor[0][0] + gram[0][1] * cofactor[0][1] + gram[0][2] * cofactor[0][2];
        for (std::size_t r = 0; r < 3; ++r)
            for (std::size_t c = 0; c < 3; ++c) inverse_gram[r][c] = cofactor[c][r] / det;
    }

    static long double dot(const long double* a, const long double* b) {
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    }

    // q[v] of the part of d in their span, sum of q[v] vectors[v].
    void coordinates(const long double* d, long double* q) const {
        long double along[3] = {0, 0, 0};
        for (std::size_t v = 0; v < count; ++v) along[v] = dot(d, vectors[v]);
        for (std::size_t v = 0; v < 3; ++v) {
            q[v] = 0;
            for (std::size_t u = 0; u < count; ++u) q[v] += inverse_gram[v][u] * along[u];
        }
    }

    long double squared_length_in_span(const long double* d) const {
        static constexpr long double origin[3] = {0, 0, 0};
        long double q[3], part[3];
        coordinates(d, q);
        shifted(origin, q, part);
        return dot(part, part);
    }

    // d + sum of m[v] vectors[v]
    void shifted(const long double* d, const long double* m, long double* out) const {
        for (std::size_t c = 0; c < 3; ++c) {
            out[c] = d[c];
            for (std::size_t v = 0; v < count; ++v) out[c] += m[v] * vectors[v][c];
        }
    }

    // The least squared length of d + sum of m[v] vectors[v] over all integers
    // m[v], searched over every shift that can give an image whose part in the
    // span is at most reach long: its coordinate along v is then at most reach
    // |dual_v| in magnitude, and |dual_v|² = inverse_gram[v][v].
    long double shortest_squared_length(const long double* d, long double reach) const {
        long double q[3], lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        coordinates(d, q);
        for (std::size_t v = 0; v < count; ++v) {
            const long double width = reach * std::sqrt(inverse_gram[v][v]) * (1 + 1e-12L) + 1e-12L;
            lo[v] = std::ceil(-q[v] - width);
            hi[v] = std::floor(-q[v] + width);
        }
        long double best = std::numeric_limits<long double>::infinity();
        long double m[3];
        for (m[0] = lo[0]; m[0] <= hi[0]; ++m[0])
            for (m[1] = lo[1]; m[1] <= hi[1]; ++m[1])
                for (m[2] = lo[2]; m[2] <= hi[2]; ++m[2]) {
                    long double image[3];
                    shifted(d, m, image);
                    best = std::min(best, dot(image, image));
                }
        return best;
    }
};

// The image the kernels take for the pair (ri, rj) is the difference plus
// whole periodic vectors, up to the rounding of forming it: at most sixteen
// roundings (the difference, the shift to the nearest coordinates, the corner,
// the search), each within kUnit of the largest term, the coordinates or a
// shift. Its squared length is the least of all images up to what moving an
// image that far does to a squared length (tie): once for the image returned,
// and for each of two images the kernels compare.
void check_minimum_image(const lattice& cell, const double* ri, const double* rj,
                         const double* image, std::size_t n, std::size_t k) {
    long double d[3], shift[3], largest_i = 0, largest_j = 0;
    for (std::size_t c = 0; c < 3; ++c) {
        if (!std::isfinite(image[c])) fail("minimum image not finite", n, k, image[c], 0.0);
        d[c] = static_cast<long double>(ri[c]) - rj[c];
        shift[c] = image[c] - d[c];
        largest_i = std::max(largest_i, std::fabs(static_cast<long double>(ri[c])));
        largest_j = std::max(largest_j, std::fabs(static_cast<long double>(rj[c])));
    }
    long double scale = largest_i + largest_j;
    long double multiples[3], exact[3];
    cell.coordinates(shift, multiples);
    for (std::size_t v = 0; v < cell.count; ++v) {
        multiples[v] = std::round(multiples[v]);
        long double longest = 0;
        for (std::size_t c = 0; c < 3; ++c)
            longest = std::max(longest, std::fabs(cell.vectors[v][c]));
        scale += (std::fabs(multiples[v]) + 1) * longest;
    }
    cell.shifted(d, multiples, exact);
    const long double rounding = 16 * kUnit * scale;
    for (std::size_t c = 0; c < 3; ++c)
        if (std::fabs(image[c] - exact[c]) > rounding)
            fail("minimum image off the lattice", n, k, image[c], static_cast<double>(exact[c]));
    // The shortest image is no longer than this one, nor than the difference
    // shifted to its nearest coordinates.
    long double nearest[3], q[3];
    cell.coordinates(d, q);
    for (std::size_t v = 0; v < 3; ++v) q[v] = -std::round(q[v]);
    cell.shifted(d, q, nearest);
    const long double reach = std::sqrt(
        std::min(cell.squared_length_in_span(exact), cell.squared_length_in_span(nearest)));
    const long double shortest = cell.shortest_squared_length(d, reach);
    const long double length = static_cast<long double>(image[0]) * image[0] +
                               static_cast<long double>(image[1]) * image[1] +
                               static_cast<long double>(image[2]) * image[2];
    const long double moved = std::sqrt(3.0L) * rounding;
    const long double tie = 2 * (std::sqrt(shortest) + moved) * moved + moved * moved;
    if (length < shortest - tie || length > shortest + 3 * tie)
        fail("minimum image not the shortest", n, k, static_cast<double>(length),
             static_cast<double>(shortest));
}

// --- One frame and what each kernel must give --------------------------------

struct frame {
    std::size_t n, m;
    double eps;
    std::vector<double> R, dR, g, grad;  // grad: what it holds before the VJP or HVP adds
    std::size_t first, last;             // the rows drawn
    std::size_t begin, end;              // their pairs
    const periodic_cell* cell;
    const lattice* exhaustive;  // the cell's, when there is one
};

// The pairs (i, j) of the frame's rows, with their index.
template <typename Use>
void for_pairs(const frame& f, Use use) {
    for (std::size_t i = std::min(f.first, f.n), k = f.begin; i < std::min(f.last, f.n); ++i)
        for (std::size_t j = i + 1; j < f.n; ++j, ++k) use(i, j, k);
}

// The exact inverse distance of a pair from its differences in double, floored
// at |eps| (a NaN distance kept, as the batch functions keep it).
long double exact_inverse_distance(const double* ri, const double* rj, double eps) {
    long double d2 = 0;
    for (std::size_t c = 0; c < 3; ++c) {
        const long double d = ri[c] - rj[c];
        d2 += d * d;
    }
    const long double eps2 = eps * eps;
    return 1 / std::sqrt(d2 <= eps2 ? eps2 : d2);
}

// Whether got is within ulps float ulps of v >= 0 (or both NaN): the spacing
// of floats at v's binade, or of subnormals; beyond the float range infinity is.
bool within_float_ulps(float got, long double v, int ulps) {
    if (std::isnan(v) || std::isnan(got)) return std::isnan(v) && std::isnan(got);
    constexpr long double beyond = 0x1p128L;  // where rounding to float overflows
    if (v >= beyond && std::isinf(got)) return true;
    const long double value = std::isinf(got) ? beyond : got;
    const int binade = std::max(v == 0 ? -126 : std::ilogb(v), -126);
    return std::fabs(value - v) <= ulps * std::ldexp(1.0L, binade - 23);
}

// What the rows must give, over all pairs of the frame (each pair's J column:
// atom i's rows, then atom j's).
struct expected {
    std::vector<double> x, G, J;
    std::vector<long double> x_exact;
    std::vector<long double> x_dot, x_dot_magnitude;  // J^T dR exactly, and its terms' sizes
    std::vector<double> d;                            // each pair's difference, or minimum image
};

expected expect(const frame& f) {
    expected e{std::vector<double>(f.m),      std::vector<double>(3 * f.m),
               std::vector<double>(6 * f.m),  std::vector<long double>(f.m),
               std::vector<long double>(f.m), std::vector<long double>(f.m),
               std::vector<double>(3 * f.m)};
    if (f.cell == nullptr)
        reference::inverse_distance_upper_paired(f.R.data(), f.n, f.eps, e.x.data(),
                                                 reference::nan_distance::kept);
    for (std::size_t i = 0, k = 0; i < f.n; ++i)
        for (std::size_t j = i + 1; j < f.n; ++j, ++k) {
            const double* ri = &f.R[3 * i];
            const double* rj = &f.R[3 * j];
            // In a cell, the pair is its image and the origin.
            double atoms[6] = {ri[0], ri[1], ri[2], rj[0], rj[1], rj[2]};
            if (f.cell != nullptr) {
                qv::invdist::minimum_image(*f.cell, ri, rj, atoms);
                check_minimum_image(*f.exhaustive, ri, rj, atoms, f.n, k);
                std::fill_n(atoms + 3, 3, 0.0);
            }
            for (std::size_t c = 0; c < 3; ++c) e.d[3 * k + c] = atoms[c] - atoms[3 + c];
            double x;
            double* const J = &e.J[6 * k];
            reference::inverse_distance_upper_and_jacobian(atoms, 2, f.eps, &x, J,
                                                           reference::nan_distance::kept);
            if (f.cell != nullptr) e.x[k] = x;
            e.x_exact[k] = exact_inverse_distance(ri, rj, f.eps);
            std::copy_n(J, 3, &e.G[3 * k]);
            for (std::size_t c = 0; c < 6; ++c) {
                const long double term =
                    static_cast<long double>(J[c]) * f.dR[3 * (c < 3 ? i : j) + c % 3];
                e.x_dot[k] += term, e.x_dot_magnitude[k] += std::fabs(term);
            }
        }
    return e;
}

template <typename T>
std::vector<T> guarded(std::size_t count) {
    return std::vector<T>(count + 2 * kGuardCount, static_cast<T>(kGuard));
}

// One target's rows of one type: x, G and the JVP of the frame's rows.
template <typename T>
void check_rows(const frame& f, const expected& e, const std::string& name,
                const vector_target& target, const vector_target& first_target) {
    const bool float_x_apart = sizeof(T) == sizeof(float) && f.cell == nullptr;
    const qv::invdist::frame_input input{f.R.data(), nullptr, f.n, f.eps, f.cell};
    const auto distances = [&](const vector_target& t) {
        std::vector<T> x = guarded<T>(f.m);
        detail::rows_of<products::inverse_distances, T>(t)(input, f.first, f.last,
                                                           x.data() + kGuardCount);
        return x;
    };
    const std::vector<T> x = distances(target);
    check_untouched(x, kGuardCount + f.begin, kGuardCount + f.end, (name + " distances").c_str(),
                    f.n);
    const std::vector<T> first_x = float_x_apart ? distances(first_target) : x;
    for (std::size_t pair = f.begin; pair < f.end; ++pair) {
        const T got = x[kGuardCount + pair];
        const bool right = float_x_apart
                               ? within_float_ulps(static_cast<float>(got), e.x_exact[pair], 2) &&
                                     same(got, first_x[kGuardCount + pair])
                               : same(got, static_cast<T>(e.x[pair]));
        if (!right)
            fail((name + " distances").c_str(), f.n, pair, got,
                 float_x_apart ? static_cast<double>(e.x_exact[pair]) : e.x[pair]);
    }

    std::vector<T> G = guarded<T>(3 * f.m);
    detail::rows_of<products::pair_jacobian, T>(target)(input, f.first, f.last,
                                                        G.data() + kGuardCount);
    const auto jvp = [&](const vector_target& t, auto* type) {
        using U = std::remove_pointer_t<decltype(type)>;
        std::vector<U> x_dot = guarded<U>(f.m);
        detail::rows_of<products::jacobian_vector_product, U>(t)(
            {f.R.data(), f.dR.data(), f.n, f.eps, f.cell}, f.first, f.last,
            x_dot.data() + kGuardCount);
        return x_dot;
    };
    const std::vector<T> x_dot = jvp(target, static_cast<T*>(nullptr));
    const std::vector<double> first_x_dot = jvp(first_target, static_cast<double*>(nullptr));
    check_untouched(G, kGuardCount + 3 * f.begin, kGuardCount + 3 * f.end,
                    (name + " pair jacobian").c_str(), f.n);
    check_untouched(x_dot, kGuardCount + f.begin, kGuardCount + f.end, (name + " jvp").c_str(),
                    f.n);
    for (std::size_t k = f.begin; k < f.end; ++k) {
        for (std::size_t c = 0; c < 3; ++c) {
            const T want = static_cast<T>(e.G[3 * k + c]);
            if (!same(G[kGuardCount + 3 * k + c], want))
                fail((name + " pair jacobian").c_str(), f.n, 3 * k + c, G[kGuardCount + 3 * k + c],
                     want);
        }
        // The JVP: the first target's double rounded once, and that within the
        // rounding of its six terms (their weight formed otherwise than J's,
        // a few units more) of their exact sum, within the double range.
        const double want = first_x_dot[kGuardCount + k];
        if (!same(x_dot[kGuardCount + k], static_cast<T>(want)))
            fail((name + " jvp against the first target").c_str(), f.n, k, x_dot[kGuardCount + k],
                 want);
        constexpr long double N = 12;
        const long double bound = N * kUnit / (1 - N * kUnit) * e.x_dot_magnitude[k] +
                                  N * std::numeric_limits<double>::denorm_min();
        if (e.x_dot_magnitude[k] <= std::numeric_limits<double>::max() / 2 &&
            !(std::fabs(want - e.x_dot[k]) <= bound))
            fail((name + " jvp").c_str(), f.n, k, want, static_cast<double>(e.x_dot[k]));
    }
    // The frame side by side with itself, as whole frames, holds its rows' bits.
    const qv::invdist::frame_input jvp_input{f.R.data(), f.dR.data(), f.n, f.eps, f.cell};
    const std::vector<qv::invdist::frame_input> copies(qv::invdist::frames_side_by_side, jvp_input);
    std::vector<T> whole(copies.size() * f.m), rows(f.m);
    detail::frames_of<products::jacobian_vector_product, T>(target)(copies.data(), copies.size(),
                                                                    whole.data());
    detail::rows_of<products::jacobian_vector_product, T>(target)(jvp_input, 0, f.n, rows.data());
    for (std::size_t q = 0; q < copies.size(); ++q)
        for (std::size_t k = 0; k < f.m; ++k)
            if (!same(whole[q * f.m + k], rows[k]))
                fail((name + " jvp as whole frames").c_str(), f.n, k, whole[q * f.m + k], rows[k]);
}

// grad plus product P (the VJP, J g, or the HVP, with u = dR) of rows
// [first, last), with guard zones.
template <typename P>
std::vector<double> summed(const vector_target& target, const frame& f,
                           std::initializer_list<std::size_t> bounds) {
    // The kernels keep each atom's sums as x of every atom, then y, then z;
    // f.grad and the result are (n, 3), row r = 3 a + c.
    const auto atom_sum = [n = f.n](std::size_t r) { return r % 3 * n + r / 3; };
    std::vector<double> sums = guarded<double>(3 * f.n);
    for (std::size_t r = 0; r < 3 * f.n; ++r) sums[kGuardCount + atom_sum(r)] = f.grad[r];
    for (auto b = bounds.begin(); b + 1 != bounds.end(); ++b)
        detail::rows_of<P, double>(target)(
            {f.R.data(), f.g.data(), f.n, f.eps, f.cell, f.dR.data()}, *b, *(b + 1),
            sums.data() + kGuardCount);
    std::vector<double> grad = sums;
    for (std::size_t r = 0; r < 3 * f.n; ++r)
        grad[kGuardCount + r] = sums[kGuardCount + atom_sum(r)];
    return grad;
}

// Each target's product per atom of the frame's rows, whose exact sums and
// their magnitudes are sum and magnitude, each of values terms and rounded
// within `rounding` units of its magnitude before it is summed: within the
// rounding of its sums, entries without terms unchanged; the same bits (any
// NaN for a NaN) on every target, and in ranges of rows as at once.
template <typename P>
void check_sums(const frame& f, const char* product, const std::vector<long double>& sum,
                const std::vector<long double>& magnitude, const std::vector<std::size_t>& values,
                long double rounding) {
    const std::size_t size = 3 * f.n;
    const std::vector<double> first = summed<P>(vector_targets[0], f, {f.first, f.last});
    for (const auto& target : vector_targets) {
        if (!target.supported()) continue;
        const std::string name = std::string(target.name) + " " + product;
        const std::vector<double> grad = summed<P>(target, f, {f.first, f.last});
        check_guards(grad, size, name.c_str(), f.n);
        for (std::size_t r = 0; r < size; ++r) {
            const double got = grad[kGuardCount + r];
            if (values[r] == 1) {
                if (bits(got) != bits(f.grad[r])) fail(name.c_str(), f.n, r, got, f.grad[r]);
                continue;
            }
            // Any order of summing N values, each term rounded once, is within
            // N units of their magnitude (with the reference's own rounding and
            // subnormal products); beyond the double range nothing is promised.
            const long double N = values[r] + rounding;
            const long double bound = (N * kUnit / (1 - N * kUnit) + N * 0x1p-63L) * magnitude[r] +
                                      N * std::numeric_limits<double>::denorm_min();
            if (magnitude[r] <= std::numeric_limits<double>::max() / 2 &&
                !(std::fabs(got - sum[r]) <= bound))
                fail(name.c_str(), f.n, r, got, static_cast<double>(sum[r]));
            if (!same(got, first[kGuardCount + r]))
                fail((name + " against the first target").c_str(), f.n, r, got,
                     first[kGuardCount + r]);
        }
        const std::size_t lo = std::min(f.first, f.n), hi = std::max(lo, std::min(f.last, f.n));
        const std::vector<double> at_once = summed<P>(target, f, {0, f.n});
        const std::vector<double> in_ranges = summed<P>(target, f, {0, lo, hi, f.n});
        for (std::size_t r = 0; r < size; ++r)
            if (!same(in_ranges[kGuardCount + r], at_once[kGuardCount + r]))
                fail((name + " in ranges of rows").c_str(), f.n, r, in_ranges[kGuardCount + r],
                     at_once[kGuardCount + r]);
        // The frame side by side with itself, as whole frames, holds its rows' bits.
        const qv::invdist::frame_input input{f.R.data(), f.g.data(), f.n,
                                             f.eps,      f.cell,     f.dR.data()};
        const std::vector<qv::invdist::frame_input> copies(qv::invdist::frames_side_by_side, input);
        std::vector<double> whole(copies.size() * size), rows(size, 0.0);
        detail::frames_of<P, double>(target)(copies.data(), copies.size(), whole.data());
        detail::rows_of<P, double>(target)(input, 0, f.n, rows.data());
        for (std::size_t q = 0; q < copies.size(); ++q)
            for (std::size_t e = 0; e < size; ++e)
                if (!same(whole[q * size + e], rows[e]))
                    fail((name + " as whole frames").c_str(), f.n, e, whole[q * size + e], rows[e]);
    }
}

// The exact sums of terms of the frame's rows, beside what grad held before,
// and their magnitudes and counts, from each pair's atom-j terms (atom i's
// their negatives): term(i, j, k, out, size) writes the three and their
// magnitudes.
template <typename Term>
void check_product(const frame& f, const char* product, long double rounding, Term term,
                   void (*check)(const frame&, const char*, const std::vector<long double>&,
                                 const std::vector<long double>&, const std::vector<std::size_t>&,
                                 long double)) {
    const std::size_t size = 3 * f.n;
    std::vector<long double> sum(f.grad.begin(), f.grad.end()), magnitude(size);
    std::vector<std::size_t> values(size, 1);
    for (std::size_t r = 0; r < size; ++r) magnitude[r] = std::fabs(sum[r]);
    for_pairs(f, [&](std::size_t i, std::size_t j, std::size_t k) {
        long double terms[3], sizes[3];
        term(i, j, k, terms, sizes);
        for (std::size_t c = 0; c < 3; ++c) {
            sum[3 * j + c] += terms[c], sum[3 * i + c] -= terms[c];
            magnitude[3 * j + c] += sizes[c], magnitude[3 * i + c] += sizes[c];
            ++values[3 * j + c], ++values[3 * i + c];
        }
    });
    check(f, product, sum, magnitude, values, rounding);
}

// The VJP's terms are J's entries times g, each rounded once; the HVP's each
// take some twenty roundings of the parts of its magnitude (the weight, the
// gradient, the factor 3 r, v, the dot product and the rest).
void check_vjp(const frame& f, const expected& e) {
    check_product(
        f, "vjp", 0,
        [&](std::size_t, std::size_t, std::size_t k, long double* terms, long double* sizes) {
            for (std::size_t c = 0; c < 3; ++c) {
                terms[c] = static_cast<long double>(e.J[6 * k + 3 + c]) * f.g[k];
                sizes[c] = std::fabs(terms[c]);
            }
        },
        check_sums<products::vector_jacobian_product>);
}

void check_hvp(const frame& f, const expected& e) {
    check_product(
        f, "hvp", 32,
        [&](std::size_t i, std::size_t j, std::size_t k, long double* terms, long double* sizes) {
            double v[3];
            for (std::size_t c = 0; c < 3; ++c) v[c] = f.dR[3 * j + c] - f.dR[3 * i + c];
            reference::hessian_vector_term(&e.d[3 * k], f.eps, f.g[k], v, terms, sizes);
        },
        check_sums<products::hessian_vector_product>);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    frame f{};
    f.n = data.ConsumeIntegralInRange<std::size_t>(0, 40);
    f.m = qv::invdist::num_pairs(f.n);
    f.eps = data.ConsumeBool() ? 1e-12 : draw_value(data);
    f.first = data.ConsumeIntegralInRange<std::size_t>(0, f.n);
    f.last = data.ConsumeIntegralInRange<std::size_t>(f.first, f.n + 1);
    f.begin = pairs_before(std::min(f.first, f.n), f.n);
    f.end = pairs_before(std::max(std::min(f.first, f.n), std::min(f.last, f.n)), f.n);
    drawn_cell drawn;
    periodic_cell cell;
    std::optional<lattice> exhaustive;
    if (data.ConsumeBool()) {
        draw_cell(data, drawn);
        if (!qv::invdist::make_periodic_cell(drawn.vectors, drawn.periodic, cell))
            fail("cell refused", 0, 0, height_ratio(drawn.vectors), 0.0);
        f.cell = &cell;
        f.exhaustive = &exhaustive.emplace(drawn.vectors, drawn.periodic);
        f.R = draw_periodic_coordinates(data, f.n, drawn);
    } else {
        f.R = fuzz::draw_coordinates(data, f.n);
    }
    for (auto* values : {&f.dR, &f.grad})
        for (std::size_t r = 0; r < 3 * f.n; ++r) values->push_back(draw_value(data));
    for (std::size_t k = 0; k < f.m; ++k) f.g.push_back(draw_value(data));

    const expected e = expect(f);
    for (const auto& target : vector_targets) {
        if (!target.supported()) continue;
        check_rows<double>(f, e, target.name, target, vector_targets[0]);
        check_rows<float>(f, e, std::string(target.name) + " float", target, vector_targets[0]);
    }
    check_vjp(f, e);
    check_hvp(f, e);
    return 0;
}
