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

// Images of a difference and their squared lengths. The functions below
// work without a branch, so that blocks of pairs run them in vector lanes;
// unused vectors of the cell are zero.
struct image {
    double x, y, z;
    double squared_length;
};

// The image with coordinates in [-1/2, 1/2] along the periodic vectors, by
// rounding them one vector after the other.
inline image rounded_image(const periodic_cell& cell, double dx, double dy, double dz) {
    for (std::size_t v = 0; v < 3; ++v) {
        const double* const dual = cell.duals[v];
        const double* const vector = cell.vectors[v];
        const double shift = -nearest_integer_in_lanes(dx * dual[0] + dy * dual[1] + dz * dual[2]);
        dx += shift * vector[0];
        dy += shift * vector[1];
        dz += shift * vector[2];
    }
    return {dx, dy, dz, dx * dx + dy * dy + dz * dz};
}

// The shortest image among the corners of the lattice cell around a rounded
// image d: the 2^p images d + sum of e_v t_v, e_v in {0, 1}, t_v = s_v
// vectors[v] with s_v = ±1 against d's coordinate along vector v. Their
// squared lengths less |d|² are sum e_v a_v + sum over u < v of e_u e_v c_uv,
// a_v = 2 d . t_v + |t_v|², c_uv = 2 t_u . t_v; the first least of them is
// taken, and its image formed. Any other image has a coordinate of at least 1
// in magnitude along some vector v, so it is at least as long as the cell's
// height across v: a corner no longer than the lowest height
// (cell.certain_radius_squared) is the minimum image.
inline image shortest_corner(const periodic_cell& cell, const image& d) {
    double s[3], a[3];
    for (std::size_t v = 0; v < 3; ++v) {
        const double* const dual = cell.duals[v];
        const double* const vector = cell.vectors[v];
        s[v] = d.x * dual[0] + d.y * dual[1] + d.z * dual[2] >= 0.0 ? -1.0 : 1.0;
        const double along = d.x * vector[0] + d.y * vector[1] + d.z * vector[2];
        a[v] = 2.0 * (s[v] * along) + cell.gram[v][v];
    }
    const double c01 = (s[0] * s[1]) * (2.0 * cell.gram[0][1]);
    const double c02 = (s[0] * s[2]) * (2.0 * cell.gram[0][2]);
    const double c12 = (s[1] * s[2]) * (2.0 * cell.gram[1][2]);
    double least = 0.0, corner = 0.0;  // corner: sum of e_v 2^v
    const auto consider = [&](double change, double which) {
        const bool shorter = change < least;
        least = shorter ? change : least;
        corner = shorter ? which : corner;
    };
    const double both01 = (a[0] + a[1]) + c01;
    consider(a[0], 1.0);
    consider(a[1], 2.0);
    consider(both01, 3.0);
    consider(a[2], 4.0);
    consider((a[0] + a[2]) + c02, 5.0);
    consider((a[1] + a[2]) + c12, 6.0);
    consider(((both01 + a[2]) + c02) + c12, 7.0);
    const double e2 = corner >= 4.0 ? 1.0 : 0.0;
    const double low = corner - 4.0 * e2;
    const double e1 = low >= 2.0 ? 1.0 : 0.0;
    const double m[3] = {(low - 2.0 * e1) * s[0], e1 * s[1], e2 * s[2]};
    double x = d.x, y = d.y, z = d.z;
    for (std::size_t v = 0; v < 3; ++v) {
        x += m[v] * cell.vectors[v][0];
        y += m[v] * cell.vectors[v][1];
        z += m[v] * cell.vectors[v][2];
    }
    return {x, y, z, x * x + y * y + z * z};
}

// The search over all shifts for a minimum image that shortest_corner could
// not be sure of: a shorter image d' has |d' . duals[v]| <= |d'| |duals[v]| <=
// |d| |duals[v]| for each v, which bounds the shifts m_v to try. The margins
// cover rounding.
inline void search_shorter_image(const periodic_cell& cell, double best, double* d) {
    const std::size_t p = cell.count;
    const double base[3] = {d[0], d[1], d[2]};
    const double reach = std::sqrt(best) * (1.0 + 1e-9);
    double lo[3] = {0.0, 0.0, 0.0}, hi[3] = {0.0, 0.0, 0.0};
    for (std::size_t v = 0; v < p; ++v) {
        const double s = dot(base, cell.duals[v]);
        const double width = reach * cell.dual_lengths[v] + 1e-9;
        lo[v] = ceil_of(-s - width);
        hi[v] = floor_of(-s + width);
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
    const image corner = shortest_corner(cell, rounded_image(cell, d[0], d[1], d[2]));
    d[0] = corner.x, d[1] = corner.y, d[2] = corner.z;
    if (!(corner.squared_length <= cell.certain_radius_squared))
        search_shorter_image(cell, corner.squared_length, d);
}

}  // namespace
}  // namespace qv::invdist
