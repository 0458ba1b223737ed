// Internals of the kernels that their tests reach as well.
#pragma once

#include <cstddef>
#include <type_traits>

#include "qv/invdist_batch.hpp"
#include "qv/invdist_products.hpp"
#include "vector_targets.hpp"

namespace qv::invdist::detail {

// The vector kernel and the batch row kernels are compiled once per
// instruction-set target, in a namespace named after the target; the public
// entry points run the one chosen for this processor.
using vector_kernel = void (*)(const double* R, std::size_t n, double eps, double* x) noexcept;

// A product's kernels of rows (see product_rows) and of whole frames (see
// product_frames): in double, and in float for a product per pair (one per
// atom is summed in double only).
template <typename T>
using rows_kernel = void (*)(const frame_input&, std::size_t, std::size_t, T*) noexcept;
template <typename T>
using frames_kernel = void (*)(const frame_input*, std::size_t, T*) noexcept;
template <typename T>
struct kernels_in {
    rows_kernel<T> rows;
    frames_kernel<T> frames;
};
template <typename P>
struct product_kernels {
    kernels_in<double> doubles;
    kernels_in<float> floats;
};

// A target's kernels of every product, and the one of product P among them.
struct product_table {
#define QV_PRODUCT_FIELD(product, ...) product_kernels<products::product> product;
    QV_PRODUCTS(QV_PRODUCT_FIELD)
#undef QV_PRODUCT_FIELD
};
template <typename P>
const product_kernels<P>& kernels_of(const product_table& table) noexcept;
#define QV_KERNELS_OF(product, ...)                              \
    template <>                                                  \
    inline const product_kernels<products::product>& kernels_of( \
        const product_table& table) noexcept {                   \
        return table.product;                                    \
    }
QV_PRODUCTS(QV_KERNELS_OF)
#undef QV_KERNELS_OF

// x of the pairs of rows [first, last), from x[0] on, for the batch functions:
// the vector kernel's rows, the float ones in float lanes, a NaN distance
// kept NaN (inverse_distance_upper floors it, as invdist_repr documents).
#define QV_DECLARE_TARGET(name)                                                                  \
    namespace name {                                                                             \
    void inverse_distance_upper(const double* R, std::size_t n, double eps, double* x) noexcept; \
    void inverse_distance_rows(const double* R, std::size_t n, double eps, std::size_t first,    \
                               std::size_t last, double* x) noexcept;                            \
    void inverse_distance_rows(const double* R, std::size_t n, double eps, std::size_t first,    \
                               std::size_t last, float* x) noexcept;                             \
    extern const product_table product_kernel_table;                                             \
    }
QV_VECTOR_TARGETS(QV_DECLARE_TARGET)
#undef QV_DECLARE_TARGET

struct vector_target {
    const char* name;
    vector_kernel kernel;
    bool (*supported)() noexcept;
    const product_table* table;
};

// Target t's kernels of product P in T, of rows and of whole frames.
template <typename P, typename T>
const kernels_in<T>& kernels_of(const vector_target& t) noexcept {
    const product_kernels<P>& kernels = kernels_of<P>(*t.table);
    if constexpr (std::is_same_v<T, float>)
        return kernels.floats;
    else
        return kernels.doubles;
}
template <typename P, typename T>
rows_kernel<T> rows_of(const vector_target& t) noexcept {
    return kernels_of<P, T>(t).rows;
}
template <typename P, typename T>
frames_kernel<T> frames_of(const vector_target& t) noexcept {
    return kernels_of<P, T>(t).frames;
}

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
