// The public entry point of x: the vector kernel of the widest instruction-set
// target this processor supports.
#include "internal.hpp"
#include "qv/invdist.hpp"
#include "qv/invdist_batch.hpp"

namespace qv::invdist {

namespace detail {

// A target's support check comes from its name, which is also the name the
// processor's feature flag has.
#define QV_TABLE_TARGET(name)                                     \
    {#name, name::inverse_distance_upper,                         \
     []() noexcept {                                              \
         __builtin_cpu_init();                                    \
         return static_cast<bool>(__builtin_cpu_supports(#name)); \
     },                                                           \
     name::inverse_distance_rows, name::inverse_distance_rows},
const vector_target vector_targets[vector_target_count] = {QV_VECTOR_TARGETS(QV_TABLE_TARGET)};
#undef QV_TABLE_TARGET

}  // namespace detail

namespace {
const detail::vector_target& widest_vector_target() noexcept {
    const detail::vector_target* widest = &detail::vector_targets[0];
    for (const auto& target : detail::vector_targets)
        if (target.supported()) widest = &target;
    return *widest;
}
}  // namespace

void inverse_distance_upper(const double* R, std::size_t n, double eps, double* x) noexcept {
    static const detail::vector_kernel kernel = widest_vector_target().kernel;
    kernel(R, n, eps, x);
}

void inverse_distance_upper_rows(const double* R, std::size_t n, double eps, std::size_t row_begin,
                                 std::size_t row_end, double* x) noexcept {
    static const detail::vector_rows_kernel kernel = widest_vector_target().rows;
    kernel(R, n, eps, row_begin, row_end, x);
}

void inverse_distance_upper_rows(const double* R, std::size_t n, double eps, std::size_t row_begin,
                                 std::size_t row_end, float* x) noexcept {
    static const detail::vector_float_rows_kernel kernel = widest_vector_target().float_rows;
    kernel(R, n, eps, row_begin, row_end, x);
}

}  // namespace qv::invdist
