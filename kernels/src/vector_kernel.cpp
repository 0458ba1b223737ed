// The vector kernel, compiled once per target: QV_TARGET names the target's
// namespace, and the compiler flags decide which instructions are available.
// Two pairs of a row are evaluated in the lanes of a 128-bit vector; with
// AVX2, two such couples at a time in a 256-bit vector (the avx512f target,
// whose flags imply AVX2, runs that branch too). Each pair is computed
// by the same operations either way, so every target gives the same bits.
// Float rows take the same squared distances, from atom coordinates copied into
// columns, and invert their square roots in float lanes, four or (with AVX2)
// eight at a time.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "internal.hpp"
#include "pair_math.hpp"

namespace qv::invdist::detail::QV_TARGET {
namespace {

bool overlaps(const double* a, std::size_t a_count, const double* b, std::size_t b_count) {
    const auto a_begin = reinterpret_cast<std::uintptr_t>(a);
    const auto b_begin = reinterpret_cast<std::uintptr_t>(b);
    return a_begin < b_begin + b_count * sizeof(double) &&
           b_begin < a_begin + a_count * sizeof(double);
}

// The floored squared distances of the differences in the lanes, grouped as
// (dy² + dz²) + dx². max(d2, eps2) floors a NaN d2 (maxpd returns its second
// operand unless the first is greater), max(eps2, d2) keeps it: the same
// instruction either way.
template <nan_distance nan>
inline __m128d floored_squares(__m128d dx, __m128d dy, __m128d dz, __m128d eps2) {
    const __m128d d2 =
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(dy, dy), _mm_mul_pd(dz, dz)), _mm_mul_pd(dx, dx));
    return nan == nan_distance::floored ? _mm_max_pd(d2, eps2) : _mm_max_pd(eps2, d2);
}
#if defined(__AVX2__)
template <nan_distance nan>
inline __m256d floored_squares(__m256d dx, __m256d dy, __m256d dz, __m256d eps2) {
    const __m256d d2 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dy, dy), _mm256_mul_pd(dz, dz)),
                                     _mm256_mul_pd(dx, dx));
    return nan == nan_distance::floored ? _mm256_max_pd(d2, eps2) : _mm256_max_pd(eps2, d2);
}
#endif

// The floored squared distances of two pairs (i, j) and (i, j+1); atom j's
// coordinates start at a.
template <nan_distance nan>
inline __m128d couple_squared(const double* a, __m128d xi, __m128d yi, __m128d zi, __m128d eps2) {
    const __m128d dx = _mm_sub_pd(xi, _mm_set_pd(a[3], a[0]));
    const __m128d dy = _mm_sub_pd(yi, _mm_set_pd(a[4], a[1]));
    const __m128d dz = _mm_sub_pd(zi, _mm_set_pd(a[5], a[2]));
    return floored_squares<nan>(dx, dy, dz, eps2);
}

// The inverse distances of those two pairs.
template <nan_distance nan>
inline __m128d couple(const double* a, __m128d xi, __m128d yi, __m128d zi, __m128d eps2) {
    return _mm_div_pd(_mm_set1_pd(1.0), _mm_sqrt_pd(couple_squared<nan>(a, xi, yi, zi, eps2)));
}

#if defined(__AVX2__)
// Atoms j ... j+3 as x, y and z lanes: their twelve coordinates, from a on,
// come in as three loads and are regrouped.
struct four_atoms {
    __m256d x, y, z;
};
inline four_atoms four_atoms_at(const double* a) {
    const __m256d v0 = _mm256_loadu_pd(a);      // x0 y0 z0 x1
    const __m256d v1 = _mm256_loadu_pd(a + 4);  // y1 z1 x2 y2
    const __m256d v2 = _mm256_loadu_pd(a + 8);  // z2 x3 y3 z3
    const __m256d x0y0x2y2 = _mm256_permute2f128_pd(v0, v1, 0x30);
    const __m256d z0x1z2x3 = _mm256_permute2f128_pd(v0, v2, 0x21);
    const __m256d y1z1y3z3 = _mm256_permute2f128_pd(v1, v2, 0x30);
    return {_mm256_blend_pd(x0y0x2y2, z0x1z2x3, 0b1010),
            _mm256_shuffle_pd(x0y0x2y2, y1z1y3z3, 0b0101),
            _mm256_blend_pd(z0x1z2x3, y1z1y3z3, 0b1010)};
}

// Two couples: pairs (i, j) ... (i, j+3), atom j's coordinates from a on.
template <nan_distance nan>
inline __m256d two_couples_squared(const double* a, __m256d xi, __m256d yi, __m256d zi,
                                   __m256d eps2) {
    const four_atoms atoms = four_atoms_at(a);
    const __m256d dx = _mm256_sub_pd(xi, atoms.x);
    const __m256d dy = _mm256_sub_pd(yi, atoms.y);
    const __m256d dz = _mm256_sub_pd(zi, atoms.z);
    return floored_squares<nan>(dx, dy, dz, eps2);
}

template <nan_distance nan>
inline __m256d two_couples(const double* a, __m256d xi, __m256d yi, __m256d zi, __m256d eps2) {
    return _mm256_div_pd(_mm256_set1_pd(1.0),
                         _mm256_sqrt_pd(two_couples_squared<nan>(a, xi, yi, zi, eps2)));
}
#endif

// Row i, pair after pair: atom j is read only after the entry of the pair
// before it has been stored, so an output segment that overlaps the
// coordinates gives the strictly sequential result.
template <nan_distance nan>
void inverse_distance_row_sequential(const double* R, std::size_t i, std::size_t n, double eps2,
                                     double* out) {
    const double xi = R[3 * i], yi = R[3 * i + 1], zi = R[3 * i + 2];
    for (std::size_t j = i + 1; j < n; ++j) {
        *out++ =
            inverse_distance_alone<nan>(xi - R[3 * j], yi - R[3 * j + 1], zi - R[3 * j + 2], eps2);
    }
}

// Row i when its output segment overlaps none of the coordinates it reads:
// couples from the row start, the odd last pair alone.
template <nan_distance nan>
void inverse_distance_row_vector(const double* R, std::size_t i, std::size_t n, double eps2,
                                 double* out) {
    const double xi = R[3 * i], yi = R[3 * i + 1], zi = R[3 * i + 2];
    const double* atoms = R + 3 * (i + 1);
    const std::size_t count = n - 1 - i;
    std::size_t k = 0;
#if defined(__AVX2__)
    const __m256d xi4 = _mm256_set1_pd(xi), yi4 = _mm256_set1_pd(yi), zi4 = _mm256_set1_pd(zi);
    const __m256d eps2_4 = _mm256_set1_pd(eps2);
    for (; k + 4 <= count; k += 4)
        _mm256_storeu_pd(out + k, two_couples<nan>(atoms + 3 * k, xi4, yi4, zi4, eps2_4));
#endif
    const __m128d xi2 = _mm_set1_pd(xi), yi2 = _mm_set1_pd(yi), zi2 = _mm_set1_pd(zi);
    const __m128d eps2_2 = _mm_set1_pd(eps2);
    for (; k + 2 <= count; k += 2)
        _mm_storeu_pd(out + k, couple<nan>(atoms + 3 * k, xi2, yi2, zi2, eps2_2));
    if (k < count) {
        const double* a = atoms + 3 * k;
        out[k] = inverse_distance_alone<nan>(xi - a[0], yi - a[1], zi - a[2], eps2);
    }
}

// The float x of a pair from its floored squared distance c: c rounded to
// float, then a float square root and division, each correctly rounded, so
// within 2 ulps of 1/sqrt(c). Where c as a float is subnormal, zero or
// infinite while x may be a normal float, x is 1/sqrt(c) in double, rounded.
constexpr float smallest_normal = 0x1p-126f, largest_float = 0x1.fffffep127f;
inline float inverse_sqrt_float(double c) {
    const float rounded = static_cast<float>(c);
    if (rounded >= smallest_normal && rounded <= largest_float)
        return 1.0f / __builtin_sqrtf(rounded);
    return static_cast<float>(inverse_sqrt(c));
}

// Float rows read their atoms from columns: a block of atoms' coordinates,
// copied once per call into x, y and z arrays, serves every row of the call,
// so that a pair's differences take three plain loads and no regrouping of
// interleaved coordinates (which cost more than the float square roots).
constexpr std::size_t column_atoms = 512;  // 12 KB, well inside L1
struct atom_columns {
    double x[column_atoms], y[column_atoms], z[column_atoms];
};

// The floored squared distance of pair (i, j), atom j at index j of the
// columns, grouped as in the vector lanes.
inline double column_squared(const atom_columns& a, std::size_t j, const double* ri, double eps2) {
    const double dx = ri[0] - a.x[j], dy = ri[1] - a.y[j], dz = ri[2] - a.z[j];
    return clamp_squared<nan_distance::kept>((dy * dy + dz * dz) + dx * dx, eps2);
}

// Whether each float lane of c is a normal float (a NaN is not).
inline __m128 normal_floats(__m128 c) {
    return _mm_and_ps(_mm_cmpge_ps(c, _mm_set1_ps(smallest_normal)),
                      _mm_cmple_ps(c, _mm_set1_ps(largest_float)));
}

// Two pairs' floored squared distances, atoms j and j+1 of the columns.
inline __m128d column_couple(const atom_columns& a, std::size_t j, __m128d xi, __m128d yi,
                             __m128d zi, __m128d eps2) {
    const __m128d dx = _mm_sub_pd(xi, _mm_loadu_pd(a.x + j));
    const __m128d dy = _mm_sub_pd(yi, _mm_loadu_pd(a.y + j));
    const __m128d dz = _mm_sub_pd(zi, _mm_loadu_pd(a.z + j));
    return floored_squares<nan_distance::kept>(dx, dy, dz, eps2);
}

#if defined(__AVX2__)
// Four pairs' floored squared distances, atoms j ... j+3 of the columns.
inline __m256d column_quad(const atom_columns& a, std::size_t j, __m256d xi, __m256d yi, __m256d zi,
                           __m256d eps2) {
    const __m256d dx = _mm256_sub_pd(xi, _mm256_loadu_pd(a.x + j));
    const __m256d dy = _mm256_sub_pd(yi, _mm256_loadu_pd(a.y + j));
    const __m256d dz = _mm256_sub_pd(zi, _mm256_loadu_pd(a.z + j));
    return floored_squares<nan_distance::kept>(dx, dy, dz, eps2);
}
#endif

// Whether every c of a row is a normal float or NaN (whose x is NaN either
// way), so that its lanes need no range check: the floor is a normal float,
// and no coordinate of the row or of the atoms beyond coordinate_bound in
// magnitude, so |d| <= 2^63 and d2 <= 3 * 2^126.
constexpr double coordinate_bound = 0x1p62;
inline bool floats_in_range(double eps2, double largest_coordinate) {
    return eps2 >= 0x1p-126 && eps2 <= 0x1p127 && largest_coordinate <= coordinate_bound;
}

// Pairs (i, j) of atoms j in [from, to) of the columns, into out[0 ...]: eight
// at a time in float lanes with AVX2 (the avx512f target too: its 512-bit
// square roots take longer per float here), four otherwise, then one by one.
// Unless the row is known to be in range, the lanes are stored unchecked and
// their range is gathered; should a lane's c not be a normal float, the pairs
// are redone one by one.
template <bool in_range_known>
void float_row_segment(const atom_columns& a, std::size_t from, std::size_t to, const double* ri,
                       double eps2, float* out) {
    std::size_t j = from;
    __m128 in_range = _mm_castsi128_ps(_mm_set1_epi32(-1));
#if defined(__AVX2__)
    const __m256d xi4 = _mm256_set1_pd(ri[0]), yi4 = _mm256_set1_pd(ri[1]);
    const __m256d zi4 = _mm256_set1_pd(ri[2]), eps2_4 = _mm256_set1_pd(eps2);
    __m256 in_range8 = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    for (; j + 8 <= to; j += 8) {
        const __m256 c =
            _mm256_set_m128(_mm256_cvtpd_ps(column_quad(a, j + 4, xi4, yi4, zi4, eps2_4)),
                            _mm256_cvtpd_ps(column_quad(a, j, xi4, yi4, zi4, eps2_4)));
        if constexpr (!in_range_known)
            in_range8 = _mm256_and_ps(
                in_range8,
                _mm256_and_ps(_mm256_cmp_ps(c, _mm256_set1_ps(smallest_normal), _CMP_GE_OQ),
                              _mm256_cmp_ps(c, _mm256_set1_ps(largest_float), _CMP_LE_OQ)));
        _mm256_storeu_ps(out + (j - from), _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(c)));
    }
    in_range = _mm_and_ps(_mm256_castps256_ps128(in_range8), _mm256_extractf128_ps(in_range8, 1));
#endif
    const __m128d xi2 = _mm_set1_pd(ri[0]), yi2 = _mm_set1_pd(ri[1]), zi2 = _mm_set1_pd(ri[2]);
    const __m128d eps2_2 = _mm_set1_pd(eps2);
    for (; j + 4 <= to; j += 4) {
        const __m128 c =
            _mm_movelh_ps(_mm_cvtpd_ps(column_couple(a, j, xi2, yi2, zi2, eps2_2)),
                          _mm_cvtpd_ps(column_couple(a, j + 2, xi2, yi2, zi2, eps2_2)));
        if constexpr (!in_range_known) in_range = _mm_and_ps(in_range, normal_floats(c));
        _mm_storeu_ps(out + (j - from), _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(c)));
    }
    if (!in_range_known && _mm_movemask_ps(in_range) != 0b1111) j = from;
    for (; j < to; ++j) out[j - from] = inverse_sqrt_float(column_squared(a, j, ri, eps2));
}

// The largest magnitude of an atom's three coordinates, to be taken into a
// running maximum as its second operand: an atom with a NaN coordinate then
// counts for nothing, its pairs being NaN whatever the lanes do.
inline double largest_of(double x, double y, double z) {
    return std::max({std::fabs(x), std::fabs(y), std::fabs(z)});
}

// Atoms [begin, end) into the columns, four at a time with AVX2; returns
// their largest coordinate magnitude. (Each maximum takes the running one
// second, which maxpd returns when the other is NaN.)
double copy_columns(const double* R, std::size_t begin, std::size_t end, atom_columns& a) {
    double largest = 0.0;
    std::size_t j = begin;
#if defined(__AVX2__)
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    __m256d largest_x = _mm256_setzero_pd(), largest_y = largest_x, largest_z = largest_x;
    for (; j + 4 <= end; j += 4) {
        const four_atoms atoms = four_atoms_at(R + 3 * j);
        _mm256_storeu_pd(a.x + (j - begin), atoms.x);
        _mm256_storeu_pd(a.y + (j - begin), atoms.y);
        _mm256_storeu_pd(a.z + (j - begin), atoms.z);
        largest_x = _mm256_max_pd(_mm256_and_pd(atoms.x, magnitude), largest_x);
        largest_y = _mm256_max_pd(_mm256_and_pd(atoms.y, magnitude), largest_y);
        largest_z = _mm256_max_pd(_mm256_and_pd(atoms.z, magnitude), largest_z);
    }
    double lanes[4];
    _mm256_storeu_pd(lanes, _mm256_max_pd(_mm256_max_pd(largest_x, largest_y), largest_z));
    largest = std::max({lanes[0], lanes[1], lanes[2], lanes[3]});
#endif
    for (; j < end; ++j) {
        a.x[j - begin] = R[3 * j];
        a.y[j - begin] = R[3 * j + 1];
        a.z[j - begin] = R[3 * j + 2];
        largest = std::max(largest, largest_of(R[3 * j], R[3 * j + 1], R[3 * j + 2]));
    }
    return largest;
}

// Rows [first, last) in float, block of atoms after block of atoms: each
// block's columns, then every row's pairs with them.
void float_rows(const double* R, std::size_t n, double eps2, std::size_t first, std::size_t last,
                float* x) {
    atom_columns a;
    for (std::size_t begin = first + 1; begin < n; begin += column_atoms) {
        const std::size_t end = std::min(n, begin + column_atoms);
        const double largest = copy_columns(R, begin, end, a);
        float* row = x;  // row i's entries, pair (i, i+1) first
        for (std::size_t i = first; i < last && i + 1 < end; ++i) {
            const double* ri = R + 3 * i;
            const std::size_t from = std::max(i + 1, begin);
            float* const out = row + (from - i - 1);
            if (floats_in_range(eps2, std::max(largest, largest_of(ri[0], ri[1], ri[2]))))
                float_row_segment<true>(a, from - begin, end - begin, ri, eps2, out);
            else
                float_row_segment<false>(a, from - begin, end - begin, ri, eps2, out);
            row += n - 1 - i;
        }
    }
}

// Rows [first, last) of x, each pair with the given policy for NaN.
template <nan_distance nan>
void rows_of_x(const double* R, std::size_t n, double eps, std::size_t first, std::size_t last,
               double* x) {
    const double eps2 = eps * eps;
    if (n < 2) return;
    double* out = x;
    for (std::size_t i = first; i < last && i + 1 < n; ++i) {
        const std::size_t count = n - 1 - i;
        if (count >= 2 && !overlaps(out, count, R + 3 * (i + 1), 3 * count))
            inverse_distance_row_vector<nan>(R, i, n, eps2, out);
        else
            inverse_distance_row_sequential<nan>(R, i, n, eps2, out);
        out += count;
    }
}

}  // namespace

void inverse_distance_upper(const double* R, std::size_t n, double eps, double* x) noexcept {
    rows_of_x<nan_distance::floored>(R, n, eps, 0, n, x);
}

void inverse_distance_rows(const double* R, std::size_t n, double eps, std::size_t first,
                           std::size_t last, double* x) noexcept {
    rows_of_x<nan_distance::kept>(R, n, eps, first, last, x);
}

void inverse_distance_rows(const double* R, std::size_t n, double eps, std::size_t first,
                           std::size_t last, float* x) noexcept {
    float_rows(R, n, eps * eps, first, last, x);
}

}  // namespace qv::invdist::detail::QV_TARGET
