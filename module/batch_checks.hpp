// The checks of the batch bindings that need no Python: the distance floor,
// periodic cells and the reach of their minimum images. Shared by the pybind11
// module and the XLA FFI handlers; a refusal is std::invalid_argument, which
// pybind11 raises as ValueError, with the same message in both.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "qv/invdist_batch.hpp"

namespace qv::bindings {

// The shortest text that reads back as value: Python's repr for every value
// checked_eps refuses (all of them written with an exponent, or nan and inf).
inline std::string float_text(double value) {
    std::array<char, 32> text;
    const auto written = std::to_chars(text.data(), text.data() + text.size(), value);
    return std::string(text.data(), written.ptr);
}

// eps² floors each squared distance: it must be zero or a normal double, so
// that the floor is 1/|eps| as documented.
inline double checked_eps(double eps) {
    if (eps != 0.0 && !std::isnormal(eps * eps))
        throw std::invalid_argument(
            "eps must be 0 or between 1.5e-154 and 1.3e154 in magnitude (its "
            "square a normal double), got " +
            float_text(eps));
    return eps;
}

// A search of more images than this for one pair marks a cell too close to
// singular (a cell of ordinary shape needs a few dozen).
constexpr double most_search_images = 4096;

// The periodic cell of a (3, 3) block of rows, refused when singular or too
// close to it: the cell, or cell `index` of one per molecule. (The messages
// are made only when needed: a call may check a cell per molecule.)
inline invdist::periodic_cell periodic_cell(const double* cell, const std::array<bool, 3>& pbc,
                                            std::optional<std::size_t> index) {
    const auto named = [&] { return index ? "cell " + std::to_string(*index) : "cell"; };
    invdist::periodic_cell periodic;
    if (!invdist::make_periodic_cell(cell, pbc.data(), periodic))
        throw std::invalid_argument(
            (index ? named() + " is singular" : "cell must not be singular") +
            std::string(": its periodic vectors must be linearly independent"));
    if (periodic.search_images > most_search_images)
        throw std::invalid_argument(
            named() + " is too close to singular for an exact minimum image: " +
            "a pair would compare up to " +
            std::to_string(static_cast<long long>(periodic.search_images)) + " images, more than " +
            std::to_string(static_cast<long long>(most_search_images)));
    return periodic;
}

// Refuses atoms too far apart for the cell's minimum images: those of R, or
// of its frame or molecule (unit) `index`.
inline void check_reach(const invdist::periodic_cell& cell, const double* R, std::size_t n,
                        const char* unit = nullptr, std::size_t index = 0) {
    if (!invdist::within_exact_reach(cell, R, n))
        throw std::invalid_argument(
            "R: atoms more than 2**40 cells apart along a periodic vector" +
            (unit ? " (in " + std::string(unit) + " " + std::to_string(index) + ")" : "") +
            " are too far from the cell for an exact minimum image");
}

}  // namespace qv::bindings
