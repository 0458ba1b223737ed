"""Shared by the benchmark sections: timing (every method in one process, round-robin, best of
rounds), peak memory in a fresh process, machine facts, and the markdown tables and plots."""

import argparse
import contextlib
import os
import pathlib
import platform
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass, field

import numpy as np

from quorvane import _batch

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Thread scaling is met when the efficiency (speed-up over threads) reaches
# SCALING_EFFICIENCY, or when ours takes at most WRITE_BOUND times a plain
# parallel write of the same bytes at the same thread count: then the memory
# (its bandwidth, or the zeroing of fresh pages) caps the speed-up, not our code.
SCALING_EFFICIENCY = 0.75
WRITE_BOUND = 1.2


@dataclass
class Plot:
    """Panels to draw side by side (see plot_panels) with the colour of each method, the
    names drawn dashed, and the number of panels in a row (all by default)."""

    panels: list
    colours: dict
    dashed: tuple = ()
    columns: int = 0


@dataclass
class Section:
    """What one benchmark section hands the driver: its markdown, plot panels (see
    plot_panels), the colour of each method it plots, the names drawn dashed, and one line
    per target it checked."""

    markdown: str
    panels: list = field(default_factory=list)
    colours: dict = field(default_factory=dict)
    dashed: tuple = ()
    checks: list = field(default_factory=list)


def available_memory():
    for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) * 1024
    return 8 << 30


def measure(methods, R, rounds, min_sample=0.05):
    """Best time per call of each method, called as run(R), taken round-robin in one run."""
    calls = {name: (run, (R,)) for name, run in methods.items()}
    return measure_calls(calls, rounds, min_sample, seed=len(R))


def measure_calls(calls, rounds, min_sample=0.05, seed=0):
    """Best time per call of each fn(*args) in calls = {name: (fn, args)}, round-robin.

    Every call goes through the same loop, so a ratio between two entries
    compares the calls themselves, down to a few nanoseconds.
    """
    loops = {}
    for name, (fn, args) in calls.items():
        fn(*args)  # warm-up, and compilation for the JIT peers
        start = time.perf_counter()
        fn(*args)  # a call without compilation sizes the loop
        once = time.perf_counter() - start
        loops[name] = max(1, int(min_sample / max(once, 1e-9)))
    best = dict.fromkeys(calls, float("inf"))
    # A fresh order each round: a call can be slowed by the one before it (the
    # first large allocation after JAX's is), and no method may always follow
    # the same neighbour.
    order = np.random.default_rng(seed)
    for _ in range(rounds):
        for name in order.permutation(list(calls)):
            (fn, args), count = calls[name], loops[name]
            start = time.perf_counter()
            for _ in range(count):
                fn(*args)
            best[name] = min(best[name], (time.perf_counter() - start) / count)
    return best


_PEAK_SCRIPT = """
import pathlib

def status(field):
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024

{setup}
try:
    pathlib.Path("/proc/self/clear_refs").write_text("5")  # peak := current resident size
except OSError:
    pass  # the peak stays that of the setup, far below a large call's
before = status("VmRSS")
result = {statement}
print(status("VmHWM") - before)
"""


def peak_memory_increase(setup, statement, extra_path=()):
    """Bytes by which the resident peak of a fresh interpreter grows while it evaluates statement.

    setup runs first (imports, inputs, a warm-up call); the peak is then reset
    to the current resident size, and the result of statement is kept alive
    until the peak is read.
    """
    script = _PEAK_SCRIPT.format(setup=textwrap.dedent(setup), statement=statement)
    path = "".join(f"import sys; sys.path.insert(0, {str(p)!r})\n" for p in extra_path)
    done = subprocess.run(
        [sys.executable, "-c", path + script], check=True, capture_output=True, text=True
    )
    return int(done.stdout.split()[-1])


def format_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds * 1e9:.3g} ns"


def format_bytes(count):
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if count >= scale:
            return f"{count / scale:.3g} {unit}"
    return f"{count} B"


def scaling_check(work, threads, efficiency, over_write=None):
    """The target line of one thread count; over_write is ours ÷ the plain write, None where
    the result is too small for the write to be a reference."""
    if over_write is None:
        met = efficiency >= SCALING_EFFICIENCY
        measured = f"{efficiency:.0%} (no plain-write reference: the result is small)"
        bound = ""
    else:
        met = efficiency >= SCALING_EFFICIENCY or over_write <= WRITE_BOUND
        measured = f"{efficiency:.0%}, {over_write:.2f}x the plain write"
        bound = f" or ours <= {WRITE_BOUND:g}x a plain parallel write of its result"
    return (
        f"{work} at {threads} threads, efficiency >= {SCALING_EFFICIENCY:.0%}{bound}: "
        f"{measured}, {'met' if met else 'MISSED'}"
    )


def markdown_table(header, rows):
    """A GitHub markdown table; cells are given as strings, None shows as a dash."""
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for row in rows:
        lines.append("| " + " | ".join("—" if cell is None else cell for cell in row) + " |")
    return "\n".join(lines)


def run_report(doc, name, run, rounds):
    """The command line of a benchmark script: --rounds and --out, then
    run(rounds) with its output also written to OUT/name.md, and the Plot it
    returns, if any, drawn into OUT/name.png."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=rounds)
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "build" / "bench")
    args = parser.parse_args()
    with report_to(args.out / f"{name}.md"):
        plot = run(args.rounds)
    if plot is not None:
        path = args.out / f"{name}.png"
        plot_panels(plot.panels, path, plot.colours, plot.dashed, plot.columns)
        print(f"wrote {path}")


@contextlib.contextmanager
def report_to(path):
    """Everything printed inside also goes to the file at path (a markdown report)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as file:

        class Both:
            def write(self, text):
                sys.__stdout__.write(text)
                file.write(text)

            def flush(self):
                sys.__stdout__.flush()
                file.flush()

        with contextlib.redirect_stdout(Both()):
            yield
    print(f"\nwrote {path}")


def print_table(title, header, rows):
    """A markdown table under a heading, on stdout."""
    print(f"\n### {title}\n\n{markdown_table(header, rows)}")


def plot_panels(panels, path, colours, dashed=(), columns=0):
    """Panels in rows of columns (all in one row by default), each a dict with title, ylabel
    and either series {name: [(x, value)]}, drawn as lines over N on log axes, or bars
    {group: {name: value}}, one bar per name side by side in each group. Optional keys:
    xlabel, xticks and yticks (shown as plain numbers), and yscale ("log" unless given).

    A method keeps its colour (colours[name]) in every panel; the names in
    dashed (the floors) are drawn as dashed lines.
    """
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    columns = columns or len(panels)
    rows = -(-len(panels) // columns)
    fig, axes = plt.subplots(rows, columns, figsize=(6.5 * columns, 5 * rows), squeeze=False)
    for ax in axes.flat[len(panels) :]:
        ax.set_visible(False)
    for ax, panel in zip(axes.flat, panels):
        if "bars" in panel:
            draw_bars(ax, panel["bars"], colours)
        for name, points in panel.get("series", {}).items():
            if not points:
                continue
            ns, values = zip(*sorted(points))
            ax.plot(
                ns,
                values,
                "--" if name in dashed else "o-",
                color=colours.get(name, "tab:gray"),
                label=name,
                linewidth=2.5 if name == "invdist_repr" else 1.5,
                markersize=4,
            )
        if "bars" not in panel:
            ax.set_xscale("log")
            ax.set_xlabel(panel.get("xlabel", "N (atoms)"))
        ax.set_yscale(panel.get("yscale", "log"))
        for axis in ("x", "y"):
            if f"{axis}ticks" in panel:
                ticks = panel[f"{axis}ticks"]
                getattr(ax, f"set_{axis}ticks")(ticks, [f"{tick:g}" for tick in ticks])
                getattr(ax, f"{axis}axis").set_minor_locator(matplotlib.ticker.NullLocator())
        ax.set_ylabel(panel["ylabel"])
        ax.set_title(panel["title"])
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize="small")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def draw_bars(ax, groups, colours):
    """One bar per name in each group, the names of a group side by side around its tick; a
    name keeps its colour and appears once in the legend."""
    width = 0.8 / max(len(values) for values in groups.values())
    labelled = set()
    for position, values in enumerate(groups.values()):
        start = position - width * (len(values) - 1) / 2
        for index, (name, value) in enumerate(values.items()):
            ax.bar(
                start + index * width,
                value,
                width,
                color=colours.get(name, "tab:gray"),
                label=None if name in labelled else name,
            )
            labelled.add(name)
    ax.set_xticks(range(len(groups)), list(groups))


def cpu_model():
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.machine()


def machine_line():
    """The processor and the vector target the kernels ran, a line of every report."""
    forced = os.environ.get("QV_VECTOR_TARGET")
    how = f"QV_VECTOR_TARGET={forced}" if forced else "the widest this processor has"
    return f"Processor: {cpu_model()}; vector target: {_batch.vector_target()} ({how})."
