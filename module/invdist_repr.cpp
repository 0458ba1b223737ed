#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "extension.hpp"
#include "qv/invdist.hpp"
#include "qv/invdist_batch.hpp"

namespace py = pybind11;

namespace {

// Anything NumPy can turn into an array, as a C-contiguous float64 array.
using coordinate_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The coordinates argument. One that already is what the conversion would
// give (a base-class ndarray of native float64, C-contiguous and aligned) is
// borrowed as it is, without the cost of NumPy's conversion; anything else is
// converted. Either way the signature shows what coordinate_array shows. (An
// optional, since a default-constructed array_t would allocate an array.)
struct coordinates {
    std::optional<coordinate_array> array;
};

bool is_exact_coordinate_array(py::handle src) {
    const auto& api = py::detail::npy_api::get();
    if (Py_TYPE(src.ptr()) != reinterpret_cast<PyTypeObject*>(api.PyArray_Type_)) return false;
    const auto* array = py::detail::array_proxy(src.ptr());
    const auto* descr = py::detail::array_descriptor_proxy(array->descr);
    constexpr int layout =
        py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    return descr->type_num == py::detail::npy_api::NPY_DOUBLE_ && descr->byteorder != '>' &&
           (array->flags & layout) == layout;
}

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<coordinates> {
    PYBIND11_TYPE_CASTER(coordinates, handle_type_name<coordinate_array>::name);

    bool load(handle src, bool convert) {
        if (is_exact_coordinate_array(src)) {
            value.array = reinterpret_borrow<coordinate_array>(src);
            return true;
        }
        make_caster<coordinate_array> converted;
        if (!converted.load(src, convert)) return false;
        value.array = cast_op<coordinate_array&&>(std::move(converted));
        return true;
    }
};
}  // namespace pybind11::detail

namespace {

void check_coordinates(const coordinate_array& R) {
    if (R.ndim() != 2 || R.shape(1) != 3)
        throw std::runtime_error("R must be a 2D array of shape (N,3).");
    if (R.shape(0) <= 1) throw std::runtime_error("Need at least 2 atoms (N>=2).");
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

// A new, uninitialised float64 vector, made by NumPy directly: pybind11's
// general constructor would cost more than a small call's whole kernel.
py::array_t<double> empty_vector(py::ssize_t size) {
    const auto& api = py::detail::npy_api::get();
    const Py_intptr_t shape[1] = {size};
    PyObject* array = api.PyArray_NewFromDescr_(
        api.PyArray_Type_, api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_), 1, shape,
        nullptr, nullptr, 0, nullptr);  // the new descriptor reference is taken over
    if (array == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::array_t<double>>(array);
}

// A C-contiguous float64 array of zeros from NumPy's zeroed allocation, which
// leaves the zeroing of fresh pages to the OS.
py::array_t<double> zeros(py::ssize_t rows, py::ssize_t columns) {
    using zeros_function = PyObject* (*)(int, const Py_intptr_t*, PyObject*, int);
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<zeros_function> storage;
    const zeros_function numpy_zeros =
        storage
            .call_once_and_store_result([] {
                constexpr int api_index_of_zeros = 183;  // PyArray_Zeros in NumPy's C API
                const py::object api =
                    py::detail::import_numpy_core_submodule("multiarray").attr("_ARRAY_API");
                void** table = static_cast<void**>(PyCapsule_GetPointer(api.ptr(), nullptr));
                if (table == nullptr) throw py::error_already_set();
                return reinterpret_cast<zeros_function>(table[api_index_of_zeros]);
            })
            .get_stored();
    const Py_intptr_t shape[2] = {rows, columns};
    PyObject* descr = py::detail::npy_api::get().PyArray_DescrFromType_(
        py::detail::npy_api::NPY_DOUBLE_);  // a new reference, which zeros takes over
    PyObject* array = numpy_zeros(2, shape, descr, 0);
    if (array == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::array_t<double>>(array);
}

// The coordinates as the kernels read them: R's own C-contiguous memory,
// which no result can overlap (the results are new arrays), or, when R is not
// aligned for doubles (NumPy's conversion leaves such an array as it is), a
// copy made byte by byte.
const double* aligned_coordinates(const coordinate_array& R, std::vector<double>& copy) {
    if (py::detail::check_flags(R.ptr(), py::detail::npy_api::NPY_ARRAY_ALIGNED_)) return R.data();
    copy.resize(static_cast<std::size_t>(R.size()));
    std::memcpy(copy.data(), R.data(), copy.size() * sizeof(double));
    return copy.data();
}

py::array_t<double> inverse_distance_upper(coordinates coordinates, double eps) {
    const coordinate_array& R = *coordinates.array;
    check_coordinates(R);
    const auto m = pair_count(R);
    std::vector<double> copy;
    const double* packed = aligned_coordinates(R, copy);
    py::array_t<double> x = empty_vector(static_cast<py::ssize_t>(m));
    qv::invdist::inverse_distance_upper(packed, R.shape(0), eps, x.mutable_data());
    return x;
}

py::tuple inverse_distance_upper_and_jacobian(coordinates coordinates, double eps) {
    const coordinate_array& R = *coordinates.array;
    check_coordinates(R);
    const auto m = static_cast<py::ssize_t>(pair_count(R));
    std::vector<double> copy;
    const double* packed = aligned_coordinates(R, copy);
    py::array_t<double> x = empty_vector(m);
    py::array_t<double> J = zeros(3 * R.shape(0), m);
    qv::invdist::inverse_distance_upper_and_jacobian_into_zeros(packed, R.shape(0), eps,
                                                                x.mutable_data(), J.mutable_data());
    return py::make_tuple(std::move(x), std::move(J));
}

// num_pairs, refusing counts that do not fit in 64 bits rather than
// returning them wrapped.
std::size_t checked_num_pairs(std::size_t n) {
    std::size_t m;
    if (!qv::invdist::checked_num_pairs(n, m))
        throw std::overflow_error("number of pairs of N atoms does not fit in 64 bits");
    return m;
}

}  // namespace

PYBIND11_MODULE(invdist_repr, m) {
    m.doc() = "Inverse distance representation and Jacobians";
    m.def("num_pairs", &checked_num_pairs);
    m.def("pair_to_index", &qv::invdist::pair_to_index, py::arg("i"), py::arg("j"), py::arg("N"),
          "Map pair (i,j) with i<j to linear index in upper triangle.");
    m.def("inverse_distance_upper", &inverse_distance_upper, py::arg("R"), py::arg("eps") = 1e-12,
          "Return x (M,), the strict upper-triangle inverse distances.");
    m.def("inverse_distance_upper_and_jacobian", &inverse_distance_upper_and_jacobian, py::arg("R"),
          py::arg("eps") = 1e-12, "Return (x, J) where x is (M,) upper-triangle and J is (3N, M).");
}
