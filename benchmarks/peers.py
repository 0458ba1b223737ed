"""What users would write instead: SciPy, NumPy, Numba and JAX versions of x and J."""

import numpy as np
from scipy.spatial.distance import pdist


def x_scipy(R):
    return 1.0 / pdist(R)


def x_numpy(R):
    i, j = np.triu_indices(len(R), k=1)
    d = R[i] - R[j]
    return 1.0 / np.sqrt(np.einsum("ij,ij->i", d, d))


def jacobian_numpy(R):
    n = len(R)
    i, j = np.triu_indices(n, k=1)
    d = R[i] - R[j]
    d2 = np.einsum("ij,ij->i", d, d)
    x = 1.0 / np.sqrt(d2)
    g = d * (x / d2)[:, None]
    J = np.zeros((3 * n, len(x)))
    k = np.arange(len(x))
    for c in range(3):
        J[3 * i + c, k] = -g[:, c]
        J[3 * j + c, k] = g[:, c]
    return x, J


def numba_versions():
    import numba

    @numba.njit
    def x_numba(R):
        n = R.shape[0]
        x = np.empty(n * (n - 1) // 2)
        k = 0
        for i in range(n - 1):
            for j in range(i + 1, n):
                dx, dy, dz = R[i, 0] - R[j, 0], R[i, 1] - R[j, 1], R[i, 2] - R[j, 2]
                x[k] = 1.0 / np.sqrt(dx * dx + dy * dy + dz * dz)
                k += 1
        return x

    @numba.njit
    def jacobian_numba(R):
        n = R.shape[0]
        m = n * (n - 1) // 2
        x = np.empty(m)
        J = np.zeros((3 * n, m))
        k = 0
        for i in range(n - 1):
            for j in range(i + 1, n):
                d2 = 0.0
                for c in range(3):
                    d2 += (R[i, c] - R[j, c]) ** 2
                inv = 1.0 / np.sqrt(d2)
                w = inv / d2
                x[k] = inv
                for c in range(3):
                    g = (R[i, c] - R[j, c]) * w
                    J[3 * i + c, k] = -g
                    J[3 * j + c, k] = g
                k += 1
        return x, J

    return x_numba, jacobian_numba


def jax_inverse_distances(n):
    """jax and a plain JAX x of one frame of n atoms, in float64 (the pair indices are baked in)."""
    import jax
    import jax.numpy as jnp

    jax.config.update("jax_enable_x64", True)
    i, j = np.triu_indices(n, k=1)

    def x_of(R):
        d = R[i] - R[j]
        return 1.0 / jnp.sqrt(jnp.sum(d * d, axis=1))

    return jax, x_of


def jax_versions(n):
    """Jitted JAX functions for n atoms."""
    jax, x_of = jax_inverse_distances(n)
    m = n * (n - 1) // 2
    x_jax = jax.jit(x_of)
    jacobian = jax.jit(lambda R: (x_of(R), jax.jacfwd(x_of)(R).reshape(m, 3 * n).T))

    def run_x(R):
        return x_jax(R).block_until_ready()

    def run_jacobian(R):
        x, J = jacobian(R)
        return x.block_until_ready(), J.block_until_ready()

    return run_x, run_jacobian


def jax_products(n, batched):
    """Jitted JAX x(R), the VJP(R, g) and a backward(R) that returns the pullback g -> J @ g
    alone, for frames of n atoms; batched maps x over a leading frame axis with jax.vmap."""
    jax, x_of = jax_inverse_distances(n)
    f = jax.vmap(x_of) if batched else x_of
    x = jax.jit(f)
    vjp = jax.jit(lambda R, g: jax.vjp(f, R)[1](g)[0])
    pull = jax.jit(lambda pullback, g: pullback(g)[0])  # the residuals are the pullback's leaves

    def backward(R):
        _, pullback = jax.vjp(f, R)
        return lambda g: pull(pullback, g).block_until_ready()

    return (
        lambda R: x(R).block_until_ready(),
        lambda R, g: vjp(R, g).block_until_ready(),
        backward,
    )


def torch_products(n, batched):
    """PyTorch x(R), the VJP(R, g) by autograd and a backward(R) that returns g -> J @ g alone,
    for frames of n atoms: 1 / torch.pdist for one frame, a gather over the pairs for a batch
    (torch.pdist takes one frame only)."""
    import torch

    i, j = (torch.from_numpy(k) for k in np.triu_indices(n, k=1))

    def x_of(R):
        if not batched:
            return 1.0 / torch.pdist(R)
        d = R[:, i] - R[:, j]
        return 1.0 / torch.sqrt(torch.sum(d * d, dim=-1))

    def run_x(R):
        with torch.no_grad():
            return x_of(R)

    def vjp(R, g):
        R = R.detach().requires_grad_()
        return torch.autograd.grad(x_of(R), R, g)[0]

    def backward(R):
        R = R.detach().requires_grad_()
        x = x_of(R)
        return lambda g: torch.autograd.grad(x, R, g, retain_graph=True)[0]

    return run_x, vjp, backward
