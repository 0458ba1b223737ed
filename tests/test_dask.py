"""quorvane.dask: lazy graphs with declared chunks and dtypes, computed on worker processes."""

import dask
import dask.array as da
import numpy as np
import pytest
from adapter_cases import (
    FEW_FRAMES,
    OPTION_MISTAKES,
    assert_documented,
    assert_refused_as_by_the_core,
    separated_atoms,
)
from distributed import Client, LocalCluster

import quorvane
import quorvane.dask as qd

FRAMES = np.stack([separated_atoms(9, seed=s) for s in range(40)])
COTANGENTS = np.random.default_rng(0).normal(size=(40, 36))
NAN_IN_FRAME_5 = np.zeros(FRAMES.shape)
NAN_IN_FRAME_5[5, 4, 1] = np.nan
# A cell per frame, skewed and growing, as of a trajectory at constant pressure.
FRAME_CELLS = (
    np.array([[5.0, 0.0, 0.0], [1.0, 6.0, 0.0], [0.5, -0.7, 7.0]])
    * np.linspace(0.9, 1.1, 40)[:, None, None]
)


@pytest.fixture(scope="module")
def client():
    """A real cluster of two worker processes, each with one thread."""
    with (
        LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as c,
        Client(c) as client,
    ):
        yield client


def bits(a):
    return np.ascontiguousarray(a).view(np.uint8)


def frames(dtype=np.float64, chunks=((7, 13, 20), 9, 3)):
    return da.from_array(FRAMES.astype(dtype), chunks=chunks)


@pytest.mark.parametrize(
    "compute, batched, dtype",
    [
        (lambda R: qd.inverse_distances(R), lambda R: quorvane.inverse_distances(R), np.float64),
        (
            lambda R: qd.inverse_distances(R, dtype=np.float32),
            lambda R: quorvane.inverse_distances(R, dtype=np.float32),
            np.float32,
        ),
        (
            lambda R: qd.inverse_distances_vjp(R, COTANGENTS),
            lambda R: quorvane.inverse_distances_vjp(R, COTANGENTS),
            np.float64,
        ),
        (
            lambda R: qd.inverse_distances(R, cell=np.diag([5.0, 6.0, 7.0])),
            lambda R: quorvane.inverse_distances(R, cell=np.diag([5.0, 6.0, 7.0])),
            np.float64,
        ),
        (
            lambda R: qd.inverse_distances(R, cell=FRAME_CELLS),
            lambda R: quorvane.inverse_distances(R, cell=FRAME_CELLS),
            np.float64,
        ),
        (
            lambda R: qd.inverse_distances_vjp(R, COTANGENTS, cell=FRAME_CELLS, pbc=[1, 0, 1]),
            lambda R: quorvane.inverse_distances_vjp(
                R, COTANGENTS, cell=FRAME_CELLS, pbc=[1, 0, 1]
            ),
            np.float64,
        ),
        (
            lambda R: qd.inverse_distances_vjp(R + NAN_IN_FRAME_5, COTANGENTS),
            lambda R: quorvane.inverse_distances_vjp(R + NAN_IN_FRAME_5, COTANGENTS),
            np.float64,
        ),
    ],
    ids=["x", "x float32", "vjp", "x periodic", "x cell per frame", "vjp cell per frame", "NaN"],
)
def test_cluster_result_equals_the_batched_call_bit_for_bit(client, compute, batched, dtype):
    lazy = compute(frames())
    assert lazy.dtype == dtype
    result = lazy.compute()
    expected = batched(FRAMES)
    assert result.dtype == expected.dtype == dtype
    assert result.shape == lazy.shape
    np.testing.assert_array_equal(bits(result), bits(expected))


def test_graph_is_lazy_and_declares_chunks_and_dtypes(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("computed while building the graph")

    monkeypatch.setattr(quorvane, "inverse_distances", refuse)
    monkeypatch.setattr(quorvane, "inverse_distances_vjp", refuse)
    R = frames(np.float32)
    x = qd.inverse_distances(R, dtype=np.float32)
    vjp = qd.inverse_distances_vjp(R, da.from_array(COTANGENTS, chunks=(10, 12)))
    assert (x.shape, x.chunks, x.dtype) == ((40, 36), ((7, 13, 20), (36,)), np.float32)
    assert (vjp.shape, vjp.chunks, vjp.dtype) == ((40, 9, 3), R.chunks, np.float32)
    for lazy in (x, vjp):  # one task per chunk of frames
        assert len(lazy.__dask_graph__().layers[lazy.name]) == len(R.chunks[0])


def test_rechunked_cotangents_give_the_same_product():
    g = da.from_array(COTANGENTS, chunks=(10, 12))
    with dask.config.set(scheduler="synchronous"):
        result = qd.inverse_distances_vjp(frames(), g).compute()
    np.testing.assert_array_equal(result, quorvane.inverse_distances_vjp(FRAMES, COTANGENTS))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: qd.inverse_distances(frames(chunks=(10, 3, 3))), "chunked along the frames only"),
        (lambda: qd.inverse_distances(frames(chunks=(10, 9, 1))), "chunked along the frames only"),
        (lambda: qd.inverse_distances(da.zeros((4, 3))), r"R must have shape \(F, N, 3\)"),
        (lambda: qd.inverse_distances(da.zeros((4, 5, 2))), r"R must have shape \(F, N, 3\)"),
        (lambda: qd.inverse_distances_vjp(frames(), COTANGENTS[:, :-1]), r"g must have shape"),
    ],
)
def test_refused_inputs(call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize("R_dtype", [np.float32, np.float64])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, "float32"])
@pytest.mark.parametrize("name", ["inverse_distances", "inverse_distances_vjp"])
def test_dtype_is_followed_like_the_core(name, dtype, R_dtype):
    cotangents = (COTANGENTS,) if name == "inverse_distances_vjp" else ()
    lazy = getattr(qd, name)(frames(R_dtype), *cotangents, dtype=dtype)
    expected = getattr(quorvane, name)(FRAMES.astype(R_dtype), *cotangents, dtype=dtype)
    with dask.config.set(scheduler="synchronous"):
        result = lazy.compute()
    assert lazy.dtype == result.dtype == expected.dtype
    np.testing.assert_array_equal(bits(result), bits(expected))


MISTAKES = {
    **OPTION_MISTAKES,
    "dtype int32": (FEW_FRAMES, {"dtype": np.int32}),
    "dtype no dtype": (FEW_FRAMES, {"dtype": "double precision"}),
    "threads 0": (FEW_FRAMES, {"threads": 0}),
    "threads a bool": (FEW_FRAMES, {"threads": True}),
}
LAZY = {
    "x": qd.inverse_distances,
    # The cotangents of the 6 pairs of each frame of FEW_FRAMES.
    "vjp": lambda R, **options: qd.inverse_distances_vjp(R, np.ones((len(R), 6)), **options),
}


@pytest.mark.parametrize("lazy", LAZY)
@pytest.mark.parametrize("name", MISTAKES)
def test_mistakes_are_refused_as_by_the_core_when_the_graph_is_built(name, lazy):
    R, options = MISTAKES[name]

    def call(R, **options):
        return LAZY[lazy](da.from_array(R, chunks=(1, -1, -1)), **options)

    assert_refused_as_by_the_core(call, R, options)


@pytest.mark.parametrize("function", [qd.inverse_distances, qd.inverse_distances_vjp])
def test_options_are_keyword_only(function):
    arguments = (frames(),) if function is qd.inverse_distances else (frames(), COTANGENTS)
    with pytest.raises(TypeError, match="positional argument"):
        function(*arguments, 1e-12)


@pytest.mark.parametrize("function", [qd.inverse_distances, qd.inverse_distances_vjp])
def test_documented(function):
    assert_documented(function)
