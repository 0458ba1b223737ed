"""Train a small force field on the inverse-distance descriptor, with energies and forces.

The data set comes from molecular dynamics of a 13-atom copper cluster: a Langevin run with
ASE's EMT potential. The model is a small multilayer perceptron on x (the 78 inverse
distances); forces are F = -dE/dR by autograd, and the loss weighs energies and forces, so
training differentiates through the forces, a second derivative of the descriptor. Copies of
the trained model are then timed per epoch alike, with quorvane's descriptor and with the
descriptor written in plain PyTorch.

    python examples/train_force_field.py            # about a minute on a laptop CPU
    python examples/train_force_field.py --quick    # seconds
    python examples/train_force_field.py --save build/examples/cu13_model.pt  # for md_ase.py

Needs the extras: pip install ".[torch,examples]"
"""

import argparse
import pathlib
import time

import matplotlib
import numpy as np
import torch
from ase import units
from ase.calculators.emt import EMT
from ase.cluster import Icosahedron
from ase.constraints import FixCom
from ase.md.langevin import Langevin
from tqdm import tqdm

import quorvane.torch as qt

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after choosing the file backend)

OUTPUTS = pathlib.Path(__file__).resolve().parent.parent / "build" / "examples"
FORCE_WEIGHT = 10.0  # (eV/Å)² of force error weigh like this many eV² of energy error per atom


def molecular_dynamics(n_frames, stride, temperature, seed):
    """(R, E, F) of n_frames frames, every stride steps of Langevin dynamics, after warming up."""
    atoms = Icosahedron("Cu", 2)
    atoms.calc = EMT()
    atoms.set_constraint(FixCom())
    rng = np.random.default_rng(seed)
    md = Langevin(
        atoms, 4 * units.fs, temperature_K=temperature, friction=0.02, fixcm=False, rng=rng
    )
    md.run(200)
    frames = []
    for _ in tqdm(range(n_frames), desc="molecular dynamics", unit="frame", leave=False):
        md.run(stride)
        frames.append((atoms.positions.copy(), atoms.get_potential_energy(), atoms.get_forces()))
    R, E, F = (np.array(a) for a in zip(*frames))
    return R, E, F


def descriptor_quorvane(R):
    return qt.inverse_distances(R)


def descriptor_pdist(R):
    """torch.pdist one frame at a time (it takes no batch axis)."""
    return torch.stack([1.0 / torch.pdist(frame) for frame in R])


def descriptor_indexing(R):
    """Plain PyTorch over the pair indices, all frames at once."""
    i, j = torch.triu_indices(R.shape[1], R.shape[1], 1)
    return 1.0 / torch.linalg.vector_norm(R[:, i] - R[:, j], dim=-1)


class EnergyModel(torch.nn.Module):
    def __init__(self, descriptor, x_mean, x_std, e_mean, e_std, width=64):
        super().__init__()
        self.descriptor = descriptor
        self.register_buffer("x_mean", x_mean)
        self.register_buffer("x_std", x_std)
        self.e_mean, self.e_std = e_mean, e_std
        m = x_mean.numel()
        self.mlp = torch.nn.Sequential(
            torch.nn.Linear(m, width),
            torch.nn.SiLU(),
            torch.nn.Linear(width, width),
            torch.nn.SiLU(),
            torch.nn.Linear(width, 1),
        )

    def energy_of_descriptor(self, x):
        """The energy of each frame's descriptor x, (..., M) to (...)."""
        return self.mlp((x - self.x_mean) / self.x_std).squeeze(-1) * self.e_std + self.e_mean

    def forward(self, R):
        """Energies (F,) and forces (F, N, 3); the forces stay differentiable for training."""
        R = R.requires_grad_()
        energy = self.energy_of_descriptor(self.descriptor(R))
        (gradient,) = torch.autograd.grad(energy.sum(), R, create_graph=self.training)
        return energy, -gradient


def loss_of(model, R, E, F):
    energy, forces = model(R)
    n_atoms = R.shape[1]
    return ((energy - E) / n_atoms).pow(2).mean() + FORCE_WEIGHT * (forces - F).pow(2).mean()


def run_epoch(model, optimizer, data, batches):
    model.train()
    R, E, F = data
    for batch in batches:
        optimizer.zero_grad()
        # The parameters only: the coordinates need no gradient of the loss.
        loss_of(model, R[batch], E[batch], F[batch]).backward(inputs=list(model.parameters()))
        optimizer.step()


def batches_of(n, size, generator):
    return torch.randperm(n, generator=generator).split(size)


def errors(model, data):
    model.eval()
    R, E, F = data
    energy, forces = model(R.clone())
    n_atoms = R.shape[1]
    energy_mae = (energy - E).abs().mean().item() / n_atoms
    force_mae = (forces - F).abs().mean().item()
    return energy_mae, force_mae, (energy.detach(), forces.detach())


def parity_panel(ax, quantity, unit, reference, predicted):
    """Predicted against reference values, shaded by how many points fall in each hexagon,
    with their count and RMSE."""
    shading = ax.hexbin(reference, predicted, gridsize=40, bins="log", mincnt=1, cmap="viridis")
    ax.figure.colorbar(shading, ax=ax, label="points per hexagon")
    limits = [min(reference.min(), predicted.min()), max(reference.max(), predicted.max())]
    ax.plot(limits, limits, "k-", linewidth=0.8, label="predicted = reference")
    rmse = np.sqrt(np.mean((predicted - reference) ** 2))
    ax.set_title(f"{quantity}\n{reference.size} values, RMSE {rmse:.3g} {unit}")
    ax.set_xlabel(f"EMT {quantity} ({unit})")
    ax.set_ylabel(f"model {quantity} ({unit})")
    ax.legend(loc="upper left", fontsize="small")


def data_set(n_frames, seed, generator):
    """(R, E, F) tensors of Cu13 molecular dynamics, split 80:20 into training and test frames."""
    start = time.perf_counter()
    R, E, F = molecular_dynamics(n_frames, stride=2, temperature=500, seed=seed)
    seconds = time.perf_counter() - start
    print(f"data set: {n_frames} frames of Cu13 (EMT, Langevin at 500 K) in {seconds:.1f} s")
    R, E, F = (torch.tensor(a, dtype=torch.float64) for a in (R, E, F))
    order = torch.randperm(n_frames, generator=generator)
    n_train = int(0.8 * n_frames)
    train = tuple(a[order[:n_train]] for a in (R, E, F))
    test = tuple(a[order[n_train:]] for a in (R, E, F))
    return train, test


def train_model(train, test, epochs, generator):
    """An EnergyModel trained on the training frames, its test errors on the progress bar: the
    model and the descriptor's and energies' statistics it was made with."""
    x_train = qt.inverse_distances(train[0])
    statistics = (x_train.mean(0), x_train.std(0), train[1].mean(), train[1].std())
    model = EnergyModel(descriptor_quorvane, *statistics).double()
    optimizer = torch.optim.Adam(model.parameters(), lr=3e-3)
    schedule = torch.optim.lr_scheduler.CosineAnnealingLR(optimizer, epochs)
    n_train = len(train[0])
    progress = tqdm(range(epochs), desc="training", unit="epoch")
    for _ in progress:
        run_epoch(model, optimizer, train, batches_of(n_train, 32, generator))
        schedule.step()
        energy_mae, force_mae, _ = errors(model, test)
        progress.set_postfix(
            energy=f"{energy_mae * 1000:.1f} meV/atom", force=f"{force_mae:.3f} eV/Å"
        )
    return model, statistics


def save_model(model, statistics, path):
    path.parent.mkdir(parents=True, exist_ok=True)
    torch.save({"statistics": statistics, "state": model.state_dict()}, path)


def load_model(path):
    saved = torch.load(path)
    model = EnergyModel(descriptor_quorvane, *saved["statistics"]).double()
    model.load_state_dict(saved["state"])
    return model.eval()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a small run of a few seconds")
    parser.add_argument("--frames", type=int, help="frames of molecular dynamics (default 3000)")
    parser.add_argument("--epochs", type=int, help="training epochs (default 60)")
    parser.add_argument(
        "--plot",
        type=pathlib.Path,
        default=OUTPUTS / "force_parity.png",
        help="where the parity plot goes (default: %(default)s)",
    )
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--save", type=pathlib.Path, help="where to save the trained model")
    parser.add_argument(
        "--threads",
        type=int,
        default=1,
        help="PyTorch threads (a model this small runs fastest on one)",
    )
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    n_frames = args.frames or (300 if args.quick else 3000)
    epochs = args.epochs or (3 if args.quick else 60)
    torch.manual_seed(args.seed)
    generator = torch.Generator().manual_seed(args.seed)

    t0 = time.perf_counter()
    train, test = data_set(n_frames, args.seed, generator)
    n_train = len(train[0])
    model, statistics = train_model(train, test, epochs, generator)
    if args.save:
        save_model(model, statistics, args.save)

    energy_mae, force_mae, (predicted_energy, predicted_forces) = errors(model, test)
    energy_spread = test[1].std().item() / test[0].shape[1]
    print(f"held-out frames: {len(test[0])}")
    print(f"  energy MAE {energy_mae * 1000:.2f} meV/atom (spread {energy_spread * 1000:.1f})")
    print(f"  force MAE  {force_mae:.4f} eV/Å (mean |F| {test[2].abs().mean():.3f} eV/Å)")

    # The same model and batches, timed alike with each descriptor: the best of a few epochs
    # of a copy of the trained model, ours first.
    timing_epochs = 1 if args.quick else 2
    print(f"\ntime per training epoch ({n_train} frames, batches of 32, best of {timing_epochs}):")
    best = {}
    for name, descriptor in [
        ("quorvane.torch", descriptor_quorvane),
        ("torch.pdist per frame + autograd", descriptor_pdist),
        ("plain torch indexing + autograd", descriptor_indexing),
    ]:
        other = EnergyModel(descriptor, *statistics).double()
        other.load_state_dict(model.state_dict())
        other_optimizer = torch.optim.Adam(other.parameters(), lr=1e-4)
        times = []
        for _ in range(timing_epochs):
            start = time.perf_counter()
            run_epoch(other, other_optimizer, train, batches_of(n_train, 32, generator))
            times.append(time.perf_counter() - start)
        best[name] = min(times)
    ours = best["quorvane.torch"]
    for name, seconds in best.items():
        ratio = "" if name == "quorvane.torch" else f"  ({seconds / ours:.2f} x ours)"
        print(f"  {name:<34} {seconds * 1000:8.1f} ms{ratio}")

    n_atoms = test[0].shape[1]
    panels = [
        ("energy per atom", "eV/atom", test[1] / n_atoms, predicted_energy / n_atoms),
        ("force component", "eV/Å", test[2], predicted_forces),
    ]
    figure, axes = plt.subplots(1, 2, figsize=(9.5, 4.5))
    for ax, (quantity, unit, reference, predicted) in zip(axes, panels):
        parity_panel(ax, quantity, unit, reference.numpy().ravel(), predicted.numpy().ravel())
    figure.suptitle(f"Cu13, {len(test[0])} held-out frames")
    figure.tight_layout()
    args.plot.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(args.plot, dpi=120)
    print(f"\nparity plot: {args.plot}; total {time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
