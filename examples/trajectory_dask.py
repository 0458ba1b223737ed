"""Descriptors of a trajectory too large for memory, on a Dask cluster, from Zarr to Zarr.

A trajectory of aspirin (21 atoms, M = 210 pairs) is generated chunk by chunk into a Zarr
store (thermal displacements about the shipped geometry); then the descriptor x of every frame
is computed on the cluster's worker processes and written beside it. By default 10^7 frames:
5 GB of coordinates and 17 GB of descriptors, more than a 24 GB machine holds comfortably.

    python examples/trajectory_dask.py                       # 10^7 frames on a LocalCluster
    python examples/trajectory_dask.py --quick               # seconds
    python examples/trajectory_dask.py --scheduler tcp://host:8786   # an existing cluster

With ``--scheduler`` the same code runs on any Dask cluster whose workers have quorvane
installed and see the output path (a shared file system). Needs the extras:
pip install ".[dask,examples]"
"""

import argparse
import os
import pathlib
import time

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster, progress

import quorvane as qv
import quorvane.dask as qd

HERE = pathlib.Path(__file__).resolve().parent
OUTPUTS = HERE.parent / "build" / "examples"
AMPLITUDE = 0.08  # Å, thermal displacements of each coordinate


def reference_geometry():
    return np.loadtxt(HERE / "molecules" / "aspirin.xyz", skiprows=2, usecols=(1, 2, 3))


def trajectory_chunk(geometry, seed, block_info=None):
    """One chunk of frames, from its own random stream: reproducible whatever runs it."""
    (index, *_), (size, *_) = (block_info[None][k] for k in ("chunk-location", "chunk-shape"))
    rng = np.random.default_rng([seed, index])
    return geometry + rng.normal(scale=AMPLITUDE, size=(size, *geometry.shape))


def trajectory(n_frames, chunk, seed):
    geometry = reference_geometry()
    return da.map_blocks(
        trajectory_chunk,
        chunks=da.core.normalize_chunks((chunk, -1, -1), (n_frames, *geometry.shape)),
        dtype=np.float64,
        meta=np.empty((0, 0, 0)),
        geometry=geometry,
        seed=seed,
    )


def size(nbytes):
    return f"{nbytes / 1e9:.1f} GB" if nbytes >= 1e9 else f"{nbytes / 1e6:.1f} MB"


def run(client, n_frames, chunk, store, seed):
    R = trajectory(n_frames, chunk, seed)
    print(f"1. trajectory: {n_frames:,} frames of 21 atoms ({size(R.nbytes)}) -> {store}/R")
    start = time.perf_counter()
    written = client.compute(R.to_zarr(store, component="R", overwrite=True, compute=False))
    progress(written)
    written.result()
    print(f"\n   {time.perf_counter() - start:.1f} s")

    R = da.from_zarr(store, component="R")
    x = qd.inverse_distances(R, threads=1)  # one thread per task: the workers are the parallelism
    print(f"2. descriptors: x {x.shape} {x.dtype} ({size(x.nbytes)}) -> {store}/x")
    start = time.perf_counter()
    written = client.compute(x.to_zarr(store, component="x", overwrite=True, compute=False))
    progress(written)
    written.result()
    seconds = time.perf_counter() - start
    print(f"\n   {seconds:.1f} s, {n_frames / seconds:,.0f} frames/s read, computed and written")

    # Spot check: frames picked across the store against one direct call.
    x_stored = da.from_zarr(store, component="x")
    picked = np.random.default_rng(seed).choice(n_frames, size=min(n_frames, 1000), replace=False)
    picked.sort()
    expected = qv.inverse_distances(R[picked].compute())
    assert np.array_equal(x_stored[picked].compute(), expected), "stored x differs"
    print(f"3. checked: {len(picked)} stored frames equal a direct batched call bit for bit")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="20 000 frames on two workers")
    parser.add_argument("--frames", type=int, help="frames (default 10^7)")
    parser.add_argument("--chunk", type=int, help="frames per chunk (default 50 000)")
    parser.add_argument(
        "--workers", type=int, help="LocalCluster worker processes (default: cores)"
    )
    parser.add_argument("--scheduler", help="address of an existing Dask scheduler to use instead")
    parser.add_argument(
        "--output",
        type=pathlib.Path,
        default=OUTPUTS / "trajectory.zarr",
        help="the Zarr store of R and x (default: %(default)s)",
    )
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    n_frames = args.frames or (20_000 if args.quick else 10_000_000)
    chunk = args.chunk or (2_000 if args.quick else 50_000)
    args.output.parent.mkdir(parents=True, exist_ok=True)
    store = str(args.output)

    if args.scheduler:
        with Client(args.scheduler) as client:
            run(client, n_frames, chunk, store, args.seed)
        return
    workers = args.workers or (2 if args.quick else len(os.sched_getaffinity(0)))
    with (
        LocalCluster(n_workers=workers, threads_per_worker=1, dashboard_address=":0") as cluster,
        Client(cluster) as client,
    ):
        print(f"LocalCluster: {workers} worker processes, one thread each")
        run(client, n_frames, chunk, store, args.seed)


if __name__ == "__main__":
    main()
