"""What the help of both `get_mask` twins says the mask is, written out with numpy.

`documented_mask(h, w)`: with d = max(h, w) and the tent p[r] = 2 * min(r, d - 1 - r), the
outer product of one profile per side, each scaled to a peak of 1: the tent itself along a
side of d pixels, the tent sampled at (k + 0.5) * d / n - 0.5 along a side of n < d pixels;
all zeros for d <= 2. `check_documented_mask(mask)` also checks where the maxima (exactly
1.0) and the zeros lie.
"""

import numpy as np


def _profile(n, d):
    tent = 2.0 * np.minimum(np.arange(d), d - 1 - np.arange(d))
    if n < d:
        tent = np.interp((np.arange(n) + 0.5) * d / n - 0.5, np.arange(d), tent)
    return tent / tent.max() if tent.max() > 0 else tent


def documented_mask(height, width):
    d = max(height, width)
    return np.outer(_profile(height, d), _profile(width, d))


def _middle(n):
    return [n // 2] if n % 2 else [n // 2 - 1, n // 2]


def check_documented_mask(mask):
    mask = np.asarray(mask)
    height, width = mask.shape
    np.testing.assert_allclose(mask, documented_mask(height, width), rtol=0, atol=1e-6)
    if max(height, width) <= 2:
        assert (mask == 0).all()
        return
    # maximum exactly 1.0, at the middle row(s) and column(s): all 1 up to rounding
    assert mask.max() == 1.0 and mask.min() == 0.0
    centre = np.zeros(mask.shape, bool)
    centre[np.ix_(_middle(height), _middle(width))] = True
    assert (np.isclose(mask, 1.0, rtol=0, atol=1e-6) == centre).all()
    assert (mask[centre] == 1.0).any()
    # zeros: exactly the first and last lines across the longer side
    zeros = np.zeros(mask.shape, bool)
    if width >= height:
        zeros[:, [0, -1]] = True
    if height >= width:
        zeros[[0, -1], :] = True
    assert ((mask == 0) == zeros).all()
