// The public entry points of the per-target kernels: those of the target
// chosen once, the widest this processor supports unless the environment
// asks for a narrower one.
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "internal.hpp"
#include "qv/invdist.hpp"
#include "qv/invdist_batch.hpp"
#include "qv/invdist_products.hpp"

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
     &name::product_kernel_table},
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

}  // namespace

const char* vector_target_name() noexcept { return running_target().name; }

void inverse_distance_upper(const double* R, std::size_t n, double eps, double* x) noexcept {
    static const detail::vector_kernel kernel = running_target().kernel;
    kernel(R, n, eps, x);
}

template <typename P, typename T>
void product_rows(const frame_input& frame, std::size_t first, std::size_t last, T* out) noexcept {
    static const detail::rows_kernel<T> kernel = detail::rows_of<P, T>(running_target());
    kernel(frame, first, last, out);
}

template <typename P, typename T>
void product_frames(const frame_input* frames, std::size_t count, T* out) noexcept {
    static const detail::frames_kernel<T> kernel = detail::frames_of<P, T>(running_target());
    kernel(frames, count, out);
}

// Every product in double, and the products per pair in float too.
#define QV_INSTANTIATE_IN(product, T)                                                              \
    template void product_rows<products::product, T>(const frame_input&, std::size_t, std::size_t, \
                                                     T*) noexcept;                                 \
    template void product_frames<products::product, T>(const frame_input*, std::size_t,            \
                                                       T*) noexcept;
#define QV_INSTANTIATE_pair(product) \
    QV_INSTANTIATE_IN(product, double) QV_INSTANTIATE_IN(product, float)
#define QV_INSTANTIATE_atom(product) QV_INSTANTIATE_IN(product, double)
#define QV_INSTANTIATE_atom_and_cell(product) QV_INSTANTIATE_IN(product, double)
#define QV_INSTANTIATE(product, result_per, ...) QV_INSTANTIATE_##result_per(product)
QV_PRODUCTS(QV_INSTANTIATE)
#undef QV_INSTANTIATE
#undef QV_INSTANTIATE_atom_and_cell
#undef QV_INSTANTIATE_atom
#undef QV_INSTANTIATE_pair
#undef QV_INSTANTIATE_IN

}  // namespace qv::invdist
