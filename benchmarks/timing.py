"""Shared by the benchmark sections: timing (every method in one process, round-robin, best of
rounds), peak memory in a fresh process, machine facts, the verdicts on the targets and their
summary line, the command line, and the markdown tables and plots."""

import argparse
import contextlib
import os
import pathlib
import platform
import re
import subprocess
import sys
import textwrap
import time
from collections import Counter
from dataclasses import dataclass, field

import numpy as np
from methods import style

from quorvane import _batch

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Thread scaling is met when the efficiency (speed-up over threads) reaches
# SCALING_EFFICIENCY. Short of it, it is at the floor when its floor allows less
# than that and ours takes at most COPY_BOUND times the floor. The floor of t
# threads: our arithmetic (ours at one thread less a plain copy of the same
# bytes) spread evenly over t threads, plus the plain parallel copy of those
# bytes at t threads (the call's inputs read, its result written), which
# scales only as the memory lets it (its bandwidth, or the zeroing of fresh
# pages).
SCALING_EFFICIENCY = 0.8
COPY_BOUND = 1.2
SCALING_FLOOR = (
    "The floor at t threads: our arithmetic (ours at one thread less the plain copy at one) "
    "spread evenly over t threads, plus the plain copy at t threads; a thread count short of "
    f"{SCALING_EFFICIENCY:.0%} efficiency is at the floor when the floor allows less and ours "
    f"takes at most {COPY_BOUND:g}x it."
)
SIDE_BY_SIDE_FLOOR = (
    "`side by side allow`: the speed-up of t one-thread calls of ours at once, each on a "
    "Python thread of its own, over one: what the cores themselves give our one-thread work "
    "(on a virtual machine they need not run at one speed, nor be free). A thread count "
    f"short of {SCALING_EFFICIENCY:.0%} is at the floor too when they allow less and ours "
    f"takes at most {COPY_BOUND:g}x their time per call."
)
# --quick: this many rounds unless --rounds says otherwise, and each script's smaller sizes.
QUICK_ROUNDS = 3
MET, FLOOR, MISSED, NOT_RUN = "met", "at the floor", "missed", "not run"


@dataclass
class Plot:
    """Panels to draw side by side (see plot_panels), in at most three columns, with the
    styles (methods.Style) of the names that methods.STYLES does not know."""

    panels: list
    styles: dict = field(default_factory=dict)


@dataclass
class Section:
    """What one benchmark section hands the driver: its markdown, plot panels (see
    plot_panels), and a Verdict per target it checked."""

    markdown: str
    panels: list = field(default_factory=list)
    checks: list = field(default_factory=list)


@dataclass
class Verdict:
    """One target line: the target, the figure measured, and whether it was met. A target not
    met is at the floor when floor names the measured floor that stops it, with its figure;
    otherwise it is missed, the one shortfall. ran=False: not run, figure saying why."""

    target: str
    figure: str
    met: bool
    floor: str = ""
    ran: bool = True

    @property
    def status(self):
        if not self.ran:
            return NOT_RUN
        return MET if self.met else FLOOR if self.floor else MISSED

    def __str__(self):
        if not self.ran:
            return f"{self.target}: {NOT_RUN} ({self.figure})"
        verdict = f"{FLOOR} ({self.floor})" if self.status == FLOOR else self.status
        return f"{self.target}: {self.figure}, {verdict}"


def summary_line(what, verdicts, quick):
    """The closing line of a report: its verdicts counted, the processor and vector target."""
    counts = Counter(verdict.status for verdict in verdicts)
    return summary_of(what, counts, quick)


def summary_of(what, counts, quick):
    """The summary line of counts {status: number}."""
    line = f"{what}{' (quick)' if quick else ''}: " + ", ".join(
        f"{counts[status]} {status}" for status in (MET, FLOOR, MISSED)
    )
    if counts[NOT_RUN]:
        line += f", {counts[NOT_RUN]} {NOT_RUN}"
    if counts[MISSED]:
        line += " (shortfalls, though the exit status stays 0: a benchmark is not a test)"
    return f"{line}. {machine_line()}"


STATUSES = (MET, FLOOR, MISSED, NOT_RUN)
_SUMMARY = re.compile(
    rf"( \(quick\))?: (\d+) {MET}, (\d+) {FLOOR}, (\d+) {MISSED}(?:, (\d+) {NOT_RUN})?"
)


def read_summary(path):
    """The counts {status: number} and the quick flag of the summary line ending a report."""
    found = _SUMMARY.search(path.read_text().rstrip().splitlines()[-1])
    if found is None:
        raise SystemExit(f"{path} does not end with a summary line")
    quick, *numbers = found.groups()
    return Counter(dict(zip(STATUSES, (int(n or 0) for n in numbers)))), quick is not None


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


def scaling_verdict(work, t, ours, copies=None, sides=None):
    """The verdict at t threads; ours and copies are {threads: seconds}, copies those of the
    plain parallel copy of the same bytes, None where they are too few for the copy to be a
    reference; sides, where given, the time per call of t one-thread calls side by side."""
    efficiency = ours[1] / ours[t] / t
    target = f"{work} at {t} threads, efficiency >= {SCALING_EFFICIENCY:.0%}"
    met = round(efficiency, 2) >= SCALING_EFFICIENCY  # judged at the percent it shows
    if copies is None:
        return Verdict(
            target, f"{efficiency:.0%} (no plain-copy reference: the bytes are few)", met
        )
    floor = max(ours[1] - copies[1], 0.0) / t + copies[t]
    allowed = ours[1] / floor / t
    figure = (
        f"{efficiency:.0%}, {ours[t] / copies[t]:.2f}x the plain copy; the floor allows "
        f"{allowed:.0%}, ours takes {ours[t] / floor:.2f}x it"
    )
    reason = ""
    if round(allowed, 2) < SCALING_EFFICIENCY and ours[t] <= COPY_BOUND * floor:
        speed_up = copies[1] / copies[t]
        reason = f"the plain copy of the same bytes speeds up only {speed_up:.2f}x at {t} threads"
    if sides is not None:
        side_allows = ours[1] / sides[t] / t
        figure += f"; side by side allow {side_allows:.0%}, ours takes {ours[t] / sides[t]:.2f}x"
        short = round(side_allows, 2) < SCALING_EFFICIENCY
        if not reason and short and ours[t] <= COPY_BOUND * sides[t]:
            reason = (
                f"{t} one-thread calls side by side speed up only "
                f"{ours[1] / sides[t]:.2f}x on these cores"
            )
    return Verdict(target, figure, met, reason)


def markdown_table(header, rows):
    """A GitHub markdown table; cells are given as strings, None shows as a dash."""
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for row in rows:
        lines.append("| " + " | ".join("—" if cell is None else cell for cell in row) + " |")
    return "\n".join(lines)


def arguments(doc, rounds, more=None):
    """The command line of a benchmark script: --quick, --rounds (rounds by default,
    QUICK_ROUNDS with --quick) and --out, and the options more(parser) adds."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        help="fewer rounds and smaller sizes, a first look; the reports say so",
    )
    parser.add_argument("--rounds", type=int, help=f"default {rounds}, {QUICK_ROUNDS} with --quick")
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "build" / "bench")
    if more is not None:
        more(parser)
    args = parser.parse_args()
    args.rounds = args.rounds or (QUICK_ROUNDS if args.quick else rounds)
    return args


def run_line(rounds, quick):
    """How the figures of a report were taken, quick or not."""
    if quick:
        return (
            f"Quick run (`make bench QUICK=1`): best of {rounds} rounds at smaller sizes than "
            "the full `make bench`, all methods of a table round-robin in one process; a first "
            "look, not the figures to quote."
        )
    return (
        f"One run of `make bench`; best of {rounds} rounds, all methods of a table "
        "round-robin in one process."
    )


def run_report(doc, name, run, rounds):
    """A benchmark script: its command line (see arguments), then run(rounds, quick) with its
    output also written to OUT/name.md. run returns its verdicts and its figures, {file name:
    Plot}; each is drawn into OUT, and the summary line ends the report."""
    args = arguments(doc, rounds)
    path = args.out / f"{name}.md"
    with report_to(path):
        verdicts, plots = run(args.rounds, args.quick)
    written = [path]
    for file_name, plot in plots.items():
        written.append(args.out / file_name)
        plot_panels(plot.panels, written[-1], plot.styles)
    finish(path, written, summary_line(f"{name}.py", verdicts, args.quick))


def finish(report, written, summary):
    """Say which files were written, then end the report and the output with summary."""
    print(f"\nwrote {' and '.join(map(str, written))}")
    with open(report, "a") as file:
        file.write(f"\n{summary}\n")
    print(f"\n{summary}")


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


def print_table(title, header, rows):
    """A markdown table under a heading, on stdout."""
    print(f"\n### {title}\n\n{markdown_table(header, rows)}")


def plot_panels(panels, path, styles=None):
    """At most three panels in a row, each a dict with title, ylabel and either series
    {name: [(x, value)]}, drawn as lines over N on log axes, or bars {group: {name: value}},
    one bar per name side by side in each group. Optional keys: xlabel, xticks and yticks
    (shown as plain numbers), and yscale ("log" unless given).

    Each name is drawn in its methods.Style (from styles, else methods.STYLES): the same
    colour in every panel and figure, its plain-words label in the legend, floors dashed.
    """
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    if len(panels) > 3:
        raise ValueError(f"{len(panels)} panels: a figure holds at most three")
    styles = styles or {}
    height = 6.5 if any("bars" in panel for panel in panels) else 5  # room for a legend below
    fig, axes = plt.subplots(1, len(panels), figsize=(6.5 * len(panels), height), squeeze=False)
    for ax, panel in zip(axes.flat, panels):
        if "bars" in panel:
            draw_bars(ax, panel["bars"], styles)
        for name, points in panel.get("series", {}).items():
            if not points:
                continue
            ns, values = zip(*sorted(points))
            look = style(name, styles)
            ax.plot(
                ns,
                values,
                "--" if look.dashed else "o-",
                color=look.colour,
                label=look.label,
                linewidth=2.5 if name in ("invdist_repr", "ours") else 1.5,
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
        if "bars" in panel:  # below the group names, where it hides no bar
            ax.legend(fontsize="small", loc="upper center", bbox_to_anchor=(0.5, -0.2))
        else:
            ax.legend(fontsize="small")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def draw_bars(ax, groups, styles):
    """One bar per name in each group, the names of a group side by side around its tick; a
    name keeps its colour and appears once in the legend."""
    width = 0.8 / max(len(values) for values in groups.values())
    labelled = set()
    for position, values in enumerate(groups.values()):
        start = position - width * (len(values) - 1) / 2
        for index, (name, value) in enumerate(values.items()):
            look = style(name, styles)
            ax.bar(
                start + index * width,
                value,
                width,
                color=look.colour,
                label=None if name in labelled else look.label,
            )
            labelled.add(name)
    ax.set_xticks(range(len(groups)), list(groups))


def cpu_model():
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.machine()


def spaced(count):
    """An integer with its thousands spaced: 100 000."""
    return f"{count:,}".replace(",", " ")


def machine_line():
    """The processor and the vector target the kernels ran, a line of every report."""
    forced = os.environ.get("QV_VECTOR_TARGET")
    how = f"QV_VECTOR_TARGET={forced}" if forced else "the widest this processor has"
    return f"Processor: {cpu_model()}; vector target: {_batch.vector_target()} ({how})."
