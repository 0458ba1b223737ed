// XLA FFI handlers of the batch products, for quorvane.jax: each product of
// QV_PRODUCTS as a custom call on the CPU, run on the same threading layer as
// the pybind11 bindings. Convert (float32 to double), check, call; a refusal
// becomes an FFI error with the core's message. The module hands the handlers
// to Python as capsules, registered with jax.ffi.register_ffi_target.
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "batch_checks.hpp"
#include "extension.hpp"
#include "qv/invdist_products.hpp"
#include "qv/parallel/batch.hpp"
#include "qv/parallel/ragged.hpp"
#include "xla/ffi/api/ffi.h"

namespace py = pybind11;
namespace ffi = xla::ffi;

namespace {

// The values of a float32 or float64 buffer as doubles: where they lie when
// float64, else converted into copy.
const double* as_double(const ffi::AnyBuffer& buffer, std::vector<double>& copy, const char* name) {
    if (buffer.element_type() == ffi::DataType::F64) return buffer.typed_data<double>();
    if (buffer.element_type() != ffi::DataType::F32)
        throw std::invalid_argument(std::string(name) + " must be float32 or float64");
    const float* values = buffer.typed_data<float>();
    copy.assign(values, values + buffer.element_count());
    return copy.data();
}

// The attributes of a call: the floor, the atom counts of molecules (ragged),
// the periodic axes (three 0 or 1) and the thread count.
struct call_options {
    double eps;
    ffi::Span<const std::int64_t> counts;
    bool ragged;
    ffi::Span<const std::int64_t> pbc;
    std::int64_t threads;
};

// Product P into out, of R (..., N, 3), whose leading axes (vmap adds them)
// are frames; with counts, R (..., sum(counts), 3) holds the molecules of
// counts once for each leading index. cells (C, 3, 3) (any leading axes):
// none, or C cells, each taking an equal share of the frames or molecules, in
// order. The operands are those of P, in the shape of x or of R.
template <typename P, typename T>
void compute(const ffi::AnyBuffer& R, const ffi::AnyBuffer& cells,
             const std::array<const ffi::AnyBuffer*, P::operands>& operands, ffi::AnyBuffer& out,
             const call_options& options) {
    const auto dims = R.dimensions();
    if (dims.size() < 2 || dims.back() != 3)
        throw std::invalid_argument("R must have shape (..., N, 3)");
    std::size_t leading = 1;
    for (std::size_t d = 0; d + 2 < dims.size(); ++d) leading *= static_cast<std::size_t>(dims[d]);
    const auto n = static_cast<std::size_t>(dims[dims.size() - 2]);
    const double eps = qv::bindings::checked_eps(options.eps);
    if (options.threads < 1) throw std::invalid_argument("threads must be at least 1");
    if (options.pbc.size() != 3) throw std::invalid_argument("pbc must be three flags");
    const std::array<bool, 3> pbc{options.pbc[0] != 0, options.pbc[1] != 0, options.pbc[2] != 0};

    std::vector<double> R_copy, cell_copy;
    std::array<std::vector<double>, 2> operand_copies;
    const double* coordinates = as_double(R, R_copy, "R");
    qv::parallel::operands operand_data;
    if constexpr (P::operands > 0)
        operand_data.first = as_double(*operands[0], operand_copies[0], P::operand_names[0]);
    if constexpr (P::operands > 1)
        operand_data.second = as_double(*operands[1], operand_copies[1], P::operand_names[1]);

    std::vector<std::size_t> atoms;  // of each molecule, with counts
    if (options.ragged)
        for (std::size_t l = 0; l < leading; ++l)
            for (std::int64_t count : options.counts) {
                if (count < 0) throw std::invalid_argument("counts must be non-negative");
                atoms.push_back(static_cast<std::size_t>(count));
            }
    const std::size_t units = options.ragged ? atoms.size() : leading;

    const double* cell_data = as_double(cells, cell_copy, "cell");
    const std::size_t cell_count = cells.element_count() / 9;
    if (cells.element_count() % 9 != 0 || (cell_count > 0 && units % cell_count != 0))
        throw std::invalid_argument("cell must hold one (3, 3) cell, or one per frame or molecule");
    std::vector<qv::invdist::periodic_cell> periodic;
    periodic.reserve(cell_count);
    for (std::size_t c = 0; c < cell_count; ++c)
        periodic.push_back(qv::bindings::periodic_cell(
            cell_data + 9 * c, pbc, cell_count > 1 ? std::optional<std::size_t>(c) : std::nullopt));
    const bool periodic_axes = cell_count > 0 && periodic[0].count > 0;

    const qv::parallel::run_options run{static_cast<std::size_t>(options.threads)};
    T* result = out.typed_data<T>();
    if (!options.ragged && cell_count <= 1) {
        const qv::invdist::periodic_cell* cell = periodic_axes ? &periodic[0] : nullptr;
        if (cell)
            for (std::size_t f = 0; f < leading; ++f)
                qv::bindings::check_reach(*cell, coordinates + 3 * n * f, n,
                                          leading > 1 ? "frame" : nullptr, f);
        qv::parallel::run_product<P>(coordinates, operand_data, leading, n, eps, result, run, cell);
        return;
    }
    // Molecules, or frames with a cell each.
    if (!options.ragged) atoms.assign(units, n);
    qv::parallel::molecules batch(std::move(atoms));
    if (batch.atom_offsets.back() != leading * n)
        throw std::invalid_argument("counts must add up to the atoms of R");
    if (periodic_axes)
        for (std::size_t f = 0; f < units; ++f) {
            batch.cells.push_back(&periodic[f / (units / cell_count)]);
            qv::bindings::check_reach(*batch.cells.back(), coordinates + 3 * batch.atom_offsets[f],
                                      batch.atoms[f], options.ragged ? "molecule" : "frame", f);
        }
    qv::parallel::run_product<P>(coordinates, operand_data, batch, eps, result, run);
}

// compute in R's precision, the result of the same; a refusal as an FFI error.
template <typename P>
ffi::Error call(const ffi::AnyBuffer& R, const ffi::AnyBuffer& cells,
                const std::array<const ffi::AnyBuffer*, P::operands>& operands, ffi::AnyBuffer out,
                const call_options& options) {
    try {
        if (out.element_type() != R.element_type())
            throw std::invalid_argument("the result must have R's dtype");
        if (R.element_type() == ffi::DataType::F32)
            compute<P, float>(R, cells, operands, out, options);
        else
            compute<P, double>(R, cells, operands, out, options);
    } catch (const std::bad_alloc&) {
        return ffi::Error(ffi::ErrorCode::kResourceExhausted, "out of memory");
    } catch (const std::exception& error) {
        return ffi::Error(ffi::ErrorCode::kInvalidArgument, error.what());
    }
    return ffi::Error::Success();
}

// One buffer argument for each operand.
template <std::size_t>
using operand_buffer = ffi::AnyBuffer;

// A binding of Count buffer arguments (bindings are built in one expression:
// they cannot be copied or moved).
template <std::size_t Count>
auto buffer_arguments() {
    if constexpr (Count == 0)
        return ffi::Ffi::Bind();
    else
        return buffer_arguments<Count - 1>().template Arg<ffi::AnyBuffer>();
}

// The handler of product P: R, cells, P's operands; the result; the attributes.
template <typename P, std::size_t... I>
auto bound_handler(std::index_sequence<I...>) {
    return buffer_arguments<2 + P::operands>()
        .template Ret<ffi::AnyBuffer>()
        .template Attr<double>("eps")
        .template Attr<ffi::Span<const std::int64_t>>("counts")
        .template Attr<bool>("ragged")
        .template Attr<ffi::Span<const std::int64_t>>("pbc")
        .template Attr<std::int64_t>("threads")
        .To([](ffi::AnyBuffer R, ffi::AnyBuffer cells, operand_buffer<I>... operands,
               ffi::Result<ffi::AnyBuffer> out, double eps, ffi::Span<const std::int64_t> counts,
               bool ragged, ffi::Span<const std::int64_t> pbc, std::int64_t threads) {
            return call<P>(R, cells, {&operands...}, *out, {eps, counts, ragged, pbc, threads});
        });
}

template <typename P>
XLA_FFI_Error* handler(XLA_FFI_CallFrame* call_frame) {
    static auto* bound = bound_handler<P>(std::make_index_sequence<P::operands>{}).release();
    return bound->Call(call_frame);
}

}  // namespace

PYBIND11_MODULE(_xla, m) {
    m.doc() = "XLA FFI handlers of the batch products, for quorvane.jax";
    m.def("handlers", [] {
        py::dict handlers;
#define QV_HANDLER(product, ...) \
    handlers[#product] =         \
        py::capsule(reinterpret_cast<void*>(&handler<qv::invdist::products::product>));
        QV_PRODUCTS(QV_HANDLER)
#undef QV_HANDLER
        return handlers;
    });
}
