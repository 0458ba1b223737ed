// Bindings of the batch functions: convert, check, release the interpreter
// lock and run on the threading layer. Keywords, defaults and the choice of
// layout are the Python package's (quorvane/_api.py).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "batch_checks.hpp"
#include "extension.hpp"
#include "qv/invdist.hpp"
#include "qv/invdist_products.hpp"
#include "qv/parallel/batch.hpp"
#include "qv/parallel/ragged.hpp"

namespace py = pybind11;
using qv::bindings::check_reach;
using qv::bindings::checked_eps;
using qv::bindings::periodic_cell;

namespace {

// Converted unless C-contiguous, aligned float64 already.
using coordinate_array = py::array_t<double, py::array::c_style | py::array::forcecast |
                                                 py::detail::npy_api::NPY_ARRAY_ALIGNED_>;
using shape = std::vector<py::ssize_t>;

std::string shape_text(const shape& dims) {
    std::string text = "(";
    for (std::size_t d = 0; d < dims.size(); ++d)
        text += (d > 0 ? ", " : "") + std::to_string(dims[d]);
    return text + (dims.size() == 1 ? ",)" : ")");
}

shape shape_of(const py::array& a) { return shape(a.shape(), a.shape() + a.ndim()); }

shape joined(shape head, const shape& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The cells of `count` frames or molecules (units), from cell of shape (3, 3),
// one for all, or (count, 3, 3), one each, where the shapes named in `shapes`
// allow it; checked, and the atoms of each unit (atoms(f): its first atom and
// how many) within exact reach. None when no vector is periodic: the plain
// differences, bit for bit.
struct unit_cells {
    std::vector<qv::invdist::periodic_cell> cells;
    bool one_each = false;

    template <typename Atoms>
    unit_cells(const std::optional<coordinate_array>& cell, const std::array<bool, 3>& pbc,
               std::size_t count, const char* unit, const std::string& shapes, const double* R,
               Atoms atoms) {
        if (!cell) return;
        const shape dims = shape_of(*cell);
        one_each = dims == shape{static_cast<py::ssize_t>(count), 3, 3} && !shapes.empty();
        if (dims != shape{3, 3} && !one_each)
            throw py::value_error("cell must have shape (3, 3)" + shapes + ", got " +
                                  shape_text(dims));
        const std::size_t given = one_each ? count : 1;
        cells.reserve(given);
        for (std::size_t c = 0; c < given; ++c)
            cells.push_back(periodic_cell(cell->data() + 9 * c, pbc,
                                          one_each ? std::optional<std::size_t>(c) : std::nullopt));
        if (given == 0 || cells[0].count == 0) {
            cells.clear();
            one_each = false;
            return;
        }
        for (std::size_t f = 0; f < count; ++f) {
            const auto [first, n] = atoms(f);
            check_reach(*of(f), R + 3 * first, n, unit, f);
        }
    }
    const qv::invdist::periodic_cell* of(std::size_t f) const {
        return cells.empty() ? nullptr : &cells[one_each ? f : 0];
    }
};

// The number of pairs of R's n atoms, refused when it is no array size.
py::ssize_t pairs_of(std::size_t n, const shape& dims) {
    std::size_t m;
    if (!qv::invdist::checked_num_pairs(n, m) || m > static_cast<std::size_t>(PY_SSIZE_T_MAX))
        throw std::overflow_error("R of shape " + shape_text(dims) + ": the pairs of " +
                                  std::to_string(n) + " atoms are more than an array can hold");
    return static_cast<py::ssize_t>(m);
}

// R of one frame (N, 3) or of F frames (F, N, 3), with one cell for all
// frames or, of F frames, one each (F, 3, 3).
struct frames {
    coordinate_array R;
    double eps;
    shape batch;  // () or (F,)
    std::size_t count, n, m;
    unit_cells periodic;

    frames(coordinate_array coordinates, double floor, const std::optional<coordinate_array>& cell,
           const std::array<bool, 3>& pbc)
        : R(std::move(coordinates)),
          eps(checked_eps(floor)),
          batch(checked_batch(R)),
          count(batch.empty() ? 1 : static_cast<std::size_t>(batch[0])),
          n(static_cast<std::size_t>(R.shape(R.ndim() - 2))),
          m(static_cast<std::size_t>(pairs_of(n, shape_of(R)))),
          periodic(cell, pbc, count, batch.empty() ? nullptr : "frame",
                   batch.empty() ? "" : " or (F, 3, 3) = " + shape_text({batch[0], 3, 3}), R.data(),
                   [this](std::size_t f) { return std::pair{f * n, n}; }) {}
    static shape checked_batch(const coordinate_array& R) {
        const shape dims = shape_of(R);
        if ((dims.size() != 2 && dims.size() != 3) || dims.back() != 3)
            throw py::value_error("R must have shape (N, 3) or (F, N, 3), got " + shape_text(dims));
        return shape(dims.begin(), dims.end() - 2);
    }
    qv::parallel::frame_cells cells() const { return {periodic.of(0), periodic.one_each}; }
    // The shape of per-frame results of the given shape.
    shape of(const shape& per_frame) const { return joined(batch, per_frame); }
    py::ssize_t pairs() const { return static_cast<py::ssize_t>(m); }
    py::ssize_t atoms() const { return static_cast<py::ssize_t>(n); }
    py::ssize_t frames_in_result() const { return 1; }  // of()'s leading axis has the frames
    std::string pairs_described() const {
        return batch.empty() ? "(M,) = (" + std::to_string(m) + ",)"
                             : "(F, M) = " + shape_text(of({pairs()}));
    }
    template <typename P, typename T>
    bool run(qv::parallel::operands operand, T* out,
             const qv::parallel::run_options& options) const {
        return qv::parallel::run_product<P>(R.data(), operand, count, n, eps, out, options,
                                            cells());
    }
};

// An input the kernels read, by name.
using input = std::pair<const char*, const py::array*>;

bool overlap(const py::array& a, const py::array& b) {
    const auto* a_begin = static_cast<const char*>(a.data());
    const auto* b_begin = static_cast<const char*>(b.data());
    return a.nbytes() > 0 && b.nbytes() > 0 && a_begin < b_begin + b.nbytes() &&
           b_begin < a_begin + a.nbytes();
}

// The result array: out when given and fit, else a new one. inputs, R first,
// are the C-contiguous arrays the kernels read, which out must not overlap.
template <typename T>
py::array_t<T> result(const py::object& out, const shape& dims, const std::vector<input>& inputs) {
    std::size_t bytes = sizeof(T);
    for (py::ssize_t d : dims)
        if (__builtin_mul_overflow(bytes, static_cast<std::size_t>(d), &bytes) ||
            bytes > static_cast<std::size_t>(PY_SSIZE_T_MAX))
            throw std::overflow_error(
                "R of shape " + shape_text(shape_of(*inputs.begin()->second)) +
                " gives a result of shape " + shape_text(dims) + ", more than an array can hold");
    if (out.is_none()) return py::array_t<T>(dims);
    if (!py::isinstance<py::array>(out)) throw py::value_error("out must be a NumPy array");
    const auto array = py::reinterpret_borrow<py::array>(out);
    const py::dtype expected = py::dtype::of<T>();
    if (!array.dtype().equal(expected))
        throw py::value_error("out must have dtype " + py::str(expected).cast<std::string>() +
                              ", got " + py::str(array.dtype()).cast<std::string>());
    if (shape_of(array) != dims)
        throw py::value_error("out must have shape " + shape_text(dims) + ", got " +
                              shape_text(shape_of(array)));
    const int flags = py::detail::array_proxy(array.ptr())->flags;
    if (!(flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_))
        throw py::value_error("out must be C-contiguous");
    if (!(flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
        throw py::value_error("out must be aligned");
    if (!array.writeable()) throw py::value_error("out must be writeable");
    for (const auto& [name, read] : inputs)
        if (overlap(array, *read))
            throw py::value_error(std::string("out must not overlap ") + name);
    return py::reinterpret_borrow<py::array_t<T>>(out);
}

// A daemon thread that takes the interpreter lock while the interpreter
// finalizes is ended with pthread_exit, whose unwinding through the C++
// frames of a call would abort the process: such a thread waits here instead,
// without unwinding, for the process to exit. (lock calls the C API alone, so
// that unwinding is all this can catch; caught by reference, its exception
// object, which is none, would be bound to one.)
template <typename Lock>
void with_interpreter_lock(Lock lock) {
    try {
        lock();
    } catch (...) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

// Runs a batch function without the interpreter lock, checking for signals
// with it about every 50 ms; an interrupt stops the work and raises.
template <typename Call>
void run(std::size_t threads, Call call) {
    if (threads == 0) throw py::value_error("threads must be at least 1");
    // The calling thread polls, with its own thread state: pybind11's lock
    // would make a new one where the interpreter has forgotten this thread's,
    // which it does while it finalizes.
    PyThreadState* state = nullptr;
    qv::parallel::run_options options{threads, [&state] {
                                          bool interrupted = false;
                                          with_interpreter_lock([&] {
                                              PyEval_RestoreThread(state);
                                              interrupted = PyErr_CheckSignals() != 0;
                                              state = PyEval_SaveThread();
                                          });
                                          return interrupted;
                                      }};
    state = PyEval_SaveThread();
    bool completed;
    try {
        completed = call(options);
    } catch (...) {
        with_interpreter_lock([&state] { PyEval_RestoreThread(state); });
        throw;
    }
    with_interpreter_lock([&state] { PyEval_RestoreThread(state); });
    if (!completed) throw py::error_already_set();
}

template <typename T>
py::array dense_jacobian(const frames& f, const py::object& out, std::size_t threads) {
    auto J = result<T>(out, f.of({3 * f.atoms(), f.pairs()}), {{"R", &f.R}});
    T* data = J.mutable_data();
    run(threads, [&](const auto& options) {
        return qv::parallel::dense_jacobian(f.R.data(), f.count, f.n, f.eps, data, options,
                                            f.cells());
    });
    return std::move(J);
}

// The atom counts of molecules, checked by the Python package.
using count_array = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;

// Molecules of different sizes one after another in R (sum of counts, 3),
// each with the cell's minimum images when a cell is given: one (3, 3) for
// all, or one per molecule (F, 3, 3).
struct ragged_frames {
    coordinate_array R;
    double eps;
    qv::parallel::molecules batch;
    unit_cells periodic;

    ragged_frames(coordinate_array coordinates, const count_array& counts, double floor,
                  const std::optional<coordinate_array>& cell, const std::array<bool, 3>& pbc)
        : R(std::move(coordinates)),
          eps(checked_eps(floor)),
          batch(checked_molecules(R, counts)),
          periodic(
              cell, pbc, batch.count(), "molecule",
              " or (F, 3, 3) = (" + std::to_string(batch.count()) + ", 3, 3) with counts", R.data(),
              [this](std::size_t f) { return std::pair{batch.atom_offsets[f], batch.atoms[f]}; }) {
        if (!periodic.cells.empty())
            for (std::size_t f = 0; f < batch.count(); ++f) batch.cells.push_back(periodic.of(f));
    }
    static qv::parallel::molecules checked_molecules(const coordinate_array& R,
                                                     const count_array& counts) {
        qv::parallel::molecules batch(
            std::vector<std::size_t>(counts.data(), counts.data() + counts.size()));
        const shape dims = shape_of(R);
        if (dims.size() != 2 || dims[1] != 3)
            throw py::value_error("R must have shape (N, 3) with counts, got " + shape_text(dims));
        if (batch.atom_offsets.back() != static_cast<std::size_t>(dims[0]))
            throw py::value_error("counts must add up to len(R) = " + std::to_string(dims[0]) +
                                  ", got " + std::to_string(batch.atom_offsets.back()));
        if (batch.pair_offsets.back() > static_cast<std::size_t>(PY_SSIZE_T_MAX))
            throw std::overflow_error(
                "counts: the pairs of all molecules are more than an array "
                "can hold");
        return batch;
    }
    shape of(const shape& per_molecule) const { return per_molecule; }  // all in one
    py::ssize_t pairs() const { return static_cast<py::ssize_t>(batch.pair_offsets.back()); }
    py::ssize_t atoms() const { return static_cast<py::ssize_t>(batch.atom_offsets.back()); }
    py::ssize_t frames_in_result() const { return static_cast<py::ssize_t>(batch.count()); }
    std::string pairs_described() const {
        return "(M,) = (" + std::to_string(pairs()) + ",), the pairs of all molecules";
    }
    template <typename P, typename T>
    bool run(qv::parallel::operands operand, T* out,
             const qv::parallel::run_options& options) const {
        return qv::parallel::run_product<P>(R.data(), operand, batch, eps, out, options);
    }
};

// The float32 or the float64 instance of a function.
template <typename Function32, typename Function64, typename... Args>
py::array by_precision(bool float32, Function32 f32, Function64 f64, Args&&... args) {
    return float32 ? f32(std::forward<Args>(args)...) : f64(std::forward<Args>(args)...);
}

// The operands of product P, converted like R: P::operands of them.
template <typename P>
using operand_arrays = std::array<coordinate_array, P::operands>;

// Product P of frames or molecules (Frames), into out or a new array, from
// its operands.
template <typename P, typename T, typename Frames>
py::array product(const Frames& f, const operand_arrays<P>& operands, const py::object& out,
                  std::size_t threads) {
    using qv::invdist::per;
    const shape per_frame =
        P::result == per::pair ? (P::values == 1 ? shape{f.pairs()} : shape{f.pairs(), P::values})
        : P::result == per::atom
            ? shape{f.atoms(), P::values}
            // Flat: each frame's (or molecule's) values per atom, then its cell values.
            : shape{f.atoms() * static_cast<py::ssize_t>(P::values) +
                    f.frames_in_result() * static_cast<py::ssize_t>(qv::invdist::cell_values)};
    std::vector<input> inputs{{"R", &f.R}};
    for (std::size_t o = 0; o < P::operands; ++o)
        inputs.emplace_back(P::operand_names[o], &operands[o]);
    auto x = result<T>(out, f.of(per_frame), inputs);
    T* data = x.mutable_data();
    qv::parallel::operands operand_data;
    if constexpr (P::operands > 0) operand_data.first = operands[0].data();
    if constexpr (P::operands > 1) operand_data.second = operands[1].data();
    run(threads,
        [&](const auto& options) { return f.template run<P>(operand_data, data, options); });
    return std::move(x);
}

// P's operand number `index`, checked against the shape it must have for
// these frames: that of x for one per pair, of R for one per atom.
template <typename P, typename Frames>
coordinate_array checked_operand(coordinate_array a, const Frames& f, std::size_t index) {
    const bool per_atom = !qv::invdist::operand_per_pair(P::reads, index);
    const shape expected = per_atom ? shape_of(f.R) : f.of({f.pairs()});
    if (shape_of(a) != expected)
        throw py::value_error(std::string(P::operand_names[index]) + " must have shape " +
                              (per_atom ? shape_text(expected) + " like R" : f.pairs_described()) +
                              ", got " + shape_text(shape_of(a)));
    return a;
}

// One parameter of a binding for each operand.
template <std::size_t>
using operand_parameter = coordinate_array;

// Binds product P under its name, for frames, and for molecules of different
// sizes (given with their atom counts) as ragged_ and its name: R (and
// counts), then its operands (one for each index of I), then the options.
template <typename P, std::size_t... I>
void def_product(py::module_& m, std::index_sequence<I...>) {
    const auto options = [](auto... leading) {
        return std::make_tuple(leading..., py::arg(P::operand_names[I])..., py::arg("eps"),
                               py::arg("float32"), py::arg("out"), py::arg("threads"),
                               py::arg("cell"), py::arg("pbc"));
    };
    const std::string ragged = std::string("ragged_") + P::name;
    const auto def = [&m](const char* name, auto function, auto arguments) {
        std::apply([&](auto... args) { m.def(name, function, args...); }, arguments);
    };
    def(
        P::name,
        [](coordinate_array R, operand_parameter<I>... operands, double eps, bool float32,
           py::object out, std::size_t threads, const std::optional<coordinate_array>& cell,
           const std::array<bool, 3>& pbc) {
            const frames f(std::move(R), eps, cell, pbc);
            const operand_arrays<P> checked{checked_operand<P>(std::move(operands), f, I)...};
            return by_precision(float32, product<P, float, frames>, product<P, double, frames>, f,
                                checked, out, threads);
        },
        options(py::arg("R")));
    def(
        ragged.c_str(),
        [](coordinate_array R, count_array counts, operand_parameter<I>... operands, double eps,
           bool float32, py::object out, std::size_t threads,
           const std::optional<coordinate_array>& cell, const std::array<bool, 3>& pbc) {
            const ragged_frames f(std::move(R), counts, eps, cell, pbc);
            const operand_arrays<P> checked{checked_operand<P>(std::move(operands), f, I)...};
            return by_precision(float32, product<P, float, ragged_frames>,
                                product<P, double, ragged_frames>, f, checked, out, threads);
        },
        options(py::arg("R"), py::arg("counts")));
}

template <typename P>
void def_product(py::module_& m) {
    def_product<P>(m, std::make_index_sequence<P::operands>{});
}

}  // namespace

PYBIND11_MODULE(_batch, m) {
    m.doc() = "Batched inverse distances, Jacobian layouts and products (see quorvane)";
    m.def("vector_target", [] { return std::string(qv::invdist::vector_target_name()); });
#define QV_DEF_PRODUCT(product, ...) def_product<qv::invdist::products::product>(m);
    QV_PRODUCTS(QV_DEF_PRODUCT)
#undef QV_DEF_PRODUCT
    m.def(
        "dense_jacobian",
        [](coordinate_array R, double eps, bool float32, py::object out, std::size_t threads,
           const std::optional<coordinate_array>& cell, const std::array<bool, 3>& pbc) {
            const frames f(std::move(R), eps, cell, pbc);
            return by_precision(float32, dense_jacobian<float>, dense_jacobian<double>, f, out,
                                threads);
        },
        py::arg("R"), py::arg("eps"), py::arg("float32"), py::arg("out"), py::arg("threads"),
        py::arg("cell"), py::arg("pbc"));
}
