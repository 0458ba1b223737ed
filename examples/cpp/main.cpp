// Inverse distances and their Jacobian for a water molecule, from C++, and
// the forces of a batch of frames on two threads.
#include <qv/invdist.hpp>
#include <qv/parallel/batch.hpp>

#include <cstdio>
#include <vector>

int main() {
    // O, H, H in Angstrom: atom a's x, y, z at 3a, 3a+1, 3a+2.
    const std::vector<double> R = {0.0, 0.0, 0.1173, 0.0, 0.7572, -0.4692, 0.0, -0.7572, -0.4692};
    const std::size_t n = R.size() / 3, m = qv::invdist::num_pairs(n);

    std::vector<double> x(m), J(3 * n * m);
    qv::invdist::inverse_distance_upper_and_jacobian(R.data(), n, 1e-12, x.data(), J.data());

    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            std::printf("pair (%zu,%zu) at %zu: 1/r = %.6f\n", i, j,
                        qv::invdist::pair_to_index(i, j, n),
                        x[qv::invdist::pair_to_index(i, j, n)]);
    // Row 3a+c, column k: d x[k] / d R[3a+c].
    std::printf("d x[0] / d z(O) = %.6f\n", J[2 * m + 0]);

    // Two frames, the second the first shifted: the gradient of sum(x), J g
    // with g all ones, is the same for both.
    std::vector<double> frames(R);
    for (double v : R) frames.push_back(v + 1.0);
    const std::vector<double> g(2 * m, 1.0);
    std::vector<double> gradient(frames.size());
    qv::parallel::run_product<qv::invdist::products::vector_jacobian_product>(
        frames.data(), g.data(), 2, n, 1e-12, gradient.data(), qv::parallel::run_options{2});
    std::printf("d sum(x) / d z(O), frames 0 and 1 on 2 threads: %.6f %.6f\n", gradient[2],
                gradient[3 * n + 2]);
    return 0;
}
