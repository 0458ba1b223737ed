"""Side-by-side timing of invdist_repr against its floors and the usual alternatives.

Every method of a table runs in the same process, round-robin, and the best
of several rounds is kept; the tables report ratios, since on a shared machine
no absolute time means much on its own. Writes benchmark.md and benchmark.png
into --out (build/bench by default; `make bench UPDATE_DOCS=1` gives docs/).

Each section is a module whose run(rounds, max_n) returns a timing.Section;
the driver runs them in the order of SECTIONS and puts their tables and plot
panels together. A new section (batched calls, threads) goes into SECTIONS.
"""

import argparse
import pathlib

import numpy as np
import single_call
from timing import cpu_model, machine_line, plot_panels

ROOT = pathlib.Path(__file__).resolve().parent.parent
SECTIONS = [single_call]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--max-n", type=int, default=3000, help="largest number of atoms")
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "build" / "bench")
    args = parser.parse_args()

    print(f"machine: {cpu_model()}, numpy {np.__version__}", flush=True)
    sections = [section.run(args.rounds, args.max_n) for section in SECTIONS]

    report = "\n\n".join(
        [
            machine_line(),
            f"One run of `make bench`; best of {args.rounds} rounds, all methods of a table "
            "round-robin in one process.",
            "`÷ X`: our time over X's (1.00 = as fast as X). "
            "`peer ÷ ours`: how many times longer the peer takes than invdist_repr.",
        ]
        + [section.markdown for section in sections]
    )
    print("\n" + report + "\n")
    for section in sections:
        for line in section.checks:
            print(line)

    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "benchmark.md").write_text(report + "\n")
    colours = {name: c for section in sections for name, c in section.colours.items()}
    dashed = {name for section in sections for name in section.dashed}
    panels = [panel for section in sections for panel in section.panels]
    plot_panels(panels, args.out / "benchmark.png", colours, dashed)
    print(f"\nwrote {args.out / 'benchmark.md'} and {args.out / 'benchmark.png'}")


if __name__ == "__main__":
    main()
