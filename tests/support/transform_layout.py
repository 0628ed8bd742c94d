"""A caller's own transform, for the layout tests of both generators' transforms.

    from support.transform_layout import CallersTransform

    seen = []
    transforms = get_transforms("s", 16, 16, None, None) + [CallersTransform(seen)]
    # ... a run ...
    seen                                        # the shape of every batch it was given

Where ``channel_ix`` puts a batch's channels elsewhere than the backend's own place, the
generators move them there and back around the package's own layout-bound transforms; a
transform of the caller's own runs on the batch as given. This one is as odd an object as
a caller may pass: it has no ``__qualname__`` and refuses every attribute read on it, so
telling it apart from the package's must read nothing of it.
"""


class CallersTransform:
    """Records the shape of each batch it is given and hands the batch back unchanged."""

    def __init__(self, seen):
        object.__setattr__(self, "_seen", seen)

    def __getattribute__(self, name):
        raise RuntimeError(f"a caller's transform was read for {name!r}")

    def __call__(self, x):
        object.__getattribute__(self, "_seen").append(tuple(x.shape))
        return x
