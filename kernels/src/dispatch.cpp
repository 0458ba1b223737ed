// The public entry point of x: the vector kernel of the widest instruction-set
// target this processor supports.
#include "internal.hpp"
#include "qv/invdist.hpp"

namespace qv::invdist {

namespace detail {

// A target's support check comes from its name, which is also the name the
// processor's feature flag has.
#define QV_TABLE_TARGET(name)                                     \
    {#name, name::inverse_distance_upper, []() noexcept {         \
         __builtin_cpu_init();                                    \
         return static_cast<bool>(__builtin_cpu_supports(#name)); \
     }},
const vector_target vector_targets[vector_target_count] = {QV_VECTOR_TARGETS(QV_TABLE_TARGET)};
#undef QV_TABLE_TARGET

}  // namespace detail

namespace {
detail::vector_kernel widest_vector_kernel() noexcept {
    detail::vector_kernel kernel = nullptr;
    for (const auto& target : detail::vector_targets)
        if (target.supported()) kernel = target.kernel;
    return kernel;
}
}  // namespace

void inverse_distance_upper(const double* R, std::size_t n, double eps, double* x) noexcept {
    static const detail::vector_kernel kernel = widest_vector_kernel();
    kernel(R, n, eps, x);
}

}  // namespace qv::invdist
