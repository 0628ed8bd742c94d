"""Where the gradient blur finds an item's channels, as both generators read it.

    from support.blur_layout import moved_channel_axis

    moved_channel_axis(config.vision_config, item_axes=4, own_axis=1)   # torch: 3 for channel_ix 3 or -1
    blurred = spy_on_blur(monkeypatch, generation)                     # [(gradient shape, ks), ...]

The plain renderings of the generators use it beside their blur: a gradient whose
channels are not at the blur's own axis (torch 1, tensorflow 3) has them moved there
and back, so the blur acts on height and width wherever ``channel_ix`` puts them.
"""

import numpy as np


def channel_axis(channel_ix):
    """The axis of a four-axis batch, batch first, that ``channel_ix`` names for the
    channels: 1, 2 or 3 (3.0 counts as 3, -1 counts from the end); None for the batch
    axis, an axis past either end, or a value that is no whole number."""
    if isinstance(channel_ix, np.generic):
        channel_ix = channel_ix.item()
    if isinstance(channel_ix, float) and channel_ix.is_integer():
        channel_ix = int(channel_ix)
    if not isinstance(channel_ix, int) or not -4 <= channel_ix < 4:
        return None
    axis = channel_ix % 4
    return axis if axis != 0 else None


def moved_channel_axis(vision_config, item_axes, own_axis):
    """The axis holding the channels of an item with ``item_axes`` axes, when it is
    another than the blur's ``own_axis``; None when the gradient is blurred as it is
    (``channel_ix`` missing, naming ``own_axis`` or no channel axis, or items that have
    not four axes)."""
    axis = channel_axis(getattr(vision_config, "channel_ix", None))
    return axis if item_axes == 4 and axis != own_axis else None


def spy_on_blur(monkeypatch, module):
    """Substitutes ``module.blur`` by one that records the gradient's shape and the kernel
    size of every call before it blurs; returns the record, a list of (shape, ks)."""
    calls, real_blur = [], module.blur

    def blur(x, ks, sigma):
        calls.append((tuple(x.shape), ks))
        return real_blur(x, ks=ks, sigma=sigma)

    monkeypatch.setattr(module, "blur", blur)
    return calls
