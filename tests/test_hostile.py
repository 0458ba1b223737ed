"""Inputs chosen to break the batch functions: sizes that do not fit, cells and coordinates
that would make the minimum-image search endless, extreme floors and thread counts, outputs
that alias inputs, calls interrupted or cut off by the interpreter's exit. Where the fault
would be a crash or a hang, the reproducer runs in a fresh interpreter with a time limit."""

import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from conftest import UNDER_SANITIZERS

import quorvane as qv


def run_python(code, timeout=60):
    """Runs code in a fresh interpreter; its exit code and output."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    return result.returncode, result.stdout, result.stderr


def raised_by(call, timeout=60):
    """What a call (Python source, `qv` and `np` imported) raises in a fresh interpreter."""
    code, out, err = run_python(
        f"""
        import numpy as np
        import quorvane as qv
        try:
            {call}
        except Exception as error:
            print(type(error).__name__, error)
        else:
            print("no error")
        """,
        timeout,
    )
    assert code == 0, err
    return out.strip()


WRAPPING_COUNTS = "counts=[2**62] * 8 + [2]"


@pytest.mark.parametrize(
    "call",
    [
        f"qv.inverse_distances(np.random.rand(2, 3), {WRAPPING_COUNTS})",
        f"qv.inverse_distances_vjp(np.random.rand(2, 3), np.ones(1), {WRAPPING_COUNTS})",
        f"qv.inverse_distances_jvp(np.random.rand(2, 3), np.ones((2, 3)), {WRAPPING_COUNTS})",
        f"qv.inverse_distance_jacobian(np.random.rand(2, 3), {WRAPPING_COUNTS})",
        f"qv.inverse_distance_jacobian(np.random.rand(2, 3), layout='sparse', {WRAPPING_COUNTS})",
        "qv.inverse_distances(np.random.rand(2, 3), counts=[2**33, 2])",
    ],
)
def test_counts_whose_sums_do_not_fit_are_refused(call):
    assert raised_by(call).startswith("OverflowError counts:")


@pytest.mark.parametrize(
    ("call", "shape"),
    [
        (lambda R: qv.inverse_distances(R), (0, 2**33 + 1, 3)),
        (lambda R: qv.inverse_distance_jacobian(R), (0, 2**33 + 1, 3)),
        (lambda R: qv.inverse_distance_jacobian(R, layout="dense"), (2**21, 3)),
    ],
)
def test_results_that_no_array_can_hold_are_refused(call, shape):
    R = np.lib.stride_tricks.as_strided(np.zeros(3), shape, (0,) * (len(shape) - 1) + (8,))
    with pytest.raises(OverflowError, match="more than an array can hold"):
        call(R)


SKEWED = "[[1.0, 0, 0], [0.5, 1, 0], [0.3, 0.2, 1]]"


@pytest.mark.parametrize("far", ["1e30", "1e19", "2.0**41"])
@pytest.mark.parametrize(
    "call",
    [
        "qv.inverse_distances(R, cell=cell)",
        "qv.inverse_distances_vjp(R, np.ones(1), cell=cell)",
        "qv.inverse_distances(R[None].repeat(2, 0), cell=cell)",
        "qv.inverse_distances(R, cell=cell, counts=[2])",
        "qv.inverse_distances(R, cell=[1.0, 2.0, 3.0])",
    ],
)
def test_atoms_too_far_apart_for_an_exact_image_are_refused_at_once(far, call):
    raised = raised_by(
        f"R = np.array([[0.0, 0, 0], [{far}, {far} / 3, {far} / 7]]); cell = {SKEWED}; {call}",
        timeout=30,
    )
    assert raised.startswith("ValueError R: atoms more than 2**40 cells apart"), raised
    assert "too far from the cell for an exact minimum image" in raised


FLAT_CELL = """
import numpy as np
import quorvane as qv

h = H
# The cell's vectors span the lattice of the box (1, 1, h).
R = np.random.default_rng(3).uniform(-3, 3, size=(40, 3)) * [1, 1, h]
i, j = qv.pair_indices(len(R))
d = R[i] - R[j]
box = np.array([1.0, 1.0, h])
wrapped = d - box * np.round(d / box)
x = qv.inverse_distances(R, cell=[[1, 0, 0], [0, 1, 0], [1, 1, h]])
print(np.max(np.abs(x * np.linalg.norm(wrapped, axis=1) - 1)))
"""


@pytest.mark.parametrize("h", [1e-3, 1e-6, 1e-9])
def test_a_flat_cell_of_a_box_lattice_gives_its_exact_images_at_once(h):
    code, out, err = run_python(FLAT_CELL.replace("H", repr(h)), timeout=30)
    assert code == 0, err
    assert float(out) < 1e-9


def test_a_slab_with_atoms_far_apart_across_it_gives_their_images_at_once():
    # The in-plane image alone is searched, however far apart the atoms are across the slab.
    raised = raised_by(
        "cell = [[4.0, 0, 0], [1, 4, 0], [0, 0, 4]]; "
        "R = np.array([[0.0, 0, 0], [1.3, 2.2, 1e6], [1.3, 2.2, -3e5]]); "
        "x = qv.inverse_distances(R, cell=cell, pbc=[True, True, False]); "
        "d = np.array([[-0.3, 1.8, -1e6], [-0.3, 1.8, 3e5], [0, 0, 1.3e6]]); "
        "assert np.allclose(x, 1 / np.linalg.norm(d, axis=1), rtol=1e-14, atol=0), x",
        timeout=30,
    )
    assert raised == "no error"


def test_a_cell_too_close_to_singular_is_refused():
    nearly_flat = [
        [0.94497016628486419, 0.62544052573414533, 0.21921140814281315],
        [0.41132347839201366, 0.34516391210547481, -0.87029355601122671],
        [1.6231315955582797, 1.2446971972634255, -1.8801120931389341],
    ]
    R = np.zeros((2, 3))
    with pytest.raises(ValueError, match="cell is too close to singular for an exact minimum"):
        qv.inverse_distances(R, cell=nearly_flat)
    with pytest.raises(ValueError, match="cell 1 is too close to singular"):
        qv.inverse_distances(R, cell=[np.eye(3), nearly_flat], counts=[1, 1])


@pytest.mark.parametrize("eps", [1e-200, -1e-160, 1e200, np.inf, np.nan, 5e-324])
def test_floors_whose_square_is_not_a_normal_double_are_refused(eps):
    R = np.zeros((2, 3))
    for call in (
        lambda: qv.inverse_distances(R, eps=eps),
        lambda: qv.inverse_distances_vjp(R, np.ones(1), eps=eps),
        lambda: qv.inverse_distance_jacobian(R, eps=eps),
        lambda: qv.inverse_distances(R, eps=eps, counts=[2]),
    ):
        with pytest.raises(ValueError, match="eps must be 0 or between 1.5e-154 and 1.3e154"):
            call()


@pytest.mark.parametrize("eps", [1.5e-154, 1e-150, 1e150, 1.3e154, -1e-3])
def test_a_coincident_pair_is_one_over_eps_across_the_range(eps):
    x = qv.inverse_distances(np.zeros((2, 3)), eps=eps)
    assert x[0] == pytest.approx(1 / abs(eps), rel=1e-15)
    assert qv.inverse_distances(np.zeros((2, 3)), eps=0.0)[0] == np.inf


def test_out_overlapping_an_input_through_another_object_is_refused():
    memory = np.zeros(2 * 4 * 3)
    R = memoryview(memory.reshape(2, 4, 3))  # R's bytes are out's
    out = memory[:12].reshape(2, 6)
    with pytest.raises(ValueError, match="out must not overlap R"):
        qv.inverse_distances(R, out=out)
    g = memoryview(memory[12:].reshape(2, 6))  # g's bytes are out's
    with pytest.raises(ValueError, match="out must not overlap g"):
        qv.inverse_distances_vjp(np.ones((2, 4, 3)), g, out=memory.reshape(2, 4, 3))
    # A view that conversion copies is read before out is written: allowed, and right.
    out = np.arange(2 * 4 * 3, dtype=np.float64)
    R = out[::2].reshape(4, 3)
    expected = qv.inverse_distances(R.copy())
    np.testing.assert_array_equal(qv.inverse_distances(R, out=out[:6]), expected)


THREADS_LEFT = """
import os
import numpy as np
import quorvane as qv

before = len(os.listdir("/proc/self/task"))
qv.inverse_distances(np.random.rand(50, 300, 3), threads=10**6)
print(len(os.listdir("/proc/self/task")) - before, os.cpu_count())
"""


def test_absurd_thread_counts_start_no_more_threads_than_processors():
    code, out, err = run_python(THREADS_LEFT)
    assert code == 0, err
    started, processors = map(int, out.split())
    assert started <= processors - 1


EXIT_DURING_CALL = """
import sys, threading, time
import numpy as np
import quorvane as qv

R = np.random.default_rng(1).uniform(0, 20, size=(1500, 3))
cell = [[20.0, 0, 0], [5, 20, 0], [3, 4, 20]]
calls = {
    "x": lambda: qv.inverse_distances(R, threads=2),
    "jvp": lambda: qv.inverse_distances_jvp(R, R, threads=2),
    "pairs": lambda: qv.inverse_distance_jacobian(R, threads=2),
    "periodic": lambda: qv.inverse_distances(R, cell=cell, threads=2),
    "vjp": lambda: qv.inverse_distances_vjp(R, np.ones(1500 * 1499 // 2), threads=2),
}
call = calls[CALL]


def loop():
    while True:
        call()


threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2)
# Written only when the interpreter flushes stdout as it finalizes: the reader
# holds it there a while, with the interpreter lock released, so the daemon's
# call ends meanwhile.
sys.stdout = open(1, "w", buffering=1 << 24, closefd=False)
sys.stdout.write("." * (1 << 20))
print("exiting", file=sys.stderr, flush=True)
"""


@pytest.mark.slow
@pytest.mark.parametrize("call", ["x", "jvp", "pairs", "periodic", "vjp"])
def test_the_interpreter_exits_cleanly_with_a_daemon_thread_inside_a_call(call, tmp_path):
    script = tmp_path / "exit_during_call.py"  # as a file: run with -c, it does not show
    script.write_text(EXIT_DURING_CALL.replace("CALL", repr(call)))
    for _ in range(3):
        process = subprocess.Popen(
            [sys.executable, script], stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        assert process.stderr.readline() == b"exiting\n"
        time.sleep(0.3)
        out, err = process.communicate(timeout=60)
        assert process.returncode == 0, err.decode()
        assert len(out) == 1 << 20


INTERRUPTED = """
import _thread, signal, threading, time
import numpy as np
import quorvane as qv

signal.signal(signal.SIGINT, signal.default_int_handler)  # even where the parent ignores SIGINT

rng = np.random.default_rng(2)
CASE
call()  # a repeated call: its pages are faulted in already
signalled = []


def interrupt():
    signalled.append(time.perf_counter())
    _thread.interrupt_main()


threading.Timer(0.05, interrupt).start()
try:
    call()
    print("completed")
except KeyboardInterrupt:
    print(time.perf_counter() - signalled[0])
"""


@pytest.mark.skipif(UNDER_SANITIZERS, reason="the sanitizers slow each chunk several times")
@pytest.mark.parametrize(
    "case",
    [
        # Many frames, each a loop far shorter than the poll interval.
        "R = rng.normal(size=(4000, 400, 3)); g = np.ones((4000, 400 * 399 // 2))\n"
        "call = lambda: qv.inverse_distances_vjp(R, g, threads=1)",
        # Many molecules, each too large to share a chunk.
        "R = rng.normal(size=(600 * 6000, 3))\n"
        "call = lambda: qv.inverse_distances(R, counts=[600] * 6000, threads=1)",
        # One frame whose dense J is one large write.
        "R = rng.normal(size=(850, 3)); out = np.empty((2550, 850 * 849 // 2), np.float32)\n"
        "call = lambda: qv.inverse_distance_jacobian(R, layout='dense', dtype=np.float32, out=out,"
        " threads=1)",
        # One frame in a skewed cell, whose HVP is summed in tiles and slices.
        "R = rng.normal(size=(8000, 3)); g = np.ones(8000 * 7999 // 2)\n"
        "cell = [[6.0, 0, 0], [5.5, 2.0, 0], [4.0, 1.0, 3.0]]\n"
        "call = lambda: qv.inverse_distances_hvp(R, g, R, cell=cell, threads=1)",
    ],
    ids=["many-frames-vjp", "many-molecules", "one-dense-jacobian", "one-periodic-frame-hvp"],
)
def test_ctrl_c_stops_a_long_call_of_any_shape_within_a_fifth_of_a_second(case):
    # A call that ends before the timer thread got to interrupt it (on a loaded
    # machine) proves nothing either way: it is tried again.
    for _ in range(3):
        code, out, err = run_python(INTERRUPTED.replace("CASE", case), timeout=120)
        assert code == 0, err
        if out.strip() != "completed":
            break
    assert out.strip() != "completed", "the call ended before the interrupt: make it longer"
    assert float(out) < 0.2


def test_no_molecules_with_a_cell_each_give_empty_results():
    raised = raised_by(
        "print(qv.inverse_distances(np.zeros((0, 3)), counts=[], cell=np.zeros((0, 3, 3))).shape)"
    )
    assert raised == "(0,)\nno error"
