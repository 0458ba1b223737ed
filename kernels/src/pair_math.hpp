// Arithmetic of one pair, shared by the kernels. Everything here has internal
// linkage: the file is compiled into translation units built for different
// instruction sets, whose copies must never be merged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv::invdist {
namespace {

// Squared distance of a pair evaluated on its own. (Pairs evaluated two by two
// in vector lanes group it as (dy² + dz²) + dx² instead.)
inline double squared_distance_alone(double dx, double dy, double dz) {
    return (dx * dx + dz * dz) + dy * dy;
}

// What the floor makes of a NaN squared distance: invdist_repr floors it, so x
// stays finite; the batch functions keep it, so that a diverged geometry shows
// as NaN in x and in every product the pair enters.
enum class nan_distance { floored, kept };

// Whether the floor holds a pair: d2 not above eps2, and for a NaN d2 as the
// policy says (one comparison either way: unordered or ordered; kept, a NaN
// eps2 floors nothing, which the bindings never pass).
template <nan_distance nan = nan_distance::floored>
inline bool floored(double d2, double eps2) {
    if constexpr (nan == nan_distance::floored)
        return !(d2 > eps2);
    else
        return d2 <= eps2;
}

// The floor: d2 unless the floor holds it. The floor that keeps a NaN is
// written as a maximum, which x86 takes in one instruction that returns its
// second operand, d2, for a NaN; where d2 equals eps2 both are one value.
template <nan_distance nan = nan_distance::floored>
inline double clamp_squared(double d2, double eps2) {
    if constexpr (nan == nan_distance::kept)
        return eps2 > d2 ? eps2 : d2;
    else
        return floored<nan>(d2, eps2) ? eps2 : d2;
}

// Correctly rounded square root, then a correctly rounded division. The
// builtin, not std::sqrt: an out-of-line copy of std::sqrt compiled for a
// wider target could be the one the linker keeps for every target.
inline double inverse_sqrt(double c) { return 1.0 / __builtin_sqrt(c); }

// The inverse distance of a pair evaluated on its own.
template <nan_distance nan = nan_distance::floored>
inline double inverse_distance_alone(double dx, double dy, double dz, double eps2) {
    return inverse_sqrt(clamp_squared<nan>(squared_distance_alone(dx, dy, dz), eps2));
}

// The weight w = 1/r³ of a pair's gradient d w, from its inverse distance and
// floored squared distance: every entry of J and G is formed this way, which
// is why they share their bits. (The products form a / r³ by one division
// instead, see batch_kernel.cpp.)
inline double gradient_weight(double inverse, double c2) { return inverse / c2; }

// The factor s = 3 r of the curvature of a pair's gradient t = d w (the
// derivative of t along v is w v - s (t . v) t) where the pair has one: 0 for
// a pair the floor holds, whose w is constant, and for one whose w is 0 (its
// squared distance overflows, or w underflows), whose t is 0 already. (A
// choice of plain values, like the floor's, for loops that vectorise.) Only
// the batch functions curve, so a NaN d2 keeps its NaN factor.
inline double curved(double factor, double d2, double eps2, double w) {
    // The choice as a mask of the factor's bits: a loop of it has no branch
    // and no floating-point operation that only some lanes would make.
    const std::uint64_t kept = static_cast<std::uint64_t>(!floored<nan_distance::kept>(d2, eps2)) &
                               static_cast<std::uint64_t>(w != 0.0);
    std::uint64_t bits;
    std::memcpy(&bits, &factor, sizeof bits);
    bits &= std::uint64_t{0} - kept;
    std::memcpy(&factor, &bits, sizeof bits);
    return factor;
}

// One pair's Jacobian terms, computed by the same operations wherever the pair
// is met.
struct pair_terms {
    double inverse;
    double gradient[3];  // d * w, w = 1/r³: the entries of the pair's second atom
};

template <nan_distance nan = nan_distance::floored>
inline pair_terms terms_of_pair(const double* ri, const double* rj, double eps2) {
    const double dx = ri[0] - rj[0], dy = ri[1] - rj[1], dz = ri[2] - rj[2];
    const double c2 = clamp_squared<nan>(squared_distance_alone(dx, dy, dz), eps2);
    const double inverse = inverse_sqrt(c2);
    const double w = gradient_weight(inverse, c2);
    return {inverse, {dx * w, dy * w, dz * w}};
}

}  // namespace
}  // namespace qv::invdist
