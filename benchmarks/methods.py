"""How every benchmark figure draws a method: its colour and its legend label in plain words,
the same in every figure, and whether it is a floor or a reference line (drawn dashed)."""

from typing import NamedTuple


class Style(NamedTuple):
    colour: str
    label: str
    dashed: bool = False


# Ours are red in every figure, JAX purple, PyTorch orange; floors and references are black or
# gray and dashed.
STYLES = {
    "invdist_repr": Style("tab:red", "quorvane: invdist_repr (ours)"),
    "ours": Style("tab:red", "quorvane batch functions (ours)"),
    "1/sqrt limit": Style("black", "floor: 1 / sqrt of every pair, nothing else", True),
    "zeroed + non-zeros": Style("black", "floor: a zeroed J, then its non-zeros written", True),
    "empty + fill": Style("tab:gray", "floor: an empty J, then every entry written", True),
    "1/pdist": Style("tab:green", "SciPy: 1 / pdist"),
    "numpy": Style("tab:blue", "NumPy, vectorised"),
    "numba": Style("tab:brown", "Numba, compiled loops"),
    "jax.jit": Style("tab:purple", "JAX: jit"),
    "jax.jacfwd": Style("tab:purple", "JAX: jit of jacfwd"),
    "JAX": Style("tab:purple", "JAX: jit of vmap, forward and backward"),
    "JAX, backward only": Style("plum", "JAX: backward pass only"),
    "PyTorch": Style("tab:orange", "PyTorch: gather and autograd, forward and backward"),
    "PyTorch, backward only": Style("navajowhite", "PyTorch: backward pass only"),
    "float64": Style("tab:blue", "float64 result"),
    "float32": Style("tab:cyan", "float32 result"),
    "plain": Style("tab:blue", "no cell"),
    "orthorhombic": Style("tab:green", "orthorhombic box"),
    "triclinic": Style("tab:olive", "triclinic cell"),
    "triclinic, pbc (True, True, False)": Style("tab:pink", "triclinic cell, periodic in x, y"),
    "ideal": Style("black", "ideal: speed-up equal to the threads", True),
}

# The works of a thread-scaling figure, in the order they are measured.
WORK_COLOURS = ("tab:red", "tab:pink", "tab:blue", "tab:green", "tab:olive")


def style(name, extra):
    """The style of name: from extra (a figure's own, such as its targets), else STYLES."""
    return extra[name] if name in extra else STYLES[name]
