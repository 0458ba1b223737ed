"""Long runs, threads, interrupts, forks, memory over many calls and requests far beyond
memory."""

import _thread
import signal
import subprocess
import sys
import threading
import time
import tracemalloc

import numpy as np
import pytest
from conftest import UNDER_SANITIZERS, assert_same_bits, random_frames, upper, upper_and_jacobian
from scipy.spatial.distance import pdist

import quorvane as qv


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


@pytest.mark.skipif(UNDER_SANITIZERS, reason="resident memory includes ASan's quarantine")
def test_many_calls_keep_memory_and_references_flat():
    R = np.random.default_rng(1).normal(size=(40, 3))
    listed = R.tolist()
    bad = np.zeros((1, 3))

    def calls():
        upper(R)
        upper_and_jacobian(listed)
        for failing in (lambda: upper(bad), lambda: upper_and_jacobian("R")):
            with pytest.raises((RuntimeError, TypeError)):
                failing()

    for _ in range(200):  # warm-up: allocator pools, NumPy's C interface
        calls()
    references = sys.getrefcount(R), sys.getrefcount(bad)
    before = resident_bytes()
    for _ in range(20_000):
        calls()
    growth = resident_bytes() - before
    assert (sys.getrefcount(R), sys.getrefcount(bad)) == references
    assert growth < 4 << 20, f"resident memory grew by {growth} bytes over 20000 rounds"
    x = upper(R)
    assert sys.getrefcount(x) == 2  # the caller's reference and getrefcount's
    result = upper_and_jacobian(R)
    assert sys.getrefcount(result) == 2
    assert [sys.getrefcount(item) for item in result] == [3, 3]  # tuple, item, argument


def test_calls_from_many_threads_all_return_correct_results():
    inputs = [np.random.default_rng(seed).normal(size=(5 + seed, 3)) for seed in range(8)]
    expected = [1 / pdist(R) for R in inputs]
    failures = []

    def work(index):
        R = inputs[index]
        for _ in range(300):
            x = upper(R)
            x_jacobian, J = upper_and_jacobian(R)
            if not (
                np.allclose(x, expected[index], rtol=1e-15, atol=0)
                and np.allclose(x_jacobian, expected[index], rtol=1e-15, atol=0)
                and J.shape == (3 * len(R), len(x))
            ):
                failures.append(index)
                return

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(inputs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


@pytest.mark.skipif(UNDER_SANITIZERS, reason="ASan's own frames need more stack than 64 KB")
def test_products_run_on_threads_of_a_small_stack():
    # In a subprocess, so that a stack overflow counts as a failure. Batches of
    # small frames go side by side, whose values must not live on the stack.
    code = """
import threading
import numpy as np
import quorvane as qv

R = np.random.default_rng(0).normal(size=(16, 100, 3))
g, u = np.ones((16, 4950)), np.ones_like(R)
done = []
def work():
    done.append(qv.inverse_distances_vjp(R, g, threads=1))
    done.append(qv.inverse_distances_hvp(R, g, u, threads=1))
    done.append(qv.inverse_distances_jvp(R, u, threads=1))
threading.stack_size(64 * 1024)
thread = threading.Thread(target=work)
thread.start()
thread.join()
print(len(done), all(np.isfinite(result).all() for result in done))
"""
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["3", "True"]


@pytest.mark.parametrize("n", [30_000, 1_000_000])
def test_a_jacobian_far_beyond_memory_fails_cleanly(n):
    # In a subprocess, so that a crash counts as a failure rather than ending
    # the test run. With 30 000 atoms x (3.6 GB) can be allocated, J (320 TB)
    # cannot: x must be released on the way out, or the address space grows.
    code = f"""
import numpy as np
from quorvane import invdist_repr

def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

R = np.zeros(({n}, 3))
errors = set()
before = address_space()
for _ in range(20):
    try:
        invdist_repr.inverse_distance_upper_and_jacobian(R)
    except (MemoryError, ValueError) as error:
        errors.add(type(error).__name__)
print(" ".join(sorted(errors)), address_space() - before < 1 << 30)
"""
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    errors, address_space_flat = result.stdout.split()
    assert errors in ("MemoryError", "ValueError")
    assert address_space_flat == "True"


@pytest.fixture(scope="module")
def long_vjp():
    """A product that takes about a second on one thread (some tenths on two):
    in a skewed periodic cell each pair's image costs several times a plain one."""
    n = 8000
    cell = np.array([[6.0, 0.0, 0.0], [5.5, 2.0, 0.0], [4.0, 1.0, 3.0]])
    R = np.random.default_rng(7).uniform(-1.5, 2.5, size=(n, 3)) @ cell
    return R, np.ones(n * (n - 1) // 2), cell


def test_the_interpreter_lock_is_released_while_computing(long_vjp):
    R, g, cell = long_vjp
    ticks, stop = [0], threading.Event()

    def tick():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.002)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        before = ticks[0]
        qv.inverse_distances_vjp(R, g, cell=cell, threads=1)
        during = ticks[0] - before
    finally:
        stop.set()
        ticker.join()
    assert during >= 10


def test_ctrl_c_interrupts_a_long_call_and_returns_nothing(long_vjp):
    R, g, cell = long_vjp
    out = np.full(R.shape, np.nan)
    # A run started in the background ignores SIGINT; the interrupt needs Python's handler.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.05, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            qv.inverse_distances_vjp(R, g, cell=cell, out=out, threads=2)
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    # The call stopped before its end, where it writes the result.
    assert np.isnan(out).all()
    # No worker is left behind: the pool serves the next call whole.
    small = random_frames(1, 700, seed=10)[0]
    g_small = np.ones(700 * 699 // 2)
    assert_same_bits(
        qv.inverse_distances_vjp(small, g_small, threads=2),
        qv.inverse_distances_vjp(small, g_small, threads=1),
    )


FORKED_CHILD = """
import os, signal, warnings
import numpy as np
import quorvane as qv

R = np.random.default_rng(9).normal(scale=2.0, size=(300, 30, 3))
expected = qv.inverse_distances(R, threads=4)  # the parent's pool has workers now
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # fork of a threaded process
    pid = os.fork()
if pid == 0:
    status = 1
    try:
        signal.alarm(30)  # a child that hangs ends, and fails
        same = np.array_equal(qv.inverse_distances(R, threads=4), expected)
        threads = len(os.listdir("/proc/self/task"))
        status = 0 if same and threads >= 4 else 1
    finally:
        os._exit(status)
_, status = os.waitpid(pid, 0)
raise SystemExit(os.waitstatus_to_exitcode(status))
"""


def test_a_forked_child_computes_on_threads_of_its_own():
    # In a fresh interpreter: a process that other tests filled with the
    # frameworks' threads is no fair parent.
    result = subprocess.run([sys.executable, "-c", FORKED_CHILD], capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr


def numpy_buffer_bytes():
    """Bytes of array data NumPy holds now, as tracemalloc sees them."""
    only_arrays = tracemalloc.DomainFilter(True, np.lib.tracemalloc_domain)
    snapshot = tracemalloc.take_snapshot().filter_traces([only_arrays])
    return sum(stat.size for stat in snapshot.statistics("filename"))


def test_repeated_calls_keep_memory_flat():
    R = random_frames(50, 21, seed=8)
    g = np.ones((50, 210))

    def calls():
        qv.inverse_distances(R)
        qv.inverse_distances_vjp(R, g)
        qv.inverse_distance_jacobian(R, layout="dense", dtype=np.float32)
        qv.inverse_distance_jacobian(R[0], layout="sparse")

    calls()
    tracemalloc.start()
    try:
        calls()
        baseline = numpy_buffer_bytes()
        for _ in range(50):
            calls()
        assert numpy_buffer_bytes() == baseline
    finally:
        tracemalloc.stop()


def test_the_product_at_many_atoms_needs_no_memory_per_pair():
    # M = 1.8e7 pairs: x alone would take 144 MB; the product needs R, g and the result.
    code = """
import resource, numpy as np, quorvane as qv
R = np.random.default_rng(0).normal(size=(6000, 3))
g = np.ones(6000 * 5999 // 2)
qv.inverse_distances_vjp(R[:10], g[:45])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
qv.inverse_distances_vjp(R, g)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""
    grown_kib = int(
        subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=120
        ).stdout
    )
    assert grown_kib < 20_000
