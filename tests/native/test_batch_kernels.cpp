// The batch kernels against the dense J of inverse_distance_upper_and_jacobian:
// same bits in every layout, products summed in the order they document.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "qv/invdist.hpp"
#include "qv/invdist_batch.hpp"
#include "reference.hpp"

namespace {

using reference::random_values;

using qv::invdist::num_pairs;
using reference::bits;

struct frame {
    std::size_t n, m;
    std::vector<double> R, x, J;
    explicit frame(std::size_t atoms)
        : n(atoms),
          m(num_pairs(atoms)),
          R(random_values(3 * atoms, 7 + atoms)),
          x(m),
          J(3 * n * m) {
        if (n >= 2)
            qv::invdist::inverse_distance_upper_and_jacobian(R.data(), n, 1e-12, x.data(),
                                                             J.data());
        // Two atoms closer than eps: the floor takes part too.
        if (n >= 3) {
            R[3] = R[0], R[4] = R[1], R[5] = R[2];
            qv::invdist::inverse_distance_upper_and_jacobian(R.data(), n, 0.5, x.data(), J.data());
        }
    }
    double eps() const { return n >= 3 ? 0.5 : 1e-12; }
};

class BatchKernels : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BatchKernels, LayoutsHoldTheDenseJacobiansBits) {
    const frame f(GetParam());
    std::vector<double> G(3 * f.m, -1.0), dense(3 * f.n * f.m, -1.0);
    std::vector<float> G32(3 * f.m), dense32(3 * f.n * f.m, -1.0f);
    // Rows in uneven ranges: each range writes its own pairs only.
    for (std::size_t first = 0; first < f.n; first += 3) {
        qv::invdist::pair_jacobian(f.R.data(), f.n, f.eps(), first, first + 3, G.data());
        qv::invdist::pair_jacobian(f.R.data(), f.n, f.eps(), first, first + 3, G32.data());
    }
    qv::invdist::dense_jacobian(f.R.data(), f.n, f.eps(), dense.data());
    qv::invdist::dense_jacobian(f.R.data(), f.n, f.eps(), dense32.data());
    for (std::size_t r = 0; r < 3 * f.n * f.m; ++r) {
        EXPECT_EQ(bits(dense[r]), bits(f.J[r]));
        EXPECT_EQ(dense32[r], static_cast<float>(f.J[r]));
    }
    std::size_t k = 0;
    for (std::size_t i = 0; i < f.n; ++i)
        for (std::size_t j = i + 1; j < f.n; ++j, ++k)
            for (std::size_t c = 0; c < 3; ++c) {
                EXPECT_EQ(bits(G[3 * k + c]), bits(f.J[(3 * i + c) * f.m + k]));
                EXPECT_EQ(bits(-G[3 * k + c]), bits(f.J[(3 * j + c) * f.m + k]));
                EXPECT_EQ(G32[3 * k + c], static_cast<float>(G[3 * k + c]));
            }
}

TEST_P(BatchKernels, ProductsAreTheJacobiansSumsInOrder) {
    const frame f(GetParam());
    const std::vector<double> g = random_values(f.m, 1), dR = random_values(3 * f.n, 2);
    std::vector<double> grad(3 * f.n, 0.0), x_dot(f.m);
    std::vector<float> x_dot32(f.m);
    for (std::size_t first = 0; first < f.n; first += 2) {
        const std::size_t last = first + 2;
        qv::invdist::add_vector_jacobian_product(f.R.data(), g.data(), f.n, f.eps(), first, last,
                                                 grad.data());
        qv::invdist::jacobian_vector_product(f.R.data(), dR.data(), f.n, f.eps(), first, last,
                                             x_dot.data());
        qv::invdist::jacobian_vector_product(f.R.data(), dR.data(), f.n, f.eps(), first, last,
                                             x_dot32.data());
    }
    // Zero entries of J add nothing: the full sums in order give the same bits.
    for (std::size_t r = 0; r < 3 * f.n; ++r) {
        double sum = 0.0;
        for (std::size_t k = 0; k < f.m; ++k) sum += f.J[r * f.m + k] * g[k];
        EXPECT_EQ(bits(grad[r]), bits(sum)) << "row " << r;
    }
    for (std::size_t k = 0; k < f.m; ++k) {
        double sum = 0.0;
        for (std::size_t r = 0; r < 3 * f.n; ++r) sum += f.J[r * f.m + k] * dR[r];
        EXPECT_EQ(bits(x_dot[k]), bits(sum)) << "pair " << k;
        EXPECT_EQ(x_dot32[k], static_cast<float>(sum));
    }
}

TEST_P(BatchKernels, RowsOfDistancesAreThoseOfTheWholeFrame) {
    const frame f(GetParam());
    std::vector<double> x(f.m), rows(f.m, -1.0);
    std::vector<float> x32(f.m), rows32(f.m, -1.0f);
    qv::invdist::inverse_distance_upper(f.R.data(), f.n, f.eps(), x.data());
    qv::invdist::inverse_distance_upper_rows(f.R.data(), f.n, f.eps(), 0, f.n, x32.data());
    for (std::size_t first = 0; first < f.n; first += 3) {
        const std::size_t at =
            first + 1 < f.n ? qv::invdist::pair_to_index(first, first + 1, f.n) : f.m;
        qv::invdist::inverse_distance_upper_rows(f.R.data(), f.n, f.eps(), first, first + 3,
                                                 rows.data() + at);
        qv::invdist::inverse_distance_upper_rows(f.R.data(), f.n, f.eps(), first, first + 3,
                                                 rows32.data() + at);
    }
    for (std::size_t k = 0; k < f.m; ++k) {
        EXPECT_EQ(bits(rows[k]), bits(x[k]));
        EXPECT_EQ(bits(rows32[k]), bits(x32[k]));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BatchKernels, ::testing::Values(0, 1, 2, 3, 7, 30));

}  // namespace
