// The vector kernel is compiled once per instruction-set target; the public
// inverse_distance_upper runs the widest one this processor supports.
#pragma once

#include <cstddef>

namespace qv::invdist::detail {

using vector_kernel = void (*)(const double* R, std::size_t n, double eps, double* x) noexcept;

namespace sse2 {
void inverse_distance_upper(const double* R, std::size_t n, double eps, double* x) noexcept;
}
namespace avx2 {
void inverse_distance_upper(const double* R, std::size_t n, double eps, double* x) noexcept;
}

struct vector_target {
    const char* name;
    vector_kernel kernel;
    bool (*supported)() noexcept;
};

// Narrowest first; all targets give bit-identical results.
extern const vector_target vector_targets[2];

}  // namespace qv::invdist::detail
