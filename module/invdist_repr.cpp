#include <pybind11/pybind11.h>

#include "qv/invdist.hpp"

namespace py = pybind11;

// pybind11 reads the thread state through this function on 3.12; later
// interpreters no longer export it. A weak reference lets those load the
// module far enough for its version check to refuse them with a clear
// ImportError instead of an unresolved-symbol error.
#pragma weak _PyThreadState_UncheckedGet

PYBIND11_MODULE(invdist_repr, m) {
    m.doc() = "Inverse distance representation and Jacobians";
    m.def("num_pairs", &qv::invdist::num_pairs);
    m.def("pair_to_index", &qv::invdist::pair_to_index, py::arg("i"), py::arg("j"),
          py::arg("N"), "Map pair (i,j) with i<j to linear index in upper triangle.");
}
