// Frames too large to run under ThreadSanitizer in the time of a test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "qv/invdist.hpp"
#include "qv/invdist_products.hpp"
#include "qv/parallel/batch.hpp"
#include "reference.hpp"

namespace {

using qv::parallel::run_options;
using reference::random_values;

// A frame whose tiles run in several slices sums as a frame of whole tiles,
// for every thread count.
// The products per atom, the VJP and the HVP, in turn.
template <typename P>
void check_large_frame_sums(const qv::parallel::operands& operand, std::size_t n,
                            const std::vector<double>& R) {
    std::vector<double> one(3 * n), three(3 * n), whole(3 * n, 0.0);
    EXPECT_TRUE(
        qv::parallel::run_product<P>(R.data(), operand, 1, n, 1e-12, one.data(), run_options{1}));
    EXPECT_TRUE(
        qv::parallel::run_product<P>(R.data(), operand, 1, n, 1e-12, three.data(), run_options{3}));
    EXPECT_EQ(one, three);
    qv::invdist::product_rows<P>({R.data(), operand.first, n, 1e-12, nullptr, operand.second}, 0, n,
                                 whole.data());
    double largest = 0.0;
    for (double v : whole) largest = std::max(largest, std::fabs(v));
    // product_rows holds each value of every atom in turn.
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t c = 0; c < 3; ++c)
            ASSERT_NEAR(one[3 * a + c], whole[c * n + a], 1e-11 * largest) << a << ", " << c;
}

TEST(ParallelBatch, LargeFramesSumTheirProductInSlices) {
    const std::size_t n = 8300, m = qv::invdist::num_pairs(n);
    const auto R = random_values(3 * n, 8), g = random_values(m, 9), u = random_values(3 * n, 10);
    check_large_frame_sums<qv::invdist::products::vector_jacobian_product>(g.data(), n, R);
    check_large_frame_sums<qv::invdist::products::hessian_vector_product>({g.data(), u.data()}, n,
                                                                          R);
}

}  // namespace
