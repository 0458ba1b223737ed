"""Molecular dynamics in ASE with the force field of train_force_field.py, through the
quorvane calculator: NVE with velocity Verlet, and how well the total energy is conserved.

The model is loaded from --model (train_force_field.py --save writes one); when that file is
absent, a model is trained quickly and saved there first. The calculator's forces are the exact
negative gradient of the model's energy, so the total energy drifts only by the integrator's
error, which shrinks with the time step.

    python examples/md_ase.py            # about half a minute with a quickly trained model
    python examples/md_ase.py --quick    # seconds

Needs the extras: pip install ".[torch,examples]"
"""

import argparse
import pathlib
import sys

import numpy as np
import torch
from ase import units
from ase.cluster import Icosahedron
from ase.md.velocitydistribution import Stationary, ZeroRotation, thermalize_momenta
from ase.md.verlet import VelocityVerlet
from tqdm import tqdm

from quorvane.ase import InverseDistanceCalculator

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from train_force_field import (  # noqa: E402
    OUTPUTS,
    data_set,
    load_model,
    save_model,
    train_model,
)


class DescriptorEnergy(torch.nn.Module):
    """The model's energy as a function of the descriptor x, as the calculator takes it."""

    def __init__(self, model):
        super().__init__()
        self.model = model

    def forward(self, x):
        return self.model.energy_of_descriptor(x)


def trained_model(path, quick, seed):
    if path.exists():
        print(f"model: {path}")
        return load_model(path)
    generator = torch.Generator().manual_seed(seed)
    torch.manual_seed(seed)
    train, test = data_set(300 if quick else 1500, seed, generator)
    model, statistics = train_model(train, test, 3 if quick else 20, generator)
    save_model(model, statistics, path)
    print(f"model: trained and saved to {path}")
    return model.eval()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a small run of a few seconds")
    parser.add_argument(
        "--model",
        type=pathlib.Path,
        default=OUTPUTS / "cu13_model.pt",
        help="the model to load, or to train and save (default: %(default)s)",
    )
    parser.add_argument("--steps", type=int, help="time steps (default 5000, 500 with --quick)")
    parser.add_argument("--timestep", type=float, default=1.0, help="in fs (default 1)")
    parser.add_argument("--temperature", type=float, default=300.0, help="initial, in K")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    torch.set_num_threads(1)  # a model this small runs fastest on one
    steps = args.steps or (500 if args.quick else 5000)

    atoms = Icosahedron("Cu", 2)
    model = trained_model(args.model, args.quick, args.seed)
    atoms.calc = InverseDistanceCalculator(DescriptorEnergy(model))
    rng = np.random.default_rng(args.seed)
    thermalize_momenta(atoms, args.temperature, rng=rng)
    Stationary(atoms)
    ZeroRotation(atoms)

    md = VelocityVerlet(atoms, args.timestep * units.fs)
    energies = []
    every = 10

    def record():  # also before the first step
        energies.append(atoms.get_potential_energy() + atoms.get_kinetic_energy())
        progress.update(md.nsteps - progress.n)

    with tqdm(total=steps, desc="NVE", unit="step") as progress:
        md.attach(record, interval=every)
        md.run(steps)
    energies = np.array(energies) / len(atoms)
    drift = energies[-1] - energies[0]
    spread = energies.max() - energies.min()
    picoseconds = steps * args.timestep / 1000
    print(
        f"NVE of Cu13: {steps} steps of {args.timestep:g} fs ({picoseconds:g} ps), "
        f"from {args.temperature:g} K, ending at {atoms.get_temperature():.0f} K"
    )
    print(
        f"  total energy drift {drift * 1000:+.4f} meV/atom over the run "
        f"(largest excursion {spread * 1000:.4f} meV/atom)"
    )


if __name__ == "__main__":
    main()
