#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "qv/invdist.hpp"

namespace py = pybind11;

// pybind11 reads the thread state through this function on 3.12; later
// interpreters no longer export it. A weak reference lets those load the
// module far enough for its version check to refuse them with a clear
// ImportError instead of an unresolved-symbol error.
#pragma weak _PyThreadState_UncheckedGet

namespace {

// Anything NumPy can turn into an array, as a C-contiguous float64 array.
using coordinate_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

void check_coordinates(const coordinate_array& R) {
    if (R.ndim() != 2 || R.shape(1) != 3)
        throw std::runtime_error("R must be a 2D array of shape (N,3).");
    if (R.shape(0) <= 1) throw std::runtime_error("Need at least 2 atoms (N>=2).");
}

// Atom a's x, y, z at 3a, 3a+1, 3a+2, read through the strides so that any
// two-dimensional float64 view packs correctly.
std::vector<double> pack_coordinates(const coordinate_array& R) {
    const auto n = static_cast<std::size_t>(R.shape(0));
    std::vector<double> packed(3 * n);
    const auto* data = reinterpret_cast<const char*>(R.data());
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < 3; ++k)
            std::memcpy(&packed[3 * i + k], data + i * R.strides(0) + k * R.strides(1),
                        sizeof(double));
    return packed;
}

// The number of pairs of R's atoms. An array of that many doubles must have a
// byte size that NumPy can represent; refusing larger counts up front also
// keeps the count from wrapping (above 2^32 atoms) before it sizes a result.
std::size_t pair_count(const coordinate_array& R) {
    const auto n = static_cast<std::size_t>(R.shape(0));
    constexpr auto max_pairs = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double);
    if (n > (std::size_t{1} << 32)) throw std::bad_alloc();
    const std::size_t m = qv::invdist::num_pairs(n);
    if (m > max_pairs) throw std::bad_alloc();
    return m;
}

py::array_t<double> inverse_distance_upper(coordinate_array R, double eps) {
    check_coordinates(R);
    const auto m = pair_count(R);
    const std::vector<double> packed = pack_coordinates(R);
    py::array_t<double> x(static_cast<py::ssize_t>(m));
    qv::invdist::inverse_distance_upper(packed.data(), R.shape(0), eps, x.mutable_data());
    return x;
}

py::tuple inverse_distance_upper_and_jacobian(coordinate_array R, double eps) {
    check_coordinates(R);
    const auto m = static_cast<py::ssize_t>(pair_count(R));
    const std::vector<double> packed = pack_coordinates(R);
    const py::ssize_t rows = 3 * R.shape(0);
    py::array_t<double> x(m);
    py::array_t<double> J({rows, m},
                          {m * py::ssize_t{sizeof(double)}, py::ssize_t{sizeof(double)}});
    qv::invdist::inverse_distance_upper_and_jacobian(packed.data(), R.shape(0), eps,
                                                     x.mutable_data(), J.mutable_data());
    return py::make_tuple(std::move(x), std::move(J));
}

}  // namespace

PYBIND11_MODULE(invdist_repr, m) {
    m.doc() = "Inverse distance representation and Jacobians";
    m.def("num_pairs", &qv::invdist::num_pairs);
    m.def("pair_to_index", &qv::invdist::pair_to_index, py::arg("i"), py::arg("j"), py::arg("N"),
          "Map pair (i,j) with i<j to linear index in upper triangle.");
    m.def("inverse_distance_upper", &inverse_distance_upper, py::arg("R"), py::arg("eps") = 1e-12,
          "Return x (M,), the strict upper-triangle inverse distances.");
    m.def("inverse_distance_upper_and_jacobian", &inverse_distance_upper_and_jacobian, py::arg("R"),
          py::arg("eps") = 1e-12, "Return (x, J) where x is (M,) upper-triangle and J is (3N, M).");
}
