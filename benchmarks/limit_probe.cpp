// The arithmetic floor of the inverse-distance vector: out[k] = 1/sqrt(c) for
// m values, inputs cycling through a block that stays in L1, built for this
// processor's widest vectors. Benchmark only, never shipped.
#include <cmath>
#include <cstddef>

namespace {
constexpr std::size_t block = 64;
}

extern "C" void inverse_sqrt_probe(double* out, std::size_t m) {
    alignas(64) double inputs[block];
    for (std::size_t b = 0; b < block; ++b) inputs[b] = 1.0 + 0.37 * static_cast<double>(b);
    std::size_t k = 0;
    for (; k + block <= m; k += block) {
        // Keep the compiler from computing the block once and copying it.
        asm volatile("" : : "r"(inputs) : "memory");
        for (std::size_t b = 0; b < block; ++b) out[k + b] = 1.0 / std::sqrt(inputs[b]);
    }
    for (std::size_t b = 0; k < m; ++k, ++b) out[k] = 1.0 / std::sqrt(inputs[b]);
}
