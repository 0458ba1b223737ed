// Batch-facing kernels: every Jacobian entry comes from terms_of_pair, as in
// the dense writers, so all layouts and products share the dense J's bits.
// Sums are formed in double and rounded to the result type once.
#include <algorithm>

#include "pair_math.hpp"
#include "qv/invdist_batch.hpp"

namespace qv::invdist {
namespace {

inline std::size_t row_start(std::size_t i, std::size_t n) { return pair_to_index(i, i + 1, n); }

template <typename T>
void pair_jacobian_rows(const double* R, std::size_t n, double eps, std::size_t row_begin,
                        std::size_t row_end, T* G) {
    const double eps2 = eps * eps;
    for (std::size_t i = row_begin; i < row_end && i + 1 < n; ++i) {
        T* out = G + 3 * row_start(i, n);
        for (std::size_t j = i + 1; j < n; ++j, out += 3) {
            const pair_terms t = terms_of_pair(R + 3 * i, R + 3 * j, eps2);
            for (int c = 0; c < 3; ++c) out[c] = static_cast<T>(-t.gradient[c]);
        }
    }
}

template <typename T>
void jvp_rows(const double* R, const double* dR, std::size_t n, double eps, std::size_t row_begin,
              std::size_t row_end, T* x_dot) {
    const double eps2 = eps * eps;
    for (std::size_t i = row_begin; i < row_end && i + 1 < n; ++i) {
        T* out = x_dot + row_start(i, n);
        for (std::size_t j = i + 1; j < n; ++j, ++out) {
            const pair_terms t = terms_of_pair(R + 3 * i, R + 3 * j, eps2);
            double sum = 0.0;
            for (int c = 0; c < 3; ++c) sum += -t.gradient[c] * dR[3 * i + c];
            for (int c = 0; c < 3; ++c) sum += t.gradient[c] * dR[3 * j + c];
            *out = static_cast<T>(sum);
        }
    }
}

// Atom a is the second atom of pairs (i, a), i < a, and the first of the run
// of pairs (a, j) that follows them in pair order. Each pair is evaluated from
// both its atoms, so no atom's sum waits on or races with another's.
template <typename T>
void vjp_atoms(const double* R, const double* g, std::size_t n, double eps, std::size_t atom_begin,
               std::size_t atom_end, T* grad) {
    const double eps2 = eps * eps;
    for (std::size_t a = atom_begin; a < atom_end && a < n; ++a) {
        const double* const ra = R + 3 * a;
        double sum[3] = {0.0, 0.0, 0.0};
        std::size_t start = 0;  // position of pair (i, i+1)
        for (std::size_t i = 0; i < a; start += n - 1 - i, ++i) {
            const double gk = g[start + (a - i - 1)];
            const pair_terms t = terms_of_pair(R + 3 * i, ra, eps2);
            for (int c = 0; c < 3; ++c) sum[c] += t.gradient[c] * gk;
        }
        for (std::size_t j = a + 1, k = start; j < n; ++j, ++k) {
            const pair_terms t = terms_of_pair(ra, R + 3 * j, eps2);
            for (int c = 0; c < 3; ++c) sum[c] += -t.gradient[c] * g[k];
        }
        for (int c = 0; c < 3; ++c) grad[3 * a + c] = static_cast<T>(sum[c]);
    }
}

template <typename T>
void dense_rows(const double* R, std::size_t n, double eps, T* J) {
    const std::size_t m = num_pairs(n);
    std::fill(J, J + 3 * n * m, T{0});
    const double eps2 = eps * eps;
    std::size_t k = 0;
    for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j, ++k) {
            const pair_terms t = terms_of_pair(R + 3 * i, R + 3 * j, eps2);
            for (std::size_t c = 0; c < 3; ++c)
                J[(3 * i + c) * m + k] = static_cast<T>(-t.gradient[c]);
            for (std::size_t c = 0; c < 3; ++c)
                J[(3 * j + c) * m + k] = static_cast<T>(t.gradient[c]);
        }
}

}  // namespace

void inverse_distance_upper(const double* R, std::size_t n, double eps, float* x,
                            double* scratch) noexcept {
    inverse_distance_upper(R, n, eps, scratch);
    std::copy(scratch, scratch + num_pairs(n), x);
}

void pair_jacobian(const double* R, std::size_t n, double eps, std::size_t row_begin,
                   std::size_t row_end, double* G) noexcept {
    pair_jacobian_rows(R, n, eps, row_begin, row_end, G);
}
void pair_jacobian(const double* R, std::size_t n, double eps, std::size_t row_begin,
                   std::size_t row_end, float* G) noexcept {
    pair_jacobian_rows(R, n, eps, row_begin, row_end, G);
}

void jacobian_vector_product(const double* R, const double* dR, std::size_t n, double eps,
                             std::size_t row_begin, std::size_t row_end, double* x_dot) noexcept {
    jvp_rows(R, dR, n, eps, row_begin, row_end, x_dot);
}
void jacobian_vector_product(const double* R, const double* dR, std::size_t n, double eps,
                             std::size_t row_begin, std::size_t row_end, float* x_dot) noexcept {
    jvp_rows(R, dR, n, eps, row_begin, row_end, x_dot);
}

void vector_jacobian_product(const double* R, const double* g, std::size_t n, double eps,
                             std::size_t atom_begin, std::size_t atom_end, double* grad) noexcept {
    vjp_atoms(R, g, n, eps, atom_begin, atom_end, grad);
}
void vector_jacobian_product(const double* R, const double* g, std::size_t n, double eps,
                             std::size_t atom_begin, std::size_t atom_end, float* grad) noexcept {
    vjp_atoms(R, g, n, eps, atom_begin, atom_end, grad);
}

void dense_jacobian(const double* R, std::size_t n, double eps, double* J) noexcept {
    dense_rows(R, n, eps, J);
}
void dense_jacobian(const double* R, std::size_t n, double eps, float* J) noexcept {
    dense_rows(R, n, eps, J);
}

}  // namespace qv::invdist
