"""The inverse-distance representation of caffeine and its Jacobian."""

import pathlib

import numpy as np

from quorvane import invdist_repr

HERE = pathlib.Path(__file__).resolve().parent

symbols = np.loadtxt(HERE / "molecules" / "caffeine.xyz", skiprows=2, usecols=0, dtype=str)
R = np.loadtxt(HERE / "molecules" / "caffeine.xyz", skiprows=2, usecols=(1, 2, 3))
n = len(R)

print("Pair order for 4 atoms:",
      ", ".join(f"{invdist_repr.pair_to_index(i, j, 4)}:({i},{j})"
                for i in range(4) for j in range(i + 1, 4)))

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
