"""The inverse-distance representation of caffeine and its Jacobian."""

import pathlib

import numpy as np

from quorvane import invdist_repr

HERE = pathlib.Path(__file__).resolve().parent

symbols = np.loadtxt(HERE / "molecules" / "caffeine.xyz", skiprows=2, usecols=0, dtype=str)
R = np.loadtxt(HERE / "molecules" / "caffeine.xyz", skiprows=2, usecols=(1, 2, 3))
n = len(R)

print(
    "Pair order for 4 atoms:",
    ", ".join(
        f"{invdist_repr.pair_to_index(i, j, 4)}:({i},{j})"
        for i in range(4)
        for j in range(i + 1, 4)
    ),
)

x, J = invdist_repr.inverse_distance_upper_and_jacobian(R)
print(f"\ncaffeine: N = {n} atoms, M = {invdist_repr.num_pairs(n)} pairs")
print(f"x: shape {x.shape}, J: shape {J.shape} ({J.nbytes / 1e6:.2f} MB)")

print("\nfirst pairs (1/r in 1/Angstrom):")
for k, (i, j) in enumerate(zip(*np.triu_indices(n, k=1))):
    if k == 5:
        break
    print(f"  x[{k}] = {x[k]:.6f}  {symbols[i]}{i}-{symbols[j]}{j}, r = {1 / x[k]:.4f}")

np.set_printoptions(precision=5, suppress=True, linewidth=100)
print("\nJ, rows of atoms 0 and 1 (x, y, z each), first 5 columns:")
print(J[:6, :5])


# Forces of a pair potential written on x, here a Lennard-Jones energy
# E = sum 4 e ((s x)^12 - (s x)^6): the chain rule through J gives
# forces = -dE/dR = -J @ dE/dx.
# Coordinates are in Angstrom, so x is in 1/Angstrom; energies are in eV.
EPSILON, SIGMA = 0.01, 1.2  # well depth (eV) and zero-crossing distance (Angstrom)


def energy_and_gradient(x):
    s6 = (SIGMA * x) ** 6
    energy = np.sum(4 * EPSILON * (s6 * s6 - s6))
    return energy, 4 * EPSILON * (12 * s6 * s6 - 6 * s6) / x


energy, dE_dx = energy_and_gradient(x)
forces = -(J @ dE_dx).reshape(n, 3)

# Check against central differences of the energy itself.
h = 1e-6
numeric = np.empty(3 * n)
for q in range(3 * n):
    step = np.zeros(3 * n)
    step[q] = h
    e_plus = energy_and_gradient(invdist_repr.inverse_distance_upper(R + step.reshape(n, 3)))[0]
    e_minus = energy_and_gradient(invdist_repr.inverse_distance_upper(R - step.reshape(n, 3)))[0]
    numeric[q] = -(e_plus - e_minus) / (2 * h)
error = np.max(np.abs(forces.ravel() - numeric)) / np.max(np.abs(numeric))

print(f"\nLennard-Jones energy on x (epsilon = {EPSILON} eV, sigma = {SIGMA} Angstrom):")
print(f"  E = {energy:.6f} eV")
print("forces = -J @ dE/dx in eV/Angstrom, first three atoms:")
for a in range(3):
    print(f"  {symbols[a]}{a}: ({forces[a, 0]: .6f}, {forces[a, 1]: .6f}, {forces[a, 2]: .6f})")
if error > 1e-6:
    raise SystemExit(
        f"FAILED: forces disagree with central differences of E (largest relative difference "
        f"{error:.1e})"
    )
print(f"forces agree with central differences of E (largest relative difference {error:.1e})")
