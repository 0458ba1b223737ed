// PyTorch operators of the batch products, for quorvane.torch: quorvane::inverse_distances and
// its VJP, JVP, HVP and cell gradient, with CPU kernels on the threading layer (convert to
// double, check, call) and their derivatives as autograd nodes. A refusal raises the Python
// exception type of the core with its message (OverflowError marked in a RuntimeError, which
// quorvane.torch turns into one). The dispatcher calls the kernels without the interpreter
// lock; they run on at::get_num_threads() threads unless told. Imported by quorvane.torch, which
// registers the shapes for torch.compile (register_fake) and the vmap rules in Python; a direct
// binding of x alone serves its eager calls.
#include <ATen/EmptyTensor.h>
#include <ATen/Parallel.h>
#include <torch/csrc/Exceptions.h>
#include <torch/csrc/autograd/function.h>
#include <torch/csrc/autograd/functions/utils.h>
#include <torch/csrc/autograd/python_variable.h>
#include <torch/library.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "batch_checks.hpp"
#include "qv/invdist_products.hpp"
#include "qv/parallel/batch.hpp"
#include "qv/parallel/ragged.hpp"

namespace {

using at::Tensor;
using std::optional;
using torch::autograd::variable_list;
namespace products = qv::invdist::products;

std::string shape_text(at::IntArrayRef dims) {
    std::string text = "(";
    for (std::size_t d = 0; d < dims.size(); ++d)
        text += (d > 0 ? ", " : "") + std::to_string(dims[d]);
    return text + (dims.size() == 1 ? ",)" : ")");
}

using shape = std::vector<int64_t>;

shape joined(shape head, const shape& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// What the Python wrapper turns into OverflowError (torch has no such C++ error type).
[[noreturn]] void overflow(const std::string& message) {
    TORCH_CHECK(false, "OverflowError: ", message);
}

// A float tensor's values as contiguous doubles (the tensor itself when it is that already,
// without a call of the dispatcher).
Tensor as_double(const Tensor& t) {
    if (t.scalar_type() == at::kDouble && t.is_contiguous()) return t;
    return t.to(at::kDouble).contiguous();
}

// A new tensor of the kernels' results, allocated directly (the kernels run on the CPU only).
Tensor empty(at::IntArrayRef dims, at::ScalarType dtype) {
    return at::detail::empty_cpu(dims, dtype);
}

// The options of every operator: the floor, the thread count (torch's when none), the cell
// ((3, 3), (3,) or one per frame or molecule), three periodic flags and the molecules' counts.
struct options {
    double eps;
    optional<int64_t> threads;
    optional<Tensor> cell, pbc, counts;
};

// R of frames, or of molecules with counts, with their cells, checked as the core checks them.
struct batch {
    Tensor R;          // float64, contiguous
    shape frame_axes;  // () or (F,), without counts
    std::size_t count = 1, n = 0, pairs = 0;
    optional<qv::parallel::molecules> molecules;
    std::vector<qv::invdist::periodic_cell> cells;
    bool cell_each = false;

    batch(const Tensor& coordinates, const options& o) {
        TORCH_CHECK_TYPE(
            coordinates.scalar_type() == at::kFloat || coordinates.scalar_type() == at::kDouble,
            "R must be float32 or float64, got torch.",
            c10::getDtypeNames(coordinates.scalar_type()).first);
        const auto dims = coordinates.sizes();
        if (o.counts) {
            TORCH_CHECK_VALUE(dims.size() == 2 && dims[1] == 3,
                              "R must have shape (N, 3) with counts, got ", shape_text(dims));
            molecules.emplace(checked_counts(*o.counts));
            count = molecules->count();
            TORCH_CHECK_VALUE(molecules->atom_offsets.back() == static_cast<std::size_t>(dims[0]),
                              "counts must add up to len(R) = ", dims[0], ", got ",
                              molecules->atom_offsets.back());
            pairs = molecules->pair_offsets.back();
            if (pairs > static_cast<std::size_t>(INT64_MAX))
                overflow("counts: the pairs of all molecules are more than an array can hold");
        } else {
            TORCH_CHECK_VALUE((dims.size() == 2 || dims.size() == 3) && dims.back() == 3,
                              "R must have shape (N, 3) or (F, N, 3), got ", shape_text(dims));
            frame_axes.assign(dims.begin(), dims.end() - 2);
            count = frame_axes.empty() ? 1 : static_cast<std::size_t>(frame_axes[0]);
            n = static_cast<std::size_t>(dims[dims.size() - 2]);
            if (!qv::invdist::checked_num_pairs(n, pairs) ||
                pairs > static_cast<std::size_t>(INT64_MAX))
                overflow("R of shape " + shape_text(dims) + ": the pairs of " + std::to_string(n) +
                         " atoms are more than an array can hold");
        }
        R = as_double(coordinates);
        set_cells(o);
    }

    static std::vector<std::size_t> checked_counts(const Tensor& counts) {
        TORCH_CHECK_VALUE(counts.dim() == 1, "counts must be one-dimensional, got shape ",
                          shape_text(counts.sizes()));
        TORCH_CHECK_VALUE(at::isIntegralType(counts.scalar_type(), /*includeBool=*/false),
                          "counts must be integers, got dtype ",
                          c10::getDtypeNames(counts.scalar_type()).first);
        const Tensor values = counts.to(at::kLong).contiguous();
        const int64_t* data = values.const_data_ptr<int64_t>();
        std::vector<std::size_t> atoms;
        for (int64_t c = 0; c < values.numel(); ++c) {
            TORCH_CHECK_VALUE(data[c] >= 0, "counts must be non-negative, got ", data[c]);
            atoms.push_back(static_cast<std::size_t>(data[c]));
        }
        return atoms;
    }

    void set_cells(const options& o) {
        std::array<bool, 3> pbc{true, true, true};
        if (o.pbc) {
            TORCH_CHECK_VALUE(o.pbc->numel() == 3 && o.pbc->scalar_type() == at::kBool,
                              "pbc must be three bools");
            const Tensor flags = o.pbc->contiguous();
            for (int v = 0; v < 3; ++v) pbc[v] = flags.const_data_ptr<bool>()[v];
        }
        if (!o.cell) {
            TORCH_CHECK_VALUE(!o.pbc || !(pbc[0] || pbc[1] || pbc[2]),
                              "pbc asks for periodic axes, which need a cell");
            return;
        }
        Tensor cell = as_double(*o.cell);
        if (cell.sizes() == at::IntArrayRef{3}) cell = at::diag(cell);
        TORCH_CHECK_VALUE(cell.sizes() == at::IntArrayRef({3, 3}) || cell.dim() == 3,
                          "cell must have shape (3, 3), (3,) or (F, 3, 3), got ",
                          shape_text(o.cell->sizes()));
        const std::string unit = molecules ? "molecule" : "frame";
        const std::string shapes =
            molecules ? " or (F, 3, 3) = (" + std::to_string(count) + ", 3, 3) with counts"
            : frame_axes.empty() ? ""
                                 : " or (F, 3, 3) = " + shape_text({frame_axes[0], 3, 3});
        cell_each =
            cell.sizes() == at::IntArrayRef({static_cast<int64_t>(count), 3, 3}) && !shapes.empty();
        TORCH_CHECK_VALUE(cell.dim() == 2 || cell_each, "cell must have shape (3, 3)", shapes,
                          ", got ", shape_text(cell.sizes()));
        const std::size_t given = cell_each ? count : 1;
        const double* data = cell.const_data_ptr<double>();
        for (std::size_t c = 0; c < given; ++c)
            cells.push_back(qv::bindings::periodic_cell(
                data + 9 * c, pbc, cell_each ? optional<std::size_t>(c) : std::nullopt));
        if (given == 0 || cells[0].count == 0) {  // no periodic vector: plain differences
            cells.clear();
            cell_each = false;
            return;
        }
        const double* coordinates = R.const_data_ptr<double>();
        for (std::size_t f = 0; f < count; ++f) {
            const auto& periodic = cells[cell_each ? f : 0];
            if (molecules) {
                qv::bindings::check_reach(periodic, coordinates + 3 * molecules->atom_offsets[f],
                                          molecules->atoms[f], "molecule", f);
                molecules->cells.push_back(&periodic);
            } else {
                qv::bindings::check_reach(periodic, coordinates + 3 * n * f, n,
                                          frame_axes.empty() ? nullptr : "frame", f);
            }
        }
    }

    // The shape of a result per pair of these frames, or of all molecules.
    shape pair_shape() const { return joined(frame_axes, {static_cast<int64_t>(pairs)}); }
    std::string pairs_described() const {
        if (molecules) return "(M,) = (" + std::to_string(pairs) + ",), the pairs of all molecules";
        return frame_axes.empty() ? "(M,) = (" + std::to_string(pairs) + ",)"
                                  : "(F, M) = " + shape_text(pair_shape());
    }

    template <typename P, typename T>
    void run(qv::parallel::operands operand, double eps, T* out,
             const qv::parallel::run_options& run) const {
        if (molecules)
            qv::parallel::run_product<P>(R.const_data_ptr<double>(), operand, *molecules, eps, out,
                                         run);
        else
            qv::parallel::run_product<P>(R.const_data_ptr<double>(), operand, count, n, eps, out,
                                         run, {cells.empty() ? nullptr : cells.data(), cell_each});
    }
};

// P's operand number `index` as doubles, checked against the shape it must have: that of x
// for one per pair, of R for one per atom.
template <typename P>
Tensor checked_operand(const Tensor& operand, const Tensor& R, const batch& b, std::size_t index) {
    const bool per_atom = !qv::invdist::operand_per_pair(P::reads, index);
    const shape expected = per_atom ? shape(R.sizes().begin(), R.sizes().end()) : b.pair_shape();
    TORCH_CHECK_VALUE(operand.sizes() == at::IntArrayRef(expected), P::operand_names[index],
                      " must have shape ",
                      per_atom ? shape_text(expected) + " like R" : b.pairs_described(), ", got ",
                      shape_text(operand.sizes()));
    TORCH_CHECK_TYPE(at::isFloatingType(operand.scalar_type()), P::operand_names[index],
                     " must be a float tensor, got torch.",
                     c10::getDtypeNames(operand.scalar_type()).first);
    return as_double(operand);
}

// Product P of R with its operands, of R's dtype: x's shape for a result per pair, R's for
// one per atom; for the cell VJP, the gradient with respect to each frame's (or molecule's)
// cell, (..., 3, 3).
template <typename P>
Tensor product(const Tensor& R, std::array<Tensor, P::operands> operands, const options& o) {
    const double eps = qv::bindings::checked_eps(o.eps);
    const int64_t threads = o.threads ? *o.threads : at::get_num_threads();
    TORCH_CHECK_VALUE(threads >= 1, "threads must be at least 1, got ", threads);
    const batch b(R, o);
    for (std::size_t i = 0; i < P::operands; ++i)
        operands[i] = checked_operand<P>(operands[i], R, b, i);
    qv::parallel::operands data;
    if constexpr (P::operands > 0) data.first = operands[0].template const_data_ptr<double>();
    if constexpr (P::operands > 1) data.second = operands[1].template const_data_ptr<double>();
    const qv::parallel::run_options run{static_cast<std::size_t>(threads)};

    using qv::invdist::per;
    if constexpr (P::result == per::atom_and_cell) {
        // Each unit's values per atom, then its cell values, of which the gradient is first.
        const int64_t units = static_cast<int64_t>(b.count);
        const auto atoms =
            static_cast<int64_t>(b.molecules ? b.molecules->atom_offsets.back() : b.count * b.n);
        Tensor flat = empty({atoms * 3 + units * int64_t{qv::invdist::cell_values}}, at::kDouble);
        b.run<P>(data, eps, flat.data_ptr<double>(), run);
        Tensor gradient = empty({units, 3, 3}, at::kDouble);
        const double* values = flat.const_data_ptr<double>();
        double* out = gradient.data_ptr<double>();
        for (int64_t f = 0; f < units; ++f) {
            const auto atoms_before =
                b.molecules ? b.molecules->atom_offsets[f + 1] : (f + 1) * b.n;
            const double* cell = values + 3 * atoms_before + f * qv::invdist::cell_values;
            std::copy(cell, cell + 9, out + 9 * f);
        }
        const shape frames = b.molecules ? shape{units} : b.frame_axes;
        return gradient.reshape(joined(frames, {3, 3})).to(R.scalar_type());
    } else {
        const shape dims =
            P::result == per::pair ? b.pair_shape() : shape(R.sizes().begin(), R.sizes().end());
        Tensor out = empty(dims, R.scalar_type());
        if (R.scalar_type() == at::kFloat)
            b.run<P>(data, eps, out.data_ptr<float>(), run);
        else
            b.run<P>(data, eps, out.data_ptr<double>(), run);
        return out;
    }
}

// The operators' signatures, as their kernels take them and the autograd calls them.
template <typename... Operands>
using signature = Tensor(const Tensor&, const Operands&..., double, optional<int64_t>,
                         const optional<Tensor>&, const optional<Tensor>&, const optional<Tensor>&);

// The CPU kernel of product P, whose operands are tensors of the given types.
template <typename P, typename... Operands>
Tensor kernel(const Tensor& R, const Operands&... operands, double eps, optional<int64_t> threads,
              const optional<Tensor>& cell, const optional<Tensor>& pbc,
              const optional<Tensor>& counts) {
    try {
        return product<P>(R, {operands...}, {eps, threads, cell, pbc, counts});
    } catch (const std::invalid_argument& error) {  // the shared checks' refusals
        TORCH_CHECK_VALUE(false, error.what());
    }
}

constexpr char x_name[] = "quorvane::inverse_distances";
constexpr char vjp_name[] = "quorvane::inverse_distances_vjp";
constexpr char jvp_name[] = "quorvane::inverse_distances_jvp";
constexpr char hvp_name[] = "quorvane::inverse_distances_hvp";
constexpr char cell_gradient_name[] = "quorvane::inverse_distances_cell_gradient";

// The handle of operator Name, and a call of it through the dispatcher, so that its own derivative
// is recorded where grad is enabled, and its CPU kernel (or a tracer's) runs below the autograd.
template <const char* Name, typename... Operands>
const c10::TypedOperatorHandle<signature<Operands...>>& handle() {
    static const auto op = c10::Dispatcher::singleton()
                               .findSchemaOrThrow(Name, "")
                               .template typed<signature<Operands...>>();
    return op;
}

template <const char* Name, typename... Operands>
Tensor call(const Tensor& R, const Operands&... operands, double eps, optional<int64_t> threads,
            const optional<Tensor>& cell, const optional<Tensor>& pbc,
            const optional<Tensor>& counts) {
    return handle<Name, Operands...>().call(R, operands..., eps, threads, cell, pbc, counts);
}

// What a backward node keeps of its operator's call, unpacked: R and the operands, then the
// options.
struct saved_call {
    variable_list tensors;
    double eps;
    optional<int64_t> threads;
    optional<Tensor> cell, pbc, counts;
};

constexpr char cell_second_derivative[] =
    "quorvane.torch.inverse_distances: second derivatives through the cell are not available "
    "(first derivatives with respect to the cell, and second with respect to R alone, are): "
    "detach the cell where its gradient is not needed";
constexpr char third_derivative[] =
    "quorvane.torch.inverse_distances: third derivatives with respect to R are not available "
    "(first and second derivatives are)";

// The gradient of the cell from the cell gradient of each frame (F, 3, 3): a cell per frame or
// molecule takes its own, a shared one their sum, a cell of lengths its diagonal.
Tensor cell_shaped(const Tensor& per_frame, const Tensor& cell) {
    if (cell.dim() == 3) return per_frame.reshape(cell.sizes());
    const Tensor total = per_frame.reshape({-1, 3, 3}).sum(0);
    return cell.dim() == 1 ? total.diagonal() : total;
}

// The backward node of an operator of R and tensors Operands, made as PyTorch's own operators
// make theirs (a C++ autograd Function costs several times as much per call): its edges are R,
// the operands and the cell (an invalid edge without one), whose gradients
// Rule::backward(node, saved call, gradient of the result, whether the cell's is wanted) gives.
template <typename Rule, typename... Operands>
struct backward_node : torch::autograd::Node {
    static constexpr std::size_t tensors = 1 + sizeof...(Operands);
    std::array<torch::autograd::SavedVariable, tensors> saved;
    torch::autograd::SavedVariable cell, pbc, counts;
    double eps = 0;
    optional<int64_t> threads;

    std::string name() const override { return Rule::node_name; }
    void release_variables() override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& t : saved) t.reset_data();
        for (auto* t : {&cell, &pbc, &counts}) t->reset_data();
    }
    variable_list apply(variable_list&& grads) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!grads[0].defined()) return variable_list(tensors + 1);  // a zero gradient
        const auto unpacked = [](const torch::autograd::SavedVariable& v) {
            Tensor t = v.unpack();
            return t.defined() ? optional<Tensor>(std::move(t)) : std::nullopt;
        };
        saved_call s{{}, eps, threads, unpacked(cell), unpacked(pbc), unpacked(counts)};
        for (const auto& t : saved) s.tensors.push_back(t.unpack());
        const bool cell_wanted = s.cell && task_should_compute_output(tensors);
        variable_list result = Rule::backward(*this, s, grads[0], cell_wanted);
        result.resize(tensors + 1);
        return result;
    }

    // The operator's Autograd kernel: the kernel below, and a node where a gradient may be asked
    // for (under torch.func, whose transforms call it with grad disabled, it records none).
    static Tensor kernel(c10::DispatchKeySet keys, const Tensor& R, const Operands&... operands,
                         double eps, optional<int64_t> threads, const optional<Tensor>& cell,
                         const optional<Tensor>& pbc, const optional<Tensor>& counts) {
        const bool cell_grad = cell && cell->requires_grad();
        const bool record = torch::autograd::GradMode::is_enabled() &&
                            (R.requires_grad() || (operands.requires_grad() || ...) || cell_grad);
        c10::intrusive_ptr<backward_node> node;
        if (record) {
            node = c10::make_intrusive<backward_node>();
            node->set_next_edges(
                torch::autograd::collect_next_edges(R, operands..., cell ? *cell : Tensor()));
            node->saved = {torch::autograd::SavedVariable(R, false),
                           torch::autograd::SavedVariable(operands, false)...};
            node->cell = torch::autograd::SavedVariable(cell, false);
            node->pbc = torch::autograd::SavedVariable(pbc, false);
            node->counts = torch::autograd::SavedVariable(counts, false);
            node->eps = eps;
            node->threads = threads;
        }
        Tensor result = [&] {
            at::AutoDispatchBelowADInplaceOrView guard;
            return handle<Rule::name, Operands...>().redispatch(
                keys & c10::after_autograd_keyset, R, operands..., eps, threads, cell, pbc, counts);
        }();
        if (record) torch::autograd::set_history(result, node);
        return result;
    }
};

// x: the VJP for R, the cell gradient for a cell.
struct x_rule {
    static constexpr const char* name = x_name;
    static constexpr const char* node_name = "InverseDistancesBackward";
    static variable_list backward(const torch::autograd::Node& node, const saved_call& s,
                                  const Tensor& g, bool cell_wanted) {
        const Tensor& R = s.tensors[0];
        variable_list result(2);
        if (node.task_should_compute_output(0))
            result[0] = call<vjp_name, Tensor>(R, g, s.eps, s.threads, s.cell, s.pbc, s.counts);
        if (cell_wanted)
            result[1] = cell_shaped(
                call<cell_gradient_name, Tensor>(R, g, s.eps, s.threads, s.cell, s.pbc, s.counts),
                *s.cell);
        return result;
    }
};

// The VJP J g and the JVP J^T dR, each linear in its operand: the HVP for R, the other for the
// operand. The HVP's cotangent and tangent are (operand, gradient) of the VJP, (gradient,
// operand) of the JVP.
template <bool JVP>
struct linear_rule {
    static constexpr const char* name = JVP ? jvp_name : vjp_name;
    static constexpr const char* other = JVP ? vjp_name : jvp_name;
    static constexpr const char* node_name =
        JVP ? "InverseDistancesJVPBackward" : "InverseDistancesVJPBackward";
    static variable_list backward(const torch::autograd::Node& node, const saved_call& s,
                                  const Tensor& grad, bool cell_wanted) {
        TORCH_CHECK_NOT_IMPLEMENTED(!cell_wanted, cell_second_derivative);
        const Tensor &R = s.tensors[0], &operand = s.tensors[1];
        variable_list result(2);
        if (node.task_should_compute_output(0))
            result[0] =
                call<hvp_name, Tensor, Tensor>(R, JVP ? grad : operand, JVP ? operand : grad, s.eps,
                                               s.threads, s.cell, s.pbc, s.counts);
        if (node.task_should_compute_output(1))
            result[1] = call<other, Tensor>(R, grad, s.eps, s.threads, s.cell, s.pbc, s.counts);
        return result;
    }
};

// An operator whose derivative is refused with Message.
template <const char* Name, const char* NodeName, const char* Message>
struct refused_rule {
    static constexpr const char* name = Name;
    static constexpr const char* node_name = NodeName;
    static variable_list backward(const torch::autograd::Node&, const saved_call&, const Tensor&,
                                  bool) {
        TORCH_CHECK_NOT_IMPLEMENTED(false, Message);
    }
};

constexpr char hvp_node[] = "InverseDistancesHVPBackward";
constexpr char cell_gradient_node[] = "InverseDistancesCellGradientBackward";
using x_derivative = backward_node<x_rule>;
using vjp_derivative = backward_node<linear_rule<false>, Tensor>;
using jvp_derivative = backward_node<linear_rule<true>, Tensor>;
using hvp_derivative =
    backward_node<refused_rule<hvp_name, hvp_node, third_derivative>, Tensor, Tensor>;
using cell_gradient_derivative =
    backward_node<refused_rule<cell_gradient_name, cell_gradient_node, cell_second_derivative>,
                  Tensor>;

}  // namespace

TORCH_LIBRARY(quorvane, m) {
    m.set_python_module("quorvane.torch");  // where the shapes for tracing are registered
    const std::string options =
        "float eps, int? threads, Tensor? cell, Tensor? pbc, Tensor? counts) -> Tensor";
    m.def(("inverse_distances(Tensor R, " + options).c_str());
    m.def(("inverse_distances_vjp(Tensor R, Tensor g, " + options).c_str());
    m.def(("inverse_distances_jvp(Tensor R, Tensor dR, " + options).c_str());
    m.def(("inverse_distances_hvp(Tensor R, Tensor g, Tensor u, " + options).c_str());
    m.def(("inverse_distances_cell_gradient(Tensor R, Tensor g, " + options).c_str());
}

TORCH_LIBRARY_IMPL(quorvane, CPU, m) {
    m.impl("inverse_distances", kernel<products::inverse_distances>);
    m.impl("inverse_distances_vjp", kernel<products::vector_jacobian_product, Tensor>);
    m.impl("inverse_distances_jvp", kernel<products::jacobian_vector_product, Tensor>);
    m.impl("inverse_distances_hvp", kernel<products::hessian_vector_product, Tensor, Tensor>);
    m.impl("inverse_distances_cell_gradient",
           kernel<products::cell_vector_jacobian_product, Tensor>);
}

TORCH_LIBRARY_IMPL(quorvane, Autograd, m) {
    m.impl("inverse_distances", x_derivative::kernel);
    m.impl("inverse_distances_vjp", vjp_derivative::kernel);
    m.impl("inverse_distances_jvp", jvp_derivative::kernel);
    m.impl("inverse_distances_hvp", hvp_derivative::kernel);
    m.impl("inverse_distances_cell_gradient", cell_gradient_derivative::kernel);
}

namespace {

// x(R, eps, threads): the operator inverse_distances of R, an exact torch.Tensor, with no cell,
// pbc or counts, from Python without the argument matching of torch.ops (the cost of a call
// that is nothing but overhead); the dispatcher runs it, with its autograd, without the lock.
PyObject* x_call(PyObject*, PyObject* const* args, Py_ssize_t count) {
    HANDLE_TH_ERRORS
    if (count != 3 || !THPVariable_CheckExact(args[0]) || !PyFloat_CheckExact(args[1]) ||
        !(args[2] == Py_None || PyLong_CheckExact(args[2]))) {
        PyErr_SetString(PyExc_TypeError, "x takes a torch.Tensor, a float and an int or None");
        return nullptr;
    }
    const Tensor& R = THPVariable_Unpack(args[0]);
    const double eps = PyFloat_AS_DOUBLE(args[1]);
    optional<int64_t> threads;
    if (args[2] != Py_None) {
        threads = PyLong_AsLongLong(args[2]);
        if (PyErr_Occurred()) return nullptr;
    }
    Tensor x;
    {
        pybind11::gil_scoped_release unlocked;
        x = call<x_name>(R, eps, threads, std::nullopt, std::nullopt, std::nullopt);
    }
    return THPVariable_Wrap(std::move(x));
    END_HANDLE_TH_ERRORS
}

PyMethodDef methods[] = {
    {"x", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(x_call)), METH_FASTCALL,
     "x(R, eps, threads): quorvane::inverse_distances of R alone"},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module = {PyModuleDef_HEAD_INIT,
                      "_torch_ops",
                      "The PyTorch operators of quorvane.torch (registered on loading)",
                      -1,
                      methods,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__torch_ops() { return PyModule_Create(&module); }
