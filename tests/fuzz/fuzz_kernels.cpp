// Differential fuzzing of the kernels against the plain scalar reference:
// every vector target and both Jacobian writers, on coordinates and floors
// drawn to include NaN, infinities, signed zeros, subnormals, huge and tiny
// values and coincident atoms, with x laid over R for the vector kernel.
// Results must match bit for bit where the grouping of the squares is the
// same, and to the last places where it differs; nothing may be written
// outside the results (guard zones; AddressSanitizer sees the rest).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "internal.hpp"
#include "qv/invdist.hpp"
#include "reference.hpp"

namespace {

using fuzz::bits;
using fuzz::check_guards;
using fuzz::draw_value;
using fuzz::fail;
using fuzz::kGuard;
using fuzz::kGuardCount;
using fuzz::same;

// The only difference another grouping of the three squares may make: a few
// units in the last place, or +0 against the smallest inverse distance when
// one grouping's rounding overflows the squared distance and the other's not.
bool within_grouping(double a, double b) {
    if (same(a, b)) return true;
    if (!std::isfinite(a) || !std::isfinite(b)) return false;
    if (a == 0.0 || b == 0.0) return std::fmax(a, b) < 1e-153;
    const auto ia = static_cast<std::int64_t>(bits(a)), ib = static_cast<std::int64_t>(bits(b));
    return (ia > ib ? ia - ib : ib - ia) <= 4;
}

// Apart from R: every target against the grouped reference, bit for bit, and
// against plain sequential evaluation within the grouping difference.
void check_vector_kernel_apart(const std::vector<double>& R, std::size_t n, double eps) {
    const std::size_t m = qv::invdist::num_pairs(n);
    std::vector<double> paired(m), sequential(m);
    reference::inverse_distance_upper_paired(R.data(), n, eps, paired.data());
    reference::inverse_distance_upper(R.data(), n, eps, sequential.data());
    for (const auto& target : qv::invdist::detail::vector_targets) {
        if (!target.supported()) continue;
        std::vector<double> x(m + 2 * kGuardCount, kGuard);
        target.kernel(R.data(), n, eps, x.data() + kGuardCount);
        check_guards(x, m, target.name, n);
        for (std::size_t k = 0; k < m; ++k) {
            const double v = x[kGuardCount + k];
            if (bits(v) != bits(paired[k])) fail(target.name, n, k, v, paired[k]);
            if (!within_grouping(v, sequential[k])) fail("grouping", n, k, v, sequential[k]);
        }
    }
}

// x laid over R at a drawn offset: the result is the grouped reference's on
// the same memory, bit for bit, and nothing outside x changes.
void check_vector_kernel_overlapping(const std::vector<double>& R, std::size_t n, double eps,
                                     std::ptrdiff_t offset) {
    const std::size_t m = qv::invdist::num_pairs(n);
    const std::size_t lead = 3 * n + kGuardCount;  // room for x before R
    std::vector<double> expected(lead + 3 * n + m + 3 * n + kGuardCount, kGuard);
    std::copy(R.begin(), R.end(), expected.begin() + lead);
    const std::vector<double> initial = expected;
    double* const x_expected = expected.data() + lead + offset;
    reference::inverse_distance_upper_paired(expected.data() + lead, n, eps, x_expected);
    for (const auto& target : qv::invdist::detail::vector_targets) {
        if (!target.supported()) continue;
        std::vector<double> actual = initial;
        target.kernel(actual.data() + lead, n, eps, actual.data() + lead + offset);
        for (std::size_t k = 0; k < actual.size(); ++k)
            if (bits(actual[k]) != bits(expected[k]))
                fail(target.name, n, k, actual[k], expected[k]);
    }
}

void check_jacobian(const std::vector<double>& R, std::size_t n, double eps) {
    const std::size_t m = qv::invdist::num_pairs(n), size = 3 * n * m;
    std::vector<double> x_ref(m), J_ref(size), x_vector(m);
    reference::inverse_distance_upper_and_jacobian(R.data(), n, eps, x_ref.data(), J_ref.data());
    qv::invdist::inverse_distance_upper(R.data(), n, eps, x_vector.data());
    // Each writer with what J holds before it runs: stale contents, or zeros
    // for the writer that skips them.
    const struct {
        const char* name;
        decltype(&qv::invdist::detail::jacobian_in_cache) writer;
        double before;
    } writers[] = {
        {"jacobian in cache", qv::invdist::detail::jacobian_in_cache, 123.0},
        {"jacobian streaming", qv::invdist::detail::jacobian_streaming, 123.0},
        {"jacobian into zeros in cache", qv::invdist::detail::jacobian_into_zeros_in_cache, 0.0},
        {"jacobian into zeros by rows", qv::invdist::detail::jacobian_into_zeros_by_rows, 0.0},
    };
    for (const auto& [name, writer, before] : writers) {
        std::vector<double> x(m + 2 * kGuardCount, kGuard), J(size + 2 * kGuardCount, kGuard);
        std::fill(J.begin() + kGuardCount, J.end() - kGuardCount, before);
        writer(R.data(), n, eps, x.data() + kGuardCount, J.data() + kGuardCount);
        check_guards(x, m, name, n);
        check_guards(J, size, name, n);
        for (std::size_t k = 0; k < m; ++k) {
            if (bits(x[kGuardCount + k]) != bits(x_ref[k]))
                fail(name, n, k, x[kGuardCount + k], x_ref[k]);
            if (!within_grouping(x_ref[k], x_vector[k]))
                fail("x of both kernels", n, k, x_ref[k], x_vector[k]);
        }
        for (std::size_t e = 0; e < size; ++e)
            if (!same(J[kGuardCount + e], J_ref[e])) fail(name, n, e, J[kGuardCount + e], J_ref[e]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    const std::size_t n = data.ConsumeIntegralInRange<std::size_t>(0, 40);
    const double eps = data.ConsumeBool() ? 1e-12 : draw_value(data);
    const std::ptrdiff_t offset =
        data.ConsumeIntegralInRange<std::ptrdiff_t>(-static_cast<std::ptrdiff_t>(3 * n), 3 * n);
    const std::vector<double> R = fuzz::draw_coordinates(data, n);
    check_vector_kernel_apart(R, n, eps);
    check_vector_kernel_overlapping(R, n, eps, offset);
    check_jacobian(R, n, eps);
    return 0;
}
