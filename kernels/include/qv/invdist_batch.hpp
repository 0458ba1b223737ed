// Periodic cells, the dense J of the batch functions and the checks around
// them; the row products (x, the pair Jacobian, the JVP and the VJP) are in
// invdist_products.hpp.
//
// Each function works on one frame of n atoms (3n doubles, as in invdist.hpp).
// Given a periodic cell, each pair uses the minimum-image difference of its
// atoms (see minimum_image), and its derivatives are those of that image;
// without one (nullptr) the values are those of the J of
// inverse_distance_upper_and_jacobian, bit for bit. Like the kernels of
// invdist.hpp, they validate and allocate nothing, and no output may overlap
// an input.
#pragma once

#include <cstddef>

#include "qv/invdist.hpp"

namespace qv::invdist {

// The instruction-set target the kernels run ("sse2", "avx2", "avx512f"): the
// widest this processor supports, or a narrower supported one that the
// environment variable QV_VECTOR_TARGET names when the process starts.
QV_INVDIST_API const char* vector_target_name() noexcept;

// Lattice vectors, of which some repeat, prepared for minimum_image.
struct periodic_cell {
    std::size_t count;       // of periodic vectors
    double vectors[3][3];    // the periodic vectors, reduced; zero beyond count
    double duals[3][3];      // d . duals[c]: d's coordinate along vectors[c], within their span
    double dual_lengths[3];  // |duals[c]|
    double gram[3][3];       // vectors[u] . vectors[v]
    double certain_radius_squared;  // (lowest height of the cell)²: an image among the
                                    // corners of its lattice cell this short is the minimum
    bool orthorhombic;              // the cell is diagonal: each vector along its own axis
    std::size_t axes[3];            // which of the cell's vectors each periodic one is
    double search_widths[3];        // |coordinate| along vectors[c] of any minimum image, at most
    double search_images;           // the most images minimum_image compares for one pair
};

// The cell whose lattice vectors are the rows of cell (3x3, row-major), of
// which vector c repeats when periodic[c]; the others are not read (ASE leaves
// them zero for molecules, slabs and wires). False, leaving out alone, when the
// periodic vectors are linearly dependent or infinite. A NaN in a periodic
// vector gives a cell of which every image is NaN.
QV_INVDIST_API bool make_periodic_cell(const double* cell, const bool* periodic,
                                       periodic_cell& out) noexcept;

// Whether the n atoms of R are at most 2^40 cells apart along each periodic
// vector, where minimum images are exact to the coordinates' own precision
// (a NaN coordinate is not counted: its pairs' images are NaN).
QV_INVDIST_API bool within_exact_reach(const periodic_cell& cell, const double* R,
                                       std::size_t n) noexcept;

// num_pairs(n) in pairs; false when it does not fit in a std::size_t.
QV_INVDIST_API bool checked_num_pairs(std::size_t n, std::size_t& pairs) noexcept;

// d = the shortest of r_i - r_j + sum_c n_c vectors[c] over all integers n_c:
// exact for every cell, skewed ones and periodic vectors oblique to the
// others included (for atoms less than 2^51 cells apart), comparing at most
// cell.search_images images. Of equally short images the first found is taken.
QV_INVDIST_API void minimum_image(const periodic_cell& cell, const double* ri, const double* rj,
                                  double* d) noexcept;

// The dense J (3n rows, num_pairs(n) columns, row-major), overwritten entirely.
QV_INVDIST_API void dense_jacobian(const double* R, std::size_t n, double eps, double* J,
                                   const periodic_cell* cell = nullptr) noexcept;
QV_INVDIST_API void dense_jacobian(const double* R, std::size_t n, double eps, float* J,
                                   const periodic_cell* cell = nullptr) noexcept;
// The three rows of J of each atom in [atom_begin, atom_end), overwritten
// entirely (J is the whole frame's).
QV_INVDIST_API void dense_jacobian_rows(const double* R, std::size_t n, double eps,
                                        std::size_t atom_begin, std::size_t atom_end, double* J,
                                        const periodic_cell* cell = nullptr) noexcept;
QV_INVDIST_API void dense_jacobian_rows(const double* R, std::size_t n, double eps,
                                        std::size_t atom_begin, std::size_t atom_end, float* J,
                                        const periodic_cell* cell = nullptr) noexcept;

}  // namespace qv::invdist
