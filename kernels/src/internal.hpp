// Internals of the kernels that their tests reach as well.
#pragma once

#include <cstddef>

#include "vector_targets.hpp"

namespace qv::invdist::detail {

// The vector kernel is compiled once per instruction-set target, in a
// namespace named after the target; the public inverse_distance_upper runs the
// widest one this processor supports.
using vector_kernel = void (*)(const double* R, std::size_t n, double eps, double* x) noexcept;

// The rows kernel writes the pairs of rows [first, last) from x on; its float
// version takes each pair's inverse square root in float lanes.
using vector_rows_kernel = void (*)(const double* R, std::size_t n, double eps, std::size_t first,
                                    std::size_t last, double* x) noexcept;
using vector_float_rows_kernel = void (*)(const double* R, std::size_t n, double eps,
                                          std::size_t first, std::size_t last, float* x) noexcept;

#define QV_DECLARE_TARGET(name)                                                                  \
    namespace name {                                                                             \
    void inverse_distance_upper(const double* R, std::size_t n, double eps, double* x) noexcept; \
    void inverse_distance_rows(const double* R, std::size_t n, double eps, std::size_t first,    \
                               std::size_t last, double* x) noexcept;                            \
    void inverse_distance_rows(const double* R, std::size_t n, double eps, std::size_t first,    \
                               std::size_t last, float* x) noexcept;                             \
    }
QV_VECTOR_TARGETS(QV_DECLARE_TARGET)
#undef QV_DECLARE_TARGET

struct vector_target {
    const char* name;
    vector_kernel kernel;
    bool (*supported)() noexcept;
    vector_rows_kernel rows;
    vector_float_rows_kernel float_rows;
};

#define QV_COUNT_TARGET(name) +1
inline constexpr std::size_t vector_target_count = 0 QV_VECTOR_TARGETS(QV_COUNT_TARGET);
#undef QV_COUNT_TARGET

// Narrowest first; all targets give bit-identical results.
extern const vector_target vector_targets[vector_target_count];

// The ways of writing x and J, with identical results. A Jacobian of at least
// the threshold's size would not stay in the caches: it is written in one
// row-ordered pass instead of a bulk fill and scattered stores. The last two
// take a J that is already zero and write only its non-zero entries.
void jacobian_in_cache(const double* R, std::size_t n, double eps, double* x, double* J) noexcept;
void jacobian_streaming(const double* R, std::size_t n, double eps, double* x, double* J) noexcept;
void jacobian_into_zeros_in_cache(const double* R, std::size_t n, double eps, double* x,
                                  double* J) noexcept;
void jacobian_into_zeros_by_rows(const double* R, std::size_t n, double eps, double* x,
                                 double* J) noexcept;
inline constexpr std::size_t jacobian_stream_threshold_bytes = std::size_t{64} << 20;

}  // namespace qv::invdist::detail
