"""Long runs, threads and requests far beyond memory."""

import subprocess
import sys
import threading

import numpy as np
import pytest
from conftest import UNDER_SANITIZERS, upper, upper_and_jacobian
from scipy.spatial.distance import pdist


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
