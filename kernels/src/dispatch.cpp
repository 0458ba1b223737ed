// The public entry points of the per-target kernels: those of the target
// chosen once, the widest this processor supports unless the environment
// asks for a narrower one.
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "internal.hpp"
#include "qv/invdist.hpp"
#include "qv/invdist_batch.hpp"

namespace qv::invdist {

namespace detail {

// A target's support check comes from its name, which is also the name the
// processor's feature flag has.
#define QV_TABLE_TARGET(name)                                                              \
    {#name,                                                                                \
     name::inverse_distance_upper,                                                         \
     []() noexcept {                                                                       \
         __builtin_cpu_init();                                                             \
         return static_cast<bool>(__builtin_cpu_supports(#name));                          \
     },                                                                                    \
     {name::inverse_distance_rows, name::periodic_distance_rows, name::pair_jacobian_rows, \
      name::jvp_rows},                                                                     \
     {name::inverse_distance_rows, name::periodic_distance_rows, name::pair_jacobian_rows, \
      name::jvp_rows},                                                                     \
     name::add_vjp_rows},
const vector_target vector_targets[vector_target_count] = {QV_VECTOR_TARGETS(QV_TABLE_TARGET)};
#undef QV_TABLE_TARGET

}  // namespace detail

namespace detail {

// The widest target this processor supports, or, when QV_VECTOR_TARGET names
// a narrower supported one (for debugging and benchmarks), that one.
const vector_target& chosen_vector_target() noexcept {
    const char* const forced = std::getenv("QV_VECTOR_TARGET");
    const vector_target* chosen = &vector_targets[0];
    for (const auto& target : vector_targets) {
        if (!target.supported()) break;
        chosen = &target;
        if (forced != nullptr && std::strcmp(forced, target.name) == 0) break;
    }
    return *chosen;
}

}  // namespace detail

namespace {
const detail::vector_target& running_target() noexcept {
    static const detail::vector_target& chosen = detail::chosen_vector_target();
    return chosen;
}

template <typename T>
const detail::rows_kernels<T>& running_rows() noexcept {
    if constexpr (std::is_same_v<T, float>)
        return running_target().float_rows;
    else
        return running_target().rows;
}

}  // namespace

const char* vector_target_name() noexcept { return running_target().name; }

void inverse_distance_upper(const double* R, std::size_t n, double eps, double* x) noexcept {
    static const detail::vector_kernel kernel = running_target().kernel;
    kernel(R, n, eps, x);
}

#define QV_DEFINE_FOR(T)                                                                          \
    void inverse_distance_upper_rows(const double* R, std::size_t n, double eps,                  \
                                     std::size_t row_begin, std::size_t row_end, T* x) noexcept { \
        static const auto kernel = running_rows<T>().distances;                                   \
        kernel(R, n, eps, row_begin, row_end, x);                                                 \
    }                                                                                             \
    void inverse_distance_upper_rows(const double* R, std::size_t n, double eps,                  \
                                     std::size_t row_begin, std::size_t row_end,                  \
                                     const periodic_cell& cell, T* x) noexcept {                  \
        static const auto kernel = running_rows<T>().periodic_distances;                          \
        kernel(R, n, eps, row_begin, row_end, cell, x);                                           \
    }                                                                                             \
    void pair_jacobian(const double* R, std::size_t n, double eps, std::size_t row_begin,         \
                       std::size_t row_end, T* G, const periodic_cell* cell) noexcept {           \
        static const auto kernel = running_rows<T>().pair_jacobian;                               \
        kernel(R, n, eps, row_begin, row_end, G, cell);                                           \
    }                                                                                             \
    void jacobian_vector_product(const double* R, const double* dR, std::size_t n, double eps,    \
                                 std::size_t row_begin, std::size_t row_end, T* x_dot,            \
                                 const periodic_cell* cell) noexcept {                            \
        static const auto kernel = running_rows<T>().jvp;                                         \
        kernel(R, dR, n, eps, row_begin, row_end, x_dot, cell);                                   \
    }
QV_DEFINE_FOR(double)
QV_DEFINE_FOR(float)
#undef QV_DEFINE_FOR

void add_vector_jacobian_product(const double* R, const double* g, std::size_t n, double eps,
                                 std::size_t row_begin, std::size_t row_end, double* grad,
                                 const periodic_cell* cell) noexcept {
    static const auto kernel = running_target().add_vjp;
    kernel(R, g, n, eps, row_begin, row_end, grad, cell);
}

}  // namespace qv::invdist
