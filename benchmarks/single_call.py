"""Single calls: x and J of one geometry against their floors and the usual alternatives, the
fixed cost of a call at small N, and the peak memory of one large J."""

import numpy as np
import peers
from limits import BUILD, HERE, build_limit_probe, empty_and_fill
from timing import (
    Section,
    Verdict,
    available_memory,
    format_bytes,
    format_time,
    markdown_table,
    measure,
    measure_calls,
    peak_memory_increase,
)

from quorvane import invdist_repr

X_SIZES = [10, 30, 100, 300, 1000, 3000]
J_SIZES = [10, 30, 100, 300, 600, 1000]
SMALL_SIZES = [2, 10]
SLOW = 5.0  # seconds per call: a peer expected to be slower than this at the next N stops there
FIT = 0.75  # the share of the available memory that one call may take

# Targets checked after the tables: J over its zeroed floor at J_FLOOR_SIZES
# (those run), x over np.empty(1) at these N, and the peak memory of the
# largest J run over J + x. J must also beat the NumPy peer wherever that runs;
# short of it, it is at the floor while J is within J_FLOOR_TARGET of the
# zeroed floor, which bounds the NumPy peer as it bounds ours.
J_FLOOR_SIZES = (300, 600, 1000)
J_FLOOR_TARGET = 1.05
SMALL_X_TARGETS = {2: 1.7, 10: 2.2}
PEAK_TARGET = 1.0

OURS = "invdist_repr"
X_LIMIT = "1/sqrt limit"
J_ZEROED = "zeroed + non-zeros"
J_FILLED = "empty + fill"


def num_pairs(n):
    return n * (n - 1) // 2


def x_bytes(n):
    return 8 * num_pairs(n)


def j_bytes(n):
    return 8 * 3 * n * num_pairs(n)


def geometry(n):
    return np.random.default_rng(n).normal(scale=n ** (1 / 3), size=(n, 3))


def run_sizes(label, sizes, fixed, candidate_peers, bytes_of, rounds):
    """Time the fixed methods and the peers at every size, all round-robin at each size.

    A peer drops out once its time, scaled by the output size, would pass SLOW
    at the next size, or when its memory (output size times its factor) does
    not fit. Sizes whose output does not fit are left out, with a note that
    says so (None when every size ran).
    """
    rows = []
    dropped = set()
    for index, n in enumerate(sizes):
        memory = available_memory()
        if bytes_of(n) > FIT * memory:
            note = (
                f"Not run from N = {n} on: its output ({format_bytes(bytes_of(n))}) is more than "
                f"{FIT:.0%} of the memory available then ({format_bytes(memory)})."
            )
            print(f"  {label}: {note}", flush=True)
            return rows, note
        methods = dict(fixed)
        for name, (make, memory_factor) in candidate_peers.items():
            if name not in dropped and bytes_of(n) * memory_factor < FIT * memory:
                methods[name] = make(n)
        times = measure(methods, geometry(n), rounds)
        if index + 1 < len(sizes):
            growth = bytes_of(sizes[index + 1]) / bytes_of(n)
            dropped |= {name for name in candidate_peers if times.get(name, 0) * growth > SLOW}
        rows.append((n, times))
        print(
            f"  {label} N={n}: " + ", ".join(f"{k} {format_time(v)}" for k, v in times.items()),
            flush=True,
        )
    return rows, None


def peer_cells(times, names):
    return [f"{times[p] / times[OURS]:.1f}" if p in times else None for p in names]


def time_x(probe, rounds, max_n):
    x_numba, _ = peers.numba_versions()
    candidates = {
        "1/pdist": (lambda n: peers.x_scipy, 1),
        "numpy": (lambda n: peers.x_numpy, 4),
        "numba": (lambda n: x_numba, 1),
        "jax.jit": (lambda n: peers.jax_versions(n)[0], 4),
    }
    fixed = {OURS: invdist_repr.inverse_distance_upper, X_LIMIT: probe.inverse_distance_limit}
    sizes = [n for n in X_SIZES if n <= max_n]
    rows, note = run_sizes("x", sizes, fixed, candidates, x_bytes, rounds)
    table = markdown_table(
        ["N", OURS, f"÷ {X_LIMIT}"] + [f"{p} ÷ ours" for p in candidates],
        [
            [str(n), format_time(t[OURS]), f"{t[OURS] / t[X_LIMIT]:.2f}"]
            + peer_cells(t, candidates)
            for n, t in rows
        ],
    )
    panel = {
        "title": "x: inverse_distance_upper",
        "ylabel": "time per pair (s)",
        "series": per_unit(rows, num_pairs),
    }
    return rows, table + (f"\n\n{note}" if note else ""), panel


def time_jacobian(probe, rounds, max_n):
    _, jacobian_numba = peers.numba_versions()
    candidates = {
        "numpy": (lambda n: peers.jacobian_numpy, 1.05),
        "numba": (lambda n: jacobian_numba, 1.05),
        "jax.jacfwd": (lambda n: peers.jax_versions(n)[1], 8),  # jacfwd holds 3N tangents
    }
    fixed = {
        OURS: invdist_repr.inverse_distance_upper_and_jacobian,
        J_ZEROED: probe.jacobian_zeroed_limit,
        J_FILLED: empty_and_fill,
    }
    sizes = [n for n in J_SIZES if n <= max_n]
    rows, note = run_sizes("J", sizes, fixed, candidates, j_bytes, rounds)

    def rate(n, seconds):
        return f"{j_bytes(n) / seconds / 1e9:.2f}"

    table = markdown_table(
        ["N", OURS, "J GB/s", f"÷ {J_ZEROED}", f"÷ {J_FILLED}", J_ZEROED, "its J GB/s"]
        + [f"{p} ÷ ours" for p in candidates],
        [
            [
                str(n),
                format_time(t[OURS]),
                rate(n, t[OURS]),
                f"{t[OURS] / t[J_ZEROED]:.2f}",
                f"{t[OURS] / t[J_FILLED]:.2f}",
                format_time(t[J_ZEROED]),
                rate(n, t[J_ZEROED]),
            ]
            + peer_cells(t, candidates)
            for n, t in rows
        ],
    )
    panel = {
        "title": "x and J: inverse_distance_upper_and_jacobian",
        "ylabel": "time per element of J (s)",
        "series": per_unit(rows, lambda n: 3 * n * num_pairs(n)),
    }
    return rows, table + (f"\n\n{note}" if note else ""), panel


def per_unit(rows, units):
    series = {}
    for n, times in rows:
        for name, seconds in times.items():
            series.setdefault(name, []).append((n, seconds / units(n)))
    return series


def time_small_calls(probe, rounds):
    """Our calls beside np.empty, all in one round-robin run per N."""
    rows = []
    for n in SMALL_SIZES:
        R = geometry(n)
        m = num_pairs(n)
        calls = {
            "x": (invdist_repr.inverse_distance_upper, (R,)),
            "J": (invdist_repr.inverse_distance_upper_and_jacobian, (R,)),
            "x limit": (probe.inverse_distance_limit, (R,)),
            "J limit": (probe.jacobian_zeroed_limit, (R,)),
            "np.empty(1)": (np.empty, (1,)),
            "np.empty(M)": (np.empty, (m,)),
        }
        t = measure_calls(calls, rounds, seed=n)
        print(
            f"  small N={n}: " + ", ".join(f"{k} {format_time(v)}" for k, v in t.items()),
            flush=True,
        )
        for function, key in (
            ("inverse_distance_upper", "x"),
            ("inverse_distance_upper_and_jacobian", "J"),
        ):
            rows.append(
                (function, n, t[key], t["np.empty(1)"], t["np.empty(M)"], t[key + " limit"])
            )
    table = markdown_table(
        ["function", "N", OURS, "np.empty(1)", "÷ np.empty(1)", "÷ np.empty(M)", "÷ its floor"]
        + ["its floor ÷ np.empty(1)"],
        [
            [f"`{f}`", str(n), format_time(ours), format_time(one), f"{ours / one:.2f}"]
            + [f"{ours / empty_m:.2f}", f"{ours / floor:.2f}", f"{floor / one:.2f}"]
            for f, n, ours, one, empty_m, floor in rows
        ],
    )
    return rows, table


def measure_peak(n):
    """Peak resident growth of one J call, each method in a fresh interpreter."""
    setup = f"""
        import limit_probe
        from limits import empty_and_fill
        from single_call import geometry, invdist_repr
        R = geometry({n})
        invdist_repr.inverse_distance_upper_and_jacobian(R[:10])  # first call's imports
        limit_probe.jacobian_zeroed_limit(R[:10])
    """
    statements = {
        OURS: "invdist_repr.inverse_distance_upper_and_jacobian(R)",
        J_ZEROED: "limit_probe.jacobian_zeroed_limit(R)",
        J_FILLED: "(limit_probe.inverse_distance_limit(R), empty_and_fill(R))",
    }
    output = j_bytes(n) + x_bytes(n)
    rows = []
    for name, statement in statements.items():
        peak = peak_memory_increase(setup, statement, extra_path=[BUILD, HERE])
        rows.append((name, peak))
        print(f"  peak N={n}: {name} {format_bytes(peak)}", flush=True)
    table = markdown_table(
        ["method", "peak resident growth", "J + x", "÷ (J + x)", "beyond J + x"],
        [
            [name, format_bytes(peak), format_bytes(output), f"{peak / output:.4f}"]
            + [("+" if peak >= output else "−") + format_bytes(abs(peak - output))]
            for name, peak in rows
        ],
    )
    return rows, output, table


def run(rounds, max_n):
    probe = build_limit_probe()
    _, x_table, x_panel = time_x(probe, rounds, max_n)
    j_rows, j_table, j_panel = time_jacobian(probe, rounds, max_n)
    small_rows, small_table = time_small_calls(probe, rounds)
    parts = [
        "### x: `inverse_distance_upper`",
        f"`÷ {X_LIMIT}`: our time over that of a pybind11 function taking R as "
        "`py::array_t<double, c_style | forcecast>` and eps as a double, with our checks, "
        "that allocates x uninitialised and fills it with 1/sqrt of values held in L1: the "
        "arithmetic floor behind pybind11's own argument conversion.",
        x_table,
        "### x and J: `inverse_distance_upper_and_jacobian`",
        f"`{J_ZEROED}`: J allocated zeroed as `np.zeros` allocates it (calloc, and "
        "madvise(MADV_HUGEPAGE) from 4 MiB up), then only its 6M non-zeros and x written; "
        f"pages of J that hold no non-zero are never touched. `{J_FILLED}`: every element "
        "of J written once (`np.empty`, then `fill`). GB/s: bytes of J produced per second.",
        j_table,
        "### Fixed cost of a call at small N",
        "One round-robin run per N with `np.empty(1)` and `np.empty(M)` (M = pairs), "
        "called through the same loop as ours; `÷ its floor`: over the floor of the table "
        f"above (x: `{X_LIMIT}`, J: `{J_ZEROED}`).",
        small_table,
    ]
    checks = targets(j_rows, small_rows, max_n)
    peak_parts, peak_checks = peak_report(max(n for n in J_SIZES if n <= max_n))
    parts += peak_parts
    checks += peak_checks
    return Section("\n\n".join(parts), [x_panel, j_panel], checks)


def peak_report(n):
    """The peak-memory part at N = n and its verdict, or a note when J does not fit now."""
    target = f"peak memory at N={n} ÷ (J + x) <= {PEAK_TARGET}"
    memory = available_memory()
    if j_bytes(n) > FIT * memory:
        note = (
            f"Peak memory at N = {n} not measured: J alone is "
            f"{format_bytes(j_bytes(n))}, {format_bytes(memory)} available."
        )
        print(f"  {note}", flush=True)
        return [note], [Verdict(target, "J does not fit", met=False, ran=False)]
    rows, output, table = measure_peak(n)
    parts = [
        f"### Peak memory of one J call at N = {n}",
        "Growth of the resident peak (VmHWM) of a fresh interpreter during one call, "
        "with the result held, over the bytes of J and x.",
        table,
    ]
    return parts, [check(target, dict(rows)[OURS] / output, PEAK_TARGET)]


def check(target, value, bound, floor=""):
    """The verdict on value <= bound, judged at the three decimals it shows."""
    return Verdict(target, f"{value:.3f}", round(value, 3) <= bound, floor)


def targets(j_rows, small_rows, max_n):
    ran = {n for n, _ in j_rows}
    found = [
        Verdict(f"J at N={n}", "its J does not fit in memory", met=False, ran=False)
        for n in J_FLOOR_SIZES
        if n <= max_n and n not in ran
    ]
    for n, t in j_rows:
        over_floor = t[OURS] / t[J_ZEROED]
        if n in J_FLOOR_SIZES:
            found.append(
                check(f"J at N={n} ÷ {J_ZEROED} <= {J_FLOOR_TARGET}", over_floor, J_FLOOR_TARGET)
            )
        if "numpy" in t:
            floor = ""
            if round(over_floor, 3) <= J_FLOOR_TARGET:
                floor = (
                    f"{J_ZEROED}, which bounds the NumPy peer as it bounds ours, takes "
                    f"{format_time(t[J_ZEROED])}; ours {over_floor:.3f}x it"
                )
            found.append(check(f"J at N={n} ÷ numpy peer <= 1", t[OURS] / t["numpy"], 1.0, floor))
    for function, n, ours, one, _, _ in small_rows:
        if function == "inverse_distance_upper" and n in SMALL_X_TARGETS:
            bound = SMALL_X_TARGETS[n]
            found.append(check(f"x at N={n} ÷ np.empty(1) <= {bound}", ours / one, bound))
    return found
