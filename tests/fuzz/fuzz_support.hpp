// What the fuzz targets share: drawing values, reporting a failure, comparing
// bits and watching guard zones around the results.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "reference.hpp"

namespace fuzz {

using reference::bits;

constexpr double kGuard = -31415.926;
constexpr std::size_t kGuardCount = 8;

// clang-format off
inline const double kSpecials[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, 3.0,
    std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
    -std::numeric_limits<double>::max(), 1e-160, 1e160, 1e-12, 2e200,
};
// clang-format on

inline double from_bits(std::uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// A special value, any bit pattern, a small integer or an ordinary value.
inline double draw_value(FuzzedDataProvider& data) {
    switch (data.ConsumeIntegralInRange(0, 3)) {
        case 0: return data.PickValueInArray(kSpecials);
        case 1: return from_bits(data.ConsumeIntegral<std::uint64_t>());
        case 2: return data.ConsumeIntegralInRange(-8, 8);
        default: return data.ConsumeFloatingPointInRange(-100.0, 100.0);
    }
}

// The coordinates of n atoms, some of them on an earlier atom.
inline std::vector<double> draw_coordinates(FuzzedDataProvider& data, std::size_t n) {
    std::vector<double> R(3 * n);
    for (std::size_t a = 0; a < n; ++a) {
        const bool coincident = a > 0 && data.ConsumeIntegralInRange(0, 4) == 0;
        const std::size_t source =
            coincident ? data.ConsumeIntegralInRange<std::size_t>(0, a - 1) : a;
        for (std::size_t c = 0; c < 3; ++c)
            R[3 * a + c] = coincident ? R[3 * source + c] : draw_value(data);
    }
    return R;
}

[[noreturn]] inline void fail(const char* what, std::size_t n, std::size_t at, double got,
                              double want) {
    std::fprintf(stderr, "%s: n=%zu at %zu: got %a, want %a\n", what, n, at, got, want);
    std::abort();
}

// The same bits, or both NaN. Floats compare as the doubles they convert to
// exactly.
inline bool same(double a, double b) {
    return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

// Every entry of buffer outside [begin, end) still holds the guard.
template <typename T>
void check_untouched(const std::vector<T>& buffer, std::size_t begin, std::size_t end,
                     const char* what, std::size_t n) {
    const T guard = static_cast<T>(kGuard);
    for (std::size_t k = 0; k < buffer.size(); ++k)
        if ((k < begin || k >= end) && bits(buffer[k]) != bits(guard))
            fail(what, n, k, buffer[k], guard);
}

// The guard zones of a buffer of kGuardCount guards, used results, kGuardCount guards.
template <typename T>
void check_guards(const std::vector<T>& buffer, std::size_t used, const char* what, std::size_t n) {
    check_untouched(buffer, kGuardCount, kGuardCount + used, what, n);
}

}  // namespace fuzz
