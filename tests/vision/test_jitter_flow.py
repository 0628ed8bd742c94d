import inspect
import json
import math
import os
import random
import subprocess
import sys
import types

import numpy as np
import pytest
import tensorflow as tf

from support.mask_reference import check_documented_mask
from tarn_ox.vision import jitter_flow as jf

GraphFunction = tf.types.experimental.PolymorphicFunction
IMG = np.s_[..., :3]
ALPHA = np.s_[..., 3:]


def rng_batch(shape, seed=0, low=0.0, high=1.0):
    return np.random.default_rng(seed).uniform(low, high, size=shape).astype(np.float32)


def tensor(values):
    return tf.constant(np.asarray(values, dtype=np.float32))


# ---------------------------------------------------------------- module as a whole

def test_public_names_in_definition_order():
    names = [k for k in vars(jf) if not k.startswith("_")]
    assert names == [
        "tf", "np", "gaussian_kernel", "blur", "get_transforms", "random_crop", "roll", "random_transform",
        "sigmoid", "add_alpha", "get_mask", "compose", "normalise", "normalise_each", "p_sigmoid",
        "img_normalise", "enhance", "equalise_channels",
    ]
    assert jf.tf is tf and jf.np is np


@pytest.mark.parametrize(
    "name, signature, compiled",
    [
        ("gaussian_kernel", "(kernel_size, sigma)", True),
        ("blur", "(x, ks=3, sigma=1.0)", True),
        ("get_transforms", "(transf, height, width, channel_slice, alpha_slice, alpha=False)", False),
        ("random_crop", "(height, width, scale_min=0.6, scale_max=0.8)", False),
        ("roll", "(height, width, translate=0.2)", False),
        ("random_transform", "(height, width, rotation=0, translate=0, scale=0, channel_dim=3)", False),
        ("sigmoid", "(x)", True),
        ("add_alpha", "(channel_slice, alpha_slice, sigmoid=False)", False),
        ("get_mask", "(height, width)", False),
        ("compose", "(transforms)", False),
        ("normalise", "(x)", True),
        ("normalise_each", "(x)", True),
        ("p_sigmoid", "(x, c=4)", True),
        ("img_normalise", "(mean=(0.485, 0.456, 0.406), std=(0.229, 0.224, 0.225))", False),
        ("enhance", "(channel_slice, alpha_slice, channel, equalise=0.5, omit_alpha=True, alpha_only=False)", False),
        ("equalise_channels", "(image_batch)", False),
    ],
)
def test_signatures_and_import_time_compilation(name, signature, compiled):
    fn = getattr(jf, name)
    assert str(inspect.signature(fn)) == signature
    assert isinstance(fn, GraphFunction) is compiled
    assert fn.__name__ == name and fn.__module__ == "tarn_ox.vision.jitter_flow"


@pytest.mark.parametrize(
    "factory, args",
    [
        ("random_crop", (6, 6)),
        ("roll", (8, 8)),
        ("random_transform", (8, 8)),
        ("add_alpha", (IMG, ALPHA)),
        ("img_normalise", ((0.1, 0.2, 0.3, 0.4), (1.0, 2.0, 3.0, 4.0))),
        ("enhance", (IMG, ALPHA, -1)),
    ],
)
def test_every_factory_call_makes_a_graph_function_with_its_own_traces(factory, args):
    first = getattr(jf, factory)(*args)
    second = getattr(jf, factory)(*args)
    assert isinstance(first, GraphFunction) and first is not second
    assert (first.__name__, first.__qualname__) == ("inner", f"{factory}.<locals>.inner")
    x = rng_batch((1, 8, 8, 4))
    first(x)
    first(x)
    assert first.experimental_get_tracing_count() == 1
    assert second.experimental_get_tracing_count() == 0


def test_compose_is_not_compiled():
    inner = jf.compose([])
    assert not isinstance(inner, GraphFunction)
    assert inner.__qualname__ == "compose.<locals>.inner"


def test_import_and_use_log_no_warnings(tmp_path):
    code = r"""
import json, logging, warnings
import numpy as np
import tensorflow as tf
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.getLogger("tensorflow").setLevel(logging.DEBUG)
logging.getLogger("tensorflow").addHandler(Keep(level=logging.WARNING))
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    from tarn_ox.vision import jitter_flow as jf
    x = np.random.default_rng(0).uniform(size=(2, 8, 8, 4)).astype(np.float32)
    jf.blur(x); jf.gaussian_kernel(3, 1.0); jf.sigmoid(x); jf.p_sigmoid(x)
    jf.normalise(x); jf.normalise_each(x); jf.get_mask(5, 4); jf.equalise_channels(x)
    for _ in range(6):
        for t in jf.get_transforms("m", 8, 8, np.s_[..., :3], np.s_[..., 3:], True):
            t(x)
        jf.roll(8, 8)(x); jf.random_crop(8, 8)(x); jf.enhance(np.s_[..., :3], np.s_[..., 3:], -1)(x)
        jf.img_normalise((0, 0, 0, 0), (1, 1, 1, 1))(x); jf.compose([jf.roll(8, 8)])(x)
print(json.dumps({"logs": records, "warnings": [str(w.message) for w in caught]}))
"""
    package_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(jf.__file__))))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    assert seen["logs"] == []
    assert seen["warnings"] == []
    assert "AutoGraph" not in done.stderr + done.stdout


# ---------------------------------------------------------------- presets and random affine

@pytest.mark.parametrize(
    "key, alpha, expected",
    [
        ("s", False, [("random_transform", {"rotation": 0.05, "translate": 0.05, "scale": 0.05})]),
        ("m", False, [("random_transform", {"rotation": 0.1, "translate": 0.05, "scale": 0.1})]),
        ("l", False, [("random_transform", {"rotation": 0.2, "translate": 0.1, "scale": 0.2})]),
        ("xl", False, [("random_transform", {"rotation": 0.2, "translate": 0.2, "scale": 0.2})]),
        ("shift", False, [("random_transform", {"translate": 0.2})]),
        ("shift_scale", False, [("random_transform", {"translate": 0.2, "scale": 0.2})]),
        ("roll", False, [("roll", {"translate": 0.2})]),
        ("random_crop", False, [("random_crop", {})]),
        ("nothing", False, []),
        ("nothing", True, [("add_alpha", None)]),
        ("roll", 1, [("add_alpha", None), ("roll", {"translate": 0.2})]),
        ("xl", "", [("random_transform", {"rotation": 0.2, "translate": 0.2, "scale": 0.2})]),
    ],
)
def test_get_transforms_builds_the_preset_list(monkeypatch, key, alpha, expected):
    calls = []

    def recorder(name):
        def record(*args, **kwargs):
            calls.append((name, args, kwargs))
            return name
        return record

    for name in ("random_transform", "roll", "random_crop", "add_alpha"):
        monkeypatch.setattr(jf, name, recorder(name))
    result = jf.get_transforms(key, 12, 16, IMG, ALPHA, alpha)
    assert result == [name for name, _ in expected]
    want = [(n, (IMG, ALPHA), {}) if kw is None else (n, (12, 16), kw) for n, kw in expected]
    assert calls == want
    for (_, _, got), (_, kw) in zip(calls, expected):
        assert all(type(got[k]) is type(v) for k, v in (kw or {}).items())


def test_get_transforms_returns_new_compiled_transforms():
    first = jf.get_transforms("roll", 8, 8, IMG, ALPHA, alpha=True)
    second = jf.get_transforms("roll", 8, 8, IMG, ALPHA, alpha=True)
    assert [t.__qualname__ for t in first] == ["add_alpha.<locals>.inner", "roll.<locals>.inner"]
    assert all(a is not b for a, b in zip(first, second))


def test_random_transform_builds_and_applies_the_keras_layers_in_order(monkeypatch):
    events = []

    def layer(kind):
        def build(**kwargs):
            events.append(("build", kind, kwargs))

            def apply(x, **call_kwargs):
                events.append(("call", kind, call_kwargs))
                return x
            return apply
        return build

    preprocessing = types.SimpleNamespace(
        **{k: layer(k) for k in ("RandomZoom", "RandomTranslation", "RandomRotation")})
    monkeypatch.setattr(tf.keras.layers, "experimental", types.SimpleNamespace(preprocessing=preprocessing),
                        raising=False)
    inner = jf.random_transform(8, 8, rotation=0.3, translate=0.1, scale=0.2)
    common = {"fill_mode": "constant", "interpolation": "bilinear"}
    assert events == [
        ("build", "RandomZoom", {"height_factor": 0.2, "width_factor": 0.2, **common}),
        ("build", "RandomTranslation", {"height_factor": 0.1, "width_factor": 0.1, **common}),
        ("build", "RandomRotation", {"factor": 0.3, **common}),
    ]
    del events[:]
    inner(rng_batch((1, 8, 8, 3)))
    assert events == [("call", k, {"training": True}) for k in ("RandomRotation", "RandomZoom", "RandomTranslation")]


def test_random_transform_reproduces_the_keras_layers_then_refills():
    x = rng_batch((2, 9, 11, 3), seed=1, low=0.5)
    random.seed(3)  # keras draws the layers' own seeds from python's generator
    y = jf.random_transform(9, 11, rotation=0.1, translate=0.5, scale=0.15)(x).numpy()
    random.seed(3)
    L = tf.keras.layers
    zoom = L.RandomZoom(height_factor=0.15, width_factor=0.15, fill_mode="constant", interpolation="bilinear")
    shift = L.RandomTranslation(height_factor=0.5, width_factor=0.5, fill_mode="constant", interpolation="bilinear")
    rotate = L.RandomRotation(factor=0.1, fill_mode="constant", interpolation="bilinear")
    reference = shift(zoom(rotate(x, training=True), training=True), training=True).numpy()
    emptied = reference.mean(axis=-1) == 0
    assert 0 < emptied.mean() < 1
    np.testing.assert_array_equal(y[~emptied], reference[~emptied])
    for b in range(2):  # refilled pixels hold values of their own item
        assert np.isin(y[b][emptied[b]], x[b]).all()


def test_random_transform_refill_is_decided_on_every_call():
    inner = jf.random_transform(6, 6)  # identity geometry: only zero-mean pixels change
    x = rng_batch((2, 6, 6, 3), seed=2, low=0.1)
    x[:, 2, 3, :] = 0
    x[0, 4, 1, :] = [0.5, -0.5, 0.0]  # channels cancel out: refilled too
    zeros = np.zeros_like(x)
    np.testing.assert_array_equal(inner(zeros).numpy(), zeros)
    y = inner(x).numpy()
    refilled = x.mean(axis=-1) == 0
    np.testing.assert_array_equal(y[~refilled], x[~refilled])
    assert (y[refilled] != x[refilled]).any() and np.isin(y[refilled], x).all()
    np.testing.assert_array_equal(inner(zeros).numpy(), zeros)
    assert inner.experimental_get_tracing_count() == 1


def test_random_transform_gradient_reaches_x_only_through_the_warp():
    inner = jf.random_transform(5, 5)
    x = tf.Variable(rng_batch((1, 5, 5, 2), seed=3, low=0.2))
    x[0, 1, 1].assign([0.0, 0.0])
    with tf.GradientTape() as tape:
        y = inner(x)
    grad = tape.gradient(y, x).numpy()
    expected = np.ones((1, 5, 5, 2), np.float32)
    expected[0, 1, 1] = 0
    np.testing.assert_array_equal(grad, expected)


# ---------------------------------------------------------------- crop, roll, kernel and blur

def reference_kernel(size, sigma):
    offsets = np.arange(-size // 2 + 1, size // 2 + 1, dtype=np.float64)
    xx, yy = np.meshgrid(offsets, offsets)
    k = np.exp(-(xx ** 2 + yy ** 2) / (2.0 * sigma ** 2))
    return k / k.sum()


@pytest.mark.parametrize("size, sigma", [(3, 1.0), (4, 1.0), (5, 0.8), (1, 2.0)])
def test_gaussian_kernel(size, sigma):
    k = jf.gaussian_kernel(size, sigma)
    assert k.dtype == tf.float32
    np.testing.assert_allclose(k.numpy(), reference_kernel(size, sigma), rtol=1e-5, atol=1e-7)


def test_gaussian_kernel_worked_values():
    k = jf.gaussian_kernel(3, 1.0).numpy()
    np.testing.assert_allclose(k[[0, 0, 1], [0, 1, 1]], [0.075114, 0.123841, 0.20418], atol=5e-7)


@pytest.mark.parametrize(
    "ks, sigma, dtype",
    [(3, 1.0, np.float32), (4, 1.0, np.float32), (5, 0.8, np.float64), (np.int32(5), np.int32(5) / 6, np.float32)],
)
def test_blur_is_a_zero_padded_depthwise_gaussian(ks, sigma, dtype):
    x = rng_batch((2, 7, 9, 3), seed=4).astype(dtype)
    y = jf.blur(x, ks, sigma)
    assert y.dtype == dtype and y.shape == x.shape
    k = tf.constant(reference_kernel(int(ks), float(sigma))[:, :, None, None], dtype=dtype)
    reference = tf.concat([tf.nn.conv2d(x[..., c:c + 1], k, strides=1, padding="SAME") for c in range(3)], axis=-1)
    np.testing.assert_allclose(y.numpy(), reference.numpy(), rtol=1e-5, atol=1e-6)


def test_blur_defaults_edges_and_identity():
    ones = np.ones((1, 5, 5, 2), np.float32)
    y = jf.blur(ones).numpy()
    assert y[0, 2, 2, 0] == pytest.approx(1.0) and y[0, 0, 0, 0] == pytest.approx(0.20418 + 2 * 0.123841 + 0.075114,
                                                                                    abs=1e-5)
    x = rng_batch((1, 5, 5, 2), seed=5)
    np.testing.assert_allclose(jf.blur(x, ks=1).numpy(), x, rtol=1e-6)
    v = tf.Variable(x)
    with tf.GradientTape() as tape:
        s = tf.reduce_sum(jf.blur(v))
    assert np.abs(tape.gradient(s, v).numpy()).min() > 0


def test_random_crop_full_scale_is_a_plain_resize():
    x = rng_batch((2, 10, 14, 3), seed=6)
    y = jf.random_crop(5, 6, 1.0, 1.0)(x)
    reference = tf.image.resize(x, [5, 6], method="bilinear", antialias=True)
    np.testing.assert_allclose(y.numpy(), reference.numpy(), rtol=1e-6, atol=1e-6)


def test_random_crop_keeps_aspect_ratio_and_one_offset_per_batch():
    x = rng_batch((3, 8, 12, 2), seed=7)
    inner = jf.random_crop(4, 6, scale_min=0.5, scale_max=0.5)  # 4 x 6 crop, resized to its own size
    for _ in range(3):
        y = inner(x).numpy()
        windows = [(i, j) for i in range(5) for j in range(7) if np.allclose(y, x[:, i:i + 4, j:j + 6], atol=1e-6)]
        assert len(windows) == 1
    assert jf.random_crop(7, 9)(x).shape == (3, 7, 9, 2)


def test_roll_draws_its_shifts_with_numpy_while_tracing():
    x = rng_batch((2, 8, 10, 1), seed=8)
    np.random.seed(11)
    u = np.random.uniform(-1, 1, size=4)
    np.random.seed(11)
    inner = jf.roll(8, 10, translate=0.5)
    first = inner(x).numpy()
    shifts = [int(8 * 0.5 * u[0]), int(10 * 0.5 * u[1])]
    np.testing.assert_array_equal(first, tf.roll(x, shifts, axis=[1, 2]).numpy())
    before = np.random.get_state()
    np.testing.assert_array_equal(inner(x).numpy(), first)  # replayed: same shifts, no draw
    after = np.random.get_state()
    assert before[2] == after[2] and (before[1] == after[1]).all()
    other = rng_batch((1, 8, 10, 1), seed=9)  # new signature: traced anew with the next two draws
    shifts = [int(8 * 0.5 * u[2]), int(10 * 0.5 * u[3])]
    np.testing.assert_array_equal(inner(other).numpy(), tf.roll(other, shifts, axis=[1, 2]).numpy())


def found_shift(x, y):
    _, height, width, _ = x.shape
    return next((r, c) for r in range(height) for c in range(width) if np.array_equal(np.roll(x, (r, c), (1, 2)), y))


@pytest.mark.parametrize("height, width, translate", [(8, 8, 0), (4, 40, 0.2), (40, 4, 0.2), (10, 10, 0.35)])
def test_roll_shifts_stay_within_the_truncated_range(height, width, translate):
    x = rng_batch((1, height, width, 1), seed=10)
    np.random.seed(5)
    shifts = [found_shift(x, jf.roll(height, width, translate)(x).numpy()) for _ in range(8)]
    limits = (int(height * translate), int(width * translate))
    for shift in shifts:
        for s, size, limit in zip(shift, (height, width), limits):
            assert min(s, size - s) <= limit  # |shift| <= floor(size * translate), modulo the size
    if max(limits) > 0:
        assert any(shift != (0, 0) for shift in shifts)


# ---------------------------------------------------------------- alpha compositing and composition

def alpha_batch(alpha, seed=12, constant=None):
    x = rng_batch((2, 4, 5, 4), seed=seed)
    x[1, ..., :3] = x[0, ..., :3]  # two equal items
    if constant is not None:
        x[..., :3] = constant
    x[..., 3] = alpha
    return x


def is_item_permutation(out, img):
    return all(np.allclose(np.sort(o.ravel()), np.sort(i.ravel())) for o, i in zip(out, img))


@pytest.mark.parametrize(
    "alpha, use_sigmoid, expect",
    [
        (1.0, False, "image"),
        (2.0, False, "image"),
        (0.0, False, "shuffled"),
        (-3.0, False, "shuffled"),
        (0.0, True, "half"),
    ],
)
def test_add_alpha_composites_over_a_shuffled_copy(alpha, use_sigmoid, expect):
    x = alpha_batch(alpha)
    out = jf.add_alpha(IMG, ALPHA, use_sigmoid)(x).numpy()
    img = x[..., :3]
    assert out.shape == (2, 4, 5, 3)
    if expect == "image":
        np.testing.assert_array_equal(out, img)
        return
    background = 2 * out - img if expect == "half" else out
    assert is_item_permutation(background, img)
    np.testing.assert_allclose(background[0], background[1])  # one permutation for the batch
    assert not np.allclose(background, img)


def test_add_alpha_constant_test_is_a_graph_conditional_on_the_whole_batch():
    inner = jf.add_alpha(IMG, ALPHA)
    x = alpha_batch(0.0)
    assert is_item_permutation(inner(x).numpy(), x[..., :3])
    constant = alpha_batch(0.0, constant=0.25)
    noise = inner(constant).numpy()  # same trace, noise branch
    assert inner.experimental_get_tracing_count() == 1
    assert ((noise >= 0) & (noise < 1)).all() and np.unique(noise).size > 100
    mixed = alpha_batch(0.0)
    mixed[0, ..., :3] = 0.25  # one constant item does not make the batch constant
    out = inner(mixed).numpy()
    np.testing.assert_array_equal(out[0], np.full_like(out[0], 0.25))


def test_add_alpha_gradients_reach_image_and_opacity_only():
    x = alpha_batch(0.3)
    x[0, 0, 0, 3] = 2.0  # clamped: no gradient
    v = tf.Variable(x)
    with tf.GradientTape() as tape:
        out = jf.add_alpha(IMG, ALPHA)(v)
    grad = tape.gradient(out, v).numpy()
    opacity = np.clip(x[..., 3:], 0, 1)
    background = (out.numpy() - x[..., :3] * opacity) / np.where(opacity < 1, 1 - opacity, 1)
    np.testing.assert_allclose(grad[..., :3], np.broadcast_to(opacity, grad[..., :3].shape), rtol=1e-6)
    expected_alpha = (x[..., :3] - background).sum(-1)
    expected_alpha[0, 0, 0] = 0
    np.testing.assert_allclose(grad[..., 3], expected_alpha, rtol=1e-4, atol=1e-5)


def test_compose_chains_the_live_list():
    x = tensor([1.0, 2.0])
    assert jf.compose(None)(x) is x and jf.compose([])(x) is x
    steps = [lambda t: t + 1, lambda t: t * 3]
    inner = jf.compose(steps)
    np.testing.assert_array_equal(inner(x).numpy(), [6, 9])
    steps.append(jf.sigmoid)
    np.testing.assert_allclose(inner(x).numpy(), 1 / (1 + np.exp(-np.array([6.0, 9.0]))), rtol=1e-6)
    with pytest.raises(TypeError):
        jf.compose(5)(x)


# ---------------------------------------------------------------- centre-weighted mask

ALMOST_ONE = 4 / (4 + 1e-8)


@pytest.mark.parametrize(
    "height, width, expected",
    [
        (1, 1, [[0]]),
        (2, 2, [[0, 0], [0, 0]]),
        (3, 3, [[0, 0, 0], [0, ALMOST_ONE, 0], [0, 0, 0]]),
        (5, 5, [[0] * 5, [0, 0.25, 0.5, 0.25, 0], [0, 0.5, 1, 0.5, 0], [0, 0.25, 0.5, 0.25, 0], [0] * 5]),
        (6, 6, None),
        (2, 4, [[0, 1, 1, 0], [0, 1, 1, 0]]),
        (4, 2, [[0, 0], [1, 1], [1, 1], [0, 0]]),
        (3, 5, [[0, 1 / 12, 1 / 6, 1 / 12, 0], [0, 0.5, 1, 0.5, 0], [0, 1 / 12, 1 / 6, 1 / 12, 0]]),
    ],
)
def test_get_mask_worked_values(height, width, expected):
    mask = jf.get_mask(height, width)
    assert mask.shape == (height, width) and mask.dtype == tf.float32
    if expected is None:  # 6 x 6: profile [0, 2, 4, 4, 2, 0]
        profile = np.array([0, 2, 4, 4, 2, 0]) / 4
        expected = np.outer(profile, profile)
    np.testing.assert_allclose(mask.numpy(), expected, atol=1e-6)
    assert mask.numpy().min() == 0


@pytest.mark.parametrize("size", [(1, 2), (3, 3), (7, 7), (8, 8), (6, 10), (10, 6), (5, 9), (1, 10), (3, 2),
                                  (224, 224)])
def test_get_mask_is_what_its_help_says(size):
    check_documented_mask(jf.get_mask(*size).numpy())


@pytest.mark.parametrize("height, width", [(1, 1), (3, 5), (5, 3), (6, 6), (7, 4), (13, 9), (16, 16)])
def test_get_mask_agrees_with_the_torch_twin(height, width):
    try:
        from tarn_ox.vision import transforms
    except ImportError as e:
        pytest.skip(f"torch transforms module not importable here: {e}")
    np.testing.assert_allclose(jf.get_mask(height, width).numpy(), transforms.get_mask(height, width).numpy(),
                               atol=1e-6)


# ---------------------------------------------------------------- sigmoid and normalisation

@pytest.mark.parametrize(
    "call, values, expected",
    [
        (lambda x: jf.sigmoid(x), [0.0, 2.0, -1.0], 1 / (1 + np.exp(-np.array([0.0, 2.0, -1.0])))),
        (lambda x: jf.p_sigmoid(x), [0.0, 0.5], [0.5, 1 / (1 + math.exp(-2))]),
        (lambda x: jf.p_sigmoid(x, c=10), [0.0, 0.1], [0.5, 1 / (1 + math.exp(-1))]),
        (lambda x: jf.normalise(x), [3.0, 3.0, 3.0], [0.0, 0.0, 0.0]),
        (lambda x: jf.normalise(x), [-250.0, -250.0], [0.0, 0.0]),
        (lambda x: jf.normalise(x), [1000.0, 1000.5, 1001.0], [0.0, 0.5, 1.0]),
        (lambda x: jf.normalise(x), [0.0, 1.0, 1.0, 0.0], [0.0, 1.0, 1.0, 0.0]),
        (lambda x: jf.normalise(x), [[2.0, 4.0], [6.0, 10.0]], [[0.0, 0.25], [0.5, 1.0]]),
        (lambda x: jf.normalise_each(x), [[2.0, 4.0], [6.0, 10.0]], [[0.0, 1.0], [0.0, 1.0]]),
        (lambda x: jf.normalise_each(x), [[5.0, 5.0], [1.0, 3.0], [3.0, 1.0]], [[0.0, 0.0], [0.0, 1.0], [1.0, 0.0]]),
        (lambda x: jf.img_normalise()(x), [[0.485, 0.456, 0.406], [0.714, 0.68, 0.631]], [[0, 0, 0], [1, 1, 1]]),
        (lambda x: jf.img_normalise((1.0, 2.0), [2.0, 4.0])(x), [[3.0, 2.0], [1.0, 10.0]], [[1.0, 0.0], [0.0, 2.0]]),
    ],
)
def test_filters(call, values, expected):
    np.testing.assert_allclose(call(tensor(values)).numpy(), expected, rtol=1e-5, atol=1e-6)


def test_normalise_extremes_carry_no_gradient():
    x = tf.Variable(rng_batch((2, 3, 3, 2), seed=13, low=-2.0, high=5.0))
    with tf.GradientTape() as tape:
        s = tf.reduce_sum(jf.normalise(x))
    value_range = float(tf.reduce_max(x) - tf.reduce_min(x))
    np.testing.assert_allclose(tape.gradient(s, x).numpy(), 1 / (value_range + 1e-8), rtol=1e-6)


def test_normalise_each_scales_items_on_their_own():
    x = rng_batch((3, 4, 4, 2), seed=14, low=-1.0, high=3.0)
    x[1] = 0.5
    y = jf.normalise_each(x).numpy()
    for item, out in zip(x, y):
        np.testing.assert_allclose(out, (item - item.min()) / (item.max() - item.min() + 1e-8), atol=1e-6)


# ---------------------------------------------------------------- equalisation and enhancement

def np_equalise(batch):
    b, h, w, c = batch.shape
    rows = batch.transpose(0, 3, 1, 2).reshape(b, c, h * w)
    ranks = rows.argsort(-1).argsort(-1) / (h * w)
    return ranks.reshape(b, c, h, w).transpose(0, 2, 3, 1).astype(np.float32)


def np_normalise_each(batch):
    axes = tuple(range(1, batch.ndim))
    low, high = batch.min(axis=axes, keepdims=True), batch.max(axis=axes, keepdims=True)
    return (batch - low) / (high - low + 1e-8)


def test_equalise_channels_ranks_each_channel_of_each_image():
    worked = np.array([5, 1, 3, 2], np.float32).reshape(1, 2, 2, 1)
    np.testing.assert_array_equal(jf.equalise_channels(worked).numpy().ravel(), [0.75, 0, 0.5, 0.25])
    x = rng_batch((2, 3, 4, 3), seed=15)
    x[1, ..., 2] = 7.0  # ties still get every rank once
    y = jf.equalise_channels(x).numpy()
    assert y.dtype == np.float32
    for b in range(2):
        for c in range(3):
            np.testing.assert_allclose(np.sort(y[b, ..., c].ravel()), np.arange(12) / 12)
    keep = [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1)]
    for b, c in keep:
        np.testing.assert_array_equal(y[b, ..., c], np_equalise(x)[b, ..., c])


@pytest.mark.parametrize(
    "shape, message",
    [((2, 2, 2), "not enough values to unpack (expected 4, got 3)"), ((1, 2, 2, 2, 1), "too many values to unpack")],
)
def test_equalise_channels_needs_four_axes(shape, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        jf.equalise_channels(np.zeros(shape, np.float32))


def blend(part, weight):
    return np_equalise(part) * weight + np_normalise_each(part) * (1 - weight)


@pytest.mark.parametrize(
    "channels, args, kwargs, expected",
    [
        (4, (IMG, ALPHA, -1), {}, lambda x: np.concatenate([blend(x[..., :3], 0.5), x[..., 3:]], -1)),
        (4, (IMG, ALPHA, 3), {"omit_alpha": True, "alpha_only": True},
         lambda x: np.concatenate([blend(x[..., :3], 0.5), x[..., 3:]], -1)),
        (4, (IMG, ALPHA, -1), {"omit_alpha": False, "alpha_only": True},
         lambda x: np.concatenate([x[..., :3], blend(x[..., 3:], 0.5)], -1)),
        (4, (IMG, ALPHA, -1), {"omit_alpha": False}, lambda x: blend(x, 0.5)),
        (3, (IMG, ALPHA, -1), {"alpha_only": True}, lambda x: blend(x, 0.5)),
        (4, (np.s_[..., 1:], np.s_[..., :1], -1), {},
         lambda x: np.concatenate([blend(x[..., 1:], 0.5), x[..., :1]], -1)),
        (4, (IMG, ALPHA, -1), {"equalise": 1}, lambda x: np.concatenate([np_equalise(x[..., :3]), x[..., 3:]], -1)),
        (4, (IMG, ALPHA, -1), {"equalise": 0.2}, lambda x: np.concatenate([blend(x[..., :3], 0.2), x[..., 3:]], -1)),
        (4, (IMG, ALPHA, -1), {"equalise": 0.0}, lambda x: x),
        (4, (IMG, ALPHA, -1), {"equalise": 0}, lambda x: x),
    ],
)
def test_enhance(channels, args, kwargs, expected):
    x = rng_batch((2, 4, 5, channels), seed=16, low=-2.0, high=2.0)
    y = jf.enhance(*args, **kwargs)(x).numpy()
    np.testing.assert_allclose(y, expected(x), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize(
    "make",
    [
        lambda: jf.roll(6, 6, 0.5),
        lambda: jf.random_crop(4, 4),
        lambda: jf.img_normalise((0.1, 0.2, 0.3), (0.5, 0.5, 0.5)),
        lambda: jf.sigmoid,
        lambda: jf.p_sigmoid,
        lambda: jf.normalise_each,
    ],
)
def test_gradient_flows_through(make):
    v = tf.Variable(rng_batch((2, 6, 6, 3), seed=18))
    with tf.GradientTape() as tape:
        s = tf.reduce_sum(make()(v) ** 2)
    grad = tape.gradient(s, v)
    assert grad is not None and np.count_nonzero(grad.numpy()) > 0


def test_enhance_and_equalise_cut_the_gradient():
    v = tf.Variable(rng_batch((1, 4, 4, 4), seed=17))
    with tf.GradientTape(persistent=True) as tape:
        enhanced = tf.reduce_sum(jf.enhance(IMG, ALPHA, -1)(v))
        equalised = tf.reduce_sum(jf.equalise_channels(v))
    assert tape.gradient(enhanced, v) is None and tape.gradient(equalised, v) is None
