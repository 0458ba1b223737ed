"""Inverse-distance molecular descriptors and their Jacobians.

The compiled module lives in ``quorvane.invdist_repr``::

    from quorvane import invdist_repr
"""
