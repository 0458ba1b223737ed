import pathlib

import numpy as np
import pytest

MOLECULES = pathlib.Path(__file__).resolve().parent.parent / "examples" / "molecules"


def read_xyz(path):
    return np.loadtxt(path, skiprows=2, usecols=(1, 2, 3), ndmin=2)


@pytest.fixture(params=sorted(p.stem for p in MOLECULES.glob("*.xyz")))
def molecule(request):
    """Coordinates of a real molecular geometry shipped with the examples."""
    return read_xyz(MOLECULES / f"{request.param}.xyz")
