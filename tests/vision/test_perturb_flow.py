"""Hierarchical perturbation on tensorflow, with real tensorflow on the CPU (channels-first images)."""
import importlib.machinery
import inspect
import re
import weakref

import numpy as np
import pytest
import tensorflow as tf
from PIL import Image
from tensorflow import keras

from support.perturb_reference import reference_hierarchical_perturbation, select_windows
from support.run_config import make_config, target_mask
from tarn_ox.vision import perturb_flow

hp = perturb_flow.hierarchical_perturbation


class Journal:
    """Stands in for the run journal: records every call."""

    def __init__(self):
        self.calls = []

    def update(self, *args):
        self.calls.append(("update", args))

    def verbose_log(self, step, logits, probs, losses, lrs, transformed_input, post_proc,
                    post_proc_alpha_collapsed, orig_logits, final=False):
        self.calls.append(("verbose_log", step, final, [logits, probs, transformed_input, post_proc,
                                                        post_proc_alpha_collapsed],
                           (losses, list(lrs), orig_logits)))

    def logs(self):
        return [c for c in self.calls if c[0] == "verbose_log"]

    def steps(self):
        return [(c[1], c[2]) for c in self.logs()]


class Model:
    """A plain callable model with the `trainable` switch of a keras model; records the
    batch size of every call."""

    def __init__(self):
        self.trainable = True
        self.batches = []

    def __call__(self, x):
        self.batches.append(int(x.shape[0]))
        return self.scores(x)


class Region(Model):
    """Scores [0, m, -m] where m is the mean of the input over one square region."""

    def __init__(self, top=0, size=4):
        super().__init__()
        self.top, self.size = top, size

    def scores(self, x):
        a, b = self.top, self.top + self.size
        m = tf.reduce_mean(x[:, :, a:b, a:b], axis=(1, 2, 3))
        return tf.stack([m * 0, m, -m], 1)


class Blind(Model):
    """Ignores its input: the same scores for every image."""

    def scores(self, x):
        return tf.tile(tf.constant([[0.5, 1.0, -1.0]]), [x.shape[0], 1])


class Mean(Model):
    def scores(self, x):
        return tf.tile(tf.reduce_mean(x, axis=(1, 2, 3))[:, None], [1, 3])


class Oracle(Model):
    """On a zero image perturbed with a substrate of ones, knows which rectangle was
    replaced and drops each class's score by a value drawn for that rectangle; records
    the rectangles in call order. `levels` draws the drops from a few values (ties),
    otherwise they are uniform; `nan_at` makes that call return not-a-number."""

    def __init__(self, num_classes=3, seed=0, levels=None, nan_at=None):
        super().__init__()
        self.num_classes, self.seed, self.levels, self.nan_at = num_classes, seed, levels, nan_at
        self.rects = []

    def drop(self, rect):
        rng = np.random.RandomState(hash((self.seed,) + rect) % 2 ** 32)
        if self.levels is not None:
            return rng.choice(self.levels, self.num_classes).astype(np.float32)
        return rng.rand(self.num_classes).astype(np.float32)

    def scores(self, x):
        x = np.asarray(x)
        if x.shape[0] != 1:  # blended images
            return tf.constant(np.repeat(x.mean((1, 2, 3))[:, None], self.num_classes, 1))
        on = np.argwhere(x[0, 0] != 0)
        if len(on) == 0:
            self.rects.append(None)
            out = np.full((1, self.num_classes), 3.0, np.float32)
        else:
            rect = (int(on[:, 0].min()), int(on[:, 0].max()) + 1, int(on[:, 1].min()), int(on[:, 1].max()) + 1)
            self.rects.append(rect)
            out = (3.0 - self.drop(rect))[None]
        if len(self.batches) == self.nan_at:
            out = out * np.float32("nan")
        return tf.constant(out)


def tiny_cnn(channels=3, size=24, seed=0, width=None, scores=(3,)):
    """A keras classifier of channels-first images (channels, size, width or size), its
    scores for each image of the shape `scores`."""
    keras.utils.set_random_seed(seed)
    return keras.Sequential([keras.layers.Input((channels, size, width or size)), keras.layers.Permute((2, 3, 1)),
                             keras.layers.Conv2D(4, 3, padding="same", activation="relu"),
                             keras.layers.GlobalAveragePooling2D(), keras.layers.Dense(3),
                             keras.layers.Reshape(scores)])


def config_for(rows=(1, 2), **vision):
    vision.setdefault("max_steps", 12)
    return make_config(vision={"target_classes": [[r] for r in rows], "target_class_ix": list(rows), **vision})


def quiet(monkeypatch):
    monkeypatch.setattr(perturb_flow, "tqdm", lambda it, **options: it)


@pytest.fixture
def bars(monkeypatch):
    """Substitutes the progress bars; records (kind, length) per bar."""
    seen = []

    def tqdm(iterable, **options):
        values = list(iterable)
        seen.append(("scan" if values and values[0] == -1 else "eval", len(values)))
        return values

    monkeypatch.setattr(perturb_flow, "tqdm", tqdm)
    return seen


# ---------------------------------------------------------------- against the plain rendering

def oracle_run(fn, size, seed, mask_rows=(1, 2), levels=None, mode="mid-range", interp="bilinear"):
    config = config_for(mask_rows)
    model = Oracle(seed=seed, levels=levels)
    journal = Journal()
    out = fn(config, model, target_mask(config), np.zeros((1, 3, size, size), np.float32),
             substrate=tf.ones((1, 3, size, size)), threshold_mode=mode, interp_mode=interp, logger=journal)
    return out, model.rects, journal


ORACLE_CASES = [  # size, mode, levels, interp, rows, seed
    (16, "mid-range", None, "bilinear", (1, 2), 0),
    (32, "mid-range", None, "bilinear", (1, 2), 1),
    (32, "mean", None, "bilinear", (1, 2), 2),
    (32, "var", None, "bilinear", (1, 2), 3),
    (32, "var", None, "bilinear", (1,), 4),                 # population variance: one row works
    (32, "mid-range", (0.0, 1.0, 2.0), "bilinear", (1, 2), 5),  # plateaus and ties
    (32, "mean", (0.0, 0.0, 0.0, 1.0), "bilinear", (1, 2), 6),  # mostly zero: ties at 0
    (32, "var", (0.0, 1.0), "bilinear", (0, 1, 2), 7),
    (20, "anything", (0.0, 0.5), "bicubic", (1, 2), 8),
    (16, "mid-range", None, "nearest", (1, 2), 9),
]


@pytest.mark.parametrize("size, mode, levels, interp, rows, seed", ORACLE_CASES)
def test_same_windows_and_results_as_the_plain_rendering(monkeypatch, size, mode, levels, interp, rows, seed):
    quiet(monkeypatch)
    ours = oracle_run(hp, size, seed, rows, levels=levels, mode=mode, interp=interp)
    theirs = oracle_run(reference_hierarchical_perturbation, size, seed, rows, levels=levels, mode=mode,
                        interp=interp)
    assert ours[1] == theirs[1]  # the same windows, evaluated in the same order
    for a, b in zip(ours[0][:2], theirs[0][:2]):
        np.testing.assert_array_equal(a, b)
    assert ours[2].steps() == theirs[2].steps()
    for a, b in zip(ours[2].logs(), theirs[2].logs()):
        for x, y in zip(a[3], b[3]):
            np.testing.assert_array_equal(x, y)


def test_select_windows_reference_keeps_every_window_at_depth_one():
    # at depth 1 every map is zero: every window is selected in every mode, one row included
    for rows in (1, 2):
        zero = tf.zeros((rows, 1, 16, 16))
        for mode in ("mid-range", "mean", "var"):
            chosen = select_windows(zero, 4, mode)
            assert len(chosen) == 25 and all(sum(flags) >= 1 for *_, flags in chosen)


CASES = {
    "mid-range noise array": dict(),
    "mean blur": dict(threshold_mode="mean", substrate="blur"),
    "var two rows fade": dict(threshold_mode="var", substrate="fade"),
    "var one row": dict(threshold_mode="var", rows=(2,)),
    "other text caller substrate": dict(threshold_mode="whatever", substrate="tensor"),
    "tensor target mask and nested-list input": dict(mask="tensor", input="list"),
    "bicubic": dict(interp_mode="bicubic", substrate="fade"),
    "max_depth 1": dict(max_depth=1),
    # images whose extents alone once read as channels last, each with a model made for it
    "five channels of 8 x 4": dict(shape=(1, 5, 8, 4)),
    "six channels of 5 x 4": dict(shape=(1, 6, 5, 4), threshold_mode="mean"),
    "five channels of 8 x 4 blurred": dict(shape=(1, 5, 8, 4), substrate="blur"),
    "caller substrate as an array": dict(substrate="array"),
    "grey caller substrate, one channel for all": dict(substrate="grey"),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_real_model_runs_match_the_plain_rendering(monkeypatch, case):
    quiet(monkeypatch)
    case = dict(case)
    config = config_for(case.pop("rows", (1, 2)))
    mask = target_mask(config)
    if case.pop("mask", None) == "tensor":
        mask = tf.constant(mask)
    shape = case.pop("shape", (1, 3, 24, 24))
    x = np.random.RandomState(3).rand(*shape).astype(np.float32)
    if case.pop("input", None) == "list":
        x = x.tolist()
    if case.get("substrate") in ("tensor", "array", "grey"):
        kind = case["substrate"]
        values = np.random.RandomState(4).rand(*(shape if kind != "grey" else (1, 1) + shape[2:])).astype(np.float32)
        case["substrate"] = values if kind == "array" else tf.constant(values * 4 - 2 if kind == "tensor" else values)
    model = tiny_cnn(shape[1], shape[2], width=shape[3], scores=case.pop("scores", (3,)))
    results = []
    for fn in (hp, reference_hierarchical_perturbation):
        tf.random.set_seed(11)
        journal = Journal()
        out = fn(config, model, mask, x, logger=journal, **case)
        results.append((out, journal))
    (ours, ours_journal), (theirs, theirs_journal) = results
    assert type(ours[0]) is np.ndarray and type(ours[1]) is np.ndarray
    np.testing.assert_array_equal(ours[0], theirs[0])
    np.testing.assert_array_equal(ours[1], theirs[1])
    assert ours_journal.steps() == theirs_journal.steps()
    for a, b in zip(ours_journal.logs(), theirs_journal.logs()):
        for x_, y_ in zip(a[3], b[3]):
            np.testing.assert_array_equal(x_, y_)
    assert model.trainable is False


# ---------------------------------------------------------------- grid, depths and model calls

GRID = {  # smaller side: (starting num_cells, base_max_depth)
    4: (1, 1), 8: (1, 2), 16: (2, 2), 32: (2, 3), 64: (3, 3), 128: (3, 4), 224: (4, 4), 256: (4, 5)}


@pytest.mark.parametrize("max_depth", [-1, 2, 7])
@pytest.mark.parametrize("size", list(GRID))
def test_grid_table_depth_counts_and_model_calls(bars, size, max_depth):
    start_cells, base = GRID[size]
    depths = base if max_depth in (-1, 7) or max_depth > base else max_depth
    model = Region(top=0, size=max(1, size // 8))
    journal = Journal()
    hp(config_for((1,)), model, target_mask(config_for((1,))), np.ones((1, 3, size, size), np.float32),
       substrate="fade", max_depth=max_depth, logger=journal)
    scans = [n for kind, n in bars if kind == "scan"]
    evals = [n for kind, n in bars if kind == "eval"]
    cells = [start_cells * 2 ** d for d in range(1, depths + 1)]
    assert scans == [c + 1 for c in cells]                      # x from -1 to num_cells - 1
    assert len(evals) == depths and evals[0] == (cells[0] + 1) ** 2  # depth 1 keeps every window
    assert model.batches == [1] + [b for n in evals for b in [1] * n + [1]]
    assert len(journal.logs()) == depths


def test_a_region_model_concentrates_the_map_and_later_depths_keep_fewer_windows(bars):
    journal = Journal()
    hp(config_for((1,)), Region(top=8, size=8), target_mask(config_for((1,))), np.ones((1, 3, 64, 64), np.float32),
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


@pytest.mark.parametrize("mode, rows", [("mid-range", (1, 2)), ("var", (1,))])
def test_a_model_that_ignores_its_input_keeps_every_window_and_returns_the_substrate(bars, mode, rows):
    """The map stays zero, so every score and threshold is 0 and 0 >= 0 keeps every window
    at every depth ("var" included, with one target row); the normalised map is then 0 and
    the blended images are the substrate itself."""
    journal = Journal()
    x = np.random.RandomState(0).rand(1, 3, 32, 32).astype(np.float32)
    config = config_for(rows)
    input_c, logits, _ = hp(config, Blind(), target_mask(config), x, substrate="fade", threshold_mode=mode,
                            logger=journal)
    scans = [n * n for kind, n in bars if kind == "scan"]
    evals = [n for kind, n in bars if kind == "eval"]
    assert evals == scans == [25, 81, 289]
    np.testing.assert_array_equal(input_c, np.zeros((len(rows), 3, 32, 32)))
    np.testing.assert_array_equal(journal.logs()[-1][3][3][:, -1], 0)


def test_var_mode_with_one_row_keeps_every_window_at_every_depth(bars):
    journal = Journal()
    config = config_for((1,))
    hp(config, Region(top=8, size=8), target_mask(config), np.ones((1, 3, 32, 32), np.float32),
       substrate="fade", threshold_mode="var", logger=journal)
    scans = [n * n for kind, n in bars if kind == "scan"]
    evals = [n for kind, n in bars if kind == "eval"]
    assert evals == scans == [25, 81, 289]
    assert journal.logs()[-1][3][3][0, -1].max() > 0  # the drops still reach the map


# ---------------------------------------------------------------- the journal

@pytest.mark.parametrize("size, steps", [
    (224, [(25, False), (50, False), (75, False), (100, True)]),
    (64, [(33, False), (66, False), (100, True)]),
])
def test_journal_steps_arrays_result_and_model_switch(monkeypatch, size, steps):
    quiet(monkeypatch)
    config = config_for((1,), max_steps=100)
    model = Region(top=size // 2, size=16)
    journal = Journal()
    input_c, logits, returned = hp(config, model, target_mask(config), np.ones((1, 3, size, size), np.float32),
                                   substrate="fade", logger=journal)
    assert returned is journal and model.trainable is False
    assert journal.steps() == steps
    for call in journal.logs():
        logits_, probs, transformed, post_proc, collapsed = call[3]
        assert all(type(a) is np.ndarray for a in call[3])
        assert logits_.shape == probs.shape == (1, 3)
        assert transformed.shape == collapsed.shape == (1, 3, size, size)
        assert post_proc.shape == (1, 4, size, size)
        assert call[4] == (None, [0.0], None)
    assert type(input_c) is np.ndarray and type(logits) is np.ndarray
    np.testing.assert_array_equal(journal.logs()[-1][3][2], input_c)
    np.testing.assert_array_equal(journal.logs()[-1][3][0], logits)


def test_a_depth_that_selects_nothing_ends_the_run_and_the_closing_call_repeats_the_last_depth(bars):
    # a not-a-number drop in the second depth makes every later score undefined
    journal = Journal()
    model = Oracle(nan_at=1 + 25 + 1 + 3)
    config = config_for(max_steps=9)
    input_c, logits, _ = hp(config, model, target_mask(config), np.zeros((1, 3, 32, 32), np.float32),
                            substrate=tf.ones((1, 3, 32, 32)), logger=journal)
    assert journal.steps() == [(3, False), (6, False), (6, True)]
    assert [kind for kind, _ in bars] == ["scan", "eval", "scan", "eval", "scan"]
    second, closing = journal.logs()[1], journal.logs()[2]
    for a, b in zip(second[3], closing[3]):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(closing[3][0], logits)


def test_journal_is_built_with_the_seven_arguments_and_a_real_journal_writes_files(monkeypatch, in_tmp):
    quiet(monkeypatch)
    built = []
    real = perturb_flow.Logger

    class Recorded(real):
        def __init__(self, *args):
            built.append(args)
            super().__init__(*args)

    monkeypatch.setattr(perturb_flow, "Logger", Recorded)
    config = config_for()
    mask = target_mask(config)
    _, _, logger = hp(config, Mean(), mask, np.random.rand(1, 3, 16, 16), base_classes=[0], type="isolation")
    assert isinstance(logger, Recorded)
    ((c, m, objectives, transforms, base_classes, base_class_ix, type_),) = built
    assert c is config and m is mask and objectives == [] and base_classes == [0]
    assert transforms == [tf.identity]
    assert (base_class_ix, type_) == (0, "isolation")
    names = sorted(p.name for p in (in_tmp / "tarn_files").glob("*.png"))
    assert "isolation_6_0_base_goldfish_target_goldfish.png" in names  # depth 1 of 2, max_steps 12


def test_sample_isolations_are_numbered_apart_so_none_replaces_anothers_files(monkeypatch, in_tmp):
    quiet(monkeypatch)
    config = config_for((0, 1, 2))
    journal, paths = None, []
    for _ in range(2):  # one depth: the closing call writes one file per target row
        _, _, journal = hp(config, Mean(), target_mask(config), np.random.rand(1, 3, 8, 8), type="sample_isolation",
                           max_depth=1, logger=journal)
        _, rows = journal.get_table()
        paths.append([row[-1] for row in rows])
    written = sorted(f"tarn_files/{p.name}" for p in (in_tmp / "tarn_files").glob("*.png"))
    assert sorted(paths[0] + paths[1]) == written and len(set(written)) == 6
    numbers = [{re.search(r"_sample_(\d+)_", p).group(1) for p in run} for run in paths]
    assert [len(n) for n in numbers] == [1, 1] and int(min(numbers[1])) == int(min(numbers[0])) + 1


def test_both_backends_number_sample_isolations_in_one_count(monkeypatch):
    import torch

    from support.tiny_models import tiny_cnn as torch_cnn
    from tarn_ox.vision import saliency

    quiet(monkeypatch)
    monkeypatch.setattr(saliency, "tqdm", lambda it, **options: it)
    config, journal = config_for(), Journal()
    x = np.random.rand(1, 3, 8, 8).astype(np.float32)
    for run in (hp, saliency.hierarchical_perturbation, hp):
        model = Mean() if run is hp else torch_cnn()
        run(config, model, target_mask(config), x, type="sample_isolation", max_depth=1, logger=journal)
    hp(config, Mean(), target_mask(config), x, max_depth=1, logger=journal)  # a feature isolation passes 0
    numbers = [c[1][5] for c in journal.calls if c[0] == "update"]
    assert numbers[1:] == [numbers[0] + 1, numbers[0] + 2, 0] and torch.is_grad_enabled()


@pytest.mark.parametrize("path, verbose, message", [
    ("max_steps", 0, r"config.max_steps is missing; the isolation reads it after every depth"),
    ("vision_config.use_alpha", 1, r"config.vision_config.use_alpha is missing; the journal, logging at level 1, "
                                   r"reads it at every logged step: set it on config.vision_config$"),
])
def test_settings_the_run_will_read_are_required_before_any_model_call(monkeypatch, in_tmp, path, verbose, message):
    quiet(monkeypatch)
    config = make_config(user={"verbose": verbose}, vision={"max_steps": 12}, drop=(path, "device"))
    model = Mean()
    with pytest.raises(AttributeError, match="^hierarchical_perturbation: " + message):
        hp(config, model, target_mask(config), np.random.rand(1, 3, 8, 8))
    assert model.batches == []


def test_a_row_naming_a_class_past_class_list_is_refused_before_the_journal(monkeypatch, in_tmp):
    quiet(monkeypatch)
    config = config_for((1, 4))  # class_list holds 3 labels
    model = Mean()
    with pytest.raises(IndexError, match=r"^hierarchical_perturbation: config.vision_config.class_list has 3 labels, "
                                         r"none for class 4; "):
        hp(config, model, np.eye(5, dtype=np.int64)[[1, 4]], np.random.rand(1, 3, 8, 8))
    assert model.batches == []


CHANNEL_IX = {"1": 1, "3": 3, "-1": -1, "3.0": 3.0, "a name": "channels_last", "missing": None}


@pytest.mark.parametrize("channel_ix", CHANNEL_IX.values(), ids=CHANNEL_IX.keys())
def test_an_isolations_pictures_are_written_channels_first_whatever_channel_ix_says(monkeypatch, in_tmp, channel_ix):
    """The generator's setting, 3 on tensorflow, left in place for the isolation."""
    quiet(monkeypatch)
    config = config_for(**({} if channel_ix is None else {"channel_ix": channel_ix}))
    if channel_ix is None:
        del config.vision_config.channel_ix
    config.user_config.verbose = 2
    blend, logits, _ = hp(config, Mean(), target_mask(config), np.random.rand(1, 3, 16, 12))
    pictures = sorted((in_tmp / "tarn_files").glob("*.png"))
    assert blend.shape == (2, 3, 16, 12) and pictures
    for picture in pictures:
        with Image.open(picture) as png:
            assert (png.size, png.mode) == ((12, 16), "RGBA")  # width x height; the map as alpha

def test_an_isolation_warns_of_nothing_deprecated(monkeypatch, recwarn):
    """Shapes no other test uses, so the graph functions of the blend are traced here, where
    the warnings of tracing are seen."""
    quiet(monkeypatch)
    config = config_for((0, 1, 2))
    hp(config, Mean(), target_mask(config), np.random.rand(1, 2, 13, 11), logger=Journal())
    assert [str(w.message) for w in recwarn if issubclass(w.category, DeprecationWarning)] == []


def test_a_passed_journal_is_retargeted_each_call_with_fresh_lists(monkeypatch):
    quiet(monkeypatch)
    config = config_for()
    journal = Journal()
    for _ in range(2):
        hp(config, Mean(), target_mask(config), np.random.rand(1, 3, 8, 8), logger=journal)
    first, second = [c[1] for c in journal.calls if c[0] == "update"]
    assert first[2] == [] and first[2] is not second[2] and first[3] is not second[3]
    assert first[3] == [tf.identity] and first[5:] == (0, "feature_isolation")


# ---------------------------------------------------------------- mends and choices

def test_at_most_one_perturbed_copy_is_alive_at_a_time(monkeypatch):
    quiet(monkeypatch)
    alive = []
    seen = []

    class Watching(Mean):
        def scores(self, x):
            if x.shape[0] == 1:
                alive.append(sum(r() is not None for r in seen))
                seen.append(weakref.ref(x))
            return super().scores(x)

    config = config_for()
    tf.random.set_seed(0)  # the noise, and so how many windows later depths keep, drawn alike in every run
    hp(config, Watching(), target_mask(config), np.random.RandomState(0).rand(1, 3, 32, 32), logger=Journal())
    assert len(alive) > 100 and max(alive) <= 1  # the converted input is the only other one


@pytest.mark.parametrize("size, kwargs, why", [
    (3, {}, "smaller side must be at least 4 pixels"),
    (2, {}, "smaller side must be at least 4 pixels"),
    (16, {"max_depth": 0}, "max_depth 0 runs no depth"),
    (16, {"max_depth": -2}, "max_depth -2 runs no depth"),
    (16, {"rows": ()}, "target mask has no rows"),
])
def test_no_completed_depth_is_a_value_error_after_the_journal(monkeypatch, size, kwargs, why):
    quiet(monkeypatch)
    rows = kwargs.pop("rows", (1, 2))
    config = config_for(rows)
    journal = Journal()
    model = Mean()
    with pytest.raises(ValueError, match=why):
        hp(config, model, target_mask(config), np.random.rand(1, 3, size, size), logger=journal, **kwargs)
    assert journal.calls[0][0] == "update" and journal.logs() == []
    assert model.batches == [] and model.trainable is False


@pytest.mark.parametrize("shape, message", [((3, 8, 8), "not enough values to unpack"),
                                            ((1, 1, 3, 8, 8), "too many values to unpack")])
def test_an_input_without_four_axes_is_refused(monkeypatch, shape, message):
    quiet(monkeypatch)
    with pytest.raises(ValueError, match=message):
        hp(config_for(), Mean(), target_mask(config_for()), np.zeros(shape), logger=Journal())


# ---------------------------------------------------------------- windows, substrates, targets

def test_windows_are_evaluated_in_reverse_scan_order_and_borders_never_replaced(bars):
    model = Oracle()
    config = config_for()
    sub = tf.fill((1, 3, 20, 20), 5.0)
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

    class Keep(Mean):
        def scores(self, x):
            if x.shape[0] == 1:
                seen.append(x.numpy())
            return super().scores(x)

    sub = np.arange(3 * 8 * 8, dtype=np.float32).reshape(1, 3, 8, 8) - 50
    x = np.random.RandomState(0).rand(1, 3, 8, 8).astype(np.float32)
    config = config_for()
    input_c, _, _ = hp(config, Keep(), target_mask(config), x, substrate=tf.constant(sub), logger=Journal(),
                       max_depth=1)
    window = seen[1]  # the last window of the scan: x = 1, y = 1 (cells 4 px): rows and columns 4-8
    np.testing.assert_array_equal(window[:, :, 4:, 4:], sub[:, :, 4:, 4:])
    np.testing.assert_array_equal(window[:, :, :4], x[:, :, :4])
    np.testing.assert_array_equal(window[:, :, :, :4], x[:, :, :, :4])
    assert input_c.min() < -1  # the substrate's values reach the blended images where the map is low


@pytest.mark.parametrize("shape, k_size", [((1, 3, 224, 224), 15), ((1, 3, 100, 100), 11), ((1, 3, 81, 81), 9)])
def test_blur_substrate_matches_torchvision(monkeypatch, shape, k_size):
    """With a model that ignores its input the blended images are the substrate itself."""
    import torch
    from torchvision.transforms.functional import gaussian_blur

    quiet(monkeypatch)
    x = np.random.RandomState(1).rand(*shape).astype(np.float32)
    config = config_for((1,))
    input_c, _, _ = hp(config, Blind(), target_mask(config), x, substrate="blur", max_depth=1, logger=Journal())
    expected = gaussian_blur(torch.from_numpy(x), [k_size, k_size]).numpy()
    np.testing.assert_allclose(input_c, expected, rtol=1e-5, atol=1e-6)
    off_by_two = gaussian_blur(torch.from_numpy(x), [k_size - 2, k_size - 2]).numpy()
    assert not np.allclose(input_c, off_by_two, rtol=1e-5, atol=1e-6)


MASK_FORMS = {
    "array": np.array,
    "tensor": tf.constant,
    "nested list": list,
    "bfloat16 tensor": lambda rows: tf.constant(rows, tf.bfloat16),
    "float16 tensor": lambda rows: tf.constant(rows, tf.float16),
    "int32 tensor": lambda rows: tf.constant(rows, tf.int32),
    "variable": lambda rows: tf.Variable(rows, dtype=tf.float32),
}


@pytest.mark.parametrize("form", MASK_FORMS.values(), ids=MASK_FORMS.keys())
def test_target_rows_are_read_alike_as_array_tensor_and_nested_list(monkeypatch, in_tmp, form):
    quiet(monkeypatch)
    config = config_for()
    x = np.random.RandomState(0).rand(1, 3, 8, 8).astype(np.float32)
    results = [hp(config, Region(), mask, x, substrate="fade")  # with a real journal
               for mask in (target_mask(config), form([[0, 1, 0], [0, 0, 1]]))]
    for ours, expected in zip(results[1][:2], results[0][:2]):
        np.testing.assert_array_equal(ours, expected)
    # two classes in one row are refused in every form, before the model is called
    model = Region()
    with pytest.raises(ValueError, match=r"^hierarchical_perturbation: target_mask row 0 has 2 entries equal to 1 "
                                         r"\(classes 1 and 2\); expected exactly one 1 per row"):
        hp(config_for((1,)), model, form([[0, 1, 1]]), x, logger=Journal())
    assert model.batches == []


# ---------------------------------------------------------------- errors and the entry point

class Boom(Exception):
    pass


class Returns(Mean):
    """Mean's scores, handed back in the form `form` makes of them."""

    def __init__(self, form):
        super().__init__()
        self.form = form

    def scores(self, x):
        return self.form(super().scores(x))


# The note that an input read as channels last gets, with its shape and the shape it would
# have with its channels moved to axis 1.
CHANNELS_LAST = (r"hierarchical_perturbation: input has shape {}, which reads as channels last; expected one image "
                 r"as a batch of one, \(1, channels, height, width\), channels first: move the last axis to axis 1, "
                 r"shape {}$")

MISTAKES = {  # arguments changed from a valid call, error, message (notes included), model calls before the
    # refusal (None: a keras model, which counts none)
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
    "mask as a dict": (
        {"target_mask": {0: [0, 1, 0]}}, TypeError, r"^hierarchical_perturbation: target_mask is dict;", 0),
    "channels-last image too narrow for a depth": (
        {"input": np.random.rand(1, 16, 16, 3)}, ValueError,
        r"^hierarchical_perturbation: no depth can complete: the image is 16 x 3 pixels; .*\n"
        + CHANNELS_LAST.format(r"\(1, 16, 16, 3\)", r"\(1, 3, 16, 16\)"), 0),
    "channels-last image for a convolution": (
        {"input": np.random.rand(1, 16, 16, 4), "model": lambda: tiny_cnn(4, 16)}, ValueError,
        r"(?s)^Exception encountered when calling Sequential.call\(\).*is incompatible with the layer: .*\n"
        + CHANNELS_LAST.format(r"\(1, 16, 16, 4\)", r"\(1, 4, 16, 16\)"), None),
    "blur on a channels-last image": (
        {"input": np.random.rand(1, 64, 64, 3), "substrate": "blur"}, ValueError,
        r"^hierarchical_perturbation: substrate \"blur\" has a 9 x 9 kernel .* its image of 64 x 3 pixels; .*\n"
        + CHANNELS_LAST.format(r"\(1, 64, 64, 3\)", r"\(1, 3, 64, 64\)"), 0),
    "blur kernel larger than the image": (
        {"input": np.random.rand(1, 3, 4, 64), "substrate": "blur"}, ValueError,
        r"^hierarchical_perturbation: substrate \"blur\" has a 9 x 9 kernel for an input of shape "
        r"\(1, 3, 4, 64\), too large for its image of 4 x 64 pixels; expected both image sides above 4 pixels "
        r"\(half the kernel side, reflected at the edges\), or the substrate \"noise\", \"fade\" or a tensor of "
        r"the input's shape$", 0),
    "interp_mode misspelt": (
        {"interp_mode": "bilinaer"}, ValueError,
        r"^hierarchical_perturbation: interp_mode is 'bilinaer'; expected one of the modes of tf.image.resize: "
        r"\"bilinear\", \"nearest\", \"bicubic\", \"area\", \"lanczos3\", \"lanczos5\", \"gaussian\" or "
        r"\"mitchellcubic\"$", 0),
    "interp_mode of another kind": (
        {"interp_mode": None}, TypeError, r"^hierarchical_perturbation: interp_mode is NoneType; expected one of", 0),
    "model returning a tuple": (
        {"model": lambda: Returns(lambda s: (s, s))}, TypeError,
        r"^hierarchical_perturbation: the model returned a tuple; expected one tensor of class scores, "
        r"shape \(1, classes\)$", 1),
    "model returning an array": (
        {"model": lambda: Returns(lambda s: s.numpy())}, TypeError,
        r"^hierarchical_perturbation: the model returned a numpy.ndarray; expected one tensor", 1),
    "model scoring two images": (
        {"model": lambda: Returns(lambda s: tf.tile(s, [2, 1]))}, ValueError,
        r"^hierarchical_perturbation: the model's scores for the input have shape \(2, 3\); expected one tensor of "
        r"class scores, shape \(1, classes\)$", 1),
    "model giving two scores per class": (
        {"model": lambda: Returns(lambda s: tf.tile(s[..., None], [1, 1, 2]))}, ValueError,
        r"^hierarchical_perturbation: the model's scores for the input have shape \(1, 3, 2\); expected", 1),
    "model giving scores with a trailing axis": (
        {"model": lambda: Returns(lambda s: s[..., None])}, ValueError,
        r"^hierarchical_perturbation: the model's scores for the input have shape \(1, 3, 1\); expected one tensor "
        r"of class scores, shape \(1, classes\): wrap the model so that it flattens its output, e.g. with a Flatten "
        r"layer after it$", 1),
    "model pooling its scores to 1 x 1 without flattening them": (
        {"model": lambda: Returns(lambda s: s[..., None, None])}, ValueError,
        r"^hierarchical_perturbation: the model's scores for the input have shape \(1, 3, 1, 1\); .*: wrap the "
        r"model so that it flattens its output", 1),
    "image holding NaN": (
        {"input": np.where(np.arange(3 * 16 * 16).reshape(1, 3, 16, 16) == 7, np.nan, 0.5)}, ValueError,
        r"^hierarchical_perturbation: input holds NaN or infinite values, shape \(1, 3, 16, 16\); expected finite "
        r"pixel values$", 0),
    "substrate of a smaller image": (
        {"substrate": np.zeros((1, 3, 8, 8), np.float32)}, ValueError,
        r"^hierarchical_perturbation: substrate has shape \(1, 3, 8, 8\); expected \"noise\", \"blur\", \"fade\" or "
        r"an array or tensor of the input's shape \(1, 3, 16, 16\)$", 0),
    "max_depth as a float": (
        {"max_depth": 1.5}, TypeError, r"^hierarchical_perturbation: max_depth is 1.5, a float;", 0),
    "image without the batch axis": (
        {"input": np.random.rand(3, 16, 16)}, ValueError,
        r"^hierarchical_perturbation: input has shape \(3, 16, 16\) \(not enough values to unpack \(expected 4, "
        r"got 3\)\); expected one image as a batch of one, \(1, channels, height, width\): add the batch axis, "
        r"shape \(1, 3, 16, 16\)$", 0),
    "batch of two": (
        {"input": tf.random.uniform((2, 3, 16, 16))}, ValueError,
        r"^hierarchical_perturbation: input holds a batch of 2 images, shape \(2, 3, 16, 16\); expected one image "
        r"as a batch of one, \(1, channels, height, width\): isolate one image per call$", 0),
    "substrate text": (
        {"substrate": "Noise"}, ValueError,
        r"^hierarchical_perturbation: substrate is 'Noise'; expected \"noise\", \"blur\", \"fade\" or an array or "
        r"tensor of the input's shape \(1, 3, 16, 16\)$", 0),
    "substrate of another kind": (
        {"substrate": 0.5}, TypeError, r"^hierarchical_perturbation: substrate is float; expected \"noise\"", 0),
    "input of another kind": (
        {"input": None}, TypeError,
        r"^hierarchical_perturbation: input is NoneType; expected an array, a tensor or a nested list$", 0),
}


# Mistakes the journal would trip over itself: refused before it reads the target mask.
BEFORE_JOURNAL = {"mask of one axis", "mask as text", "mask as a dict"}


@pytest.mark.parametrize("change, error, message, calls", MISTAKES.values(), ids=MISTAKES.keys())
def test_mistaken_arguments_are_refused_with_what_to_fix(monkeypatch, request, change, error, message, calls):
    """After the journal is re-targeted, and before the first model call unless it takes the
    model's number of outputs to see the mistake."""
    quiet(monkeypatch)
    config = config_for()
    arguments = {"target_mask": target_mask(config), "input": np.random.rand(1, 3, 16, 16), **change}
    model, journal = arguments.pop("model", Mean)(), Journal()
    with pytest.raises(error, match=message):
        hp(config, model, logger=journal, **arguments)
    before_journal = request.node.callspec.id in BEFORE_JOURNAL
    assert [c[0] for c in journal.calls] == ([] if before_journal else ["update"])
    if calls is not None:
        assert model.batches == [1] * calls


@pytest.mark.parametrize("path, value, error, message", [
    ("max_steps", "100", TypeError, r"config.max_steps is '100', a str; expected a number"),
    ("user_config.verbose", None, AttributeError,
     r"config.user_config.verbose is missing; the journal reads it as it is built, at every verbosity"),
], ids=["a step scale given as text", "no verbosity, read as the journal is built"])
def test_settings_are_checked_before_the_journal_and_the_model(monkeypatch, in_tmp, path, value, error, message):
    quiet(monkeypatch)
    config = config_for()
    *parts, name = path.split(".")
    holder = getattr(config, parts[0]) if parts else config
    setattr(holder, name, value) if value is not None else delattr(holder, name)
    model = Mean()
    with pytest.raises(error, match="^hierarchical_perturbation: " + message):
        hp(config, model, target_mask(make_config()), np.random.rand(1, 3, 16, 16))
    assert model.batches == []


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

    class Failing(Model):
        def scores(self, x):
            raise error

    config = config_for()
    with pytest.raises(raised) as caught:
        hp(config, Failing(), target_mask(config), np.random.rand(*shape), logger=Journal())
    assert caught.value is error and caught.traceback[-1].name == "scores"
    hint = ("hierarchical_perturbation: input has shape (1, 16, 16, 4), which reads as channels last; expected one "
            "image as a batch of one, (1, channels, height, width), channels first: move the last axis to axis 1, "
            "shape (1, 4, 16, 16)")
    assert getattr(error, "__notes__", []) == ([hint] if noted else [])


@pytest.mark.parametrize("where", ["start", "window", "blend", "update", "journal", "closing"])
def test_errors_reach_the_caller_unchanged(monkeypatch, where):
    quiet(monkeypatch)
    error = Boom(where)
    fail_at = {"start": 1, "window": 5, "blend": 1 + 25 + 1}.get(where)

    class Failing(Mean):
        def scores(self, x):
            if len(self.batches) == fail_at:
                raise error
            return super().scores(x)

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
    model = Failing()
    with pytest.raises(Boom) as caught:
        hp(config, model, target_mask(config), np.random.rand(1, 3, 16, 16), logger=journal)
    assert caught.value is error
    assert model.trainable is (where == "update")  # switched off from step 2 on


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
    assert defaults.pop("post_processing") == [tf.identity]
    assert defaults == {"type": "feature_isolation", "base_classes": None, "substrate": "noise",
                        "threshold_mode": "mid-range", "interp_mode": "bilinear", "max_depth": -1, "logger": None}
    assert inspect.signature(hp).parameters["post_processing"].default is params["post_processing"].default
    assert "Args:" in hp.__doc__ and "config.max_steps" in hp.__doc__


def test_module_bindings_and_extension_module():
    import tqdm

    from tarn_ox.common_utils import journal
    from tarn_ox.vision import jitter_flow

    assert perturb_flow.tf is tf and perturb_flow.np is np and perturb_flow.tqdm is tqdm.tqdm
    assert perturb_flow.Logger is journal.Logger and perturb_flow.normalise_each is jitter_flow.normalise_each
    names = list(vars(perturb_flow))
    order = ["tf", "np", "tqdm", "Logger", "normalise_each", "normalise", "hierarchical_perturbation"]
    assert sorted(order, key=names.index) == order and names[-1] == "hierarchical_perturbation"
    assert isinstance(perturb_flow.__loader__, importlib.machinery.ExtensionFileLoader)
    assert hp.__module__ == "tarn_ox.vision.perturb_flow"


@pytest.mark.parametrize("values, expected", [
    ([2.0, 2.0, 2.0], [0.0, 0.0, 0.0]),
    ([0.0, 0.00005], [0.0, 0.5]),
    ([-1.0, 1.0, 3.0], [0.0, 0.5, 1.0]),
])
def test_normalise(values, expected):
    x = tf.constant(values)
    out = perturb_flow.normalise(x)
    np.testing.assert_allclose(out.numpy(), expected, rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(x.numpy(), np.float32(values))
    assert perturb_flow.normalise(x=x).shape == x.shape
    with pytest.raises(TypeError, match="normalise"):
        perturb_flow.normalise()
    with pytest.raises(TypeError, match="normalise"):
        perturb_flow.normalise(x, x)
