// The batch kernels of every vector target against the dense J of
// inverse_distance_upper_and_jacobian: same bits in every layout, products
// summed as they document.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>
#include <tuple>
#include <vector>

#include "internal.hpp"
#include "qv/invdist.hpp"
#include "qv/invdist_batch.hpp"
#include "reference.hpp"

namespace {

namespace detail = qv::invdist::detail;
namespace products = qv::invdist::products;
using reference::random_values;

using qv::invdist::num_pairs;
using reference::bits;

// Where a product per atom of n atoms holds row r = 3 a + c of J's sums: each
// value of every atom in turn.
std::size_t atom_sum(std::size_t r, std::size_t n) { return r % 3 * n + r / 3; }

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

using qv::invdist::detail::vector_target;
using qv::invdist::detail::vector_targets;

// Each test runs for every target and size: the target's row kernels take
// the place of the public functions, which run the widest one.
class BatchKernels : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {
  protected:
    void SetUp() override {
        if (!target().supported()) GTEST_SKIP() << target().name << " not supported here";
    }
    static const vector_target& target() { return vector_targets[std::get<0>(GetParam())]; }
    static std::size_t atoms() { return std::get<1>(GetParam()); }
};

TEST_P(BatchKernels, LayoutsHoldTheDenseJacobiansBits) {
    const frame f(atoms());
    const vector_target& t = target();
    std::vector<double> G(3 * f.m, -1.0), dense(3 * f.n * f.m, -1.0);
    std::vector<float> G32(3 * f.m), dense32(3 * f.n * f.m, -1.0f);
    // Rows in uneven ranges: each range writes its own pairs only.
    for (std::size_t first = 0; first < f.n; first += 3) {
        detail::rows_of<products::pair_jacobian, double>(t)(
            {f.R.data(), nullptr, f.n, f.eps(), nullptr}, first, first + 3, G.data());
        detail::rows_of<products::pair_jacobian, float>(t)(
            {f.R.data(), nullptr, f.n, f.eps(), nullptr}, first, first + 3, G32.data());
    }
    qv::invdist::dense_jacobian(f.R.data(), f.n, f.eps(), dense.data());
    qv::invdist::dense_jacobian(f.R.data(), f.n, f.eps(), dense32.data());
    // Atoms in uneven ranges: each range writes its own atoms' rows only.
    std::vector<double> dense_in_parts(3 * f.n * f.m, -1.0);
    for (std::size_t first = 0; first < f.n; first += 2)
        qv::invdist::dense_jacobian_rows(f.R.data(), f.n, f.eps(), first, std::min(f.n, first + 2),
                                         dense_in_parts.data());
    for (std::size_t r = 0; r < 3 * f.n * f.m; ++r) {
        EXPECT_EQ(bits(dense[r]), bits(f.J[r]));
        EXPECT_EQ(bits(dense_in_parts[r]), bits(f.J[r]));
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

TEST_P(BatchKernels, ProductsAreTheJacobiansSums) {
    const frame f(atoms());
    const vector_target& t = target();
    const std::vector<double> g = random_values(f.m, 1), dR = random_values(3 * f.n, 2);
    std::vector<double> grad(3 * f.n, 0.0), x_dot(f.m);
    std::vector<float> x_dot32(f.m);
    for (std::size_t first = 0; first < f.n; first += 2) {
        const std::size_t last = first + 2;
        detail::rows_of<products::vector_jacobian_product, double>(t)(
            {f.R.data(), g.data(), f.n, f.eps(), nullptr}, first, last, grad.data());
        detail::rows_of<products::jacobian_vector_product, double>(t)(
            {f.R.data(), dR.data(), f.n, f.eps(), nullptr}, first, last, x_dot.data());
        detail::rows_of<products::jacobian_vector_product, float>(t)(
            {f.R.data(), dR.data(), f.n, f.eps(), nullptr}, first, last, x_dot32.data());
    }
    // J g, close to the sums in pair order (atom i's terms of a row are summed
    // apart), the same bits in ranges of rows as at once, and as from the first
    // target.
    std::vector<double> first_grad(3 * f.n, 0.0);
    detail::rows_of<products::vector_jacobian_product, double>(vector_targets[0])(
        {f.R.data(), g.data(), f.n, f.eps(), nullptr}, 0, f.n, first_grad.data());
    std::vector<double> whole(3 * f.n, 0.0);
    detail::rows_of<products::vector_jacobian_product, double>(t)(
        {f.R.data(), g.data(), f.n, f.eps(), nullptr}, 0, f.n, whole.data());
    for (std::size_t r = 0; r < 3 * f.n; ++r) {
        double sum = 0.0, magnitude = 0.0;
        for (std::size_t k = 0; k < f.m; ++k) {
            sum += f.J[r * f.m + k] * g[k];
            magnitude += std::fabs(f.J[r * f.m + k] * g[k]);
        }
        const std::size_t a = atom_sum(r, f.n);
        EXPECT_NEAR(grad[a], sum, 1e-14 * magnitude) << "row " << r;
        EXPECT_EQ(bits(grad[a]), bits(whole[a])) << "row " << r;
        EXPECT_EQ(bits(whole[a]), bits(first_grad[a])) << "row " << r;
    }
    // J^T dR, close to the column sums, the same bits in ranges of rows as at
    // once and as from the first target, and rounded once to float.
    std::vector<double> x_dot_whole(f.m), x_dot_first(f.m);
    detail::rows_of<products::jacobian_vector_product, double>(t)(
        {f.R.data(), dR.data(), f.n, f.eps(), nullptr}, 0, f.n, x_dot_whole.data());
    detail::rows_of<products::jacobian_vector_product, double>(vector_targets[0])(
        {f.R.data(), dR.data(), f.n, f.eps(), nullptr}, 0, f.n, x_dot_first.data());
    for (std::size_t k = 0; k < f.m; ++k) {
        double sum = 0.0, magnitude = 0.0;
        for (std::size_t r = 0; r < 3 * f.n; ++r) {
            sum += f.J[r * f.m + k] * dR[r];
            magnitude += std::fabs(f.J[r * f.m + k] * dR[r]);
        }
        EXPECT_NEAR(x_dot[k], sum, 1e-14 * magnitude) << "pair " << k;
        EXPECT_EQ(bits(x_dot[k]), bits(x_dot_whole[k])) << "pair " << k;
        EXPECT_EQ(bits(x_dot_whole[k]), bits(x_dot_first[k])) << "pair " << k;
        EXPECT_EQ(x_dot32[k], static_cast<float>(x_dot[k]));
    }
}

// The products form 1/r³ by one division where r³ is a normal double: at
// distances whose cube leaves that range (eps = 0, so nothing is floored;
// about 1e-103 apart, where J's entries overflow for the closer pairs, and
// 1e103, where they are subnormal), and one pair coincident, they still are
// the dense J's sums, and not finite where those are not.
TEST_P(BatchKernels, ProductsHoldAtTinyAndHugeDistances) {
    const std::size_t n = atoms(), m = num_pairs(n);
    const vector_target& t = target();
    const std::vector<double> g = random_values(m, 3), dR = random_values(3 * n, 4);
    for (const double scale : {1.5e-103, 1e103}) {
        SCOPED_TRACE(scale);
        std::vector<double> R = random_values(3 * n, 8 + n);
        for (double& c : R) c *= scale;
        if (n >= 3) R[6] = R[3], R[7] = R[4], R[8] = R[5];  // atoms 1 and 2 coincide
        std::vector<double> dense(3 * n * m), grad(3 * n, 0.0), x_dot(m);
        qv::invdist::dense_jacobian(R.data(), n, 0.0, dense.data());
        detail::rows_of<products::vector_jacobian_product, double>(t)(
            {R.data(), g.data(), n, 0.0, nullptr}, 0, n, grad.data());
        detail::rows_of<products::jacobian_vector_product, double>(t)(
            {R.data(), dR.data(), n, 0.0, nullptr}, 0, n, x_dot.data());
        const auto expect_near = [](double got, double sum, double magnitude) {
            if (std::isfinite(magnitude))
                EXPECT_NEAR(got, sum, 1e-14 * magnitude);
            else
                EXPECT_FALSE(std::isfinite(got));
        };
        for (std::size_t r = 0; r < 3 * n; ++r) {
            double sum = 0.0, magnitude = 0.0;
            for (std::size_t k = 0; k < m; ++k) {
                sum += dense[r * m + k] * g[k];
                magnitude += std::fabs(dense[r * m + k] * g[k]);
            }
            SCOPED_TRACE(r);
            expect_near(grad[atom_sum(r, n)], sum, magnitude);
        }
        for (std::size_t k = 0; k < m; ++k) {
            double sum = 0.0, magnitude = 0.0;
            for (std::size_t r = 0; r < 3 * n; ++r) {
                sum += dense[r * m + k] * dR[r];
                magnitude += std::fabs(dense[r * m + k] * dR[r]);
            }
            SCOPED_TRACE(k);
            expect_near(x_dot[k], sum, magnitude);
        }
    }
}

TEST_P(BatchKernels, RowsOfDistancesAreThoseOfTheWholeFrame) {
    const frame f(atoms());
    const vector_target& t = target();
    std::vector<double> x(f.m), rows(f.m, -1.0);
    std::vector<float> x32(f.m), rows32(f.m, -1.0f);
    qv::invdist::inverse_distance_upper(f.R.data(), f.n, f.eps(), x.data());
    detail::rows_of<products::inverse_distances, float>(t)(
        {f.R.data(), nullptr, f.n, f.eps(), nullptr}, 0, f.n, x32.data());
    for (std::size_t first = 0; first < f.n; first += 3) {
        detail::rows_of<products::inverse_distances, double>(t)(
            {f.R.data(), nullptr, f.n, f.eps(), nullptr}, first, first + 3, rows.data());
        detail::rows_of<products::inverse_distances, float>(t)(
            {f.R.data(), nullptr, f.n, f.eps(), nullptr}, first, first + 3, rows32.data());
    }
    for (std::size_t k = 0; k < f.m; ++k) {
        EXPECT_EQ(bits(rows[k]), bits(x[k]));
        EXPECT_EQ(bits(rows32[k]), bits(x32[k]));
    }
}

// A NaN coordinate: NaN in every pair it enters of each target's x (double
// and float), pair Jacobian and dense J, where invdist_repr's kernel floors
// it at 1/eps; the floor still holds the coincident atoms 0 and 1.
TEST_P(BatchKernels, ANanDistanceStaysNanWhereInvdistReprFloorsIt) {
    frame f(atoms());
    if (f.n < 3) GTEST_SKIP() << "no pair beside the floored one";
    const std::size_t bad = f.n - 1;
    f.R[3 * bad + 1] = NAN;
    const vector_target& t = target();
    const qv::invdist::frame_input input{f.R.data(), nullptr, f.n, f.eps(), nullptr};
    std::vector<double> x(f.m), floored(f.m), G(3 * f.m), J(3 * f.n * f.m);
    std::vector<float> x32(f.m);
    detail::rows_of<products::inverse_distances, double>(t)(input, 0, f.n, x.data());
    detail::rows_of<products::inverse_distances, float>(t)(input, 0, f.n, x32.data());
    detail::rows_of<products::pair_jacobian, double>(t)(input, 0, f.n, G.data());
    t.kernel(f.R.data(), f.n, f.eps(), floored.data());
    qv::invdist::dense_jacobian(f.R.data(), f.n, f.eps(), J.data());
    EXPECT_EQ(x[0], 1.0 / f.eps());
    for (std::size_t i = 0, k = 0; i < f.n; ++i)
        for (std::size_t j = i + 1; j < f.n; ++j, ++k) {
            const bool entered = j == bad;
            EXPECT_EQ(std::isnan(x[k]), entered) << k;
            EXPECT_EQ(std::isnan(x32[k]), entered) << k;
            EXPECT_EQ(std::isnan(G[3 * k]), entered) << k;
            EXPECT_EQ(std::isnan(J[3 * bad * f.m + k]), entered) << k;
            if (entered)
                EXPECT_EQ(floored[k], 1.0 / f.eps()) << k;
            else
                EXPECT_EQ(bits(floored[k]), bits(x[k])) << k;
        }
}

// Cells whose differences take every path of the minimum image: a box, a
// skewed cell, one so elongated that many corners are not certain and the
// search runs, and a skewed cell periodic in two of its vectors only.
struct cell_case {
    const char* name;
    double vectors[9];
    bool periodic[3];
};
constexpr cell_case cell_cases[] = {
    {"box", {4.0, 0, 0, 0, 5.0, 0, 0, 0, 3.5}, {true, true, true}},
    {"skewed", {4.0, 0, 0, 1.5, 3.8, 0, -1.0, 0.9, 3.6}, {true, true, true}},
    {"elongated", {1.0, 0, 0, 0.3, 1.0, 0, 0.2, 0.1, 6.0}, {true, true, true}},
    {"slab", {4.0, 0, 0, 2.5, 3.0, 0, 1.0, 1.0, 3.0}, {true, true, false}},
};

// The shortest image over all shifts up to `reach` cells, searched blindly.
double shortest_squared_length(const qv::invdist::periodic_cell& cell, const double* d, int reach) {
    double best = -1.0;
    const int span[3] = {cell.count > 0 ? reach : 0, cell.count > 1 ? reach : 0,
                         cell.count > 2 ? reach : 0};
    for (int a = -span[0]; a <= span[0]; ++a)
        for (int b = -span[1]; b <= span[1]; ++b)
            for (int c = -span[2]; c <= span[2]; ++c) {
                double length = 0.0;
                for (int k = 0; k < 3; ++k) {
                    const double e = d[k] + a * cell.vectors[0][k] + b * cell.vectors[1][k] +
                                     c * cell.vectors[2][k];
                    length += e * e;
                }
                if (best < 0.0 || length < best) best = length;
            }
    return best;
}

// In every cell each target's rows give the bits of the dense J, which takes
// each pair on its own, and the products are its sums; the images are the
// shortest of a blind search.
TEST_P(BatchKernels, PeriodicRowsHoldTheDenseJacobiansBits) {
    const std::size_t n = atoms(), m = num_pairs(n);
    const vector_target& t = target();
    for (const cell_case& c : cell_cases) {
        SCOPED_TRACE(c.name);
        qv::invdist::periodic_cell cell;
        ASSERT_TRUE(qv::invdist::make_periodic_cell(c.vectors, c.periodic, cell));
        std::vector<double> R = random_values(3 * n, 11 + n);  // a few cells across
        const double eps = 1e-12;
        std::vector<double> dense(3 * n * m), G(3 * m), x(m), grad(3 * n, 0.0);
        const std::vector<double> g = random_values(m, 3);
        qv::invdist::dense_jacobian(R.data(), n, eps, dense.data(), &cell);
        detail::rows_of<products::inverse_distances, double>(t)({R.data(), nullptr, n, eps, &cell},
                                                                0, n, x.data());
        detail::rows_of<products::pair_jacobian, double>(t)({R.data(), nullptr, n, eps, &cell}, 0,
                                                            n, G.data());
        detail::rows_of<products::vector_jacobian_product, double>(t)(
            {R.data(), g.data(), n, eps, &cell}, 0, n, grad.data());
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j, ++k) {
                double d[3];
                qv::invdist::minimum_image(cell, &R[3 * i], &R[3 * j], d);
                const double squared = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                ASSERT_NEAR(squared, shortest_squared_length(cell, d, 3), 1e-12 * squared);
                EXPECT_NEAR(x[k], 1.0 / std::sqrt(squared), 1e-15 * x[k]);
                for (std::size_t a = 0; a < 3; ++a)
                    ASSERT_EQ(bits(G[3 * k + a]), bits(dense[(3 * i + a) * m + k])) << "pair " << k;
            }
        std::vector<double> first_grad(3 * n, 0.0);
        detail::rows_of<products::vector_jacobian_product, double>(vector_targets[0])(
            {R.data(), g.data(), n, eps, &cell}, 0, n, first_grad.data());
        for (std::size_t r = 0; r < 3 * n; ++r) {
            double sum = 0.0, magnitude = 0.0;
            for (std::size_t q = 0; q < m; ++q) {
                sum += dense[r * m + q] * g[q];
                magnitude += std::fabs(dense[r * m + q] * g[q]);
            }
            const std::size_t a = atom_sum(r, n);
            EXPECT_NEAR(grad[a], sum, 1e-14 * magnitude) << "row " << r;
            EXPECT_EQ(bits(grad[a]), bits(first_grad[a])) << "row " << r;
        }
    }
}

// The HVP of each target's rows against each pair's second derivatives (of
// its minimum image, held fixed, in a cell), summed in long double: within
// the rounding of its terms and sums, the same bits in ranges of rows as at
// once, and as from the first target; coincident atoms at the floor included.
TEST_P(BatchKernels, HessianVectorProductsAreSumsOfSecondDerivatives) {
    const frame f(atoms());
    const vector_target& t = target();
    const std::vector<double> g = random_values(f.m, 5), u = random_values(3 * f.n, 6);
    std::vector<const qv::invdist::periodic_cell*> cells{nullptr};
    qv::invdist::periodic_cell periodic[std::size(cell_cases)];
    for (std::size_t c = 0; c < std::size(cell_cases); ++c) {
        ASSERT_TRUE(qv::invdist::make_periodic_cell(cell_cases[c].vectors, cell_cases[c].periodic,
                                                    periodic[c]));
        cells.push_back(&periodic[c]);
    }
    for (const qv::invdist::periodic_cell* cell : cells) {
        SCOPED_TRACE(cell == nullptr ? "no cell" : cell_cases[cell - periodic].name);
        const qv::invdist::frame_input input{f.R.data(), g.data(), f.n, f.eps(), cell, u.data()};
        const auto hvp = [&](const vector_target& target, std::size_t step) {
            std::vector<double> out(3 * f.n, 0.0);
            for (std::size_t first = 0; first < f.n; first += step)
                detail::rows_of<products::hessian_vector_product, double>(target)(
                    input, first, first + step, out.data());
            return out;
        };
        const std::vector<double> whole = hvp(t, f.n + 1), in_ranges = hvp(t, 2),
                                  first = hvp(vector_targets[0], f.n + 1);
        std::vector<long double> sum(3 * f.n, 0.0L), magnitude(3 * f.n, 0.0L);
        for (std::size_t i = 0, k = 0; i < f.n; ++i)
            for (std::size_t j = i + 1; j < f.n; ++j, ++k) {
                double d[3], v[3];
                if (cell != nullptr) qv::invdist::minimum_image(*cell, &f.R[3 * i], &f.R[3 * j], d);
                for (std::size_t c = 0; c < 3; ++c) {
                    if (cell == nullptr) d[c] = f.R[3 * i + c] - f.R[3 * j + c];
                    v[c] = u[3 * j + c] - u[3 * i + c];
                }
                long double term[3], size[3];
                reference::hessian_vector_term(d, f.eps(), g[k], v, term, size);
                for (std::size_t c = 0; c < 3; ++c) {
                    sum[3 * j + c] += term[c], sum[3 * i + c] -= term[c];
                    magnitude[3 * j + c] += size[c], magnitude[3 * i + c] += size[c];
                }
            }
        for (std::size_t r = 0; r < 3 * f.n; ++r) {
            const std::size_t a = atom_sum(r, f.n);
            EXPECT_NEAR(whole[a], static_cast<double>(sum[r]),
                        1e-13 * static_cast<double>(magnitude[r]))
                << "row " << r;
            EXPECT_EQ(bits(in_ranges[a]), bits(whole[a])) << "row " << r;
            EXPECT_EQ(bits(whole[a]), bits(first[a])) << "row " << r;
        }
    }
}

// Whole frames, side by side where they fit, hold the bits of each frame's
// rows: groups of frames with the floor holding coincident atoms, a group
// broken by a frame with a NaN coordinate, and frames left over after the
// last group.
template <typename P, typename T = double>
void expect_whole_frames_hold_their_rows_bits(const vector_target& t, std::size_t n, double eps) {
    const std::size_t count = 2 * qv::invdist::frames_side_by_side + 3;
    const std::size_t size = qv::invdist::result_size<P>(n);
    std::vector<std::vector<double>> R, g, u;
    std::vector<qv::invdist::frame_input> frames;
    for (std::size_t f = 0; f < count; ++f) {
        R.push_back(random_values(3 * n, 100 + f));
        if (n >= 3) std::copy_n(R[f].begin(), 3, R[f].begin() + 3);
        if (f == qv::invdist::frames_side_by_side + 1 && n >= 1) R[f][1] = std::nan("");
        // The JVP's dR, or g of the others, then u.
        g.push_back(
            random_values(P::result == qv::invdist::per::pair ? 3 * n : num_pairs(n), 200 + f));
        u.push_back(random_values(3 * n, 300 + f));
    }
    for (std::size_t f = 0; f < count; ++f)
        frames.push_back({R[f].data(), g[f].data(), n, eps, nullptr, u[f].data()});
    std::vector<T> whole(count * size, T{-1});
    detail::frames_of<P, T>(t)(frames.data(), count, whole.data());
    for (std::size_t f = 0; f < count; ++f) {
        std::vector<T> rows(size, T{0});
        detail::rows_of<P, T>(t)(frames[f], 0, n, rows.data());
        for (std::size_t e = 0; e < size; ++e)
            EXPECT_EQ(bits(whole[f * size + e]), bits(rows[e])) << "frame " << f << " value " << e;
    }
}

TEST_P(BatchKernels, WholeFramesHoldTheirRowsBits) {
    const double eps = frame(atoms()).eps();
    // 100 atoms more: frames too large to go side by side on any target.
    for (const std::size_t n : {atoms(), atoms() + 100}) {
        expect_whole_frames_hold_their_rows_bits<products::vector_jacobian_product>(target(), n,
                                                                                    eps);
        expect_whole_frames_hold_their_rows_bits<products::hessian_vector_product>(target(), n,
                                                                                   eps);
        expect_whole_frames_hold_their_rows_bits<products::cell_vector_jacobian_product>(target(),
                                                                                         n, eps);
        expect_whole_frames_hold_their_rows_bits<products::jacobian_vector_product>(target(), n,
                                                                                    eps);
        expect_whole_frames_hold_their_rows_bits<products::jacobian_vector_product, float>(target(),
                                                                                           n, eps);
        expect_whole_frames_hold_their_rows_bits<products::inverse_distances, float>(target(), n,
                                                                                     eps);
    }
}

// The search for minimum images is bounded by the cell's shape alone: a cell
// whose vectors reduce to a box of low height compares few images (and finds
// the wrapped difference); a lattice that is itself thin counts many.
TEST(PeriodicCell, SearchIsBoundedByTheCellsShape) {
    const bool all[3] = {true, true, true};
    const double h = 1e-9, flat[9] = {1, 0, 0, 0, 1, 0, 1, 1, h};
    qv::invdist::periodic_cell cell;
    ASSERT_TRUE(qv::invdist::make_periodic_cell(flat, all, cell));
    EXPECT_LE(cell.search_images, 27.0);
    const std::vector<double> R = random_values(3 * 20, 5);
    for (std::size_t a = 0; a + 1 < 20; ++a) {
        const double ri[3] = {3 * R[3 * a], 3 * R[3 * a + 1], 4 * h * R[3 * a + 2]};
        const double rj[3] = {-2 * R[3 * a + 3], R[3 * a + 4], -5 * h * R[3 * a + 5]};
        double d[3];
        qv::invdist::minimum_image(cell, ri, rj, d);
        const double lengths[3] = {1, 1, h};
        for (std::size_t c = 0; c < 3; ++c) {
            const double difference = ri[c] - rj[c];
            EXPECT_NEAR(d[c], difference - lengths[c] * std::nearbyint(difference / lengths[c]),
                        1e-12 * lengths[c])
                << "pair " << a << ", axis " << c;
        }
    }
    // Three vectors nearly in a plane, as reduced still far from orthogonal.
    const double thin[9] = {0.94497016628486419, 0.62544052573414533, 0.21921140814281315,
                            0.41132347839201366, 0.34516391210547481, -0.87029355601122671,
                            1.6231315955582797,  1.2446971972634255,  -1.8801120931389341};
    ASSERT_TRUE(qv::invdist::make_periodic_cell(thin, all, cell));
    EXPECT_GT(cell.search_images, 4096.0);
}

// Only the periodic vectors must be independent, as ASE leaves the others
// zero: an aperiodic vector is never read, and a NaN in a periodic one makes
// every image NaN.
TEST(PeriodicCell, OnlyThePeriodicVectorsCount) {
    const bool slab[3] = {true, true, false}, wire[3] = {false, false, true};
    const double zero_c[9] = {4, 0, 0, 2, 3, 0, 0, 0, 0}, nan_c[9] = {4, 0, 0, 2, 3, 0, NAN, 0, 0};
    const double full[9] = {4, 0, 0, 2, 3, 0, 1, 1, 5};
    qv::invdist::periodic_cell zero_cell, nan_cell, full_cell, cell;
    ASSERT_TRUE(qv::invdist::make_periodic_cell(zero_c, slab, zero_cell));
    ASSERT_TRUE(qv::invdist::make_periodic_cell(nan_c, slab, nan_cell));
    ASSERT_TRUE(qv::invdist::make_periodic_cell(full, slab, full_cell));
    const std::vector<double> R = random_values(3 * 10, 8);
    for (std::size_t a = 0; a + 1 < 10; ++a) {
        double d[3], expected[3];
        qv::invdist::minimum_image(full_cell, &R[3 * a], &R[3 * a + 3], expected);
        for (const auto* c : {&zero_cell, &nan_cell}) {
            qv::invdist::minimum_image(*c, &R[3 * a], &R[3 * a + 3], d);
            for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(bits(d[k]), bits(expected[k]));
        }
    }
    const double tube[9] = {0, 0, 0, 0, 0, 0, 0, 0, 2.5};
    EXPECT_TRUE(qv::invdist::make_periodic_cell(tube, wire, cell));
    EXPECT_FALSE(qv::invdist::make_periodic_cell(tube, slab, cell));  // a zero periodic vector
    const double parallel[9] = {1, 0, 0, -3, 0, 0, 0, 0, 1};
    EXPECT_FALSE(qv::invdist::make_periodic_cell(parallel, slab, cell));
    const double unknown[9] = {4, 0, 0, 2, NAN, 0, 0, 0, 0};
    ASSERT_TRUE(qv::invdist::make_periodic_cell(unknown, slab, cell));
    double d[3];
    qv::invdist::minimum_image(cell, &R[0], &R[3], d);
    EXPECT_TRUE(std::isnan(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
}

TEST(PeriodicCell, ExactReachIsTwoToTheFortyCells) {
    const bool all[3] = {true, true, true};
    const double box[9] = {2, 0, 0, 0, 3, 0, 0, 0, 4};
    qv::invdist::periodic_cell cell;
    ASSERT_TRUE(qv::invdist::make_periodic_cell(box, all, cell));
    const double reach = std::ldexp(1.0, 40);
    const double near[6] = {0, 0, 0, 0, 3 * reach, 0}, far[6] = {0, 0, 0, 0, 3.01 * reach, 0};
    const double unknown[6] = {NAN, 0, 0, 1, 1, 1}, infinite[6] = {0, 0, 0, 0, 0, INFINITY};
    EXPECT_TRUE(qv::invdist::within_exact_reach(cell, near, 2));
    EXPECT_FALSE(qv::invdist::within_exact_reach(cell, far, 2));
    EXPECT_TRUE(qv::invdist::within_exact_reach(cell, unknown, 2));
    EXPECT_FALSE(qv::invdist::within_exact_reach(cell, infinite, 2));
}

// Sheared hexagonal prisms: a and b of one length, 120 degrees apart, and
// c = a + b plus a height across their plane, each a hair off so that no
// vector is longer than its sum with or difference from another: the
// pairwise reduction keeps the three, far from orthogonal, though the lattice
// is the upright prism of a, b and w = c - a - b. The difference
// 1.06 a + 0.76 b - 0.46 c = 0.6 a + 0.3 b - 0.46 w, near a corner of the
// prism of points nearest the origin, is its own minimum image: more than
// one along a, where no corner of the lattice cell around it reaches, so
// only the search finds it. Rows in any order, along any axes.
struct prism_case {
    double vectors[9];
    double beyond[3];  // that difference, in fractions of each row
};
constexpr prism_case prism_cases[] = {
    {{2, 0, 0, -1, 1.7321, 0, 0.999, 1.7303, 1.0}, {1.06, 0.76, -0.46}},
    {{2, 0, 0, -1, 1.7321, 0, 0.999, 1.7303, 5.0}, {1.06, 0.76, -0.46}},
    {{1.7303, 3.0, 0.999, 0, 0, 2, 1.7321, 0, -1}, {-0.46, 1.06, 0.76}},
};

// The least squared length of d + sum of m[v] vectors[v] over |m[v]| <= 8,
// in long double.
long double shortest_squared_length(const double* vectors, const double* d) {
    long double best = HUGE_VALL;
    for (int a = -8; a <= 8; ++a)
        for (int b = -8; b <= 8; ++b)
            for (int c = -8; c <= 8; ++c) {
                long double length = 0;
                for (int k = 0; k < 3; ++k) {
                    const long double e = static_cast<long double>(d[k]) + a * vectors[k] +
                                          b * vectors[3 + k] + c * vectors[6 + k];
                    length += e * e;
                }
                best = std::min(best, length);
            }
    return best;
}

// Atoms up to two cells out, half of them at that difference (either way,
// within 0.02 of each fraction) from an earlier one: every pair's image is
// as short as the blind search finds, and many lie beyond the corners.
TEST(PeriodicCell, SearchFindsImagesBeyondTheCorners) {
    const bool all[3] = {true, true, true};
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> spread(-2.0, 2.0), jitter(-0.02, 0.02);
    for (const prism_case& p : prism_cases) {
        qv::invdist::periodic_cell cell;
        ASSERT_TRUE(qv::invdist::make_periodic_cell(p.vectors, all, cell));
        ASSERT_LE(cell.search_images, 4096.0);
        constexpr std::size_t n = 30;
        std::vector<double> R(3 * n, 0.0);
        for (std::size_t a = 0; a < n; ++a) {
            const double sign = a % 2 == 0 ? 1.0 : -1.0;
            for (std::size_t v = 0; v < 3; ++v) {
                const double s = a < n / 2 ? spread(rng) : sign * p.beyond[v] + jitter(rng);
                for (std::size_t c = 0; c < 3; ++c) R[3 * a + c] += s * p.vectors[3 * v + c];
            }
            if (a >= n / 2)
                for (std::size_t c = 0; c < 3; ++c) R[3 * a + c] += R[3 * (a - n / 2) + c];
        }
        std::size_t beyond = 0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) {
                const double difference[3] = {R[3 * i] - R[3 * j], R[3 * i + 1] - R[3 * j + 1],
                                              R[3 * i + 2] - R[3 * j + 2]};
                double d[3];
                qv::invdist::minimum_image(cell, &R[3 * i], &R[3 * j], d);
                const long double squared = static_cast<long double>(d[0]) * d[0] +
                                            static_cast<long double>(d[1]) * d[1] +
                                            static_cast<long double>(d[2]) * d[2];
                const long double shortest = shortest_squared_length(p.vectors, difference);
                ASSERT_NEAR(static_cast<double>(squared), static_cast<double>(shortest),
                            1e-12 * static_cast<double>(shortest))
                    << "pair " << i << ", " << j;
                bool out = false;
                for (std::size_t v = 0; v < 3; ++v)
                    out |= std::fabs(d[0] * cell.duals[v][0] + d[1] * cell.duals[v][1] +
                                     d[2] * cell.duals[v][2]) > 1.0;
                beyond += out;
            }
        EXPECT_GE(beyond, n / 3) << "images beyond the corners";
    }
}

// Without one of its bounds the search would compare about a billion images
// a pair in these cells: one that reduces to a box of height 1e-9, across
// which the in-span bound alone spans a billion heights, and three vectors
// 1/100 of their length above a plane, 120 degrees apart in it, whose bound
// by the Voronoi cell alone spans thousands of cells. With both, the pairs
// take milliseconds; a search that runs on is stopped after ten seconds
// (alarm, of <unistd.h>, which gtest.h includes wherever death tests run).
TEST(PeriodicCellDeathTest, SearchesStayQuickWhereOneBoundIsLoose) {
    const bool all[3] = {true, true, true};
    const double h = 1e-9, flat[9] = {1, 0, 0, 0, 1, 0, 1, 1, h};
    const double t = 0.01, y = 0.8660254037844386;
    const double star[9] = {1, 0, t, -0.5, y, t, -0.5, -y, t};
    const std::vector<double> R = random_values(3 * 20, 9);
    EXPECT_EXIT(
        {
            alarm(10);
            for (const double* vectors : {flat, star}) {
                qv::invdist::periodic_cell cell;
                if (!qv::invdist::make_periodic_cell(vectors, all, cell)) std::_Exit(2);
                for (std::size_t a = 0; a + 1 < 20; ++a) {
                    double d[3];
                    qv::invdist::minimum_image(cell, &R[3 * a], &R[3 * a + 3], d);
                }
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    TargetsAndSizes, BatchKernels,
    ::testing::Combine(::testing::Range(std::size_t{0}, qv::invdist::detail::vector_target_count),
                       ::testing::Values(0, 1, 2, 3, 7, 30, 64, 70)));

}  // namespace
