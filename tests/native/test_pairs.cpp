/*
 * Checks the number of atom pairs and the position of a pair i < j when the upper triangle is
 * stored row by row. Small cases are compared with tables and a full enumeration; atom counts of
 * 2^32 and 6e9 are compared with shifts and 128-bit arithmetic, which cannot wrap.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "qv/invdist.hpp"

using qv::invdist::num_pairs;
using qv::invdist::pair_to_index;

// Exact products of 64-bit counts (a GCC and Clang extension).
__extension__ using wide_unsigned = unsigned __int128;

TEST(NumPairs, SmallCounts) {
    const std::size_t expected[] = {0, 0, 1, 3, 6, 10};
    for (std::size_t n = 0; n < std::size(expected); ++n) EXPECT_EQ(num_pairs(n), expected[n]) << n;
}

TEST(NumPairs, ExactAtAndAbove2To32) {
    const std::size_t n32 = std::size_t{1} << 32;
    // 2^32 (2^32 - 1) / 2 = 2^63 - 2^31, written so that the expected value stays within 64 bits.
    EXPECT_EQ(num_pairs(n32), (std::size_t{1} << 63) - (std::size_t{1} << 31));
    // 6e9 atoms: n(n-1) overflows 64 bits, n(n-1)/2 does not.
    const wide_unsigned n = 6000000000u;
    EXPECT_EQ(num_pairs(6000000000u), static_cast<std::size_t>(n * (n - 1) / 2));
}

TEST(PairToIndex, EnumerationGivesConsecutivePositions) {
    for (std::size_t n : {2, 3, 4, 5, 8, 33, 100}) {
        std::size_t expected = 0;
        for (std::size_t i = 0; i + 1 < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                ASSERT_EQ(pair_to_index(i, j, n), expected++) << n << ": " << i << "," << j;
        EXPECT_EQ(expected, num_pairs(n));
    }
}

TEST(PairToIndex, KnownPositions) {
    EXPECT_EQ(pair_to_index(1, 2, 5), 4u);
    EXPECT_EQ(pair_to_index(3, 4, 5), 9u);
    EXPECT_EQ(pair_to_index(0, 41, 1000), 40u);
}

TEST(PairToIndex, HugeAtomCounts) {
    for (std::size_t n : {std::size_t{1} << 32, std::size_t{6000000000u}}) {
        const wide_unsigned wide = n;
        EXPECT_EQ(pair_to_index(n - 2, n - 1, n), num_pairs(n) - 1);
        EXPECT_EQ(pair_to_index(0, n - 1, n), n - 2);
        // The last choice is n - 3 so that row i still holds two pairs.
        for (std::size_t i : {n / 2, n / 2 + 1, n - 3}) {
            const auto w = static_cast<wide_unsigned>(i);
            // Rows 0 to i - 1 hold (n-1) + ... + (n-i) = i(2n - i - 1)/2 pairs; for n = 5, i = 1
            // that is 4.
            const auto row_start = static_cast<std::size_t>(w * (2 * wide - w - 1) / 2);
            EXPECT_EQ(pair_to_index(i, i + 1, n), row_start) << i;
            EXPECT_EQ(pair_to_index(i, n - 1, n), row_start + (n - 2 - i)) << i;
        }
    }
}
