"""Torch transforms: presets, random affine, crop, roll, blur, alpha compositing,
composition, the centre-weighted mask, normalisation filters and enhancement.

Random transforms are checked against a few lines of plain torch/numpy run under the
same seed: equal outputs and an equal generator state afterwards pin the draws, their
order and their ranges."""
import inspect
import math
import re

import numpy as np
import pytest
import torch
import torch.nn.functional
import torchvision.transforms
import torchvision.transforms.functional as TF
from torchvision.transforms import GaussianBlur, RandomResizedCrop
from torchvision.transforms.functional import InterpolationMode, affine

from support.mask_reference import check_documented_mask
import tarn_ox.vision.transforms as T

CH = (slice(None), slice(0, 3))  # image channels of a (N, 4, H, W) batch
AL = (slice(None), slice(3, 4))  # its alpha channel, axis kept
NO_ALPHA = (slice(None), slice(3, None))  # addresses nothing in a 3-channel batch


# ---------------------------------------------------------------- plain-torch references

def ref_random_transform(x, h, w, degrees=0, translate=(0, 0), scale=(1, 1),
                         interpolation=InterpolationMode.BILINEAR):
    angle = torch.randint(-degrees, degrees, (1,)).item() if degrees != 0 else 0
    u1, u2, u3 = torch.rand(1), torch.rand(1), torch.rand(1)
    tfx = affine(x, angle=angle, translate=[h * u1 * translate[0], w * u2 * translate[1]],
                 scale=scale[0] + u3 * (scale[1] - scale[0]), shear=0,
                 interpolation=interpolation, fill=0)
    if x.sum() == 0:
        return tfx
    flat = x.detach().reshape(x.shape[0], -1)
    bgd = flat[:, torch.randperm(flat.shape[1])].reshape(x.shape)
    return torch.where(tfx.mean(1, keepdim=True) == 0, bgd, tfx)


def ref_roll(x, h, w, translate=0.2):
    u1, u2 = np.random.uniform(-1, 1), np.random.uniform(-1, 1)
    return torch.roll(x, shifts=[int(h * translate * u1), int(w * translate * u2)], dims=[2, 3])


def ref_random_crop(x, h, w, scale=(0.6, 0.8)):
    return RandomResizedCrop([h, w], scale=scale, ratio=(1, 1), antialias=True)(x)


def ref_add_alpha(x, sigmoid=False):
    img = x[CH]
    if img.min() == img.max():
        bgd = torch.rand_like(img)
    else:
        flat = img.detach().reshape(img.shape[0], -1)
        bgd = flat[:, torch.randperm(flat.shape[1])].reshape(img.shape)
    op = torch.sigmoid(x[AL]) if sigmoid else torch.clamp(x[AL], 0, 1)
    return img * op + bgd * (1 - op)


def same_draws(fn, ref, seed=0):
    """Run fn and ref from the same seed; return both results and the generators' states."""
    torch.manual_seed(seed)
    np.random.seed(seed)
    got = fn()
    after = torch.get_rng_state(), np.random.get_state()[1].copy()
    torch.manual_seed(seed)
    np.random.seed(seed)
    want = ref()
    return got, want, after, (torch.get_rng_state(), np.random.get_state()[1].copy())


def assert_reproduces(fn, ref, seed=0):
    got, want, (t1, n1), (t2, n2) = same_draws(fn, ref, seed)
    torch.testing.assert_close(got, want, rtol=0, atol=0)
    assert torch.equal(t1, t2) and np.array_equal(n1, n2), "different number of random draws"


@pytest.fixture
def batch():
    torch.manual_seed(123)
    return torch.rand(2, 3, 12, 10)


# ---------------------------------------------------------------- module surface

PUBLIC = ["torch", "Normalize", "GaussianBlur", "RandomResizedCrop", "affine", "InterpolationMode", "F",
          "np", "blur", "get_transforms", "random_crop", "roll", "random_transform", "sigmoid",
          "add_alpha", "get_mask", "compose", "normalise", "normalise_each", "p_sigmoid",
          "img_normalise", "enhance", "equalise_channels"]


def test_star_import_takes_exactly_the_public_names_in_order():
    assert [n for n in vars(T) if not n.startswith("_")] == PUBLIC
    ns = {}
    exec("from tarn_ox.vision.transforms import *", ns)
    assert sorted(n for n in ns if n != "__builtins__") == sorted(PUBLIC)


@pytest.mark.parametrize("name, obj", [
    ("torch", torch), ("Normalize", torchvision.transforms.Normalize), ("GaussianBlur", GaussianBlur),
    ("RandomResizedCrop", RandomResizedCrop), ("affine", affine), ("InterpolationMode", InterpolationMode),
    ("F", torch.nn.functional), ("np", np),
])
def test_imported_names_are_the_library_objects(name, obj):
    assert getattr(T, name) is obj


@pytest.mark.parametrize("name, signature", [
    ("blur", "(x, ks=3, sigma=1)"),
    ("get_transforms", "(transf, height, width, channel_slice, alpha_slice, alpha=False)"),
    ("random_crop", "(height, width, scale=(0.6, 0.8))"),
    ("roll", "(height, width, translate=0.2)"),
    ("random_transform", "(height, width, degrees=0, translate=(0, 0), scale=(1, 1), "
                         "interpolation=<InterpolationMode.BILINEAR: 'bilinear'>)"),
    ("sigmoid", "(x)"),
    ("add_alpha", "(channel_slice, alpha_slice, sigmoid=False)"),
    ("get_mask", "(height, width)"),
    ("compose", "(transforms)"),
    ("normalise", "(x)"),
    ("normalise_each", "(x)"),
    ("p_sigmoid", "(x, k=10, x0=0.5)"),
    ("img_normalise", "(mean=(0.485, 0.456, 0.406), std=(0.229, 0.224, 0.225))"),
    ("enhance", "(channel_slice, alpha_slice, channel, equalise=0.5, omit_alpha=True, alpha_only=False)"),
    ("equalise_channels", "(image_batch)"),
])
def test_signatures(name, signature):
    fn = getattr(T, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ == "tarn_ox.vision.transforms"


def test_interpolation_default_is_the_enum_member():
    default = inspect.signature(T.random_transform).parameters["interpolation"].default
    assert default is InterpolationMode.BILINEAR


@pytest.mark.parametrize("factory, args", [
    ("random_crop", (8, 8)), ("roll", (8, 8)), ("random_transform", (8, 8)), ("add_alpha", (CH, AL)),
    ("compose", (None,)), ("img_normalise", ()), ("enhance", (CH, AL, 1)),
])
def test_factories_return_one_argument_inner(factory, args):
    inner = getattr(T, factory)(*args)
    qual = f"{factory}.<locals>.inner"
    assert (inner.__name__, inner.__qualname__) == ("inner", qual)
    assert repr(inner).startswith(f"<function {qual} at 0x")
    with pytest.raises(TypeError, match=rf"^{re.escape(qual)}\(\) takes 1 positional argument but 2 were given$"):
        inner(1, 2)
    with pytest.raises(TypeError, match=rf"^{re.escape(qual)}\(\) missing 1 required positional argument: 'x'$"):
        inner()


@pytest.mark.parametrize("call, message", [
    (lambda: T.get_mask(1), "get_mask() missing 1 required positional argument: 'width'"),
    (lambda: T.blur(), "blur() missing 1 required positional argument: 'x'"),
    (lambda: T.add_alpha(1, 2, 3, 4), "add_alpha() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: T.enhance(1, 2), "enhance() missing 1 required positional argument: 'channel'"),
])
def test_argument_count_errors_name_the_function(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


# ---------------------------------------------------------------- presets

AFFINE_PRESETS = {
    "s": dict(degrees=5, translate=(0.05, 0.05), scale=(0.95, 1.05)),
    "m": dict(degrees=10, translate=(0.05, 0.05), scale=(0.9, 1.1)),
    "l": dict(degrees=20, translate=(0.1, 0.1), scale=(0.8, 1.2)),
    "xl": dict(degrees=30, translate=(0.2, 0.2), scale=(0.7, 1.3)),
    "shift": dict(translate=(0.2, 0.2)),
    "shift_scale": dict(translate=(0.2, 0.2), scale=(0.8, 1.2)),
}
PRESET_REFS = {k: (lambda kw: lambda x, h, w: ref_random_transform(x, h, w, **kw))(kw)
               for k, kw in AFFINE_PRESETS.items()}
PRESET_REFS["roll"] = lambda x, h, w: ref_roll(x, h, w, 0.2)
PRESET_REFS["random_crop"] = ref_random_crop
FACTORY_OF = {**{k: "random_transform" for k in AFFINE_PRESETS}, "roll": "roll", "random_crop": "random_crop"}


@pytest.mark.parametrize("key", list(PRESET_REFS))
@pytest.mark.parametrize("alpha", [False, True])
def test_presets_build_their_transform(key, alpha):
    lst = T.get_transforms(key, 12, 10, CH, AL, alpha)
    names = [f.__qualname__ for f in lst]
    assert names == ["add_alpha.<locals>.inner"] * alpha + [f"{FACTORY_OF[key]}.<locals>.inner"]
    x = torch.rand(2, 3, 14, 11)
    x[:, :, 0, :] = 0  # a black row: refilled by the affine presets even where it stays in place
    assert_reproduces(lambda: lst[-1](x), lambda: PRESET_REFS[key](x, 12, 10), seed=7)


@pytest.mark.parametrize("key, alpha, expected", [
    ("nope", False, []),
    ("nope", True, ["add_alpha.<locals>.inner"]),
    ("S", False, []),
])
def test_unknown_preset_adds_nothing(key, alpha, expected):
    assert [f.__qualname__ for f in T.get_transforms(key, 8, 8, CH, AL, alpha=alpha)] == expected


def test_get_transforms_builds_new_objects_each_call():
    a, b = T.get_transforms("s", 8, 8, CH, AL, True), T.get_transforms("s", 8, 8, CH, AL, True)
    assert a is not b and all(f is not g for f, g in zip(a, b))


def test_alpha_preset_head_composites_with_clamped_opacity():
    x = torch.rand(2, 4, 6, 6)
    head = T.get_transforms("roll", 6, 6, CH, AL, alpha=True)[0]
    assert_reproduces(lambda: head(x), lambda: ref_add_alpha(x))


# ---------------------------------------------------------------- random affine

@pytest.mark.parametrize("kwargs", [
    dict(),
    dict(degrees=3),
    dict(degrees=45, translate=(0.3, 0.1), scale=(0.5, 0.7)),
    dict(translate=(0.5, 0.5), interpolation=InterpolationMode.NEAREST),
])
def test_random_transform_reproduces_plain_torch(batch, kwargs):
    fn = T.random_transform(12, 10, **kwargs)
    assert_reproduces(lambda: fn(batch), lambda: ref_random_transform(batch, 12, 10, **kwargs), seed=3)


def test_random_transform_zero_batch_draws_no_permutation():
    x = torch.zeros(1, 3, 8, 8)
    torch.manual_seed(1)
    out = T.random_transform(8, 8, translate=(0.2, 0.2))(x)
    after = torch.rand(1)
    torch.manual_seed(1)
    torch.rand(3)  # the three uniform draws, no randint (degrees 0), no randperm
    assert torch.equal(out, x) and torch.equal(after, torch.rand(1))


def test_refill_replaces_zero_mean_pixels_and_cuts_their_gradient():
    x = torch.rand(2, 3, 5, 5) + 0.5
    x[:, :, 1, 1] = 0                                   # black pixel, kept in place by the warp
    x[:, :, 2, 3] = torch.tensor([1.0, -1.0, 0.0])      # channels cancel out
    x.requires_grad_(True)
    torch.manual_seed(0)
    out = T.random_transform(5, 5)(x)                   # identity geometry
    torch.manual_seed(0)
    torch.rand(3)
    perm = torch.randperm(75)
    bgd = x.detach().reshape(2, -1)[:, perm].reshape(x.shape)
    refilled = torch.zeros(1, 1, 5, 5, dtype=torch.bool)
    refilled[..., 1, 1] = refilled[..., 2, 3] = True
    refilled = refilled.expand_as(x)
    assert torch.equal(out[refilled], bgd[refilled])
    torch.testing.assert_close(out[~refilled], x[~refilled])
    out.sum().backward()
    torch.testing.assert_close(x.grad, (~refilled).float())


def test_random_transform_leaves_input_unchanged(batch):
    before = batch.clone()
    T.random_transform(12, 10, degrees=10, translate=(0.2, 0.2))(batch)
    assert torch.equal(batch, before)


# ---------------------------------------------------------------- crop and roll

@pytest.mark.parametrize("h, w, scale, shape", [
    (8, 6, (0.6, 0.8), (2, 3, 30, 20)),
    (5, 5, (0.2, 0.3), (1, 4, 9, 17)),
])
def test_random_crop_reproduces_torchvision(h, w, scale, shape):
    x = torch.rand(shape)
    fn = T.random_crop(h, w, scale)
    got, *_ = same_draws(lambda: fn(x), lambda: None)
    assert got.shape == shape[:2] + (h, w)
    assert_reproduces(lambda: fn(x), lambda: ref_random_crop(x, h, w, scale))


@pytest.mark.parametrize("h, w, translate", [
    (12, 10, 0.2), (40, 30, 0.5), (12, 10, 0), (4, 30, 0.2), (100, 100, 3.0),
])
def test_roll_reproduces_numpy_draws(batch, h, w, translate):
    fn = T.roll(h, w, translate)
    for seed in range(5):
        assert_reproduces(lambda: fn(batch), lambda: ref_roll(batch, h, w, translate), seed=seed)


def test_roll_small_products_never_shift(batch):
    fn = T.roll(4, 30, 0.2)  # 4 * 0.2 < 1: rows stay
    for _ in range(20):
        out = fn(batch)
        assert any(torch.equal(out, torch.roll(batch, s, dims=3)) for s in range(-6, 7))


# ---------------------------------------------------------------- blur

def test_blur_default_kernel_weights():
    x = torch.zeros(1, 1, 5, 5)
    x[0, 0, 2, 2] = 1
    out = T.blur(x)[0, 0, 1:4, 1:4]
    expected = torch.tensor([[0.075114, 0.123841, 0.075114],
                             [0.123841, 0.20418, 0.123841],
                             [0.075114, 0.123841, 0.075114]])
    torch.testing.assert_close(out, expected, atol=1e-6, rtol=0)


@pytest.mark.parametrize("ks, sigma, kernel", [(3, 1, 3), (4, 1, 5), (4, 0.7, 5), (1, 2.0, 1), (7, 1.5, 7)])
def test_blur_matches_torchvision_with_odd_kernel(batch, ks, sigma, kernel):
    assert_reproduces(lambda: T.blur(batch, ks, sigma), lambda: GaussianBlur(kernel, sigma=sigma)(batch))
    if kernel == 1:
        assert torch.equal(T.blur(batch, ks, sigma), batch)


def test_blur_keeps_constant_image_constant():
    x = torch.full((1, 2, 6, 6), 0.3)
    torch.testing.assert_close(T.blur(x, 5, 2.0), x)


# ---------------------------------------------------------------- alpha compositing

@pytest.mark.parametrize("constant", [False, True])
@pytest.mark.parametrize("sigmoid", [False, True])
def test_add_alpha_reproduces_plain_torch(constant, sigmoid):
    torch.manual_seed(5)
    x = torch.rand(3, 4, 6, 7) * 4 - 2  # alpha beyond [0, 1] on both sides
    if constant:
        x[CH] = 0.25
    fn = T.add_alpha(CH, AL, sigmoid)
    assert_reproduces(lambda: fn(x), lambda: ref_add_alpha(x, sigmoid), seed=11)
    assert fn(x).shape == (3, 3, 6, 7)


@pytest.mark.parametrize("alpha, sigmoid, expect", [
    (0.0, False, "background"), (-3.0, False, "background"),
    (1.0, False, "image"), (2.0, False, "image"),
    (0.0, True, "mean"),
])
def test_add_alpha_opacity(alpha, sigmoid, expect):
    x = torch.rand(2, 4, 5, 5)
    x[AL] = alpha
    torch.manual_seed(2)
    out = T.add_alpha(CH, AL, sigmoid)(x)
    torch.manual_seed(2)
    perm = torch.randperm(75)
    bgd = x[CH].reshape(2, -1)[:, perm].reshape(2, 3, 5, 5)
    want = {"background": bgd, "image": x[CH], "mean": (x[CH] + bgd) / 2}[expect]
    torch.testing.assert_close(out, want)


def test_add_alpha_transparent_batch_keeps_each_items_values():
    x = torch.rand(3, 4, 4, 4)
    x[1] = x[0]
    x[AL] = 0
    out = T.add_alpha(CH, AL)(x)
    for i in range(3):
        assert torch.equal(out[i].flatten().sort().values, x[i, :3].flatten().sort().values)
    assert torch.equal(out[0], out[1])


def test_add_alpha_mixed_batch_shuffles_even_the_constant_item():
    x = torch.rand(2, 4, 4, 4)
    x[0, :3] = 0.5
    x[AL] = 0
    out = T.add_alpha(CH, AL)(x)
    assert torch.all(out[0] == 0.5)


def test_add_alpha_gradients_reach_image_and_alpha():
    x = torch.rand(2, 4, 5, 5) * 1.4 - 0.2
    x1 = x.clone().requires_grad_(True)
    x2 = x.clone().requires_grad_(True)
    torch.manual_seed(9)
    T.add_alpha(CH, AL)(x1).pow(2).sum().backward()
    torch.manual_seed(9)
    ref_add_alpha(x2).pow(2).sum().backward()
    torch.testing.assert_close(x1.grad, x2.grad)
    assert x1.grad[CH].abs().sum() > 0 and x1.grad[AL].abs().sum() > 0


def test_add_alpha_draws_new_background_each_call():
    x = torch.rand(1, 4, 6, 6)
    x[AL] = 0
    fn = T.add_alpha(CH, AL)
    assert not torch.equal(fn(x), fn(x))


# ---------------------------------------------------------------- compose

@pytest.mark.parametrize("transforms", [None, [], ()])
def test_compose_of_nothing_returns_its_argument(transforms):
    obj = object()
    assert T.compose(transforms)(obj) is obj


def test_compose_applies_in_order_and_sees_later_changes():
    fs = [lambda v: v + [1], lambda v: v + [2]]
    fn = T.compose(fs)
    assert fn([0]) == [0, 1, 2]
    fs.append(lambda v: v * 2)
    assert fn([0]) == [0, 1, 2, 0, 1, 2]


def test_compose_refuses_non_iterable_when_called():
    fn = T.compose(5)
    with pytest.raises(TypeError):
        fn(1)


# ---------------------------------------------------------------- mask

NEAR1 = 1 - 1e-6  # values just below 1 round to 1 in float32
MASKS = {
    (1, 1): [[0.0]],
    (2, 2): [[0, 0], [0, 0]],
    (3, 3): [[0, 0, 0], [0, 1, 0], [0, 0, 0]],
    (5, 5): [[0, 0, 0, 0, 0], [0, 0.25, 0.5, 0.25, 0], [0, 0.5, 1, 0.5, 0], [0, 0.25, 0.5, 0.25, 0],
             [0, 0, 0, 0, 0]],
    (6, 6): [[0, 0, 0, 0, 0, 0], [0, .25, .5, .5, .25, 0], [0, .5, 1, 1, .5, 0], [0, .5, 1, 1, .5, 0],
             [0, .25, .5, .5, .25, 0], [0, 0, 0, 0, 0, 0]],
    (2, 4): [[0, 1, 1, 0], [0, 1, 1, 0]],
    (4, 2): [[0, 0], [1, 1], [1, 1], [0, 0]],
    (3, 5): [[0, 1 / 12, 1 / 6, 1 / 12, 0], [0, 0.5, 1, 0.5, 0], [0, 1 / 12, 1 / 6, 1 / 12, 0]],
}


@pytest.mark.parametrize("size", list(MASKS))
def test_get_mask_values(size):
    mask = T.get_mask(*size)
    assert mask.shape == size and mask.dtype == torch.float32 and mask.device.type == "cpu"
    assert not mask.requires_grad
    torch.testing.assert_close(mask, torch.tensor(MASKS[size], dtype=torch.float32), atol=1e-6, rtol=0)


def test_get_mask_peak_is_below_one_before_rounding():
    mask = T.get_mask(3, 3)
    assert mask[1, 1].item() == pytest.approx(4 / (4 + 1e-8), abs=1e-7)
    assert float(mask.min()) == 0.0


@pytest.mark.parametrize("size", [(1, 2), (3, 3), (7, 7), (8, 8), (6, 10), (10, 6), (5, 9), (1, 10), (3, 2),
                                  (224, 224)])
def test_get_mask_is_what_its_help_says(size):
    check_documented_mask(T.get_mask(*size).numpy())


def test_get_mask_matches_its_construction_for_odd_sizes():
    h, w = 7, 20
    p = 2 * torch.minimum(torch.arange(w), w - 1 - torch.arange(w))
    m = torch.nn.functional.interpolate(torch.outer(p, p)[None, None].float(), size=[h, w], mode="bilinear")[0, 0]
    torch.testing.assert_close(T.get_mask(h, w), (m - m.min()) / (m.max() - m.min() + 1e-8))


# ---------------------------------------------------------------- sigmoid and normalisation

def test_normalise_scales_whole_tensor_with_constant_extremes():
    x = (torch.rand(2, 3, 4, 4) * 5 - 1).requires_grad_(True)
    out = T.normalise(x)
    r = (x.max() - x.min()).item()
    torch.testing.assert_close(out, (x - x.min()) / (r + 1e-8))
    out.sum().backward()
    torch.testing.assert_close(x.grad, torch.full_like(x, 1 / (r + 1e-8)))


@pytest.mark.parametrize("x, expected", [
    (torch.full((2, 3), 7.0), torch.zeros(2, 3)),
    (torch.tensor([0.0, 1.0, 1.0, 0.0]), torch.tensor([0.0, 1.0, 1.0, 0.0])),
])
def test_normalise_worked_values(x, expected):
    assert torch.equal(T.normalise(x), expected)


def test_normalise_each_scales_items_independently():
    x = torch.rand(3, 2, 4, 4) * torch.tensor([1.0, 10.0, 0.0]).view(3, 1, 1, 1)
    out = T.normalise_each(x)
    assert out.shape == x.shape
    for i in range(3):
        torch.testing.assert_close(out[i], T.normalise(x[i]))
    assert torch.equal(out[2], torch.zeros_like(out[2]))
    torch.testing.assert_close(T.normalise_each(x[:1]), T.normalise(x[:1]))


def test_normalise_each_of_nothing_is_refused():
    with pytest.raises(RuntimeError):
        T.normalise_each(torch.zeros(0, 3))


@pytest.mark.parametrize("call, expected", [
    (lambda: T.p_sigmoid(torch.tensor(0.5)), 0.5),
    (lambda: T.p_sigmoid(torch.tensor(0.6)), 1 / (1 + math.exp(-1))),
    (lambda: T.p_sigmoid(torch.tensor(1.0), 2, 0), 1 / (1 + math.exp(-2))),
    (lambda: T.p_sigmoid(torch.tensor(0.0), x0=-1.0, k=1), 1 / (1 + math.exp(-1))),
    (lambda: T.sigmoid(torch.tensor(0.0)), 0.5),
    (lambda: T.sigmoid(torch.tensor(2.0)), 1 / (1 + math.exp(-2))),
])
def test_sigmoids(call, expected):
    assert call().item() == pytest.approx(expected, rel=1e-6)


@pytest.mark.parametrize("shape", [(2, 3, 4, 5), (3, 4, 5)])
def test_img_normalise_standardises_channel_axis(shape):
    mean, std = (0.485, 0.456, 0.406), (0.229, 0.224, 0.225)
    m, s = torch.tensor(mean).view(3, 1, 1), torch.tensor(std).view(3, 1, 1)
    x = m.expand(shape).clone()
    x[..., 0, 0] += s[:, 0, 0]
    out = T.img_normalise()(x)
    expected = torch.zeros(shape)
    expected[..., 0, 0] = 1
    torch.testing.assert_close(out, expected)
    torch.testing.assert_close(T.img_normalise([0.5] * 3, [2.0] * 3)(x), (x - 0.5) / 2)


# ---------------------------------------------------------------- channel equalisation and enhancement

def test_equalise_channels_worked_example():
    out = T.equalise_channels(torch.tensor([5.0, 1, 3, 2]).view(1, 1, 2, 2))
    assert torch.equal(out, torch.tensor([0.75, 0, 0.5, 0.25]).view(1, 1, 2, 2))


@pytest.mark.parametrize("make", [
    lambda: torch.rand(2, 3, 4, 5, requires_grad=True),
    lambda: torch.randint(0, 3, (2, 3, 4, 5)),     # many ties, integer input
    lambda: torch.full((1, 2, 3, 3), 4.0),
])
def test_equalise_channels_gives_each_rank_once(make):
    x = make()
    out = T.equalise_channels(x)
    b, c, h, w = x.shape
    assert out.dtype == torch.float32 and out.shape == x.shape and not out.requires_grad
    want = torch.arange(h * w, dtype=torch.float32) / (h * w)
    assert torch.equal(out.reshape(b, c, -1).sort(dim=2).values, want.expand(b, c, -1))
    # ranks follow the values (ties excepted)
    flat, ranks = x.detach().reshape(b, c, -1), out.reshape(b, c, -1)
    assert torch.all((flat[..., :, None] < flat[..., None, :]) <= (ranks[..., :, None] < ranks[..., None, :]))


def test_equalise_channels_ranks_channels_independently():
    x = torch.rand(2, 3, 4, 4)
    y = x.clone()
    y[1, 2] = torch.rand(4, 4) * 100
    a, b = T.equalise_channels(x), T.equalise_channels(y)
    keep = torch.ones(2, 3, dtype=torch.bool)
    keep[1, 2] = False
    assert torch.equal(a[keep], b[keep])


@pytest.mark.parametrize("shape", [(2, 2, 2), (1, 1, 2, 2, 2)])
def test_equalise_channels_refuses_other_ranks_like_unpacking(shape):
    try:
        B, C, H, W = torch.zeros(shape).shape
    except ValueError as e:
        expected = str(e)
    with pytest.raises(ValueError) as err:
        T.equalise_channels(torch.zeros(shape))
    assert str(err.value) == expected


def ref_enhance(x, part, w):
    out = x.clone()
    sel = {"image": CH, "alpha": AL, "all": (slice(None),)}[part]
    v = x[sel]
    out[sel] = T.equalise_channels(v) * w + T.normalise_each(v) * (1 - w)
    return out


@pytest.mark.parametrize("alpha_slice, omit_alpha, alpha_only, part", [
    (AL, True, False, "image"),
    (AL, True, True, "image"),       # omit_alpha wins
    (AL, False, True, "alpha"),
    (AL, False, False, "all"),
])
@pytest.mark.parametrize("w", [0.5, 1, 0.25])
def test_enhance_blends_the_selected_part(alpha_slice, omit_alpha, alpha_only, part, w):
    x = (torch.rand(2, 4, 5, 5) * 3).requires_grad_(True)
    before = x.detach().clone()
    out = T.enhance(CH, alpha_slice, 1, w, omit_alpha, alpha_only)(x)
    torch.testing.assert_close(out, ref_enhance(x.detach(), part, w))
    assert not out.requires_grad and torch.equal(x.detach(), before)
    sel = {"image": CH, "alpha": AL, "all": (slice(None),)}[part]
    assert out[sel].min() >= 0 and out[sel].max() <= 1
    untouched = {"image": AL, "alpha": CH, "all": (slice(0, 0),)}[part]
    assert torch.equal(out[untouched], before[untouched])


@pytest.mark.parametrize("flags", [(True, False), (False, True), (False, False)])
def test_enhance_without_alpha_enhances_everything(flags):
    x = torch.rand(2, 3, 4, 4)
    out = T.enhance(CH, NO_ALPHA, 1, 0.5, *flags)(x)
    torch.testing.assert_close(out, T.equalise_channels(x) * 0.5 + T.normalise_each(x) * 0.5)


@pytest.mark.parametrize("w", [0, 0.0])
def test_enhance_with_zero_weight_returns_the_input_itself(w, monkeypatch):
    monkeypatch.setattr(T, "equalise_channels", None)
    x = torch.rand(1, 4, 3, 3, requires_grad=True)
    assert T.enhance(CH, AL, 1, w)(x) is x



def test_enhance_evaluates_the_blend_in_order(monkeypatch):
    calls = []

    class Weight:
        __hash__ = None

        def __eq__(self, other):
            return False

        def __rmul__(self, other):
            calls.append("times weight")
            return other * 0.5

        def __rsub__(self, other):
            calls.append("one minus weight")
            return 0.5

    for name in ("equalise_channels", "normalise_each"):
        monkeypatch.setattr(T, name, (lambda n, f: lambda v: (calls.append(n), f(v))[1])(name, getattr(T, name)))
    T.enhance(CH, AL, 1, Weight())(torch.rand(1, 4, 3, 3))
    assert calls == ["equalise_channels", "times weight", "normalise_each", "one minus weight"]


def test_self_reference_is_a_recursion_error_not_a_crash():
    ts = []
    f = T.compose(ts)
    ts.append(f)
    with pytest.raises(RecursionError):
        f(torch.zeros(1, 3, 4, 4))
    ts.clear()
    g = T.roll(4, 4)
    for _ in range(300_000):
        g = T.roll(g, 8)
    del g  # a deep chain of closures is freed without deep recursion
