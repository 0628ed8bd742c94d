import contextlib
import inspect
import pathlib
import re
import weakref

import numpy as np
import pytest
import torch
from PIL import Image

from support import saliency_reference
from support.fresh_python import run_json
from support.outcomes import settle
from support.run_config import make_config, target_mask
from support.saliency_reference import reference_hierarchical_perturbation, select_windows
from support.tiny_models import tiny_cnn
from support.threads import torch_threads
from tarn_ox.vision import saliency

hp = saliency.hierarchical_perturbation


@pytest.fixture(autouse=True, scope="module")
def one_thread():
    """Window-sized model calls are tiny: one thread keeps them quick on a busy machine."""
    with torch_threads(1):
        yield


class Journal:
    """Stands in for the run journal: records every call and whether gradients were tracked."""

    def __init__(self):
        self.calls = []

    def update(self, *args):
        self.calls.append(("update", args))

    def verbose_log(self, step, logits, probs, losses, lrs, transformed_input, post_proc,
                    post_proc_alpha_collapsed, orig_logits, final=False):
        self.calls.append(("verbose_log", step, final, [logits, probs, transformed_input, post_proc,
                                                        post_proc_alpha_collapsed],
                           (losses, list(lrs), orig_logits), torch.is_grad_enabled()))

    def logs(self):
        return [c for c in self.calls if c[0] == "verbose_log"]

    def steps(self):
        return [(c[1], c[2]) for c in self.logs()]


class Counted(torch.nn.Module):
    """Wraps a model; records the batch size of every call and whether gradients were on."""

    def __init__(self, inner):
        super().__init__()
        self.inner = inner
        self.batches = []
        self.grad = []

    def forward(self, x):
        self.batches.append(x.shape[0])
        self.grad.append(torch.is_grad_enabled())
        return self.inner(x)


class Region(torch.nn.Module):
    """Scores [0, m, -m] where m is the mean of the input over one square region."""

    def __init__(self, top=0, size=4):
        super().__init__()
        self.top, self.size = top, size
        self.weight = torch.nn.Parameter(torch.ones(()))

    def forward(self, x):
        a, b = self.top, self.top + self.size
        m = x[:, :, a:b, a:b].mean((1, 2, 3)) * self.weight
        return torch.stack([m * 0, m, -m], 1)


class Blind(torch.nn.Module):
    """Ignores its input: the same scores for every image."""

    def forward(self, x):
        return torch.tensor([[0.5, 1.0, -1.0]]).repeat(x.shape[0], 1)


class Oracle(torch.nn.Module):
    """On a zero image perturbed with a substrate of ones, knows which rectangle was
    replaced and drops each class's score by a value drawn for that rectangle; records
    the rectangles in call order. `levels` draws the drops from a few values (ties),
    otherwise they are uniform; `nan_at` makes that call return not-a-number."""

    def __init__(self, num_classes=3, seed=0, levels=None, nan_at=None):
        super().__init__()
        self.num_classes, self.seed, self.levels, self.nan_at = num_classes, seed, levels, nan_at
        self.rects, self.calls = [], 0

    def drop(self, rect):
        rng = np.random.RandomState(hash((self.seed,) + rect) % 2 ** 32)
        if self.levels is not None:
            return torch.tensor(rng.choice(self.levels, self.num_classes), dtype=torch.float32)
        return torch.tensor(rng.rand(self.num_classes), dtype=torch.float32)

    def forward(self, x):
        self.calls += 1
        if x.shape[0] != 1:  # blended images
            return x.mean((1, 2, 3))[:, None].repeat(1, self.num_classes)
        on = (x[0, 0] != 0).nonzero()
        if len(on) == 0:
            self.rects.append(None)
            out = torch.full((1, self.num_classes), 3.0)
        else:
            rect = (int(on[:, 0].min()), int(on[:, 0].max()) + 1, int(on[:, 1].min()), int(on[:, 1].max()) + 1)
            self.rects.append(rect)
            out = (3.0 - self.drop(rect))[None]
        if self.calls == self.nan_at:
            out = out * float("nan")
        return out


def config_for(rows=(1, 2), **vision):
    vision.setdefault("max_steps", 12)
    return make_config(vision={"target_classes": [[r] for r in rows], "target_class_ix": list(rows), **vision})


def quiet(monkeypatch):
    monkeypatch.setattr(saliency, "tqdm", lambda it, **options: it)


@pytest.fixture
def bars(monkeypatch):
    """Substitutes the progress bars; records (kind, first, length) per bar."""
    seen = []

    def tqdm(iterable, **options):
        values = list(iterable)
        seen.append(("scan" if values and values[0] == -1 else "eval", len(values)))
        return values

    monkeypatch.setattr(saliency, "tqdm", tqdm)
    return seen


# ---------------------------------------------------------------- against the plain rendering

def oracle_run(fn, size, seed, mask_rows=(1, 2), levels=None, mode="mid-range", interp="bilinear",
               as_tensor=False):
    config = config_for(mask_rows)
    mask = target_mask(config)
    if as_tensor:
        mask = torch.from_numpy(mask)
    model = Oracle(seed=seed, levels=levels)
    journal = Journal()
    out = fn(config, model, mask, np.zeros((1, 3, size, size), np.float32),
             substrate=torch.ones(1, 3, size, size), threshold_mode=mode, interp_mode=interp, logger=journal)
    return out, model.rects, journal


ORACLE_CASES = [
    (16, "mid-range", None, "bilinear"),
    (32, "mid-range", None, "bilinear"),
    (32, "mean", None, "bilinear"),
    (32, "var", None, "bilinear"),
    (32, "mid-range", (0.0, 1.0, 2.0), "bilinear"),   # plateaus and ties
    (32, "mean", (0.0, 0.0, 0.0, 1.0), "bilinear"),    # mostly zero: ties at 0
    (32, "var", (0.0, 1.0), "bilinear"),
    (32, "anything", (0.0, 0.5), "bicubic"),
    (20, "mid-range", None, "bicubic"),
]


@pytest.mark.parametrize("size, mode, levels, interp", ORACLE_CASES)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_same_windows_and_results_as_the_plain_rendering_on_random_and_structured_maps(
        monkeypatch, size, mode, levels, interp, seed):
    quiet(monkeypatch)
    ours = oracle_run(hp, size, seed, levels=levels, mode=mode, interp=interp)
    theirs = oracle_run(reference_hierarchical_perturbation, size, seed, levels=levels, mode=mode, interp=interp)
    assert ours[1] == theirs[1]  # the same windows, evaluated in the same order
    for a, b in zip(ours[0][:2], theirs[0][:2]):
        torch.testing.assert_close(a, b, rtol=0, atol=0)
    assert ours[2].steps() == theirs[2].steps()
    for a, b in zip(ours[2].logs(), theirs[2].logs()):
        for x, y in zip(a[3], b[3]):
            np.testing.assert_array_equal(x, y)


def test_scan_selects_what_the_tensor_formula_selects_on_many_maps(monkeypatch):
    """Steps 7 to 10 on many maps: each seed's depth-1 drops make a new map, and the
    windows of depth 2 evaluated by the module (seen through the model calls) must be the
    ones the plain rendering selects, in the same order."""
    quiet(monkeypatch)
    rng = np.random.RandomState(7)
    for trial in range(48):
        levels = [None, (0.0, 1.0), (0.0, 0.0, 1.0, 3.0), (1.0,)][trial % 4]
        mode = ["mid-range", "mean", "var"][trial // 4 % 3]
        interp = "bicubic" if trial % 5 == 0 else "bilinear"
        seed = int(rng.randint(1 << 30))
        ours = oracle_run(hp, 16, seed, levels=levels, mode=mode, interp=interp)[1]
        theirs = oracle_run(reference_hierarchical_perturbation, 16, seed, levels=levels, mode=mode,
                            interp=interp)[1]
        assert ours == theirs, (trial, levels, mode, interp)


def test_odd_weight_tables_fall_back_to_the_tensor_formula(monkeypatch):
    """A rebound interpolation that hands back weight tables of another element type than
    the map's must not be read as the map's type: every window is then scored by the
    tensor formula."""
    import torch.nn.functional as F
    from types import SimpleNamespace

    quiet(monkeypatch)

    def interpolate(input, size, mode, align_corners):
        out = F.interpolate(input, size=size, mode=mode, align_corners=align_corners)
        return out.double() if input.shape[-1] == 1 else out  # the per-axis tables in double

    monkeypatch.setattr(saliency, "F", SimpleNamespace(interpolate=interpolate))
    ours = oracle_run(hp, 16, 3, mode="mean")
    monkeypatch.undo()
    quiet(monkeypatch)
    theirs = oracle_run(reference_hierarchical_perturbation, 16, 3, mode="mean")
    assert ours[1] == theirs[1]
    torch.testing.assert_close(ours[0][0], theirs[0][0], rtol=0, atol=0)


def test_select_windows_reference_agrees_with_the_module_at_depth_one():
    # at depth 1 every map is zero: every window is selected in every mode with two rows
    zero = torch.zeros(2, 1, 16, 16)
    for mode in ("mid-range", "mean", "var"):
        chosen = select_windows(zero, 4, mode)
        assert len(chosen) == 25
        assert all(sum(flags) >= 1 for *_, flags in chosen)


CASES = {
    "mid-range noise array": dict(),
    "mean blur": dict(threshold_mode="mean", substrate="blur"),
    "var two rows fade": dict(threshold_mode="var", substrate="fade"),
    "other text caller substrate": dict(threshold_mode="whatever", substrate="tensor"),
    "grey caller substrate, one channel for all": dict(substrate="grey tensor"),
    "tensor target mask": dict(mask="tensor"),
    "bicubic": dict(interp_mode="bicubic", substrate="fade"),
    "max_depth 1": dict(max_depth=1),
    # images whose extents alone once read as channels last, each with a model made for it
    "five channels of 8 x 4": dict(shape=(1, 5, 8, 4)),
    "six channels of 5 x 4": dict(shape=(1, 6, 5, 4), threshold_mode="mean"),
    "five channels of 8 x 4 blurred": dict(shape=(1, 5, 8, 4), substrate="blur"),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_real_model_runs_match_the_plain_rendering(monkeypatch, case):
    quiet(monkeypatch)
    case = dict(case)
    config = config_for()
    mask = target_mask(config)
    if case.pop("mask", None) == "tensor":
        mask = torch.from_numpy(mask)
    shape = case.pop("shape", (1, 3, 24, 24))
    x = np.random.RandomState(3).rand(*shape).astype(np.float32)
    if case.get("substrate") in ("tensor", "grey tensor"):
        grey = case["substrate"] == "grey tensor"
        case["substrate"] = torch.from_numpy(
            np.random.RandomState(4).rand(1, 1, *shape[2:]).astype(np.float32) if grey
            else np.random.RandomState(4).rand(*shape).astype(np.float32) * 4 - 2)
    results = []
    for fn in (hp, reference_hierarchical_perturbation):
        torch.manual_seed(11)
        inner = tiny_cnn(in_channels=shape[1])
        model, journal = Counted(inner), Journal()
        out = fn(config, model, mask, x, logger=journal, **case)
        results.append((out, model.batches, journal))
    (ours, ours_calls, ours_journal), (theirs, theirs_calls, theirs_journal) = results
    assert ours_calls == theirs_calls
    torch.testing.assert_close(ours[0], theirs[0], rtol=0, atol=0)
    torch.testing.assert_close(ours[1], theirs[1], rtol=0, atol=0)
    assert ours_journal.steps() == theirs_journal.steps()
    for a, b in zip(ours_journal.logs(), theirs_journal.logs()):
        for x_, y_ in zip(a[3], b[3]):
            np.testing.assert_array_equal(x_, y_)


def test_blends_take_the_substrate_as_built_from_the_input_as_given(monkeypatch):
    # "blur" is the blur of the input as given (not of its 0..1 scaling), as a tensor of your
    # own would be used: so an input in 0..2 gives blends above 1 where the map is low.
    quiet(monkeypatch)
    config = config_for()
    x = torch.from_numpy(np.random.RandomState(3).rand(1, 3, 24, 24).astype(np.float32) * 2)
    blurred = saliency.gaussian_blur(x.clone(), [5, 5])  # kernel side int(sqrt(24)) made odd
    kept = blurred.clone()
    blends = []
    for substrate in ("blur", blurred):
        torch.manual_seed(11)
        blends.append(hp(config, tiny_cnn(), target_mask(config), x, substrate=substrate, logger=Journal())[0])
    torch.testing.assert_close(blends[0], blends[1], rtol=0, atol=0)
    assert torch.equal(blurred, kept) and blends[0].max() > 1


# ---------------------------------------------------------------- grid, depths and model calls

GRID = {  # smaller side: (starting num_cells, base_max_depth)
    4: (1, 1), 8: (1, 2), 16: (2, 2), 32: (2, 3), 64: (3, 3), 128: (3, 4), 224: (4, 4), 256: (4, 5)}


@pytest.mark.parametrize("max_depth", [-1, 2, 7])
@pytest.mark.parametrize("size", list(GRID))
def test_grid_table_depth_counts_and_model_calls(bars, size, max_depth):
    start_cells, base = GRID[size]
    depths = base if max_depth in (-1, 7) or max_depth > base else max_depth
    model = Counted(Region(top=0, size=max(1, size // 8)))
    journal = Journal()
    hp(config_for((1,)), model, target_mask(config_for((1,))), torch.ones(1, 3, size, size), substrate="fade",
       max_depth=max_depth, logger=journal)
    scans = [n for kind, n in bars if kind == "scan"]
    evals = [n for kind, n in bars if kind == "eval"]
    cells = [start_cells * 2 ** d for d in range(1, depths + 1)]
    assert scans == [c + 1 for c in cells]                      # x from -1 to num_cells - 1
    assert len(evals) == depths and evals[0] == (cells[0] + 1) ** 2  # depth 1 keeps every window
    assert model.batches == [1] + [b for n in evals for b in [1] * n + [1]]
    assert len(journal.logs()) == depths


def test_a_region_model_concentrates_the_map_and_later_depths_keep_fewer_windows(bars):
    journal = Journal()
    hp(config_for((1,)), Region(top=8, size=8), target_mask(config_for((1,))), torch.ones(1, 3, 64, 64),
       substrate="fade", logger=journal)
    scans = [n * n for kind, n in bars if kind == "scan"]
    evals = [n for kind, n in bars if kind == "eval"]
    assert evals[0] == scans[0] and all(e < s for e, s in zip(evals[1:], scans[1:]))
    n_saliency = journal.logs()[-1][3][3][0, -1]
    inside = n_saliency[8:16, 8:16].mean()
    outside = np.delete(np.delete(n_saliency, np.s_[4:20], 0), np.s_[4:20], 1).mean()
    assert inside > 0.5 and outside < 0.05
    peak = np.unravel_index(n_saliency.argmax(), n_saliency.shape)
    assert all(6 <= p <= 17 for p in peak)


def test_a_model_that_ignores_its_input_keeps_every_window_and_returns_the_substrate(bars):
    """The map stays zero, so every score and threshold is 0 and 0 >= 0 keeps every
    window at every depth; the normalised map is then 0 and the blended images are the
    substrate itself."""
    journal = Journal()
    x = torch.rand(1, 3, 32, 32)
    input_c, logits, _ = hp(config_for(), Blind(), target_mask(config_for()), x, substrate="fade", logger=journal)
    scans = [n * n for kind, n in bars if kind == "scan"]
    evals = [n for kind, n in bars if kind == "eval"]
    assert evals == scans == [25, 81, 289]
    assert torch.equal(input_c, torch.zeros(2, 3, 32, 32))
    np.testing.assert_array_equal(journal.logs()[-1][3][3][:, -1], 0)


# ---------------------------------------------------------------- the journal

def test_journal_steps_arrays_result_and_gradient_region_at_224(monkeypatch):
    quiet(monkeypatch)
    config = config_for((1,), max_steps=100)
    model = Counted(Region(top=100, size=16))
    journal = Journal()
    input_c, logits, returned = hp(config, model, target_mask(config), torch.ones(1, 3, 224, 224),
                                   substrate="fade", logger=journal)
    assert returned is journal
    assert journal.steps() == [(25, False), (50, False), (75, False), (100, True)]
    for call in journal.logs():
        logits_, probs, transformed, post_proc, collapsed = call[3]
        assert all(isinstance(a, np.ndarray) for a in call[3])
        assert logits_.shape == probs.shape == (1, 3)
        assert transformed.shape == collapsed.shape == (1, 3, 224, 224) and post_proc.shape == (1, 4, 224, 224)
        assert call[4] == (None, [0.0], None)
        assert call[5] is False  # no gradient tracking during the journal calls
    assert not any(model.grad)
    assert torch.is_grad_enabled()
    assert not input_c.requires_grad and not logits.requires_grad
    assert input_c.device.type == logits.device.type == "cpu"
    np.testing.assert_array_equal(journal.logs()[-1][3][2], input_c.numpy())
    np.testing.assert_array_equal(journal.logs()[-1][3][0], logits.numpy())


def test_a_depth_that_selects_nothing_ends_the_run_and_the_closing_call_repeats_the_last_depth(bars):
    # a not-a-number drop in the second depth makes every later score undefined
    journal = Journal()
    model = Oracle(nan_at=1 + 25 + 1 + 3)
    config = config_for(max_steps=9)
    input_c, logits, _ = hp(config, model, target_mask(config), np.zeros((1, 3, 32, 32), np.float32),
                            substrate=torch.ones(1, 3, 32, 32), logger=journal)
    assert journal.steps() == [(3, False), (6, False), (6, True)]
    assert [kind for kind, _ in bars] == ["scan", "eval", "scan", "eval", "scan"]
    second, closing = journal.logs()[1], journal.logs()[2]
    for a, b in zip(second[3], closing[3]):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(closing[3][0], logits.numpy())


def test_journal_is_built_with_the_seven_arguments_and_a_real_journal_writes_files(monkeypatch, in_tmp):
    quiet(monkeypatch)
    built = []
    real = saliency.Logger

    class Recorded(real):
        def __init__(self, *args):
            built.append(args)
            super().__init__(*args)

    monkeypatch.setattr(saliency, "Logger", Recorded)
    config = config_for()
    mask = target_mask(config)
    _, _, logger = hp(config, tiny_cnn(), mask, np.random.rand(1, 3, 16, 16), base_classes=[0],
                      type="isolation")
    assert isinstance(logger, Recorded)
    ((c, m, objectives, transforms, base_classes, base_class_ix, type_),) = built
    assert c is config and m is mask and objectives == [] and base_classes == [0]
    assert len(transforms) == 1 and isinstance(transforms[0], torch.nn.Identity)
    assert (base_class_ix, type_) == (0, "isolation")
    names = sorted(p.name for p in (in_tmp / "tarn_files").glob("*.png"))
    assert "isolation_6_0_base_goldfish_target_goldfish.png" in names  # depth 1 of 2, max_steps 12


def test_sample_isolations_are_numbered_apart_so_none_replaces_anothers_files(monkeypatch, in_tmp):
    quiet(monkeypatch)
    config = config_for((0, 1, 2))
    journal, paths = None, []
    for _ in range(2):  # one depth: the closing call writes one file per target row
        _, _, journal = hp(config, tiny_cnn(), target_mask(config), torch.rand(1, 3, 8, 8), type="sample_isolation",
                           max_depth=1, logger=journal)
        _, rows = journal.get_table()
        paths.append([row[-1] for row in rows])
    written = sorted(f"tarn_files/{p.name}" for p in (in_tmp / "tarn_files").glob("*.png"))
    assert sorted(paths[0] + paths[1]) == written and len(set(written)) == 6
    numbers = [{re.search(r"_sample_(\d+)_", p).group(1) for p in run} for run in paths]
    assert [len(n) for n in numbers] == [1, 1] and int(min(numbers[1])) == int(min(numbers[0])) + 1


def test_a_process_numbers_its_sample_isolations_from_zero_and_only_those(in_tmp):
    """A feature isolation and a sample isolation with base classes (whose index picks the
    base label) pass 0 and count for nothing."""
    names = run_json(f"""
        import json, pathlib, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parents[1])!r})
        import torch
        from support.run_config import make_config, target_mask
        from support.tiny_models import tiny_cnn
        from tarn_ox.vision import saliency
        saliency.tqdm = lambda it, **options: it
        config = make_config(vision={{"target_classes": [[1]], "target_class_ix": [1], "max_steps": 12}})
        run = lambda **kw: saliency.hierarchical_perturbation(config, tiny_cnn(), target_mask(config),
                                                               torch.rand(1, 3, 8, 8), max_depth=1, **kw)
        run()
        run(type="sample_isolation", base_classes=[0])
        run(type="sample_isolation")
        for refused in ({{"interp_mode": "nearest"}}, {{"max_depth": 2.5}}):  # refused calls take no number
            try:
                run(type="sample_isolation", **refused)
            except (ValueError, TypeError):
                pass
        run(type="sample_isolation")
        print(json.dumps(sorted(p.name for p in pathlib.Path("tarn_files").glob("sample_isolation_*"))))
    """, cwd=in_tmp)
    assert names == ["sample_isolation_12_0_base_goldfish_target_goldfish.png",
                     "sample_isolation_12_0_sample_0_goldfish.png", "sample_isolation_12_0_sample_1_goldfish.png"]


ISOLATION_MISSING = {  # a setting left out, the user's verbosity, and what the refusal says
    "max_steps": ("max_steps", 0, r"config.max_steps is missing; the isolation reads it after every depth, for the "
                                  r"journal's step number: set it on config$"),
    "device": ("device", 0, r"config.device is missing"),
    "use_alpha, logged at level 1": (
        "vision_config.use_alpha", 1, r"config.vision_config.use_alpha is missing; the journal, logging at level 1, "
                                      r"reads it at every logged step: set it on config.vision_config$"),
    **{f"{path}, read as the journal is built": (
        path, 0, rf"config.{path} is missing; the journal reads it as it is built, at every verbosity")
       for path in ("user_config.verbose", "user_config.tarn_logging", "user_config.project_name",
                    "vision_config.class_list")},
}


@pytest.mark.parametrize("path, verbose, message", ISOLATION_MISSING.values(), ids=ISOLATION_MISSING.keys())
def test_settings_the_run_will_read_are_required_before_any_model_call(monkeypatch, in_tmp, path, verbose, message):
    quiet(monkeypatch)
    mask = target_mask(make_config())
    config = make_config(user={"verbose": verbose}, vision={"max_steps": 12}, drop=(path,))
    model = Counted(tiny_cnn())
    with pytest.raises(AttributeError, match="^hierarchical_perturbation: " + message):
        hp(config, model, mask, torch.rand(1, 3, 8, 8))
    assert model.batches == []
    if verbose:  # the journal reads it only when it logs
        config = make_config(user={"verbose": 0}, vision={"max_steps": 12}, drop=(path,))
        blend, logits, _ = hp(config, model, target_mask(config), torch.rand(1, 3, 8, 8))
        assert blend.shape == (2, 3, 8, 8) and logits.shape == (2, 3)


KINDS = {  # a setting of the wrong kind, the user's verbosity, and what the refusal says
    "a step scale given as text": (
        "max_steps", "100", 0, r"config.max_steps is '100', a str; expected a number: depth d of D logs the journal "
                               r"step int\(d / D \* max_steps\)$"),
    "verbosity given as text": (
        "user_config.verbose", "2", 0, r"config.user_config.verbose is '2', a str; expected a number"),
}


@pytest.mark.parametrize("path, value, verbose, message", KINDS.values(), ids=KINDS.keys())
def test_settings_of_the_wrong_kind_are_refused_before_any_model_call(monkeypatch, in_tmp, path, value, verbose,
                                                                       message):
    quiet(monkeypatch)
    config = config_for()
    config.user_config.verbose = verbose
    *parts, name = path.split(".")
    setattr(getattr(config, parts[0]) if parts else config, name, value)
    model = Counted(tiny_cnn())
    with pytest.raises(TypeError, match="^hierarchical_perturbation: " + message):
        hp(config, model, target_mask(config), torch.rand(1, 3, 8, 8))
    assert model.batches == []


CHANNEL_IX = {"1": 1, "3": 3, "-1": -1, "3.0": 3.0, "a name": "channels_last", "missing": None}


@pytest.mark.parametrize("channel_ix", CHANNEL_IX.values(), ids=CHANNEL_IX.keys())
def test_an_isolations_pictures_are_written_channels_first_whatever_channel_ix_says(monkeypatch, in_tmp, channel_ix):
    """The isolation hands the journal channels-first images on both backends; the journal
    reads no channel_ix for them, so a configuration kept for a generator serves as it is."""
    quiet(monkeypatch)
    config = config_for(**({} if channel_ix is None else {"channel_ix": channel_ix}))
    if channel_ix is None:
        del config.vision_config.channel_ix
    config.user_config.verbose = 2
    blend, logits, _ = hp(config, tiny_cnn(), target_mask(config), torch.rand(1, 3, 16, 12))
    pictures = sorted((in_tmp / "tarn_files").glob("*.png"))
    assert blend.shape == (2, 3, 16, 12) and pictures
    for picture in pictures:
        with Image.open(picture) as png:
            assert (png.size, png.mode) == ((12, 16), "RGBA")  # width x height; the map as alpha


class Corner(torch.nn.Module):
    """Scores from one corner's largest value per channel, scaled down: finite for any finite image."""

    def forward(self, x):
        return x[:, :, :2, :2].amax((2, 3)) / 3e38


def test_finite_values_whose_sum_overflows_are_not_taken_for_infinity(monkeypatch):
    quiet(monkeypatch)
    config, journal = config_for(), Journal()
    image = torch.full((1, 3, 16, 16), 3e38)  # every value finite, their float32 sum not
    assert not torch.isfinite(image.sum())
    blend, logits, _ = hp(config, Counted(Corner()), target_mask(config), image, logger=journal)
    assert blend.shape == (2, 3, 16, 16) and journal.logs()


def test_a_float_step_scale_still_numbers_the_journal_steps(monkeypatch):
    quiet(monkeypatch)
    config, journal = config_for(max_steps=2.5), Journal()
    hp(config, tiny_cnn(), target_mask(config), torch.rand(1, 3, 16, 16), logger=journal)
    steps = [step for step, final in journal.steps()]
    assert steps == sorted(steps) and steps[-1] == 2 and all(type(step) is int for step in steps)


def test_a_row_naming_a_class_past_class_list_is_refused_before_the_journal(monkeypatch, in_tmp):
    quiet(monkeypatch)
    config = config_for((1, 4))  # class_list holds 3 labels
    model = Counted(tiny_cnn(num_classes=5))
    with pytest.raises(IndexError, match=r"^hierarchical_perturbation: config.vision_config.class_list has 3 labels, "
                                         r"none for class 4; "):
        hp(config, model, np.eye(5, dtype=np.int64)[[1, 4]], torch.rand(1, 3, 8, 8))
    assert model.batches == []


def test_a_passed_journal_is_retargeted_each_call_with_fresh_lists(monkeypatch):
    quiet(monkeypatch)
    config = config_for()
    journal = Journal()
    for _ in range(2):
        hp(config, tiny_cnn(), target_mask(config), np.random.rand(1, 3, 8, 8), logger=journal)
    first, second = [c[1] for c in journal.calls if c[0] == "update"]
    assert first[2] == [] and first[2] is not second[2] and first[3][0] is not second[3][0]
    assert first[5:] == (0, "feature_isolation")


# ---------------------------------------------------------------- mends and choices

def test_at_most_one_perturbed_copy_is_alive_at_a_time(monkeypatch):
    quiet(monkeypatch)
    alive = []
    seen = []

    class Watching(torch.nn.Module):
        def forward(self, x):
            if x.shape[0] == 1:
                alive.append(sum(r() is not None for r in seen))
                seen.append(weakref.ref(x))
            return x.mean((1, 2, 3))[:, None].repeat(1, 3)

    config = config_for()
    hp(config, Watching(), target_mask(config), torch.rand(1, 3, 32, 32), logger=Journal())
    assert len(alive) > 100 and max(alive) <= 1  # the caller's input is the only other one


@pytest.mark.parametrize("size, kwargs, why", [
    (3, {}, "smaller side must be at least 4 pixels"),
    (2, {}, "smaller side must be at least 4 pixels"),
    (16, {"max_depth": 0}, "max_depth 0 runs no depth"),
    (16, {"max_depth": -2}, "max_depth -2 runs no depth"),
    (16, {"threshold_mode": "var", "rows": (1,)}, "'var' compares the target rows"),
    (16, {"rows": ()}, "target mask has no rows"),
])
def test_no_completed_depth_is_a_value_error_after_the_journal(monkeypatch, size, kwargs, why):
    quiet(monkeypatch)
    rows = kwargs.pop("rows", (1, 2))
    config = config_for(rows)
    mask = target_mask(config)
    journal = Journal()
    model = Counted(tiny_cnn())
    with pytest.raises(ValueError, match=why):
        hp(config, model, mask, torch.rand(1, 3, size, size), logger=journal, **kwargs)
    assert journal.calls[0][0] == "update" and journal.logs() == []
    assert model.batches == []
    assert torch.is_grad_enabled()


# ---------------------------------------------------------------- windows, substrates, targets

def test_windows_are_evaluated_in_reverse_scan_order_and_borders_never_replaced(bars):
    model = Oracle()
    config = config_for()
    sub = torch.full((1, 3, 20, 20), 5.0)
    hp(config, model, target_mask(config), np.zeros((1, 3, 20, 20), np.float32), substrate=sub, logger=Journal())
    # 20 px: grids of 4 (cells of 5 px) and 8 (cells of 2 px: the last 4 rows and columns stay)
    scan_order = [(max(0, y) * 5, min(y + 2, 4) * 5, max(0, x) * 5, min(x + 2, 4) * 5)
                  for x in range(-1, 4) for y in range(-1, 4)]
    assert model.rects[0] is None
    assert model.rects[1:26] == scan_order[::-1]
    later = [r for r in model.rects[27:] if r is not None]
    assert later and all(r[1] <= 16 and r[3] <= 16 for r in later)


def test_a_caller_substrate_replaces_pixels_unchanged():
    seen = []

    class Keep(torch.nn.Module):
        def forward(self, x):
            if x.shape[0] == 1:
                seen.append(x.clone())
            return x.mean((1, 2, 3))[:, None].repeat(1, 3)

    sub = torch.arange(3 * 8 * 8, dtype=torch.float32).reshape(1, 3, 8, 8) - 50
    x = torch.rand(1, 3, 8, 8)
    config = config_for()
    hp(config, Keep(), target_mask(config), x, substrate=sub, logger=Journal(), max_depth=1)
    window = seen[1]  # the last window of the scan: x = 1, y = 1 (cells 4 px): rows and columns 4-8
    assert torch.equal(window[:, :, 4:, 4:], sub[:, :, 4:, 4:])
    assert torch.equal(window[:, :, :4], x[:, :, :4]) and torch.equal(window[:, :, :, :4], x[:, :, :, :4])


@pytest.mark.parametrize("shape, k_size", [((1, 3, 224, 224), 15), ((1, 3, 100, 100), 11), ((1, 3, 81, 81), 9)])
def test_blur_kernel_side(monkeypatch, shape, k_size):
    class Stop(Exception):
        pass

    sizes = []

    def gaussian_blur(img, kernel_size):
        sizes.append(tuple(kernel_size))
        raise Stop

    monkeypatch.setattr(saliency, "gaussian_blur", gaussian_blur)
    config = config_for()
    with pytest.raises(Stop):
        hp(config, Region(), target_mask(config), torch.rand(*shape), substrate="blur", logger=Journal())
    assert sizes == [(k_size, k_size)]
    assert torch.is_grad_enabled()


MASK_FORMS = {
    "array": np.array,
    "tensor": torch.tensor,
    "nested list": list,
    "bfloat16 tensor": lambda rows: torch.tensor(rows, dtype=torch.bfloat16),
    "float16 tensor": lambda rows: torch.tensor(rows, dtype=torch.float16),
    "int32 tensor": lambda rows: torch.tensor(rows, dtype=torch.int32),
    "tensor that requires grad": lambda rows: torch.tensor(rows, dtype=torch.float32, requires_grad=True),
}


@pytest.mark.parametrize("form", MASK_FORMS.values(), ids=MASK_FORMS.keys())
def test_target_rows_are_read_alike_as_array_tensor_and_nested_list(monkeypatch, in_tmp, form):
    quiet(monkeypatch)
    config = config_for()
    x = torch.rand(1, 3, 8, 8)
    results = []
    for mask in (target_mask(config), form([[0, 1, 0], [0, 0, 1]])):  # with a real journal
        torch.manual_seed(0)
        results.append(hp(config, tiny_cnn(), mask, x))
    for ours, expected in zip(results[1][:2], results[0][:2]):
        torch.testing.assert_close(ours, expected, rtol=0, atol=0)
    # two classes in one row are refused in every form, before the model is called
    model = Counted(tiny_cnn())
    with pytest.raises(ValueError, match=r"^hierarchical_perturbation: target_mask row 0 has 2 entries equal to 1 "
                                         r"\(classes 1 and 2\); expected exactly one 1 per row"):
        hp(config_for((1,)), model, form([[0, 1, 1]]), x, logger=Journal())
    assert model.batches == []


# ---------------------------------------------------------------- errors and the entry point

class Returns(torch.nn.Module):
    """Scores [0, m, -m] of the input's mean m, handed back in the form `form` makes of them."""

    def __init__(self, form):
        super().__init__()
        self.form = form

    def forward(self, x):
        m = x.mean((1, 2, 3))
        return self.form(torch.stack([m * 0, m, -m], 1))


# The note that an input read as channels last gets, with its shape and the shape it would
# have with its channels moved to axis 1.
CHANNELS_LAST = (r"hierarchical_perturbation: input has shape {}, which reads as channels last; expected one image "
                 r"as a batch of one, \(1, channels, height, width\), channels first: move the last axis to axis 1, "
                 r"shape {}$")

MISTAKES = {  # arguments changed from a valid call, error, message (notes included), model calls before the refusal
    "row without a 1": (
        {"target_mask": np.array([[0, 1, 0], [0, 0, 0]])}, ValueError,
        r"^hierarchical_perturbation: target_mask row 1 has no entry equal to 1; "
        r"expected exactly one 1 per row, at the target's class$", 0),
    "row naming a class the model lacks": (
        {"target_mask": np.eye(5, dtype=np.int64)[[1, 4]]}, ValueError,
        r"^hierarchical_perturbation: target_mask row 1 names class 4, but the model gives 3 class scores; "
        r"expected a class from 0 to 2$", 1),
    "mask of one axis": (
        {"target_mask": np.array([0, 1, 0])}, ValueError,
        r"^hierarchical_perturbation: target_mask has shape \(3,\); expected two axes", 0),
    "mask as text": (
        {"target_mask": "abc"}, TypeError,
        r"^hierarchical_perturbation: target_mask is str; expected an array, a tensor or a nested list", 0),
    "mask as bytes": ({"target_mask": b"ab"}, TypeError, r"^hierarchical_perturbation: target_mask is bytes;", 0),
    "mask as a dict": (
        {"target_mask": {0: [0, 1, 0]}}, TypeError, r"^hierarchical_perturbation: target_mask is dict;", 0),
    "channels-last image too narrow for a depth": (
        {"input": torch.rand(1, 16, 16, 3)}, ValueError,
        r"^hierarchical_perturbation: no depth can complete: the image is 16 x 3 pixels; .*\n"
        + CHANNELS_LAST.format(r"\(1, 16, 16, 3\)", r"\(1, 3, 16, 16\)"), 0),
    "channels-last image for a convolution": (
        {"input": torch.rand(1, 16, 16, 4)}, RuntimeError,
        r"^Given groups=1, .* to have 3 channels, but got 16 channels instead\n"
        + CHANNELS_LAST.format(r"\(1, 16, 16, 4\)", r"\(1, 4, 16, 16\)"), 1),
    "blur on a channels-last image": (
        {"input": torch.rand(1, 64, 64, 3), "substrate": "blur"}, ValueError,
        r"^hierarchical_perturbation: substrate \"blur\" has a 9 x 9 kernel .* its image of 64 x 3 pixels; .*\n"
        + CHANNELS_LAST.format(r"\(1, 64, 64, 3\)", r"\(1, 3, 64, 64\)"), 0),
    "blur kernel larger than the image": (
        {"input": torch.rand(1, 3, 4, 64), "substrate": "blur"}, ValueError,
        r"^hierarchical_perturbation: substrate \"blur\" has a 9 x 9 kernel for an input of shape "
        r"\(1, 3, 4, 64\), too large for its image of 4 x 64 pixels; expected both image sides above 4 pixels "
        r"\(half the kernel side, reflected at the edges\), or the substrate \"noise\", \"fade\" or a tensor of "
        r"the input's shape$", 0),
    "interp_mode misspelt": (
        {"interp_mode": "bilnear"}, ValueError,
        r"^hierarchical_perturbation: interp_mode is 'bilnear'; expected one of the modes of torch's interpolate "
        r"with align_corners=True: \"bilinear\" or \"bicubic\"$", 0),
    "interp_mode without corners to align": (
        {"interp_mode": "nearest"}, ValueError, r"^hierarchical_perturbation: interp_mode is 'nearest'; expected", 0),
    "interp_mode of another kind": (
        {"interp_mode": None}, TypeError, r"^hierarchical_perturbation: interp_mode is NoneType; expected one of", 0),
    "model returning a tuple": (
        {"model": Returns(lambda s: (s, s))}, TypeError,
        r"^hierarchical_perturbation: the model returned a tuple; expected one tensor of class scores, "
        r"shape \(1, classes\)$", 1),
    "model returning an array": (
        {"model": Returns(lambda s: s.numpy())}, TypeError,
        r"^hierarchical_perturbation: the model returned a numpy.ndarray; expected one tensor", 1),
    "model scoring two images": (
        {"model": Returns(lambda s: s.repeat(2, 1))}, ValueError,
        r"^hierarchical_perturbation: the model's scores for the input have shape \(2, 3\); expected one tensor of "
        r"class scores, shape \(1, classes\)$", 1),
    "model giving two scores per class": (
        {"model": Returns(lambda s: s[..., None].repeat(1, 1, 2))}, ValueError,
        r"^hierarchical_perturbation: the model's scores for the input have shape \(1, 3, 2\); expected", 1),
    "model giving scores with a trailing axis": (
        {"model": Returns(lambda s: s[..., None])}, ValueError,
        r"^hierarchical_perturbation: the model's scores for the input have shape \(1, 3, 1\); expected one tensor "
        r"of class scores, shape \(1, classes\): wrap the model so that it flattens its output, e.g. with a Flatten "
        r"layer after it$", 1),
    "model pooling its scores to 1 x 1 without flattening them": (
        {"model": Returns(lambda s: s[..., None, None])}, ValueError,
        r"^hierarchical_perturbation: the model's scores for the input have shape \(1, 3, 1, 1\); .*: wrap the "
        r"model so that it flattens its output", 1),
    "image without the batch axis": (
        {"input": torch.rand(3, 16, 16)}, ValueError,
        r"^hierarchical_perturbation: input has shape \(3, 16, 16\) \(not enough values to unpack \(expected 4, "
        r"got 3\)\); expected one image as a batch of one, \(1, channels, height, width\): add the batch axis, "
        r"shape \(1, 3, 16, 16\)$", 0),
    "batch of two": (
        {"input": torch.rand(2, 3, 16, 16)}, ValueError,
        r"^hierarchical_perturbation: input holds a batch of 2 images, shape \(2, 3, 16, 16\); expected one image "
        r"as a batch of one, \(1, channels, height, width\): isolate one image per call$", 0),
    "substrate text": (
        {"substrate": "Noise"}, ValueError,
        r"^hierarchical_perturbation: substrate is 'Noise'; expected \"noise\", \"blur\", \"fade\" or a tensor of "
        r"the input's shape \(1, 3, 16, 16\)$", 0),
    "substrate of another kind": (
        {"substrate": 0.5}, TypeError, r"^hierarchical_perturbation: substrate is float; expected \"noise\"", 0),
    "substrate as an array": (
        {"substrate": np.zeros((1, 3, 16, 16), np.float32)}, TypeError,
        r"^hierarchical_perturbation: substrate is numpy.ndarray; expected \"noise\", \"blur\", \"fade\" or a tensor "
        r"of the input's shape \(1, 3, 16, 16\)$", 0),
    "substrate tensor of a smaller image": (
        {"substrate": torch.zeros(1, 3, 8, 8)}, ValueError,
        r"^hierarchical_perturbation: substrate has shape \(1, 3, 8, 8\); expected \"noise\", \"blur\", \"fade\" or a "
        r"tensor of the input's shape \(1, 3, 16, 16\)$", 0),
    "substrate tensor of two images": (
        {"substrate": torch.zeros(2, 3, 16, 16)}, ValueError,
        r"^hierarchical_perturbation: substrate has shape \(2, 3, 16, 16\);", 0),
    "substrate tensor without the batch axis": (
        {"substrate": torch.zeros(3, 16, 16)}, ValueError,
        r"^hierarchical_perturbation: substrate has shape \(3, 16, 16\);", 0),
    "substrate text that cannot be encoded": (
        {"substrate": "\ud800"}, ValueError, r"^hierarchical_perturbation: substrate is '\\ud800'; expected", 0),
    "interp_mode that cannot be encoded": (
        {"interp_mode": "bi\udc80linear"}, ValueError,
        r"^hierarchical_perturbation: interp_mode is 'bi\\udc80linear'; expected one of the modes", 0),
    "image holding NaN": (
        {"input": torch.rand(1, 3, 16, 16).index_put_((torch.tensor(0),) * 4, torch.tensor(float("nan")))}, ValueError,
        r"^hierarchical_perturbation: input holds NaN or infinite values, shape \(1, 3, 16, 16\); expected finite "
        r"pixel values$", 0),
    "image holding infinity": (
        {"input": torch.full((1, 3, 16, 16), float("inf"))}, ValueError,
        r"^hierarchical_perturbation: input holds NaN or infinite values", 0),
    "max_depth as a float": (
        {"max_depth": 2.0}, TypeError,
        r"^hierarchical_perturbation: max_depth is 2.0, a float; expected an integer, the number of depths: -1 for "
        r"every depth the image allows, or a count from 1$", 0),
    "max_depth far below -1": (
        {"max_depth": -2 ** 70}, ValueError,
        r"^hierarchical_perturbation: no depth can complete: max_depth -1180591620717411303424 runs no depth", 0),
    "input of another kind": (
        {"input": None}, TypeError,
        r"^hierarchical_perturbation: input is NoneType; expected an array, a tensor or a nested list$", 0),
}


# Mistakes the journal would trip over itself: refused before it reads the target mask.
BEFORE_JOURNAL = {"mask of one axis", "mask as text", "mask as bytes", "mask as a dict"}


@pytest.mark.parametrize("change, error, message, calls", MISTAKES.values(), ids=MISTAKES.keys())
def test_mistaken_arguments_are_refused_with_what_to_fix(monkeypatch, request, change, error, message, calls):
    """After the journal is re-targeted, and before the first model call unless it takes the
    model's number of outputs to see the mistake."""
    quiet(monkeypatch)
    config = config_for()
    arguments = {"target_mask": target_mask(config), "input": torch.rand(1, 3, 16, 16), **change}
    model, journal = Counted(arguments.pop("model", tiny_cnn())), Journal()
    with pytest.raises(error, match=message):
        hp(config, model, logger=journal, **arguments)
    before_journal = request.node.callspec.id in BEFORE_JOURNAL
    assert [c[0] for c in journal.calls] == ([] if before_journal else ["update"])
    assert model.batches == [1] * calls
    assert torch.is_grad_enabled()


class Boom(Exception):
    pass


@pytest.mark.parametrize("where", ["start", "window", "blend", "update", "journal", "closing"])
def test_errors_reach_the_caller_unchanged_and_gradients_come_back(monkeypatch, where):
    quiet(monkeypatch)
    error = Boom(where)
    calls = {"n": 0}
    fail_at = {"start": 1, "window": 5, "blend": 1 + 25 + 1}.get(where)

    class Failing(torch.nn.Module):
        def forward(self, x):
            calls["n"] += 1
            if calls["n"] == fail_at:
                raise error
            return x.mean((1, 2, 3))[:, None].repeat(1, 3)

    journal = Journal()

    def raiser(*args, **kwargs):
        raise error

    if where == "update":
        journal.update = raiser
    elif where == "journal":
        journal.verbose_log = raiser
    elif where == "closing":
        real = journal.verbose_log
        journal.verbose_log = lambda *a, final=False: (_ for _ in ()).throw(error) if final else real(*a)
    config = config_for()
    with pytest.raises(Boom) as caught:
        hp(config, Failing(), target_mask(config), torch.rand(1, 3, 16, 16), logger=journal)
    assert caught.value is error
    assert torch.is_grad_enabled()


class Halt(BaseException):
    pass


@pytest.mark.parametrize("shape, raised, noted", [
    ((1, 16, 16, 4), Boom, True),    # reads as channels last
    ((1, 4, 16, 16), Boom, False),   # reads as channels first
    ((1, 16, 16, 4), Halt, False),   # not an Exception: nothing is added
])
def test_a_model_error_on_an_input_read_as_channels_last_goes_on_with_a_note(monkeypatch, shape, raised, noted):
    quiet(monkeypatch)
    error = raised("the model's own")

    class Failing(torch.nn.Module):
        def forward(self, x):
            raise error

    config = config_for()
    with pytest.raises(raised) as caught:
        hp(config, Failing(), target_mask(config), torch.rand(*shape), logger=Journal())
    assert caught.value is error and caught.traceback[-1].name == "forward"
    hint = ("hierarchical_perturbation: input has shape (1, 16, 16, 4), which reads as channels last; expected one "
            "image as a batch of one, (1, channels, height, width), channels first: move the last axis to axis 1, "
            "shape (1, 4, 16, 16)")
    assert getattr(error, "__notes__", []) == ([hint] if noted else [])
    assert torch.is_grad_enabled()


class TorchWith:
    """The torch module, but for a `no_grad` that hands out the given manager."""

    def __init__(self, manager):
        self.no_grad = manager

    def __getattr__(self, name):
        return getattr(torch, name)


@pytest.mark.parametrize("where", ["start", "blend", "journal", "closing"])
def test_a_suppressing_no_grad_ends_the_run_as_the_plain_rendering_does(monkeypatch, where):
    # start: nothing blended yet; blend: the first blend's model call fails (its image is
    # set, its logits not); journal and closing: both set.
    quiet(monkeypatch)
    fake = TorchWith(lambda: contextlib.suppress(Boom))
    monkeypatch.setattr(saliency, "torch", fake)
    monkeypatch.setattr(saliency_reference, "torch", fake)
    fail_at = {"start": 1, "blend": 1 + 25 + 1}.get(where)
    config = config_for()
    ends = []
    for fn in (hp, reference_hierarchical_perturbation):
        calls = {"n": 0}

        class Failing(torch.nn.Module):
            def forward(self, x):
                calls["n"] += 1
                if calls["n"] == fail_at:
                    raise Boom(where)
                return x.mean((1, 2, 3))[:, None].repeat(1, 3)

        journal = Journal()
        if where == "journal":
            journal.verbose_log = lambda *a, final=False: (_ for _ in ()).throw(Boom(where))
        elif where == "closing":
            real = journal.verbose_log
            journal.verbose_log = lambda *a, final=False: (_ for _ in ()).throw(Boom(where)) if final else real(*a)
        torch.manual_seed(0)
        ends.append(settle(fn, config, Failing(), target_mask(config), torch.rand(1, 3, 16, 16), logger=journal))
    ours, theirs = ends
    assert ours[:1] == theirs[:1]
    if ours[0] == "raised":
        assert ours == theirs
    else:
        for a, b in zip(ours[1][:2], theirs[1][:2]):
            torch.testing.assert_close(a, b)


def test_argument_counts_and_keywords_are_checked():
    with pytest.raises(TypeError, match=r"^hierarchical_perturbation\(\) takes at least 4 positional arguments "
                                        r"\(3 given\)$"):
        hp(1, 2, 3)
    with pytest.raises(TypeError, match=r"^hierarchical_perturbation\(\) takes at most 12 positional arguments "
                                        r"\(13 given\)$"):
        hp(*range(13))
    with pytest.raises(TypeError, match="hierarchical_perturbation"):
        hp(1, 2, 3, 4, depth=2)
    with pytest.raises(TypeError, match="hierarchical_perturbation"):
        hp(1, 2, 3, 4, config=1)


def test_signature_and_the_shared_identity_default():
    params = inspect.signature(hp).parameters
    assert list(params) == ["config", "model", "target_mask", "input", "post_processing", "type", "base_classes",
                            "substrate", "threshold_mode", "interp_mode", "max_depth", "logger"]
    defaults = {name: p.default for name, p in params.items() if p.default is not inspect.Parameter.empty}
    assert isinstance(defaults.pop("post_processing"), torch.nn.Identity)
    assert defaults == {"type": "feature_isolation", "base_classes": None, "substrate": "noise",
                        "threshold_mode": "mid-range", "interp_mode": "bilinear", "max_depth": -1, "logger": None}
    assert inspect.signature(hp).parameters["post_processing"].default is params["post_processing"].default
    assert "Args:" in hp.__doc__ and "config.max_steps" in hp.__doc__


def test_module_bindings_and_extension_module(in_tmp):
    import torch.nn.functional as F
    import torchvision.transforms.functional as TF
    import tqdm

    from tarn_ox.common_utils import journal
    from tarn_ox.vision import transforms

    assert saliency.np is np and saliency.torch is torch and saliency.F is F
    assert saliency.gaussian_blur is TF.gaussian_blur and saliency.tqdm is tqdm.tqdm
    assert saliency.Logger is journal.Logger and saliency.normalise_each is transforms.normalise_each
    names = list(vars(saliency))
    assert names.index("normalise") < names.index("hierarchical_perturbation")
    facts = run_json("""
        import importlib.machinery, json
        import tarn_ox.vision.saliency as s
        print(json.dumps([isinstance(s.__loader__, importlib.machinery.ExtensionFileLoader),
                          s.hierarchical_perturbation.__module__]))
    """, cwd=in_tmp)
    assert facts == [True, "tarn_ox.vision.saliency"]


@pytest.mark.parametrize("values, expected", [
    ([2.0, 2.0, 2.0], [0.0, 0.0, 0.0]),
    ([0.0, 0.00005], [0.0, 0.5]),
    ([-1.0, 1.0, 3.0], [0.0, 0.5, 1.0]),
])
def test_normalise(values, expected):
    x = torch.tensor(values)
    out = saliency.normalise(x)
    torch.testing.assert_close(out, torch.tensor(expected), rtol=1e-5, atol=1e-6)
    assert out is not x and torch.equal(x, torch.tensor(values))
    with pytest.raises(TypeError, match="normalise"):
        saliency.normalise()
