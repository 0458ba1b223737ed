#include "qv/invdist.hpp"
#include "qv/invdist_batch.hpp"

namespace qv::invdist {

std::size_t num_pairs(std::size_t n) noexcept {
    // Halve the even factor first, so the product is exact whenever it fits.
    return n % 2 == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2);
}

bool checked_num_pairs(std::size_t n, std::size_t& pairs) noexcept {
    const bool even = n % 2 == 0;
    return !__builtin_mul_overflow(even ? n / 2 : n, even ? n - 1 : (n - 1) / 2, &pairs);
}

std::size_t pair_to_index(std::size_t i, std::size_t j, std::size_t n) noexcept {
    // Row start i(2n - i - 1)/2: of i and 2n - i - 1 exactly one is even, and
    // halving that one first keeps the position exact whenever it fits.
    const std::size_t row_start = i % 2 == 0 ? (i / 2) * (2 * n - i - 1) : i * (n - (i + 1) / 2);
    return row_start + (j - i - 1);
}

}  // namespace qv::invdist
