"""The package's batch functions against invdist_repr, SciPy and finite differences."""

import os
import subprocess
import sys

import numpy as np
import pytest
from conftest import assert_same_bits, random_frames
from scipy.spatial.distance import pdist

import quorvane as qv
from quorvane import invdist_repr

SIZES = [0, 1, 2, 3, 7, 21, 100]


def dense_reference(R, eps=1e-12):
    """invdist_repr's x and J of one frame; N < 2 has no pairs."""
    n = len(R)
    if n < 2:
        return np.empty(0), np.empty((3 * n, 0))
    return invdist_repr.inverse_distance_upper_and_jacobian(R, eps)


def assert_same_sparse(sparse, J):
    """A csc matrix with six entries a column, holding J's values and bits."""
    m = J.shape[1]
    assert sparse.format == "csc" and sparse.shape == J.shape and sparse.nnz == 6 * m
    assert np.array_equal(sparse.indptr, np.arange(0, 6 * m + 1, 6))
    rows = sparse.indices.reshape(m, 6)
    assert np.array_equal(sparse.toarray(), J, equal_nan=True)
    assert_same_bits(sparse.data.reshape(m, 6), J[rows, np.arange(m)[:, None]])


@pytest.fixture(params=SIZES)
def batch(request):
    return random_frames(3, request.param, seed=request.param)


def check_frames_against_invdist_repr(R, eps=1e-12):
    x = qv.inverse_distances(R, eps=eps)
    G = qv.inverse_distance_jacobian(R, eps=eps)
    dense = qv.inverse_distance_jacobian(R, layout="dense", eps=eps)
    for f, frame in enumerate(R):
        _, J = dense_reference(frame, eps)
        expected_x = (
            invdist_repr.inverse_distance_upper(frame, eps) if len(frame) > 1 else np.empty(0)
        )
        assert_same_bits(x[f], expected_x)
        assert_same_bits(dense[f], J)
        assert_same_bits(qv.inverse_distance_jacobian(frame, layout="dense", eps=eps), J)
        assert_same_sparse(qv.inverse_distance_jacobian(frame, layout="sparse", eps=eps), J)
        i, j = qv.pair_indices(len(frame))
        k = np.arange(len(i))
        for c in range(3):
            assert_same_bits(G[f][:, c], J[3 * i + c, k])
            assert_same_bits(-G[f][:, c], J[3 * j + c, k])


def test_every_layout_holds_invdist_reprs_bits(batch):
    check_frames_against_invdist_repr(batch)


def test_the_floor_holds_invdist_reprs_bits():
    R = random_frames(2, 9, seed=11)
    R[:, 4] = R[:, 1]  # coincident atoms: the floor
    R[:, 2] = R[:, 7] + 0.01  # closer than eps
    check_frames_against_invdist_repr(R, eps=0.3)


def test_molecules_hold_invdist_reprs_bits(molecule):
    shaken = molecule + np.random.default_rng(1).normal(scale=0.05, size=(4, *molecule.shape))
    check_frames_against_invdist_repr(np.concatenate([molecule[None], shaken]))


def test_distances_are_those_of_pdist_in_pair_order(molecule):
    i, j = qv.pair_indices(len(molecule))
    assert np.array_equal(np.stack([i, j]), np.triu_indices(len(molecule), 1))
    np.testing.assert_allclose(qv.inverse_distances(molecule), 1 / pdist(molecule), rtol=1e-15)


@pytest.mark.parametrize("n", [0, 1])
def test_fewer_than_two_atoms_have_no_pairs(n):
    for R in (np.zeros((n, 3)), np.zeros((2, n, 3))):
        frames = R.shape[:-2]
        assert qv.inverse_distances(R).shape == (*frames, 0)
        assert qv.inverse_distance_jacobian(R).shape == (*frames, 0, 3)
        assert qv.inverse_distance_jacobian(R, layout="dense").shape == (*frames, 3 * n, 0)
        assert qv.inverse_distances_jvp(R, R).shape == (*frames, 0)
        assert_same_bits(qv.inverse_distances_vjp(R, np.zeros((*frames, 0))), np.zeros(R.shape))
        assert_same_bits(qv.inverse_distances_hvp(R, np.zeros((*frames, 0)), R), np.zeros(R.shape))
    assert qv.inverse_distance_jacobian(np.zeros((n, 3)), layout="sparse").shape == (3 * n, 0)


def test_products_are_those_of_the_dense_jacobian(batch):
    rng = np.random.default_rng(2)
    m = batch.shape[1] * (batch.shape[1] - 1) // 2
    g, v = rng.normal(size=(len(batch), m)), rng.normal(size=batch.shape)
    vjp, jvp = qv.inverse_distances_vjp(batch, g), qv.inverse_distances_jvp(batch, v)
    assert vjp.shape == batch.shape and jvp.shape == g.shape
    for f, frame in enumerate(batch):
        _, J = dense_reference(frame)
        np.testing.assert_allclose(vjp[f].ravel(), J @ g[f], rtol=1e-12, atol=1e-14)
        np.testing.assert_allclose(jvp[f], J.T @ v[f].ravel(), rtol=1e-12, atol=1e-14)
        assert_same_bits(qv.inverse_distances_vjp(frame, g[f]), vjp[f])


def test_products_match_central_differences(molecule):
    rng = np.random.default_rng(3)
    R = molecule + rng.normal(scale=0.1, size=molecule.shape)
    g = rng.normal(size=len(qv.pair_indices(len(R))[0]))
    dR = rng.normal(size=R.shape)
    h = 1e-6

    def x(R):
        return qv.inverse_distances(R)

    jvp = (x(R + h * dR) - x(R - h * dR)) / (2 * h)
    np.testing.assert_allclose(qv.inverse_distances_jvp(R, dR), jvp, rtol=1e-6, atol=1e-9)
    vjp = np.empty(R.size)
    for a in range(R.size):
        step = np.zeros(R.size)
        step[a] = h
        step = step.reshape(R.shape)
        vjp[a] = (g @ x(R + step) - g @ x(R - step)) / (2 * h)
    np.testing.assert_allclose(qv.inverse_distances_vjp(R, g).ravel(), vjp, rtol=1e-6, atol=1e-8)


# Enough frames or atoms for many chunks, so that threads share the work.
THREADED = {
    "x": lambda R, g, t: qv.inverse_distances(R, threads=t),
    "x float32": lambda R, g, t: qv.inverse_distances(R, dtype=np.float32, threads=t),
    "vjp": lambda R, g, t: qv.inverse_distances_vjp(R, g, threads=t),
    "jvp": lambda R, g, t: qv.inverse_distances_jvp(R, np.sin(R), threads=t),
    "hvp": lambda R, g, t: qv.inverse_distances_hvp(R, g, np.cos(R), threads=t),
    # A skewed cell: each atom's values, then the cell's sums, which every tile adds to.
    "cell vjp": lambda R, g, t: np.concatenate(
        [
            part.ravel()
            for part in qv.inverse_distances_cell_vjp(
                R, g, cell=[[9.0, 0.0, 0.0], [3.0, 8.0, 0.0], [-2.0, 1.5, 8.5]], threads=t
            )
        ]
    ),
    "pairs": lambda R, g, t: qv.inverse_distance_jacobian(R, threads=t),
    "dense": lambda R, g, t: qv.inverse_distance_jacobian(R[:40], layout="dense", threads=t),
}


THREADED_CASES = [
    (name, shape)
    for name in THREADED
    for shape in [(2000, 21), (3, 400), (1, 1500)]
    if name != "dense" or shape[1] <= 21  # a larger dense J would only cost memory
]


@pytest.mark.parametrize(("name", "shape"), THREADED_CASES)
def test_results_are_bitwise_the_same_for_every_thread_count(name, shape):
    frames, n = shape
    R = random_frames(frames, n, seed=4)
    g = np.random.default_rng(5).normal(size=(frames, n * (n - 1) // 2))
    one = THREADED[name](R, g, 1)
    for threads in (2, 3, 7, None):
        assert_same_bits(THREADED[name](R, g, threads), one)


@pytest.mark.parametrize("name", ["vjp", "jvp", "hvp"])
@pytest.mark.parametrize(
    "shape",
    [
        (5, 600),  # a frame's sums in several tiles, the tiles of all frames shared by the threads
        (1001, 21),  # small frames side by side, in chunks of frames, some left over
        (21, 100),
    ],
)
def test_each_frame_of_a_batch_is_that_frame_alone_bit_for_bit(name, shape):
    frames, n = shape
    R = random_frames(frames, n, seed=6)
    R[frames // 2, 3, 1] = np.nan  # a frame taken alone among frames side by side
    g = np.random.default_rng(7).normal(size=(frames, n * (n - 1) // 2))
    batch = THREADED[name](R, g, 7)
    for f in range(len(R)):
        assert_same_bits(batch[f], THREADED[name](R[f], g[f], 1))


def float32_within_2_ulps(actual, exact):
    """Within 2 ulps of exact, or equal where exact rounds to an infinite float32."""
    assert actual.dtype == np.float32
    rounded = exact.astype(np.float32)
    finite = np.isfinite(rounded)
    assert np.array_equal(actual[~finite], rounded[~finite], equal_nan=True)
    ulp = np.spacing(np.abs(rounded[finite]))
    assert np.all(np.abs(actual[finite].astype(np.longdouble) - exact[finite]) <= 2 * ulp)


def exact_inverse_distances(R, eps=1e-12):
    """x in long double from the float64 differences, floored as the kernels do (NaN kept)."""
    i, j = qv.pair_indices(R.shape[-2])
    d = (R[..., i, :] - R[..., j, :]).astype(np.longdouble)
    d2 = np.sum(d * d, axis=-1)
    eps2 = np.longdouble(eps) ** 2
    with np.errstate(divide="ignore"):
        return 1 / np.sqrt(np.where(d2 <= eps2, eps2, d2))


# Distances, or a floor, where 1/r³ is subnormal or 0 (d² about 1e208 and
# 1e214): the products take J's own weight there.
@pytest.mark.parametrize(("scale", "eps"), [(1e104, 1e-12), (1.0, 1e104), (1e107, 1e-12)])
def test_products_at_the_ends_of_the_range_are_those_of_the_dense_jacobian(scale, eps):
    rng = np.random.default_rng(5)
    R = random_frames(1, 70, seed=5)[0] * scale
    g, v = rng.normal(size=70 * 69 // 2), rng.normal(size=R.shape)
    J = qv.inverse_distance_jacobian(R, layout="dense", eps=eps)
    tiny = np.finfo(np.float64).smallest_subnormal
    np.testing.assert_allclose(
        qv.inverse_distances_vjp(R, g, eps=eps).ravel(), J @ g, rtol=1e-12, atol=4 * tiny
    )
    # J's column sums, within 1e-14 of the sums of their terms' magnitudes: some of them
    # cancel to a millionth of their terms.
    x_dot = qv.inverse_distances_jvp(R, v, eps=eps)
    magnitudes = np.abs(J).T @ np.abs(v.ravel())
    assert np.all(np.abs(x_dot - J.T @ v.ravel()) <= 1e-14 * magnitudes + 4 * tiny)
    assert np.any(J @ g != 0)


def test_float32_results_are_within_2_ulps_and_rounded_once(batch):
    R = batch
    i, j = qv.pair_indices(R.shape[1])
    d = R[:, i].astype(np.longdouble) - R[:, j].astype(np.longdouble)
    r = np.sqrt(np.sum(d * d, axis=-1))
    float32_within_2_ulps(qv.inverse_distances(R, dtype=np.float32), exact_inverse_distances(R))
    float32_within_2_ulps(qv.inverse_distance_jacobian(R, dtype=np.float32), -d / r[..., None] ** 3)
    # Every float32 result but x is the float64 one rounded.
    g = np.random.default_rng(6).normal(size=r.shape)
    for compute in (
        lambda dtype: qv.inverse_distance_jacobian(R, layout="dense", dtype=dtype),
        lambda dtype: qv.inverse_distances_vjp(R, g, dtype=dtype),
        lambda dtype: qv.inverse_distances_jvp(R, R * 0.5, dtype=dtype),
        lambda dtype: qv.inverse_distances_hvp(R, g, R * 0.5, dtype=dtype),
    ):
        assert_same_bits(compute(np.float32), compute(np.float64).astype(np.float32))
    if R.shape[1] > 1:
        sparse = qv.inverse_distance_jacobian(R[0], layout="sparse", dtype=np.float32)
        assert_same_sparse(sparse, dense_reference(R[0])[1].astype(np.float32))


def test_float32_distances_of_molecules_are_within_2_ulps(molecule):
    shaken = molecule + np.random.default_rng(2).normal(scale=0.05, size=(3, *molecule.shape))
    R = np.concatenate([molecule[None], shaken])
    float32_within_2_ulps(qv.inverse_distances(R, dtype=np.float32), exact_inverse_distances(R))


# Atom 3 of a frame of 30 at the origin, atom j along x from it: their pair,
# and atom j's others when offset is large, fall in every place of the vector
# lanes and of the ends of rows among ordinary pairs.
@pytest.mark.parametrize(
    ("eps", "offset", "expected"),
    [
        (1e-12, 0.0, 1e12),  # coincident: the floor
        (0.0, 0.0, np.inf),
        (1e-30, 0.0, 1e30),  # eps² is below float32's range, x is not
        (1e25, 0.0, 1e-25),  # eps² is beyond it, x is not
        (0.0, 1e-25, 1e25),
        (0.0, 1e25, 1e-25),  # d² beyond float32's range, x is not
        (0.0, 1e200, 0.0),  # d² overflows: x underflows
        (1e-12, np.nan, np.nan),  # NaN coordinates: NaN, not the floor
        (-0.5, np.nan, np.nan),
    ],
)
def test_float32_distances_at_the_ends_of_the_range(eps, offset, expected):
    pair = qv.pair_indices(30)
    values = []
    for j in [*range(4, 17), 29]:
        R = random_frames(1, 30, seed=12)[0]
        R[3] = 0.0
        R[j] = [offset, 0.0, 0.0]
        x = qv.inverse_distances(R, eps=eps, dtype=np.float32)
        float32_within_2_ulps(x, exact_inverse_distances(R, eps))
        values.append(x[(pair[0] == 3) & (pair[1] == j)])
    float32_within_2_ulps(values[0], np.array([expected], np.longdouble))
    # The pair gives the same bits at every place in its row.
    assert_same_bits(np.concatenate(values), np.repeat(values[0], len(values)))


def test_array_likes_are_converted_and_out_is_filled_and_returned():
    R = random_frames(1, 5)[0]
    expected = qv.inverse_distances(R)
    for like in (R.tolist(), np.asfortranarray(R), R.astype(np.float32).astype(np.float64)):
        assert_same_bits(qv.inverse_distances(like), qv.inverse_distances(np.array(like)))
    strided = np.zeros((5, 6))[:, ::2]
    strided[...] = R
    misaligned = np.frombuffer(np.zeros(R.nbytes + 1, np.uint8).data, np.float64, R.size, 1)
    misaligned = misaligned.reshape(R.shape)
    misaligned[...] = R
    for view in (strided, misaligned):
        assert_same_bits(qv.inverse_distances(view), expected)
        assert_same_bits(
            qv.inverse_distances_vjp(view, view[:, 0].repeat(2)),
            qv.inverse_distances_vjp(R, R[:, 0].repeat(2)),
        )
    out = np.full(10, np.nan)
    assert qv.inverse_distances(R, out=out) is out
    assert_same_bits(out, expected)
    G = np.empty((2, 10, 3), np.float32)
    assert qv.inverse_distance_jacobian(np.stack([R, R]), dtype=np.float32, out=G) is G
    grad = np.empty((5, 3))
    assert qv.inverse_distances_vjp(R, expected, out=grad) is grad
    sparse = qv.inverse_distance_jacobian(R, layout="sparse")
    moved = R + 1.0
    assert qv.inverse_distance_jacobian(moved, layout="sparse", out=sparse) is sparse
    assert_same_sparse(sparse, dense_reference(moved)[1])


R4 = np.arange(12.0).reshape(4, 3) ** 1.5
G6 = np.linspace(1.0, 2.0, 6)
BUFFER = np.zeros(12)
READ_ONLY = np.zeros(6)
READ_ONLY.flags.writeable = False

BAD_INPUTS = [
    (
        lambda: qv.inverse_distances(np.zeros((4, 2))),
        ValueError,
        r"R must have shape \(N, 3\) or \(F, N, 3\), got \(4, 2\)",
    ),
    (lambda: qv.inverse_distances(np.zeros(3)), ValueError, r"R must have shape .* got \(3,\)"),
    (lambda: qv.inverse_distances(np.zeros((1, 2, 4, 3))), ValueError, r"got \(1, 2, 4, 3\)"),
    (lambda: qv.inverse_distances([["a", "b", "c"]]), ValueError, "could not convert"),
    (
        lambda: qv.inverse_distances_vjp(R4, G6[:5]),
        ValueError,
        r"g must have shape \(M,\) = \(6,\), got \(5,\)",
    ),
    (
        lambda: qv.inverse_distances_vjp(np.stack([R4, R4]), G6),
        ValueError,
        r"g must have shape \(F, M\) = \(2, 6\), got \(6,\)",
    ),
    (
        lambda: qv.inverse_distances_jvp(R4, R4[:3]),
        ValueError,
        r"dR must have shape \(4, 3\) like R, got \(3, 3\)",
    ),
    (
        lambda: qv.inverse_distances_hvp(R4, G6[:5], R4),
        ValueError,
        r"g must have shape \(M,\) = \(6,\), got \(5,\)",
    ),
    (
        lambda: qv.inverse_distances_hvp(np.stack([R4, R4]), G6, np.stack([R4, R4])),
        ValueError,
        r"g must have shape \(F, M\) = \(2, 6\), got \(6,\)",
    ),
    (
        lambda: qv.inverse_distances_hvp(R4, G6, R4[:3]),
        ValueError,
        r"u must have shape \(4, 3\) like R, got \(3, 3\)",
    ),
    (
        lambda: qv.inverse_distances_hvp(R4, G6, G6),
        ValueError,
        r"u must have shape \(4, 3\) like R, got \(6,\)",
    ),
    (
        lambda: qv.inverse_distances_hvp(R4, G6, R4, out=np.zeros((3, 4))),
        ValueError,
        r"out must have shape \(4, 3\), got \(3, 4\)",
    ),
    (
        lambda: qv.inverse_distances_hvp(R4, G6, R4, dtype=np.float32, out=np.zeros((4, 3))),
        ValueError,
        "out must have dtype float32, got float64",
    ),
    (
        lambda: qv.inverse_distances(R4, out=np.zeros(5)),
        ValueError,
        r"out must have shape \(6,\), got \(5,\)",
    ),
    (
        lambda: qv.inverse_distances(R4, out=np.zeros(6, np.float32)),
        ValueError,
        "out must have dtype float64, got float32",
    ),
    (
        lambda: qv.inverse_distances(R4, dtype=np.float32, out=np.zeros(6)),
        ValueError,
        "out must have dtype float32, got float64",
    ),
    (
        lambda: qv.inverse_distance_jacobian(R4, out=np.zeros((3, 6)).T),
        ValueError,
        "out must be C-contiguous",
    ),
    (
        lambda: qv.inverse_distances(R4, out=np.zeros(6)[::-1]),
        ValueError,
        "out must be C-contiguous",
    ),
    (
        lambda: qv.inverse_distances(R4, out=READ_ONLY),
        ValueError,
        "out must be writeable",
    ),
    (lambda: qv.inverse_distances(R4, out=[0.0] * 6), ValueError, "out must be a NumPy array"),
    (lambda: qv.inverse_distances_vjp(R4, G6, out=R4), ValueError, "out must not overlap R"),
    (
        lambda: qv.inverse_distances_vjp(R4, BUFFER[:6], out=BUFFER.reshape(4, 3)),
        ValueError,
        "out must not overlap g",
    ),
    (
        lambda: qv.inverse_distances_jvp(R4, BUFFER.reshape(4, 3), out=BUFFER[6:]),
        ValueError,
        "out must not overlap dR",
    ),
    (
        lambda: qv.inverse_distances_hvp(R4, BUFFER[:6], R4, out=BUFFER.reshape(4, 3)),
        ValueError,
        "out must not overlap g",
    ),
    (
        lambda: qv.inverse_distances_hvp(R4, G6, BUFFER.reshape(4, 3), out=BUFFER.reshape(4, 3)),
        ValueError,
        "out must not overlap u",
    ),
    (lambda: qv.inverse_distances_hvp(R4, G6, R4, out=R4), ValueError, "out must not overlap R"),
    (lambda: qv.inverse_distances(R4, threads=0), ValueError, "threads must be at least 1, got 0"),
    (lambda: qv.inverse_distances(R4, threads=-2), ValueError, "at least 1, got -2"),
    (lambda: qv.inverse_distances(R4, threads=True), TypeError, "got a bool"),
    (lambda: qv.inverse_distances(R4, threads=1.5), TypeError, "got float"),
    (lambda: qv.inverse_distances(R4, dtype=np.int32), TypeError, "dtype must be float32 or"),
    (lambda: qv.inverse_distance_jacobian(R4, layout="csr"), ValueError, "layout must be one of"),
    (
        lambda: qv.inverse_distance_jacobian(np.stack([R4]), layout="sparse"),
        ValueError,
        "takes one frame",
    ),
    (
        lambda: qv.inverse_distance_jacobian(R4, layout="sparse", out=np.zeros((12, 6))),
        ValueError,
        "out must be a scipy.sparse.csc_array",
    ),
    (
        lambda: qv.inverse_distance_jacobian(
            R4[:3], layout="sparse", out=qv.inverse_distance_jacobian(R4, layout="sparse")
        ),
        ValueError,
        r"out must be the \(9, 3\) float64 Jacobian of 3 atoms",
    ),
    (lambda: qv.pair_indices(-1), ValueError, "N must be non-negative"),
]


@pytest.mark.parametrize(("call", "error", "message"), BAD_INPUTS)
def test_bad_inputs_raise_and_change_nothing(call, error, message):
    before = R4.copy(), G6.copy(), BUFFER.copy()
    with pytest.raises(error, match=message):
        call()
    for array, saved in zip((R4, G6, BUFFER), before):
        assert_same_bits(array, saved)


def test_inputs_are_not_modified(batch):
    g = np.ones((len(batch), batch.shape[1] * (batch.shape[1] - 1) // 2))
    saved = batch.copy(), g.copy()
    qv.inverse_distances_vjp(batch, g)
    qv.inverse_distances_jvp(batch, batch)
    qv.inverse_distances_hvp(batch, g, batch)
    qv.inverse_distance_jacobian(batch, layout="dense", dtype=np.float32)
    assert_same_bits(batch, saved[0])
    assert_same_bits(g, saved[1])


@pytest.mark.slow
def test_a_narrower_vector_target_can_be_forced_and_gives_the_same_bits(tmp_path):
    code = (
        "import numpy as np, quorvane as qv, sys; from quorvane import _batch; "
        "R = np.random.default_rng(4).normal(size=(11, 40, 3)); "
        "np.save(sys.argv[1], qv.inverse_distances_vjp(R, qv.inverse_distances(R))); "
        "print(_batch.vector_target())"
    )
    ran = {}
    for forced in ["sse2", "avx2", "avx512f", "none"]:
        path = tmp_path / f"{forced}.npy"
        env = {**os.environ, "QV_VECTOR_TARGET": forced}
        result = subprocess.run(
            [sys.executable, "-c", code, path], env=env, capture_output=True, text=True
        )
        assert result.returncode == 0, result.stderr
        ran[forced] = result.stdout.strip(), np.load(path)
    widest = ran["none"][0]
    assert ran["sse2"][0] == "sse2"
    for forced, (target, result) in ran.items():
        # A target the processor lacks, or no name, runs the widest.
        assert target in (forced, widest)
        assert_same_bits(result, ran["sse2"][1])
