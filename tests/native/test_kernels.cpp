#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "internal.hpp"
#include "qv/invdist.hpp"
#include "reference.hpp"

namespace {

namespace detail = qv::invdist::detail;
namespace products = qv::invdist::products;
using qv::invdist::num_pairs;

constexpr double kGuard = -12345.678;
constexpr double kGarbage = 7.25;

using reference::bits;

std::vector<double> random_coordinates(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 3.0);
    std::vector<double> R(3 * n);
    for (double& v : R) v = normal(rng);
    return R;
}

// Small integers: every grouping of the three squares is exact, so the paired
// and the single-pair evaluation must give identical bits.
std::vector<double> integer_coordinates(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> coordinate(-40, 40);
    std::vector<double> R(3 * n);
    for (double& v : R) v = coordinate(rng);
    return R;
}

// Units in the last place between two doubles of the same sign.
std::uint64_t ulps(double a, double b) {
    const auto ia = static_cast<std::int64_t>(bits(a)), ib = static_cast<std::int64_t>(bits(b));
    return static_cast<std::uint64_t>(ia > ib ? ia - ib : ib - ia);
}

using vector_kernel = qv::invdist::detail::vector_kernel;

// The public entry point and every vector target this processor runs.
std::vector<std::pair<std::string, vector_kernel>> kernels() {
    std::vector<std::pair<std::string, vector_kernel>> all = {
        {"dispatched", qv::invdist::inverse_distance_upper}};
    for (const auto& target : qv::invdist::detail::vector_targets)
        if (target.supported()) all.emplace_back(target.name, target.kernel);
    return all;
}

using jacobian_kernel = void (*)(const double*, std::size_t, double, double*, double*) noexcept;

// The public entry points and every way of writing J. The first three
// overwrite whatever J held; the others need J all zeros on entry.
struct jacobian_writer {
    const char* name;
    jacobian_kernel kernel;
    bool needs_zeros;
};
const jacobian_writer jacobian_writers[] = {
    {"dispatched", qv::invdist::inverse_distance_upper_and_jacobian, false},
    {"in cache", qv::invdist::detail::jacobian_in_cache, false},
    {"streaming", qv::invdist::detail::jacobian_streaming, false},
    {"dispatched into zeros", qv::invdist::inverse_distance_upper_and_jacobian_into_zeros, true},
    {"into zeros in cache", qv::invdist::detail::jacobian_into_zeros_in_cache, true},
    {"into zeros by rows", qv::invdist::detail::jacobian_into_zeros_by_rows, true},
};

// What J holds before a writer runs: garbage (NaN reveals an entry left
// unwritten), or the zeros the last writer asks for.
double contents_before(const jacobian_writer& writer) {
    return writer.needs_zeros ? 0.0 : std::numeric_limits<double>::quiet_NaN();
}

TEST(VectorKernel, NoAtomOrOneAtomWritesNothing) {
    for (const auto& [name, kernel] : kernels()) {
        double x[2] = {kGuard, kGuard};
        const double R[3] = {1.0, 2.0, 3.0};
        kernel(nullptr, 0, 1e-12, x);
        kernel(R, 1, 1e-12, x);
        EXPECT_EQ(x[0], kGuard) << name;
        EXPECT_EQ(x[1], kGuard) << name;
    }
}

TEST(VectorKernel, WritesExactlyItsEntries) {
    for (const auto& [name, kernel] : kernels()) {
        for (std::size_t n = 2; n <= 13; ++n) {
            const auto R = random_coordinates(n, static_cast<unsigned>(n));
            const std::size_t m = num_pairs(n);
            std::vector<double> buffer(m + 16, kGuard);
            kernel(R.data(), n, 1e-12, buffer.data() + 8);
            for (std::size_t k = 0; k < 8; ++k) {
                EXPECT_EQ(buffer[k], kGuard) << name << " n=" << n;
                EXPECT_EQ(buffer[8 + m + k], kGuard) << name << " n=" << n;
            }
            for (std::size_t k = 0; k < m; ++k) EXPECT_NE(buffer[8 + k], kGuard) << name;
        }
    }
}

TEST(VectorKernel, PairedAndSinglePathsAgreeOnExactSquares) {
    // Rows of every length from 1 to n-1: odd and even rows, couples and the
    // odd last pair, in every vector width.
    for (const auto& [name, kernel] : kernels()) {
        for (std::size_t n : {2, 3, 4, 5, 6, 7, 8, 9, 17, 40}) {
            const auto R = integer_coordinates(n, static_cast<unsigned>(100 + n));
            std::vector<double> expected(num_pairs(n)), actual(num_pairs(n));
            reference::inverse_distance_upper(R.data(), n, 1e-12, expected.data());
            kernel(R.data(), n, 1e-12, actual.data());
            for (std::size_t k = 0; k < expected.size(); ++k)
                ASSERT_EQ(bits(actual[k]), bits(expected[k])) << name << " n=" << n << " k=" << k;
        }
    }
}

TEST(VectorKernel, CloseToSequentialOnGeneralCoordinates) {
    for (const auto& [name, kernel] : kernels()) {
        const std::size_t n = 37;
        const auto R = random_coordinates(n, 5);
        std::vector<double> expected(num_pairs(n)), actual(num_pairs(n));
        reference::inverse_distance_upper(R.data(), n, 1e-12, expected.data());
        kernel(R.data(), n, 1e-12, actual.data());
        for (std::size_t k = 0; k < expected.size(); ++k)
            ASSERT_LE(ulps(actual[k], expected[k]), 2u) << name << " k=" << k;
    }
}

// x placed over R: each row whose output shares memory with the coordinates
// it reads must see the entries already stored, exactly as in sequential order.
TEST(VectorKernel, OverlappingOutputGivesTheSequentialResult) {
    const std::size_t n = 11, m = num_pairs(n);
    for (const auto& [name, kernel] : kernels()) {
        for (std::ptrdiff_t offset : {-40, -7, 0, 3, 8, 15, 20, 31}) {
            std::vector<double> expected_buffer(200), actual_buffer(200);
            const auto R = random_coordinates(n, 9);
            const std::size_t r_at = 60;
            for (auto* buffer : {&expected_buffer, &actual_buffer}) {
                std::fill(buffer->begin(), buffer->end(), kGarbage);
                std::copy(R.begin(), R.end(), buffer->begin() + r_at);
            }
            const std::size_t x_at = r_at + offset;
            reference::inverse_distance_upper(expected_buffer.data() + r_at, n, 0.5,
                                              expected_buffer.data() + x_at);
            kernel(actual_buffer.data() + r_at, n, 0.5, actual_buffer.data() + x_at);
            for (std::size_t k = 0; k < expected_buffer.size(); ++k)
                ASSERT_LE(ulps(actual_buffer[k], expected_buffer[k]), 4u)
                    << name << " offset=" << offset << " at " << k << " (x from " << x_at
                    << ", m=" << m << ")";
        }
    }
}

// Every dispatch level must give the 128-bit result bit for bit: rows of
// every length modulo 4, with x apart from R and laid over it.
TEST(VectorTargets, BitIdenticalToTheTwoLaneTarget) {
    const auto& baseline = qv::invdist::detail::vector_targets[0];
    ASSERT_STREQ(baseline.name, "sse2");
    for (const auto& [name, kernel] : kernels()) {
        for (std::size_t n = 2; n <= 14; ++n) {
            const std::size_t m = num_pairs(n);
            const auto R = random_coordinates(n, static_cast<unsigned>(1000 + n));
            for (std::ptrdiff_t offset :
                 {std::ptrdiff_t(3 * n + 5), std::ptrdiff_t(-5), std::ptrdiff_t(2)}) {
                std::vector<double> expected(3 * n + m + 64, kGarbage), actual(expected);
                const std::size_t r_at = 32;
                std::copy(R.begin(), R.end(), expected.begin() + r_at);
                std::copy(R.begin(), R.end(), actual.begin() + r_at);
                baseline.kernel(expected.data() + r_at, n, 1e-12, expected.data() + r_at + offset);
                kernel(actual.data() + r_at, n, 1e-12, actual.data() + r_at + offset);
                for (std::size_t k = 0; k < expected.size(); ++k)
                    ASSERT_EQ(bits(actual[k]), bits(expected[k]))
                        << name << " n=" << n << " offset=" << offset << " at " << k;
            }
        }
    }
}

// The float rows too, with rows of every length modulo 8 and pairs whose
// squared distance leaves float's range (coincident, 1e-25 and 1e25 apart)
// mixed into the lanes of others.
TEST(VectorTargets, FloatRowsBitIdenticalToTheTwoLaneTarget) {
    const auto& baseline = qv::invdist::detail::vector_targets[0];
    for (const auto& target : qv::invdist::detail::vector_targets) {
        if (!target.supported()) continue;
        for (std::size_t n = 2; n <= 20; ++n) {
            const std::size_t m = num_pairs(n);
            auto R = random_coordinates(n, static_cast<unsigned>(2000 + n));
            if (n >= 6) {
                R[3] = R[0], R[4] = R[1], R[5] = R[2];
                R[9] = R[0] + 1e-25;
                R[15] = 1e25;
            }
            for (double eps : {1e-12, 0.0, 1e-30}) {
                std::vector<float> expected(m), actual(m);
                detail::rows_of<products::inverse_distances, float>(baseline)(
                    {R.data(), nullptr, n, eps, nullptr}, 0, n, expected.data());
                detail::rows_of<products::inverse_distances, float>(target)(
                    {R.data(), nullptr, n, eps, nullptr}, 0, n, actual.data());
                for (std::size_t k = 0; k < m; ++k)
                    ASSERT_EQ(bits(actual[k]), bits(expected[k]))
                        << target.name << " n=" << n << " eps=" << eps << " at " << k;
            }
        }
    }
}

// Float rows of a frame larger than the blocks of atoms the rows read at a
// time, called in chunks of rows of several sizes: within 2 ulps of the exact
// inverse distance of the double differences, and the bits of one whole call
// on the two-lane target. Pairs whose squared distance leaves float's range
// sit in the middle of rows, of the first block and of later ones.
TEST(VectorTargets, FloatRowsInChunksAcrossBlocksOfAtoms) {
    const std::size_t n = 1100, m = num_pairs(n);
    auto R = random_coordinates(n, 3000);
    std::copy_n(&R[3 * 3], 3, &R[3 * 700]);     // coincident with atom 3
    std::copy_n(&R[3 * 600], 3, &R[3 * 1050]);  // 1e-25 from atom 600
    R[3 * 1050] += 1e-25;
    R[3 * 900 + 1] = 1e25;
    // Coordinates of 2^61, 2^62 and 2^63: the largest squared distances
    // beside them are just inside float's range, and just beyond it.
    for (std::size_t c = 0; c < 3; ++c) {
        R[3 * 200 + c] = 0x1p61;
        R[3 * 201 + c] = -0x1p62;
        R[3 * 202 + c] = c == 1 ? -0x1p63 : 0x1p63;
    }
    const auto& baseline = detail::vector_targets[0];
    for (double eps : {1e-12, 1e-30, 1e23}) {  // eps² below float's range, and above it
        std::vector<long double> exact(m);
        for (std::size_t i = 0, k = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j, ++k) {
                long double d2 = 0;
                for (std::size_t c = 0; c < 3; ++c) {
                    const long double d = R[3 * i + c] - R[3 * j + c];
                    d2 += d * d;
                }
                exact[k] = 1 / std::sqrt(std::max(d2, static_cast<long double>(eps) * eps));
            }
        std::vector<float> whole(m);
        detail::rows_of<products::inverse_distances, float>(baseline)(
            {R.data(), nullptr, n, eps, nullptr}, 0, n, whole.data());
        for (const auto& target : detail::vector_targets) {
            if (!target.supported()) continue;
            std::vector<float> x(m, -1.0f);
            const std::size_t chunks[] = {1, 5, 64, 333};
            for (std::size_t first = 0, c = 0; first < n; first += chunks[c++ % 4])
                detail::rows_of<products::inverse_distances, float>(target)(
                    {R.data(), nullptr, n, eps, nullptr}, first, std::min(n, first + chunks[c % 4]),
                    x.data());
            for (std::size_t k = 0; k < m; ++k) {
                const long double ulp = std::ldexp(1.0L, std::ilogb(exact[k]) - 23);
                ASSERT_LE(std::fabs(x[k] - exact[k]), 2 * ulp)
                    << target.name << " eps=" << eps << " at " << k;
                ASSERT_EQ(bits(x[k]), bits(whole[k]))
                    << target.name << " eps=" << eps << " at " << k;
            }
        }
    }
}

TEST(JacobianKernel, NoAtomOrOneAtomWritesNothing) {
    for (const auto& [name, kernel, needs_zeros] : jacobian_writers) {
        double x[2] = {kGuard, kGuard}, J[4] = {kGuard, kGuard, kGuard, kGuard};
        const double R[3] = {1.0, 2.0, 3.0};
        kernel(nullptr, 0, 1e-12, x, J);
        kernel(R, 1, 1e-12, x, J);
        for (double v : x) EXPECT_EQ(v, kGuard) << name;
        for (double v : J) EXPECT_EQ(v, kGuard) << name;
    }
}

// Every entry of J is written: the pair's six rows with values (atom i's the
// exact negatives of atom j's), every other entry +0.0, nothing outside J.
void expect_complete_jacobian(const jacobian_writer& writer, std::size_t n) {
    const auto R = random_coordinates(n, static_cast<unsigned>(n));
    const std::size_t m = num_pairs(n), size = 3 * n * m;
    const char* name = writer.name;
    std::vector<double> x(m + 2, kGuard), J(size + 2, kGuard);
    std::fill(J.begin() + 1, J.end() - 1, contents_before(writer));
    writer.kernel(R.data(), n, 1e-12, x.data() + 1, J.data() + 1);
    EXPECT_EQ(x.front(), kGuard) << name;
    EXPECT_EQ(x.back(), kGuard) << name;
    EXPECT_EQ(J.front(), kGuard) << name;
    EXPECT_EQ(J.back(), kGuard) << name;
    const double* entries = J.data() + 1;
    std::size_t k = 0;
    for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j, ++k)
            for (std::size_t row = 0; row < 3 * n; ++row) {
                const double v = entries[row * m + k];
                if (row / 3 == i) {
                    EXPECT_FALSE(std::isnan(v))
                        << name << " n=" << n << " row " << row << " pair " << k;
                    EXPECT_EQ(bits(v), bits(-entries[(row + 3 * (j - i)) * m + k])) << name;
                } else if (row / 3 != j) {
                    EXPECT_EQ(bits(v), 0u) << name << " n=" << n << " row " << row << " pair " << k;
                }
            }
}

TEST(JacobianKernel, WritesEveryEntry) {
    for (const auto& writer : jacobian_writers)
        for (std::size_t n : {2, 3, 5, 8}) expect_complete_jacobian(writer, n);
}

TEST(JacobianKernel, XAgreesWithTheVectorKernel) {
    const std::size_t n = 30, m = num_pairs(n);
    const auto R = random_coordinates(n, 77);
    std::vector<double> x(m), x_jacobian(m), J(3 * n * m);
    qv::invdist::inverse_distance_upper(R.data(), n, 1e-12, x.data());
    qv::invdist::inverse_distance_upper_and_jacobian(R.data(), n, 1e-12, x_jacobian.data(),
                                                     J.data());
    for (std::size_t k = 0; k < m; ++k) ASSERT_LE(ulps(x[k], x_jacobian[k]), 2u) << k;
}

// Every way of writing J against the plain reference, bit for bit, with
// clamped, NaN and infinite pairs among them.
class JacobianAgainstReference : public ::testing::TestWithParam<std::size_t> {};

TEST_P(JacobianAgainstReference, BitIdentical) {
    const std::size_t n = GetParam(), m = num_pairs(n);
    auto R = random_coordinates(n, static_cast<unsigned>(n));
    std::copy(R.begin() + 3, R.begin() + 6, R.begin() + 9);  // atom 3 onto atom 1
    R[3 * (n - 2) + 1] = std::numeric_limits<double>::quiet_NaN();
    R[3 * (n / 2)] = std::numeric_limits<double>::infinity();
    for (double eps : {1e-12, -0.5, 0.0}) {
        std::vector<double> x_ref(m), J_ref(3 * n * m);
        reference::inverse_distance_upper_and_jacobian(R.data(), n, eps, x_ref.data(),
                                                       J_ref.data());
        for (const auto& writer : jacobian_writers) {
            const auto& [name, kernel, needs_zeros] = writer;
            std::vector<double> x(m), J(3 * n * m, contents_before(writer));
            kernel(R.data(), n, eps, x.data(), J.data());
            ASSERT_EQ(0, std::memcmp(x.data(), x_ref.data(), m * sizeof(double)))
                << name << " eps=" << eps;
            for (std::size_t e = 0; e < J.size(); ++e)
                ASSERT_EQ(bits(J[e]), bits(J_ref[e]))
                    << name << " eps=" << eps << " row " << e / m << " column " << e % m;
        }
    }
}

std::size_t jacobian_bytes(std::size_t n) { return 3 * n * num_pairs(n) * sizeof(double); }

// Odd and even sizes; the dispatched kernel streams at the largest.
INSTANTIATE_TEST_SUITE_P(Sizes, JacobianAgainstReference, ::testing::Values(4, 7, 8, 33, 60, 190));

TEST(JacobianAgainstReference, SizesStraddleTheStreamingThreshold) {
    EXPECT_LT(jacobian_bytes(60), qv::invdist::detail::jacobian_stream_threshold_bytes);
    EXPECT_GE(jacobian_bytes(190), qv::invdist::detail::jacobian_stream_threshold_bytes);
}

}  // namespace
