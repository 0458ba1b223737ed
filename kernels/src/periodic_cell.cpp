// Periodic cells: their reduction, the bounds of the minimum-image search
// and the checks on coordinates; the images themselves are in
// periodic_image.hpp.
#include <algorithm>
#include <cmath>

#include "periodic_image.hpp"
#include "qv/invdist_batch.hpp"

namespace qv::invdist {
namespace {

// The lowest height of the cell across each of its periodic vectors v,
// squared: 1 / |duals[v]|², less a margin for rounding.
double certain_radius_squared(const periodic_cell& cell) {
    double highest_dual = 0.0;
    for (std::size_t v = 0; v < cell.count; ++v)
        highest_dual = std::max(highest_dual, cell.dual_lengths[v]);
    return cell.count == 0 ? 0.0 : (1.0 - 1e-9) / (highest_dual * highest_dual);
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

// Bounds on the coordinates q_v of a minimum image d along the reduced
// periodic vectors, and the most images the search then compares. d is no
// longer than d -+ vectors[u], so |d . vectors[u]| <= gram[u][u] / 2, and
// q_v = sum over u of (duals[v] . duals[u]) (d . vectors[u]), the duals'
// products being the inverse Gram matrix. The search starts from an image
// whose part within the periodic vectors' span is no longer than half their
// summed lengths (twice that for rounding at 2^40 cells), which bounds q_v
// too; the tighter bound of the two counts.
void set_search_bounds(periodic_cell& cell) {
    double half_diameter = 0.0;
    for (std::size_t u = 0; u < cell.count; ++u) half_diameter += 0.5 * std::sqrt(cell.gram[u][u]);
    cell.search_images = 1.0;
    for (std::size_t v = 0; v < cell.count; ++v) {
        double voronoi = 0.0;
        for (std::size_t u = 0; u < cell.count; ++u)
            voronoi += 0.5 * std::fabs(dot(cell.duals[v], cell.duals[u])) * cell.gram[u][u];
        cell.search_widths[v] = voronoi * (1.0 + 1e-9) + 1e-9;
        const double width =
            std::min(cell.search_widths[v], 2.0 * half_diameter * cell.dual_lengths[v] + 1e-9);
        cell.search_images *= std::floor(2.0 * width) + 1.0;
    }
}

// Whether the count periodic vectors are linearly independent, to within
// rounding of their products: the length, area or volume they span against
// the product of their lengths (an infinite entry fails too).
bool independent(const double (*vectors)[3], std::size_t count) {
    const double* a = vectors[0];
    const double* b = vectors[1];
    const double* c = vectors[2];
    const double across[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                              a[0] * b[1] - a[1] * b[0]};
    const double spanned = count == 1   ? std::sqrt(dot(a, a))
                           : count == 2 ? std::sqrt(dot(across, across))
                                        : std::fabs(dot(across, c));
    double scale = 1.0;
    for (std::size_t v = 0; v < count; ++v) scale *= std::sqrt(dot(vectors[v], vectors[v]));
    return count == 0 || spanned > 1e-12 * scale;
}

}  // namespace

bool make_periodic_cell(const double* cell, const bool* periodic, periodic_cell& out) noexcept {
    periodic_cell result{};
    bool unknown = false;  // a NaN entry in a periodic vector
    for (std::size_t v = 0; v < 3; ++v) {
        if (!periodic[v]) continue;  // an aperiodic vector is never read: zero, say, as in ASE
        for (std::size_t c = 0; c < 3; ++c) unknown = unknown || std::isnan(cell[3 * v + c]);
        result.axes[result.count] = v;
        std::copy(cell + 3 * v, cell + 3 * v + 3, result.vectors[result.count++]);
    }
    if (unknown) {
        // Every image is unknown: a box whose wrapping makes each difference NaN.
        periodic_cell nan_box{};
        nan_box.count = result.count;
        nan_box.orthorhombic = true;
        nan_box.search_images = 1.0;
        for (std::size_t r = 0; r < result.count; ++r) {
            const std::size_t v = nan_box.axes[r] = result.axes[r];
            nan_box.vectors[r][v] = nan_box.duals[r][v] = std::nan("");
        }
        out = nan_box;
        return true;
    }
    if (!independent(result.vectors, result.count)) return false;
    // duals = (V V^T)^-1 V for the periodic vectors V, by Gauss-Jordan
    // elimination on [V V^T | V]; the Gram matrix of independent vectors is
    // positive definite, so no pivoting is needed.
    const std::size_t p = result.count;
    reduce(result.vectors, p);
    double gram[3][3], rhs[3][3];
    for (std::size_t r = 0; r < p; ++r) {
        for (std::size_t q = 0; q < p; ++q) gram[r][q] = dot(result.vectors[r], result.vectors[q]);
        std::copy(gram[r], gram[r] + p, result.gram[r]);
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
    result.certain_radius_squared = certain_radius_squared(result);
    set_search_bounds(result);
    // A box: each periodic vector along its own axis (the aperiodic ones do not count).
    result.orthorhombic = true;
    for (std::size_t r = 0; r < p; ++r)
        for (std::size_t c = 0; c < 3; ++c)
            if (c != result.axes[r] && cell[3 * result.axes[r] + c] != 0.0)
                result.orthorhombic = false;
    out = result;
    return true;
}

void minimum_image(const periodic_cell& cell, const double* ri, const double* rj,
                   double* d) noexcept {
    d[0] = ri[0] - rj[0], d[1] = ri[1] - rj[1], d[2] = ri[2] - rj[2];
    image_of(cell, d);
}

bool within_exact_reach(const periodic_cell& cell, const double* R, std::size_t n) noexcept {
    constexpr double reach = 1099511627776.0;  // 2^40
    for (std::size_t v = 0; v < cell.count; ++v) {
        double lowest = HUGE_VAL, highest = -HUGE_VAL;
        for (std::size_t a = 0; a < n; ++a) {
            const double q = dot(R + 3 * a, cell.duals[v]);
            lowest = std::min(lowest, q);  // a NaN q changes neither
            highest = std::max(highest, q);
        }
        if (highest - lowest > reach) return false;
    }
    return true;
}

}  // namespace qv::invdist
