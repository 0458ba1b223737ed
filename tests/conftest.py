import pytest

from quorvane import invdist_repr


@pytest.fixture(scope="session")
def module():
    return invdist_repr
