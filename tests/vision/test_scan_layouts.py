"""The window scan reads the saliency map and the per-axis interpolation weights from host
arrays, got through the module's `np.ascontiguousarray` at call time. Whatever array comes
back there, the windows and results are those of the tensor formula: an array that is not
one C-ordered block of the expected element type and shape is not read as one."""
import numpy as np
import pytest
import tensorflow as tf
import torch

from support import perturb_reference, saliency_reference
from support.run_config import make_config, target_mask
from tarn_ox.vision import perturb_flow, saliency


def decoy(c):
    """Other values where a reader that ignores strides would look."""
    return np.random.RandomState(c.size).rand(*c.shape).astype(c.dtype) * 8 - 2


def reversed_view(c):
    # the values of c on negative strides; after its first element in memory lies the decoy
    memory = np.concatenate([c.ravel()[::-1], decoy(c).ravel()])
    return memory[:c.size][::-1].reshape(c.shape)


def every_other(c):
    both = np.stack([c, decoy(c)], axis=-1)
    return both[..., 0]


def zero_stride(c):
    return np.lib.stride_tricks.as_strided(decoy(c), c.shape, (0,) * c.ndim)


def last_axis_first(c):
    # one C-ordered block, but of another shape
    return np.ascontiguousarray(np.moveaxis(c, -1, 0))


LAYOUTS = {
    "reversed": reversed_view,
    "fortran order": np.asfortranarray,
    "every other element": every_other,
    "zero stride": zero_stride,
    "byte-swapped": lambda c: c.astype(c.dtype.newbyteorder()),
    "other shape": last_axis_first,
}


class Numpy:
    """numpy, with `ascontiguousarray` handing back `layout(...)` of the true result for the
    map (four axes) or for the weight tables (two axes)."""

    def __init__(self, layout, which):
        self.layout, self.axes = layout, 4 if which == "map" else 2

    def ascontiguousarray(self, a):
        c = np.ascontiguousarray(a)
        if c.ndim != self.axes:
            return c
        out = self.layout(c)
        assert out.shape == c.shape or self.layout is last_axis_first
        return out

    def __getattr__(self, name):
        return getattr(np, name)


class Oracle:
    """On a zero image perturbed with a substrate of ones, drops each class's score by a
    value drawn for the replaced rectangle; records the rectangles in call order."""

    trainable = True

    def __init__(self, backend, seed):
        self.backend, self.seed, self.rects = backend, seed, []

    def to(self, device):
        return self

    def eval(self):
        return self

    def __call__(self, x):
        x = np.asarray(x.detach() if self.backend == "torch" else x)
        if x.shape[0] != 1:  # blended images
            out = np.repeat(x.mean((1, 2, 3))[:, None], 3, 1)
        elif not x[0, 0].any():  # the unperturbed image
            out = np.full((1, 3), 3.0)
        else:
            on = np.argwhere(x[0, 0] != 0)
            rect = (int(on[:, 0].min()), int(on[:, 0].max()) + 1, int(on[:, 1].min()), int(on[:, 1].max()) + 1)
            self.rects.append(rect)
            out = 3.0 - np.random.RandomState(hash((self.seed,) + rect) % 2 ** 32).rand(1, 3)
        out = out.astype(np.float32)
        return torch.from_numpy(out) if self.backend == "torch" else tf.constant(out)


class Journal:
    """Stands in for the run journal."""

    def update(self, *args):
        pass

    def verbose_log(self, *args, **kwargs):
        pass


BACKENDS = {
    "torch": (saliency, saliency_reference.reference_hierarchical_perturbation, torch.ones),
    "tensorflow": (perturb_flow, perturb_reference.reference_hierarchical_perturbation, tf.ones),
}


def run(backend, fn, seed, mode):
    config = make_config(vision={"target_classes": [[1], [2]], "target_class_ix": [1, 2], "max_steps": 12})
    model = Oracle(backend, seed)
    ones = BACKENDS[backend][2]
    out = fn(config, model, target_mask(config), np.zeros((1, 3, 32, 32), np.float32),
             substrate=ones((1, 3, 32, 32)), threshold_mode=mode, logger=Journal())
    return [np.asarray(o) for o in out[:2]], model.rects


@pytest.mark.parametrize("which", ["map", "weights"])
@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_any_host_layout_gives_the_windows_of_the_tensor_formula(monkeypatch, backend, layout, which):
    module, reference, _ = BACKENDS[backend]
    monkeypatch.setattr(module, "tqdm", lambda it, **options: it)
    for seed, mode in [(0, "mid-range"), (1, "var")]:
        theirs = run(backend, reference, seed, mode)
        monkeypatch.setattr(module, "np", Numpy(layout, which))
        ours = run(backend, module.hierarchical_perturbation, seed, mode)
        monkeypatch.setattr(module, "np", np)
        assert ours[1] == theirs[1], mode  # the same windows, evaluated in the same order
        for a, b in zip(ours[0], theirs[0]):
            np.testing.assert_array_equal(a, b)


class Counting:
    """Delegates to `inner`, counting the calls of its function `name`."""

    def __init__(self, inner, name):
        self.inner, self.name, self.calls = inner, name, 0

    def __getattr__(self, attr):
        found = getattr(self.inner, attr)
        if attr != self.name:
            return found

        def counted(*args, **kwargs):
            self.calls += 1
            return found(*args, **kwargs)
        return counted


class Replaced:
    """Delegates to `inner`, with the given attributes replaced."""

    def __init__(self, inner, **replaced):
        self.inner, self.replaced = inner, replaced

    def __getattr__(self, attr):
        return self.replaced[attr] if attr in self.replaced else getattr(self.inner, attr)


@pytest.fixture
def default_dtype(request):
    before = torch.get_default_dtype()
    torch.set_default_dtype(request.param)
    yield request.param
    torch.set_default_dtype(before)


@pytest.mark.parametrize("backend, default_dtype", [("torch", torch.float32), ("torch", torch.float64),
                                                    ("tensorflow", torch.float32)], indirect=["default_dtype"])
def test_c_ordered_buffers_are_read_and_others_scored_by_the_tensor_formula(monkeypatch, backend, default_dtype):
    """The scan reads the buffers numpy hands back as they are: beyond the one scaling per
    evaluated window, the tensor formula's scaling then runs for the weight tables and a few
    near-ties, where a strided map has it run for every window scored."""
    module, _, _ = BACKENDS[backend]
    monkeypatch.setattr(module, "tqdm", lambda it, **options: it)
    if backend == "torch":
        scaling = Counting(saliency.F, "interpolate")
        monkeypatch.setattr(module, "F", scaling)
    else:
        scaling = Counting(tf.image, "resize")
        monkeypatch.setattr(module, "tf", Replaced(tf, image=scaling))
    extra = {}
    for name, numpy in [("read", np), ("strided", Numpy(every_other, "map"))]:
        monkeypatch.setattr(module, "np", numpy)
        scaling.calls = 0
        evaluated = len(run(backend, module.hierarchical_perturbation, 0, "mid-range")[1])
        extra[name] = scaling.calls - evaluated
    assert extra["strided"] > 10 * max(extra["read"], 1), extra
