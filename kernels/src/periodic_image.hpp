// Minimum images of pair differences, shared by the per-target row kernels and
// the baseline entry points. Internal linkage, as in pair_math.hpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "qv/invdist_batch.hpp"

namespace qv::invdist {
namespace {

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

// An image of a difference and its squared length.
struct image {
    double x, y, z;
    double squared_length;
};

// The shortest image among the corners of the lattice cell around d: with
// d's coordinates q_v along the periodic vectors, the images d + sum of
// (e_v s_v - n_v) vectors[v], n_v the integer nearest q_v, e_v in {0, 1} and
// s_v = ±1 against the sign of q_v - n_v. With d' = d - sum n_v vectors[v],
// their squared lengths less |d'|² are sum e_v a_v + sum over u < v of
// e_u e_v c_uv, a_v = 2 s_v d' . vectors[v] + |vectors[v]|²,
// c_uv = 2 s_u s_v vectors[u] . vectors[v]; the first least of them is taken,
// and its image formed. Any other image has a coordinate of at least 1 in
// magnitude along some vector v, so it is at least as long as the cell's
// height across v: a corner no longer than the lowest height
// (cell.certain_radius_squared) is the minimum image. Without a branch, so
// that blocks of pairs run it in vector lanes; unused vectors are zero.
inline image shortest_corner(const periodic_cell& cell, double dx, double dy, double dz) {
    double n[3], s[3];
    for (std::size_t v = 0; v < 3; ++v) {
        const double* const dual = cell.duals[v];
        const double q = dx * dual[0] + dy * dual[1] + dz * dual[2];
        n[v] = nearest_integer_in_lanes(q);
        s[v] = std::copysign(1.0, n[v] - q);
    }
    for (std::size_t v = 0; v < 3; ++v) {
        dx -= n[v] * cell.vectors[v][0];
        dy -= n[v] * cell.vectors[v][1];
        dz -= n[v] * cell.vectors[v][2];
    }
    double a[3];
    for (std::size_t v = 0; v < 3; ++v) {
        const double* const vector = cell.vectors[v];
        const double along = dx * vector[0] + dy * vector[1] + dz * vector[2];
        a[v] = 2.0 * (s[v] * along) + cell.gram[v][v];
    }
    const double c01 = (s[0] * s[1]) * (2.0 * cell.gram[0][1]);
    const double c02 = (s[0] * s[2]) * (2.0 * cell.gram[0][2]);
    const double c12 = (s[1] * s[2]) * (2.0 * cell.gram[1][2]);
    // The first least change, and the multiples m_v = e_v s_v of its corner.
    double least = 0.0, m0 = 0.0, m1 = 0.0, m2 = 0.0;
    const auto consider = [&](double change, bool e0, bool e1, bool e2) {
        const bool shorter = change < least;
        least = shorter ? change : least;
        m0 = shorter ? (e0 ? s[0] : 0.0) : m0;
        m1 = shorter ? (e1 ? s[1] : 0.0) : m1;
        m2 = shorter ? (e2 ? s[2] : 0.0) : m2;
    };
    const double both01 = (a[0] + a[1]) + c01;
    consider(a[0], true, false, false);
    consider(a[1], false, true, false);
    consider(both01, true, true, false);
    consider(a[2], false, false, true);
    consider((a[0] + a[2]) + c02, true, false, true);
    consider((a[1] + a[2]) + c12, false, true, true);
    consider(((both01 + a[2]) + c02) + c12, true, true, true);
    const double m[3] = {m0, m1, m2};
    for (std::size_t v = 0; v < 3; ++v) {
        dx += m[v] * cell.vectors[v][0];
        dy += m[v] * cell.vectors[v][1];
        dz += m[v] * cell.vectors[v][2];
    }
    return {dx, dy, dz, dx * dx + dy * dy + dz * dz};
}

// The search over all shifts for a minimum image that shortest_corner could
// not be sure of. A shorter image d' has the same part across the periodic
// vectors' span as d, so its part within it is no longer than d's, d_par:
// |d' . duals[v]| <= |d_par| |duals[v]|; and no minimum image has a
// coordinate beyond cell.search_widths[v]. Both bound the shifts m_v to try,
// the tighter counting; the margins cover rounding.
inline void search_shorter_image(const periodic_cell& cell, double best, double* d) {
    const std::size_t p = cell.count;
    const double base[3] = {d[0], d[1], d[2]};
    double s[3] = {0.0, 0.0, 0.0}, within[3] = {0.0, 0.0, 0.0};
    for (std::size_t v = 0; v < p; ++v) {
        s[v] = dot(base, cell.duals[v]);
        // Beyond 2^51 cells (or NaN) no shift can be counted: the corner stays.
        if (!(std::fabs(s[v]) < 2251799813685248.0)) return;
        for (int c = 0; c < 3; ++c) within[c] += s[v] * cell.vectors[v][c];
    }
    const double reach = std::sqrt(std::min(dot(within, within), best)) * (1.0 + 1e-9);
    double lo[3] = {0.0, 0.0, 0.0}, hi[3] = {0.0, 0.0, 0.0};
    for (std::size_t v = 0; v < p; ++v) {
        const double width = std::min(reach * cell.dual_lengths[v] + 1e-9, cell.search_widths[v]);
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

// minimum_image, in place on the difference d: in a box, each axis wrapped;
// else the shortest corner, searched beyond when it is not certain.
inline void image_of(const periodic_cell& cell, double* d) {
    if (cell.orthorhombic) {
        for (std::size_t v = 0; v < cell.count; ++v) {
            const std::size_t c = cell.axes[v];
            d[c] = wrapped(d[c], cell.vectors[v][c], cell.duals[v][c]);
        }
        return;
    }
    const image corner = shortest_corner(cell, d[0], d[1], d[2]);
    d[0] = corner.x, d[1] = corner.y, d[2] = corner.z;
    if (!(corner.squared_length <= cell.certain_radius_squared))
        search_shorter_image(cell, corner.squared_length, d);
}

}  // namespace
}  // namespace qv::invdist
