"""Side-by-side timing of invdist_repr against its floors and the usual alternatives.

Every method of a table runs in the same process, round-robin, and the best
of several rounds is kept; the tables report ratios, since on a shared machine
no absolute time means much on its own. Writes benchmark.md and benchmark.png
into --out (build/bench by default; `make bench UPDATE_DOCS=1` gives docs/);
--quick (`make bench QUICK=1`) takes fewer rounds and N up to 300.

Each section is a module whose run(rounds, max_n) returns a timing.Section;
the driver runs them in the order of SECTIONS and puts their tables and plot
panels together. A new section (batched calls, threads) goes into SECTIONS.
"""

import pathlib

import numpy as np
import single_call
from timing import arguments, cpu_model, finish, machine_line, plot_panels, run_line, summary_line

ROOT = pathlib.Path(__file__).resolve().parent.parent
SECTIONS = [single_call]
MAX_N = 3000
QUICK_MAX_N = 300


def main():
    args = arguments(
        __doc__,
        rounds=7,
        more=lambda parser: parser.add_argument(
            "--max-n",
            type=int,
            help=f"largest number of atoms: {MAX_N}, {QUICK_MAX_N} with --quick",
        ),
    )
    max_n = args.max_n or (QUICK_MAX_N if args.quick else MAX_N)

    print(f"machine: {cpu_model()}, numpy {np.__version__}", flush=True)
    sections = [section.run(args.rounds, max_n) for section in SECTIONS]
    checks = [check for section in sections for check in section.checks]

    report = "\n\n".join(
        [
            machine_line(),
            run_line(args.rounds, args.quick),
            "`÷ X`: our time over X's (1.00 = as fast as X). "
            "`peer ÷ ours`: how many times longer the peer takes than invdist_repr.",
        ]
        + [section.markdown for section in sections]
        + ["\n".join(map(str, checks))]
    )
    print("\n" + report)

    args.out.mkdir(parents=True, exist_ok=True)
    written = [args.out / "benchmark.md", args.out / "benchmark.png"]
    written[0].write_text(report + "\n")
    panels = [panel for section in sections for panel in section.panels]
    plot_panels(panels, written[1])
    finish(written[0], written, summary_line("bench.py", checks, args.quick))


if __name__ == "__main__":
    main()
