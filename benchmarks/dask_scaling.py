"""Throughput of x on a Dask LocalCluster against worker processes, beside one batched call.

For each count w of worker processes (one thread each), the frames are generated and held on
the workers, and every task computes x of its chunk with one thread and keeps one value (so no
result crosses processes): best of a few rounds. Beside it, the same frames in this process in
one batched call with w threads. The ratio is what Dask costs on one machine.

    python benchmarks/dask_scaling.py [--frames 2000000] [--workers 1,2,4,8]
"""

import argparse
import os
import time

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster, wait
from timing import cpu_model, format_time

import quorvane as qv
import quorvane.dask as qd

N_ATOMS = 21


def first_value(block):
    return block[:1, :1]


def best_of(rounds, run):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def dask_time(workers, n_frames, chunk, rounds):
    with (
        LocalCluster(n_workers=workers, threads_per_worker=1, dashboard_address=":0") as cluster,
        Client(cluster),
    ):
        R = da.random.default_rng(0).random((n_frames, N_ATOMS, 3), chunks=(chunk, -1, -1)) * 5
        R = R.persist()
        wait(R)
        x = qd.inverse_distances(R, threads=1)
        kept = x.map_blocks(first_value, chunks=((1,) * len(x.chunks[0]), (1,)))
        kept.compute()  # warm-up: imports and first calls on every worker
        return best_of(rounds, kept.compute)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=2_000_000)
    parser.add_argument("--chunk", type=int, default=50_000)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    counts = [w for w in map(int, args.workers.split(",")) if w <= cores]

    R = np.random.default_rng(0).random((args.frames, N_ATOMS, 3)) * 5
    print(f"{cpu_model()}, {cores} cores; x of {args.frames:,} frames of {N_ATOMS} atoms")
    print(f"(Dask: {args.chunk:,} frames per task; best of {args.rounds} rounds)\n")
    print("| workers = threads | Dask | frames/s | one batched call | frames/s | Dask ÷ call |")
    print("|---|---|---|---|---|---|")
    for w in counts:
        on_cluster = dask_time(w, args.frames, args.chunk, args.rounds)
        qv.inverse_distances(R[: args.chunk], threads=w)
        batched = best_of(args.rounds, lambda w=w: qv.inverse_distances(R, threads=w))
        print(
            f"| {w} | {format_time(on_cluster)} | {args.frames / on_cluster:,.0f} "
            f"| {format_time(batched)} | {args.frames / batched:,.0f} "
            f"| {on_cluster / batched:.2f} |"
        )


if __name__ == "__main__":
    main()
