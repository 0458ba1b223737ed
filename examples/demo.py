"""Show the pair order of the inverse-distance representation."""

from quorvane import invdist_repr

n_atoms = 4
print(f"{n_atoms} atoms give {invdist_repr.num_pairs(n_atoms)} pairs, in this order:")
for i in range(n_atoms):
    for j in range(i + 1, n_atoms):
        print(f"  position {invdist_repr.pair_to_index(i, j, n_atoms)}: atoms ({i}, {j})")
