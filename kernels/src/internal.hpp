// Internals of the kernels that their tests reach as well.
#pragma once

#include <cstddef>

#include "qv/invdist_batch.hpp"
#include "vector_targets.hpp"

namespace qv::invdist::detail {

// The vector kernel and the batch row kernels are compiled once per
// instruction-set target, in a namespace named after the target; the public
// entry points run the widest one this processor supports.
using vector_kernel = void (*)(const double* R, std::size_t n, double eps, double* x) noexcept;

#define QV_DECLARE_ROWS_FOR(T)                                                                     \
    void inverse_distance_rows(const double* R, std::size_t n, double eps, std::size_t first,      \
                               std::size_t last, T* x) noexcept;                                   \
    void periodic_distance_rows(const double* R, std::size_t n, double eps, std::size_t first,     \
                                std::size_t last, const periodic_cell& cell, T* x) noexcept;       \
    void pair_jacobian_rows(const double* R, std::size_t n, double eps, std::size_t first,         \
                            std::size_t last, T* G, const periodic_cell* cell) noexcept;           \
    void jvp_rows(const double* R, const double* dR, std::size_t n, double eps, std::size_t first, \
                  std::size_t last, T* x_dot, const periodic_cell* cell) noexcept;
#define QV_DECLARE_TARGET(name)                                                                  \
    namespace name {                                                                             \
    void inverse_distance_upper(const double* R, std::size_t n, double eps, double* x) noexcept; \
    QV_DECLARE_ROWS_FOR(double)                                                                  \
    QV_DECLARE_ROWS_FOR(float)                                                                   \
    void add_vjp_rows(const double* R, const double* g, std::size_t n, double eps,               \
                      std::size_t first, std::size_t last, double* grad,                         \
                      const periodic_cell* cell) noexcept;                                       \
    }
QV_VECTOR_TARGETS(QV_DECLARE_TARGET)
#undef QV_DECLARE_TARGET
#undef QV_DECLARE_ROWS_FOR

// A target's kernels. The rows kernels write the pairs of rows [first, last)
// as their public counterparts in invdist_batch.hpp do; the float x takes each
// pair's inverse square root in float lanes.
template <typename T>
struct rows_kernels {
    void (*distances)(const double*, std::size_t, double, std::size_t, std::size_t, T*) noexcept;
    void (*periodic_distances)(const double*, std::size_t, double, std::size_t, std::size_t,
                               const periodic_cell&, T*) noexcept;
    void (*pair_jacobian)(const double*, std::size_t, double, std::size_t, std::size_t, T*,
                          const periodic_cell*) noexcept;
    void (*jvp)(const double*, const double*, std::size_t, double, std::size_t, std::size_t, T*,
                const periodic_cell*) noexcept;
};

struct vector_target {
    const char* name;
    vector_kernel kernel;
    bool (*supported)() noexcept;
    rows_kernels<double> rows;
    rows_kernels<float> float_rows;
    void (*add_vjp)(const double*, const double*, std::size_t, double, std::size_t, std::size_t,
                    double*, const periodic_cell*) noexcept;
};

#define QV_COUNT_TARGET(name) +1
inline constexpr std::size_t vector_target_count = 0 QV_VECTOR_TARGETS(QV_COUNT_TARGET);
#undef QV_COUNT_TARGET

// Narrowest first; all targets give bit-identical results.
extern const vector_target vector_targets[vector_target_count];

// The target the public entry points run, chosen once.
const vector_target& chosen_vector_target() noexcept;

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
