// The vector kernel, compiled once per target: QV_TARGET names the target's
// namespace, and the compiler flags decide which instructions are available.
// Two pairs of a row are evaluated in the lanes of a 128-bit vector; with
// AVX2, two such couples at a time in a 256-bit vector (the avx512f target,
// whose flags imply AVX2, runs that branch too). Each pair is computed
// by the same operations either way, so every target gives the same bits.
// Float rows take the same squared distances and invert their square roots in
// float lanes, four, eight or (with AVX-512) sixteen at a time.
#include <immintrin.h>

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

// max(d2, eps2) floors a NaN d2 (maxpd returns its second operand unless the
// first is greater), max(eps2, d2) keeps it: the same instruction either way.
template <nan_distance nan>
inline __m128d floor_squared(__m128d d2, __m128d eps2) {
    return nan == nan_distance::floored ? _mm_max_pd(d2, eps2) : _mm_max_pd(eps2, d2);
}

// The floored squared distances of two pairs (i, j) and (i, j+1); atom j's
// coordinates start at a.
template <nan_distance nan>
inline __m128d couple_squared(const double* a, __m128d xi, __m128d yi, __m128d zi, __m128d eps2) {
    const __m128d dx = _mm_sub_pd(xi, _mm_set_pd(a[3], a[0]));
    const __m128d dy = _mm_sub_pd(yi, _mm_set_pd(a[4], a[1]));
    const __m128d dz = _mm_sub_pd(zi, _mm_set_pd(a[5], a[2]));
    const __m128d d2 =
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(dy, dy), _mm_mul_pd(dz, dz)), _mm_mul_pd(dx, dx));
    return floor_squared<nan>(d2, eps2);
}

// The inverse distances of those two pairs.
template <nan_distance nan>
inline __m128d couple(const double* a, __m128d xi, __m128d yi, __m128d zi, __m128d eps2) {
    return _mm_div_pd(_mm_set1_pd(1.0), _mm_sqrt_pd(couple_squared<nan>(a, xi, yi, zi, eps2)));
}

#if defined(__AVX2__)
// Two couples: pairs (i, j) ... (i, j+3). The twelve coordinates of atoms
// j ... j+3 come in as three loads and are regrouped into x, y and z lanes.
template <nan_distance nan>
inline __m256d two_couples_squared(const double* a, __m256d xi, __m256d yi, __m256d zi,
                                   __m256d eps2) {
    const __m256d v0 = _mm256_loadu_pd(a);      // x0 y0 z0 x1
    const __m256d v1 = _mm256_loadu_pd(a + 4);  // y1 z1 x2 y2
    const __m256d v2 = _mm256_loadu_pd(a + 8);  // z2 x3 y3 z3
    const __m256d x0y0x2y2 = _mm256_permute2f128_pd(v0, v1, 0x30);
    const __m256d z0x1z2x3 = _mm256_permute2f128_pd(v0, v2, 0x21);
    const __m256d y1z1y3z3 = _mm256_permute2f128_pd(v1, v2, 0x30);
    const __m256d dx = _mm256_sub_pd(xi, _mm256_blend_pd(x0y0x2y2, z0x1z2x3, 0b1010));
    const __m256d dy = _mm256_sub_pd(yi, _mm256_shuffle_pd(x0y0x2y2, y1z1y3z3, 0b0101));
    const __m256d dz = _mm256_sub_pd(zi, _mm256_blend_pd(z0x1z2x3, y1z1y3z3, 0b1010));
    const __m256d d2 = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dy, dy), _mm256_mul_pd(dz, dz)),
                                     _mm256_mul_pd(dx, dx));
    return nan == nan_distance::floored ? _mm256_max_pd(d2, eps2) : _mm256_max_pd(eps2, d2);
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

// Each pair of a float row: its squared distance grouped as in the lanes.
inline float inverse_distance_float(const double* a, double xi, double yi, double zi, double eps2) {
    const double dx = xi - a[0], dy = yi - a[1], dz = zi - a[2];
    return inverse_sqrt_float(
        clamp_squared<nan_distance::kept>((dy * dy + dz * dz) + dx * dx, eps2));
}

// Four pairs' c in float lanes, or each on its own when one is out of range.
inline void store_float_quad(__m128d c01, __m128d c23, float* out) {
    const __m128 c = _mm_movelh_ps(_mm_cvtpd_ps(c01), _mm_cvtpd_ps(c23));
    const __m128 in = _mm_and_ps(_mm_cmpge_ps(c, _mm_set1_ps(smallest_normal)),
                                 _mm_cmple_ps(c, _mm_set1_ps(largest_float)));
    if (_mm_movemask_ps(in) == 0b1111) {
        _mm_storeu_ps(out, _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(c)));
        return;
    }
    double unrounded[4];
    _mm_storeu_pd(unrounded, c01);
    _mm_storeu_pd(unrounded + 2, c23);
    for (int k = 0; k < 4; ++k) out[k] = inverse_sqrt_float(unrounded[k]);
}

#if defined(__AVX2__)
// Eight pairs' c in float lanes, or four by four when one is out of range.
inline void store_float_octet(__m256d c0, __m256d c1, float* out) {
    const __m256 c = _mm256_set_m128(_mm256_cvtpd_ps(c1), _mm256_cvtpd_ps(c0));
    const __m256 in = _mm256_and_ps(_mm256_cmp_ps(c, _mm256_set1_ps(smallest_normal), _CMP_GE_OQ),
                                    _mm256_cmp_ps(c, _mm256_set1_ps(largest_float), _CMP_LE_OQ));
    if (_mm256_movemask_ps(in) == 0xff) {
        _mm256_storeu_ps(out, _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(c)));
        return;
    }
    store_float_quad(_mm256_castpd256_pd128(c0), _mm256_extractf128_pd(c0, 1), out);
    store_float_quad(_mm256_castpd256_pd128(c1), _mm256_extractf128_pd(c1, 1), out + 4);
}
#endif

#if defined(__AVX512F__)
// GCC 12 takes the undefined pass-through operands inside its AVX-512
// intrinsics for uninitialised values (its bug 105593).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Eight pairs (i, j) ... (i, j+7): the 24 coordinates of atoms j ... j+7 come
// in as three loads and are regrouped into x, y and z lanes, two permutes each.
inline __m512d eight_squared(const double* a, __m512d xi, __m512d yi, __m512d zi, __m512d eps2) {
    const __m512d v0 = _mm512_loadu_pd(a), v1 = _mm512_loadu_pd(a + 8);
    const __m512d v2 = _mm512_loadu_pd(a + 16);
    // Coordinate c of atom j+l is element 3l + c of v0 v1 v2: the first five
    // or six from v0 and v1, the rest from v2.
    const auto lanes = [&](__m512i from_first_two, __m512i with_third) {
        return _mm512_permutex2var_pd(_mm512_permutex2var_pd(v0, from_first_two, v1), with_third,
                                      v2);
    };
    const __m512d x = lanes(_mm512_set_epi64(0, 0, 15, 12, 9, 6, 3, 0),
                            _mm512_set_epi64(13, 10, 5, 4, 3, 2, 1, 0));
    const __m512d y = lanes(_mm512_set_epi64(0, 0, 0, 13, 10, 7, 4, 1),
                            _mm512_set_epi64(14, 11, 8, 4, 3, 2, 1, 0));
    const __m512d z = lanes(_mm512_set_epi64(0, 0, 0, 14, 11, 8, 5, 2),
                            _mm512_set_epi64(15, 12, 9, 4, 3, 2, 1, 0));
    const __m512d dx = _mm512_sub_pd(xi, x), dy = _mm512_sub_pd(yi, y), dz = _mm512_sub_pd(zi, z);
    const __m512d d2 = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dy, dy), _mm512_mul_pd(dz, dz)),
                                     _mm512_mul_pd(dx, dx));
    return _mm512_max_pd(eps2, d2);  // a NaN d2 stays NaN
}

// Sixteen pairs' c in float lanes, or eight by eight when one is out of range.
inline void store_float_sixteen(__m512d c0, __m512d c1, float* out) {
    const __m512d halves =
        _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(_mm512_cvtpd_ps(c0))),
                           _mm256_castps_pd(_mm512_cvtpd_ps(c1)), 1);
    const __m512 c = _mm512_castpd_ps(halves);
    const __mmask16 in = _mm512_cmp_ps_mask(c, _mm512_set1_ps(smallest_normal), _CMP_GE_OQ) &
                         _mm512_cmp_ps_mask(c, _mm512_set1_ps(largest_float), _CMP_LE_OQ);
    if (in == 0xffff) {
        _mm512_storeu_ps(out, _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_sqrt_ps(c)));
        return;
    }
    store_float_octet(_mm512_castpd512_pd256(c0), _mm512_extractf64x4_pd(c0, 1), out);
    store_float_octet(_mm512_castpd512_pd256(c1), _mm512_extractf64x4_pd(c1, 1), out + 8);
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// Row i in float: sixteen pairs at a time with AVX-512, eight with AVX2, then
// four, then one by one.
void inverse_distance_row_float(const double* R, std::size_t i, std::size_t n, double eps2,
                                float* out) {
    const double xi = R[3 * i], yi = R[3 * i + 1], zi = R[3 * i + 2];
    const double* atoms = R + 3 * (i + 1);
    const std::size_t count = n - 1 - i;
    std::size_t k = 0;
#if defined(__AVX512F__)
    const __m512d xi8 = _mm512_set1_pd(xi), yi8 = _mm512_set1_pd(yi), zi8 = _mm512_set1_pd(zi);
    const __m512d eps2_8 = _mm512_set1_pd(eps2);
    for (; k + 16 <= count; k += 16) {
        const double* a = atoms + 3 * k;
        store_float_sixteen(eight_squared(a, xi8, yi8, zi8, eps2_8),
                            eight_squared(a + 24, xi8, yi8, zi8, eps2_8), out + k);
    }
#endif
#if defined(__AVX2__)
    const __m256d xi4 = _mm256_set1_pd(xi), yi4 = _mm256_set1_pd(yi), zi4 = _mm256_set1_pd(zi);
    const __m256d eps2_4 = _mm256_set1_pd(eps2);
    for (; k + 8 <= count; k += 8) {
        const double* a = atoms + 3 * k;
        store_float_octet(two_couples_squared<nan_distance::kept>(a, xi4, yi4, zi4, eps2_4),
                          two_couples_squared<nan_distance::kept>(a + 12, xi4, yi4, zi4, eps2_4),
                          out + k);
    }
#endif
    const __m128d xi2 = _mm_set1_pd(xi), yi2 = _mm_set1_pd(yi), zi2 = _mm_set1_pd(zi);
    const __m128d eps2_2 = _mm_set1_pd(eps2);
    for (; k + 4 <= count; k += 4) {
        const double* a = atoms + 3 * k;
        store_float_quad(couple_squared<nan_distance::kept>(a, xi2, yi2, zi2, eps2_2),
                         couple_squared<nan_distance::kept>(a + 6, xi2, yi2, zi2, eps2_2), out + k);
    }
    for (; k < count; ++k) out[k] = inverse_distance_float(atoms + 3 * k, xi, yi, zi, eps2);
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
    const double eps2 = eps * eps;
    float* out = x;
    for (std::size_t i = first; i < last && i + 1 < n; ++i) {
        inverse_distance_row_float(R, i, n, eps2, out);
        out += n - 1 - i;
    }
}

}  // namespace qv::invdist::detail::QV_TARGET
