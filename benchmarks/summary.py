"""The closing line of `make bench`: the verdicts of its reports added up."""

import argparse
import pathlib
from collections import Counter

from timing import ROOT, read_summary, summary_of

REPORTS = ("benchmark.md", "batch.md", "ragged.md", "training.md", "training_jax.md", "floors.md")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "build" / "bench")
    args = parser.parse_args()
    total, quick = Counter(), False
    for name in REPORTS:
        counts, quick_report = read_summary(args.out / name)
        total += counts
        quick |= quick_report
    print(f"\n{summary_of('make bench', total, quick)}")


if __name__ == "__main__":
    main()
