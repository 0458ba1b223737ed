"""Both framework examples run end to end in their quick mode."""

import pathlib
import subprocess
import sys

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

pytestmark = [pytest.mark.examples, pytest.mark.slow]


def run_example(name, *args, cwd):
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / name), "--quick", *args],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=cwd,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


@pytest.mark.parametrize(
    ("name", "output"),
    [("train_force_field.py", "force_parity.png"), ("trajectory_dask.py", "trajectory.zarr")],
)
def test_outputs_go_under_build_by_default(name, output, tmp_path):
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / name), "--help"],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    default = EXAMPLES.parent / "build" / "examples" / output
    # argparse wraps help lines, at hyphens too
    assert f"(default:{default})" in "".join(result.stdout.split())


def test_train_force_field(tmp_path):
    for needed in ("torch", "ase", "tqdm", "matplotlib"):
        pytest.importorskip(needed)
    plot = tmp_path / "parity.png"
    out = run_example("train_force_field.py", "--plot", str(plot), cwd=tmp_path)
    assert "energy MAE" in out and "force MAE" in out
    assert "torch.pdist per frame + autograd" in out
    assert plot.read_bytes().startswith(b"\x89PNG")


def test_trajectory_dask(tmp_path):
    for needed in ("dask", "distributed"):
        pytest.importorskip(needed)
    zarr = pytest.importorskip("zarr")
    store = tmp_path / "trajectory.zarr"
    out = run_example("trajectory_dask.py", "--output", str(store), cwd=tmp_path)
    assert "bit for bit" in out
    R, x = zarr.open_array(store, path="R", mode="r"), zarr.open_array(store, path="x", mode="r")
    assert R.shape == (20_000, 21, 3) and x.shape == (20_000, 210)
    i, j = np.triu_indices(21, 1)
    last = R[-1]
    np.testing.assert_allclose(x[-1], 1 / np.linalg.norm(last[i] - last[j], axis=1), rtol=1e-14)
