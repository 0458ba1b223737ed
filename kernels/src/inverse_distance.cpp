#include <cstring>

#include "pair_math.hpp"
#include "qv/invdist.hpp"
#include "targets.hpp"

namespace qv::invdist {

namespace detail {
namespace {
bool always() noexcept { return true; }
bool has_avx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
}  // namespace

const vector_target vector_targets[2] = {
    {"sse2", sse2::inverse_distance_upper, always},
    {"avx2", avx2::inverse_distance_upper, has_avx2},
};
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

void inverse_distance_upper_and_jacobian(const double* R, std::size_t n, double eps, double* x,
                                         double* J) noexcept {
    const std::size_t m = num_pairs(n);
    if (3 * n * m != 0) std::memset(J, 0, 3 * n * m * sizeof(double));
    const double eps2 = eps * eps;
    if (n < 2) return;
    std::size_t k = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double xi = R[3 * i], yi = R[3 * i + 1], zi = R[3 * i + 2];
        for (std::size_t j = i + 1; j < n; ++j, ++k) {
            const double dx = xi - R[3 * j], dy = yi - R[3 * j + 1], dz = zi - R[3 * j + 2];
            const double c2 = clamp_squared(squared_distance_alone(dx, dy, dz), eps2);
            const double inv = inverse_sqrt(c2);
            const double w = inv / c2;
            x[k] = inv;
            J[(3 * i) * m + k] = -(dx * w);
            J[(3 * i + 1) * m + k] = -(dy * w);
            J[(3 * i + 2) * m + k] = -(dz * w);
            J[(3 * j) * m + k] = dx * w;
            J[(3 * j + 1) * m + k] = dy * w;
            J[(3 * j + 2) * m + k] = dz * w;
        }
    }
}

}  // namespace qv::invdist
