"""Side-by-side timing of the products against their plain loops on one core: the VJP, the
JVP and the HVP beside a plain loop of the same product (limit_probe.cpp), on this
processor's widest vector target and, in a second process with QV_VECTOR_TARGET=avx2, on
AVX2, each beside the loop built for the same lanes, with its multiplies and adds fused and
unfused; and float32 x against float64 x into a reused out.

Every method of a table runs in the same process, round-robin, best of several rounds; the
tables report ratios. Run with the package installed: ``python benchmarks/floors.py``,
with ``--quick`` for a first look at smaller sizes.
"""

import json
import os
import subprocess
import sys
from dataclasses import asdict, dataclass

import numpy as np
from limits import build_limit_probe
from timing import (
    Verdict,
    cpu_model,
    format_time,
    machine_line,
    measure_calls,
    print_table,
    run_line,
    run_report,
    spaced,
)

import quorvane as qv
from quorvane import _batch

# Ours over the plain loop's time, at most: the VJP and JVP, the HVP, and the VJP of small
# frames per pair against the loop's time per pair at the first large N. Short of it, ours is
# at the floor within as much of the loop unfused: each multiply and add rounded on its own,
# as the same bits on every target require (SSE2 has no fused multiply-add).
WITHIN = {"VJP": 1.3, "JVP": 1.3, "HVP": 2.0}
SMALL_WITHIN = 1.5
# Short of it, the small frames are at the floor when the plain loop of frames side by side
# (limit_probe.vjp_of_frames_floor), unfused, takes more itself and ours at most this many
# times its time.
SMALL_AT_FLOOR = 1.2
# float32 x into a reused out, at least this many times float64's throughput.
FLOAT32_SPEED_UP = 1.8
SMALL_N = 21
FULL = {"ns": (1000, 3000), "frames": 10_000}
QUICK = {"ns": (300, 1000), "frames": 2_000}


@dataclass
class Row:
    """One measurement: ours and its floor in seconds (a call, or a pair for small frames,
    whose floor is the plain loop's per pair at a large N; for float32 x, ours is float32's
    time and floor float64's)."""

    product: str
    n: int
    frames: int
    target: str
    ours: float
    floor: float
    # The plain loop unfused (for small frames, of the frames side by side).
    unfused_floor: float = 0.0
    # Small frames: the plain loop's own time per pair on the same frames, row by row and
    # with the frames side by side.
    small_floor: float = 0.0
    side_by_side_floor: float = 0.0

    @property
    def ratio(self):
        return self.ours / self.floor


def product_calls(probe, floor_target, R):
    """{product: (fn, args)} of ours at one thread, of the plain loops of floor_target and of
    the same loops unfused, on R of one frame or several: the three on the same operands."""
    rng = np.random.default_rng(1)
    n = R.shape[-2]
    g, u = rng.normal(size=R.shape[:-2] + (n * (n - 1) // 2,)), rng.normal(size=R.shape)
    kw = {"threads": 1}
    ours = {
        "VJP": (lambda R, g: qv.inverse_distances_vjp(R, g, **kw), (R, g)),
        "JVP": (lambda R, u: qv.inverse_distances_jvp(R, u, **kw), (R, u)),
        "HVP": (lambda R, g, u: qv.inverse_distances_hvp(R, g, u, **kw), (R, g, u)),
    }

    def loops(fused):
        loop = {"target": floor_target, "fused": fused}
        return {
            "VJP": (lambda R, g: probe.vjp_floor(R, g, **loop), (R, g)),
            "JVP": (lambda R, u: probe.jvp_floor(R, u, **loop), (R, u)),
            "HVP": (lambda R, g, u: probe.hvp_floor(R, g, u, **loop), (R, g, u)),
        }

    return ours, loops(True), loops(False)


def measure_target(rounds, sizes):
    """The rows of the vector target this process runs, against the loops of its lanes."""
    probe = build_limit_probe()
    target = _batch.vector_target()
    floor_target = "avx2" if target == "avx2" else "widest"
    rng = np.random.default_rng(0)
    rows = []
    for n in sizes["ns"]:
        R = rng.normal(scale=3.0, size=(n, 3))
        ours, floors, unfused = product_calls(probe, floor_target, R)
        calls = {}
        for product in ours:
            (fn, args) = ours[product]
            expected = fn(*args)
            scale = np.abs(expected).max()
            for loops, kind in ((floors, "floor"), (unfused, "unfused")):
                # A wrong loop must not look fast: each against ours first.
                floor_fn, floor_args = loops[product]
                got = floor_fn(*floor_args)
                np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-12 * scale)
                calls[f"{product} {kind}"] = loops[product]
            calls[f"{product} ours"] = ours[product]
        times = measure_calls(calls, rounds, seed=n)
        rows += [
            Row(p, n, 1, target, *(times[f"{p} {kind}"] for kind in ("ours", "floor", "unfused")))
            for p in ours
        ]
    # Small frames: ours per pair against the loop's per pair at the first large N.
    n = sizes["ns"][0]
    R_large = rng.normal(scale=3.0, size=(n, 3))
    R_small = rng.normal(scale=3.0, size=(sizes["frames"], SMALL_N, 3))
    ours, small_floors, _ = product_calls(probe, floor_target, R_small)
    _, floors, _ = product_calls(probe, floor_target, R_large)
    fn, args = ours["VJP"]
    calls = {"ours": ours["VJP"], "floor": floors["VJP"], "small floor": small_floors["VJP"]}
    for kind, fused in (("side by side floor", True), ("unfused", False)):
        calls[kind] = (
            lambda R, g, fused=fused: probe.vjp_of_frames_floor(R, g, floor_target, fused),
            args,
        )
    expected = fn(*args)
    for kind in ("small floor", "side by side floor", "unfused"):
        loop, loop_args = calls[kind]
        np.testing.assert_allclose(loop(*loop_args), expected, rtol=1e-9, atol=1e-12)
    times = measure_calls(calls, rounds, seed=1)
    small_pairs = sizes["frames"] * SMALL_N * (SMALL_N - 1) // 2
    per_pair_floor = times["floor"] / (n * (n - 1) // 2)
    rows.append(
        Row(
            "VJP",
            SMALL_N,
            sizes["frames"],
            target,
            times["ours"] / small_pairs,
            per_pair_floor,
            times["unfused"] / small_pairs,
            times["small floor"] / small_pairs,
            times["side by side floor"] / small_pairs,
        )
    )
    # float32 against float64 x into a reused out, at the largest N.
    n = sizes["ns"][-1]
    R = rng.normal(scale=3.0, size=(n, 3))
    m = n * (n - 1) // 2
    outs = {d: np.empty(m, d) for d in ("float64", "float32")}
    times = measure_calls(
        {
            d: (lambda R, d=d: qv.inverse_distances(R, dtype=d, out=outs[d], threads=1), (R,))
            for d in outs
        },
        rounds,
        seed=2,
    )
    rows.append(Row("x float32", n, 1, target, times["float32"], times["float64"]))
    return rows


def forced_avx2(rounds, quick):
    """The rows of a second process with QV_VECTOR_TARGET=avx2, or [] when this processor's
    widest target is AVX2 already (or it has none)."""
    if _batch.vector_target() in ("avx2", "sse2"):
        return []
    command = [sys.executable, __file__, "--rows-only", "--rounds", str(rounds)]
    command += ["--quick"] if quick else []
    done = subprocess.run(
        command,
        env=os.environ | {"QV_VECTOR_TARGET": "avx2"},
        check=True,
        capture_output=True,
        text=True,
    )
    return [Row(**fields) for fields in json.loads(done.stdout)]


def verdicts(rows, sizes):
    checks = []
    for row in rows:
        where = f"{row.product} at N = {row.n}"
        if row.frames > 1:
            where += f", F = {spaced(row.frames)}"
        where += f", {row.target}"
        if row.product == "x float32":
            speed_up = row.floor / row.ours
            target = f"{where}, into out, >= {FLOAT32_SPEED_UP:g}x float64's throughput"
            checks.append(Verdict(target, f"{speed_up:.2f}x", speed_up >= FLOAT32_SPEED_UP))
            continue
        if row.frames > 1:
            bound = SMALL_WITHIN
            target = (
                f"{where}, per pair within {bound:g}x the plain loop's per pair at "
                f"N = {sizes['ns'][0]}"
            )
            # The plain loops on the same frames: what short rows cost one row by row, and
            # what putting the frames in lanes and taking them out costs one side by side.
            own, lanes = row.small_floor / row.floor, row.side_by_side_floor / row.floor
            unfused = row.unfused_floor / row.floor
            figure = (
                f"{row.ratio:.2f}x (the plain loop on these frames {own:.2f}x, "
                f"with the frames side by side {lanes:.2f}x, unfused {unfused:.2f}x)"
            )
            at_floor = unfused > bound and row.ours <= SMALL_AT_FLOOR * row.unfused_floor
            floor = (
                f"the plain loop of frames side by side, unfused, takes {unfused:.2f}x itself, "
                f"and ours {row.ours / row.unfused_floor:.2f}x its time"
                if at_floor
                else ""
            )
            checks.append(Verdict(target, figure, round(row.ratio, 2) <= bound, floor))
            continue
        bound = WITHIN[row.product]
        target = f"{where}, within {bound:g}x the plain loop"
        unfused = row.ours / row.unfused_floor
        floor = (
            f"within {bound:g}x the plain loop unfused: {unfused:.2f}x"
            if round(unfused, 2) <= bound
            else ""
        )
        figure = f"{row.ratio:.2f}x"
        checks.append(Verdict(target, figure, round(row.ratio, 2) <= bound, floor))
    return checks


def table_rows(rows):
    out = []
    for row in rows:
        if row.product == "x float32":
            continue
        unit = "a pair" if row.frames > 1 else ""
        measured = [(row.product, row.ours, row.unfused_floor)]
        if row.frames > 1:
            measured.append(("VJP plain loop", row.small_floor, 0.0))
            measured.append(("VJP plain loop, frames side by side", row.side_by_side_floor, 0.0))
        for product, time, unfused in measured:
            out.append(
                [
                    product,
                    str(row.n),
                    spaced(row.frames),
                    row.target,
                    f"{format_time(time)} {unit}".strip(),
                    f"{format_time(row.floor)} {unit}".strip(),
                    f"{time / row.floor:.2f}",
                    f"{format_time(unfused)} {unit}".strip() if unfused else "",
                    f"{time / unfused:.2f}" if unfused else "",
                ]
            )
    return out


def run(rounds, quick):
    sizes = QUICK if quick else FULL
    heading = "## The products against their plain loops"
    print(f"{heading}\n\n{machine_line()} {run_line(rounds, quick)}")
    rows = measure_target(rounds, sizes) + forced_avx2(rounds, quick)
    print_table(
        "Ours against the plain loop of the same product, one core",
        ["product", "N", "F", "target", "ours", "floor", "ours ÷ floor", "unfused", "ours ÷ it"],
        table_rows(rows),
    )
    print_table(
        f"float32 against float64 x into a reused out, one core, N = {sizes['ns'][-1]}",
        ["target", "float64", "float32", "speed-up"],
        [
            [r.target, format_time(r.floor), format_time(r.ours), f"{r.floor / r.ours:.2f}x"]
            for r in rows
            if r.product == "x float32"
        ],
    )
    print(
        f"\nProcessor: {cpu_model()}. The floor of each product is a plain loop of it "
        "(benchmarks/limit_probe.cpp): coordinates in structure-of-arrays form, pairs row by "
        "row, each pair three differences, its squared length, one square root, one "
        "division and its two atoms' terms, compiled with FMA for the lanes of the target "
        "beside it (AVX2 on the avx2 rows, this processor's widest on the others); ours is "
        "the product at one thread. The avx2 rows come from a second process run with "
        "QV_VECTOR_TARGET=avx2. The small frames' rows compare time per pair, ours and the "
        "plain loop's on the same frames (row by row, and eight frames side by side, one a lane, "
        "their R and g put in lanes and the result taken out within the call), with the loop's "
        f"per pair at N = {sizes['ns'][0]}. The unfused loops are the same loops with each "
        "multiply and add rounded on its own, as the same bits on every target require of ours "
        "(SSE2 has no fused multiply-add); for the small frames, the loop of frames side by "
        "side.\n"
    )
    checks = verdicts(rows, sizes)
    for line in checks:
        print(line)
    return checks, {}


def pinned():
    """Keep this process on one core, the first it may run on."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


if __name__ == "__main__":
    pinned()
    if "--rows-only" in sys.argv:
        quick = "--quick" in sys.argv
        rounds = int(sys.argv[sys.argv.index("--rounds") + 1])
        rows = measure_target(rounds, QUICK if quick else FULL)
        print(json.dumps([asdict(row) for row in rows]))
    else:
        run_report(__doc__, "floors", run, rounds=7)
