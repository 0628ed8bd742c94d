"""The tensorflow prototype generator, with real tensorflow on the CPU and small keras models."""
import inspect
import json

import numpy as np
import pytest
import tensorflow as tf
from tensorflow import keras
from tensorflow.python.eager import context, record

from support.blur_layout import spy_on_blur
from support.outcomes import settle
from support.pictures import expected_pictures, written_pictures
from support.recording_journal import RecordingJournal
from support.run_config import make_config, target_mask
from support.synthesis_reference import reference_generator
from support.transform_layout import CallersTransform
from support.tiny_keras import MeanModel, spatial_cnn, tiny_cnn
from tarn_ox.vision import jitter_flow, synthesis_flow
from tarn_ox.vision.goals_flow import logit_objective, minimise_diff

IMAGE = np.s_[..., :3]
ALPHA = np.s_[..., 3:4]


def config_tf(user=None, vision=None, drop=()):
    """A run configuration for channels-last images on the tensorflow CPU device."""
    return make_config(user={"device": "CPU", **(user or {})},
                       vision={"channel_ix": 3, "mode": "tf", **(vision or {})}, drop=drop)


class Journal:
    """Stands in for the run journal: records every call the generator makes."""

    def __init__(self, labels=("one", "two", "three")):
        self.target_class_labels = list(labels)
        self.calls = []

    def update(self, *args):
        self.calls.append(("update", args))

    def verbose_log(self, step, logits, probs, losses, lrs, transformed_input, post_proc,
                    post_proc_alpha_collapsed, orig_logits, final=False):
        arrays = [a for a in (logits, probs, losses, transformed_input, post_proc, post_proc_alpha_collapsed,
                              orig_logits)]
        assert all(type(a) is np.ndarray for a in arrays)
        self.calls.append(("verbose_log", step, final, arrays, list(lrs)))

    def step_log(self, step, logits, probs, losses, lrs):
        arrays = [logits, probs, losses]
        assert all(type(a) is np.ndarray for a in arrays)
        self.calls.append(("step_log", step, False, arrays, list(lrs)))

    def steps(self):
        return [c[:3] for c in self.calls if c[0] != "update"]

    def last(self):
        return self.calls[-1]


def start(n=2, channels=3, seed=0, side=8):
    return np.random.RandomState(seed).rand(n, side, side, channels).astype(np.float32)


def rising_input(input, **kwargs):
    """Lower is better when the input's mean is higher."""
    return -tf.reduce_mean(input, axis=(1, 2, 3))


def image_energy(input, **kwargs):
    return tf.reduce_mean(input ** 2, axis=(1, 2, 3))


@pytest.fixture
def events(monkeypatch):
    """Substitutes the progress bar, blur and finder of the module with recorders that
    append to one shared event list."""
    log = []

    def tqdm(steps, **options):
        for i in steps:
            log.append(("step", i))
            yield i

    def blur(x, ks, sigma):
        log.append(("blur", ks, sigma))
        return x * 1.0

    class Finder:
        def __init__(self, *args):
            log.append(("finder", args))

        def update(self, i, lr, losses):
            log.append(("update", i, lr, tuple(losses.shape)))
            return lr * 2

    monkeypatch.setattr(synthesis_flow, "tqdm", tqdm)
    monkeypatch.setattr(synthesis_flow, "blur", blur)
    monkeypatch.setattr(synthesis_flow, "LRFinder", Finder)
    return log


def run(config, model, x, logger=None, **kwargs):
    kwargs.setdefault("channel_slice", IMAGE)
    return synthesis_flow.generator(config, model, target_mask(config), x,
                                    logger=Journal() if logger is None else logger, **kwargs)


# ---------------------------------------------------------------- whole runs

@pytest.mark.parametrize("as_tensor", [False, True], ids=["array", "tensor"])
def test_prototype_run_raises_targets_writes_files_and_leaves_caller_input_alone(in_tmp, as_tensor):
    config = config_tf(vision={"max_steps": 4, "log_freq": 2, "lr": 0.1})
    model = tiny_cnn()
    first = start()
    given = tf.constant(first) if as_tensor else first.copy()

    inputs, logits, logger = synthesis_flow.generator(config, model, target_mask(config), given,
                                                      channel_slice=IMAGE)

    np.testing.assert_array_equal(np.asarray(given), first)
    assert model.trainable is False
    assert isinstance(logger, synthesis_flow.Logger)
    assert type(inputs) is np.ndarray and type(logits) is np.ndarray
    np.testing.assert_allclose(model(inputs).numpy(), logits, rtol=1e-5, atol=1e-6)
    before = tf.nn.softmax(model(first)).numpy()
    after = tf.nn.softmax(logits).numpy()
    for item, cls in enumerate((1, 2)):
        assert after[item, cls] > before[item, cls]

    names = sorted(p.name for p in (in_tmp / "tarn_files").glob("*.png"))
    prefixes = sorted({"_".join(name.split("_")[:3]) for name in names})
    assert prefixes == [f"prototype_{s}_{k}" for s in (1, 2, 4) for k in (0, 1)]
    rows = json.loads((in_tmp / "tarn_files" / "prototype_prototype_entanglement.json").read_text())
    assert len(rows) == 6 and rows[0]["output_class"] == "tench"
    columns, table = logger.get_table()
    assert columns[-1] == "input" and table.shape == (6, 6)
    assert [r for r in range(6) if table[r, -1] is not None] == [1, 5]


def noise(x):
    return x + 0.01 * tf.random.normal(tf.shape(x))


def composite(x):
    return x[..., :3] * tf.sigmoid(x[..., 3:4])


def halve(x):
    return x * 0.5 - 0.25


REFERENCE_CASES = {
    "prototype finder blur mask weights": dict(
        vision={"find_lr_steps": 2, "find_lr_windows": 2, "use_blur": True, "max_steps": 6, "log_freq": 2},
        objectives=[logit_objective, image_energy], objective_weights=[2, 1],
        input_mask=np.concatenate([np.zeros((1, 8, 4, 3)), np.ones((1, 8, 4, 3))], axis=2).astype(np.float32),
        transforms=[noise]),
    "baseline": dict(vision={"find_lr_steps": 2, "use_blur": True, "max_steps": 5}, type="baseline"),
    "isolation clamp": dict(vision={"logit_clamp": True, "use_blur": True, "find_lr_steps": 2},
                            type="isolation"),
    "alpha only": dict(vision={"alpha_only": True, "use_alpha": True}, channels=4, transforms=[composite],
                       alpha_slice=ALPHA),
    "preprocessing and starting inputs": dict(objectives=[logit_objective, minimise_diff], preprocessing=halve,
                                              post_processing=[halve]),
    "spatial outputs": dict(model=spatial_cnn),
    "falling target": dict(model=MeanModel, objectives=[rising_input]),
    "always update": dict(model=MeanModel, objectives=[rising_input], user={"verbose": 1},
                          vision={"always_update": True}),
    "negative objective weight": dict(model=MeanModel, objectives=[rising_input],
                                      vision={"objective_weight": -1.0}),
}


@pytest.mark.parametrize("case", REFERENCE_CASES.values(), ids=REFERENCE_CASES.keys())
def test_matches_plain_python_rendering(case, monkeypatch):
    monkeypatch.setattr(synthesis_flow, "log", lambda message: None)
    case = dict(case)
    config = config_tf(user=case.pop("user", None), vision=case.pop("vision", None))
    channels = case.pop("channels", 3)
    model = case.pop("model", tiny_cnn)()
    results = []
    for fn in (synthesis_flow.generator, reference_generator):
        tf.random.set_seed(1)
        journal = Journal()
        out = fn(config, model, target_mask(config), start(channels=channels), logger=journal,
                 channel_slice=IMAGE, **case)
        results.append((out, journal))
    (ours, ours_journal), (theirs, theirs_journal) = results
    np.testing.assert_allclose(ours[0], theirs[0], rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(ours[1], theirs[1], rtol=1e-6, atol=1e-7)
    assert ours_journal.steps() == theirs_journal.steps()
    for a, b in zip(ours_journal.calls[1:], theirs_journal.calls[1:]):
        for x, y in zip(a[3], b[3]):
            np.testing.assert_allclose(x, y, rtol=1e-6, atol=1e-7)
        assert a[4] == pytest.approx(b[4])


SINGLE_WEIGHTS = {  # objective_weights as a single number, and the list of one weight per objective it stands for
    "an int": (3, [3.0, 3.0]),
    "a float": (0.5, [0.5, 0.5]),
    "a numpy scalar": (np.float32(0.5), [0.5, 0.5]),
    "a 0-d tensor": (tf.constant(2.0), [2.0, 2.0]),
}


@pytest.mark.parametrize("given, per_objective", SINGLE_WEIGHTS.values(), ids=SINGLE_WEIGHTS.keys())
def test_a_single_objective_weight_weights_every_objective(monkeypatch, given, per_objective):
    monkeypatch.setattr(synthesis_flow, "log", lambda message: None)
    config = config_tf(vision={"max_steps": 3})
    model = tiny_cnn()
    runs = []
    for weights in (given, per_objective):
        tf.random.set_seed(1)
        journal = Journal()
        runs.append((run(config, model, start(), logger=journal, objectives=[logit_objective, image_energy],
                         objective_weights=weights), journal))
    (ours, ours_journal), (listed, listed_journal) = runs
    np.testing.assert_array_equal(ours[0], listed[0])
    np.testing.assert_array_equal(ours[1], listed[1])
    for a, b in zip(ours_journal.calls[1:], listed_journal.calls[1:]):
        np.testing.assert_array_equal(a[3][2], b[3][2])  # the weighted losses


# The affine presets (keras random layers, then a refill under a graph conditional) and the
# two that have neither.
PRESETS = ["s", "m", "l", "xl", "shift", "shift_scale", "roll", "random_crop"]


@pytest.mark.parametrize("preset", PRESETS)
def test_one_preset_list_serves_call_after_call(preset):
    # The list is made once and kept for batch after batch: every call optimises new item
    # variables, and those of the call before are gone by then.
    config = config_tf(user={"verbose": 0}, vision={"max_steps": 1})
    transforms = jitter_flow.get_transforms(preset, 8, 8, IMAGE, ALPHA)
    model = tiny_cnn()
    for seed in range(3):
        inputs, logits, _ = run(config, model, start(seed=seed), transforms=transforms)
        assert inputs.shape == (2, 8, 8, 3) and np.isfinite(logits).all()


# ---------------------------------------------------------------- journal

def test_passed_journal_is_retargeted_with_the_arguments_as_received(monkeypatch):
    lines = []
    monkeypatch.setattr(synthesis_flow, "log", lines.append)
    config = config_tf(vision={"max_steps": 1})
    mask, objectives, transforms = target_mask(config), [logit_objective], []
    journal = Journal()
    *_, returned = synthesis_flow.generator(config, tiny_cnn(), mask, start(), objectives, None, transforms,
                                            channel_slice=IMAGE, type="isolation", base_classes=[2],
                                            base_class_ix=0, logger=journal)
    assert returned is journal
    name, args = journal.calls[0]
    assert name == "update"
    assert args[0] is config and args[1] is mask and args[2] is objectives and args[3] is transforms
    assert args[4:] == ([2], 0, "isolation")
    assert lines == ["Using device CPU"]


def test_missing_journal_is_built_with_the_seven_arguments(monkeypatch):
    built = []

    class Built(Journal):
        def __init__(self, *args):
            super().__init__()
            built.append(args)

    monkeypatch.setattr(synthesis_flow, "Logger", Built)
    config = config_tf(vision={"max_steps": 1})
    mask = target_mask(config)
    *_, returned = synthesis_flow.generator(config, tiny_cnn(), mask, start(), channel_slice=IMAGE)
    assert isinstance(returned, Built)
    (args,) = built
    assert args[0] is config and args[1] is mask
    assert args[2:] == ([logit_objective], [], None, None, "prototype")


def test_signature_and_shared_defaults():
    params = inspect.signature(synthesis_flow.generator).parameters
    assert list(params) == [
        "config", "model", "target_mask", "input", "objectives", "objective_weights", "transforms",
        "preprocessing", "post_processing", "optim", "alpha_mask", "alpha_slice", "channel_slice",
        "input_mask", "type", "base_classes", "base_class_ix", "logger"]
    assert params["objectives"].default == [logit_objective]
    assert params["preprocessing"].default is tf.identity
    assert params["optim"].default is tf.optimizers.Adam
    assert params["type"].default == "prototype"
    config = config_tf(vision={"max_steps": 1})
    seen = []
    for _ in range(2):
        journal = Journal()
        run(config, tiny_cnn(), start(), logger=journal)
        seen.append(journal.calls[0][1])
    assert seen[0][2] is seen[1][2] is params["objectives"].default
    assert seen[0][3] is seen[1][3] is params["transforms"].default
    assert seen[0][2] == [logit_objective] and seen[0][3] == []


@pytest.mark.parametrize("max_steps, log_freq, verbose, expected", [
    (10, 4, 1, "v1 s2 s3 v4 s5 s6 s7 v8 s9 s10 F10"),
    (1, 4, 1, "s1 F1"),
    (3, 1, 0, "v1 v2 F3"),
])
def test_logging_cadence(max_steps, log_freq, verbose, expected):
    config = config_tf(user={"verbose": verbose}, vision={"max_steps": max_steps, "log_freq": log_freq})
    journal = Journal()
    run(config, MeanModel(), start(), logger=journal, objectives=[rising_input])
    kinds = {("verbose_log", False): "v", ("verbose_log", True): "F", ("step_log", False): "s"}
    assert " ".join(kinds[name, final] + str(step) for name, step, final in journal.steps()) == expected


@pytest.mark.parametrize("use_alpha", [False, True])
def test_journal_receives_host_arrays_in_its_layout(use_alpha):
    classes = ["a", "b", "c", "d", "e"]
    config = config_tf(vision={"class_list": classes, "max_steps": 2, "use_alpha": use_alpha})
    journal = Journal()
    first = start(channels=4)
    run(config, tiny_cnn(num_classes=5), first, logger=journal, transforms=[composite],
        objectives=[logit_objective, image_energy, image_energy], alpha_slice=ALPHA)
    name, step, final, arrays, lrs = journal.calls[1]
    logits, probs, losses, transformed, post_proc, collapsed, orig_logits = arrays
    assert (name, step, final) == ("verbose_log", 1, False)
    assert logits.shape == probs.shape == orig_logits.shape == (2, 5)
    assert losses.shape == (3, 2)
    assert lrs == [0.1, 0.1]
    assert transformed.shape == (2, 8, 8, 3)
    np.testing.assert_array_equal(post_proc, first)  # step 1 records the starting inputs
    if use_alpha:
        assert collapsed.shape == (2, 8, 8, 3)
    else:
        np.testing.assert_array_equal(collapsed, post_proc)


# ---------------------------------------------------------------- set-up rules

@pytest.mark.parametrize("mask_shape, masked", [((1, 8, 8, 3), True), ((8, 8, 3), False)])
def test_gradient_mask_kept_only_with_the_shape_of_one_item(mask_shape, masked):
    config = config_tf(vision={"max_steps": 3})
    mask = np.ones(mask_shape, np.float32)
    mask[..., :4, :] = 0
    first = start()
    inputs, _, _ = run(config, MeanModel(), first, input_mask=tf.constant(mask), objectives=[rising_input],
                       type="isolation")
    moved = np.abs(inputs - first) > 0
    assert moved[:, :, 4:].all()
    assert (not moved[:, :, :4].any()) if masked else moved[:, :, :4].all()


def test_spatial_outputs_are_reduced_for_the_records_but_not_the_result():
    config = config_tf(vision={"max_steps": 2})
    model, first, journal = spatial_cnn(), start(), Journal()
    inputs, logits, _ = run(config, model, first, logger=journal)
    expected = tf.reduce_max(model(first), axis=(1, 2)).numpy()
    name, _, final, arrays, _ = journal.last()
    assert final and arrays[0].shape == (2, 3)
    np.testing.assert_allclose(arrays[6], expected, rtol=1e-6)
    assert logits.shape == (2, 8, 8, 3)


def test_table_logits_are_the_records_and_the_result_skips_the_transforms():
    # The closing journal call (the result table) gets each record's logits: the model on
    # the recorded input after the transforms and the preprocessing. The returned logits
    # come from one more call on the preprocessed recorded input, without the transforms.
    config = config_tf(vision={"max_steps": 3, "lr": 0.1})
    model, first, journal = tiny_cnn(), start(), Journal()
    flip, halve = (lambda x: tf.reverse(x, [2])), (lambda x: x * 0.5)
    inputs, logits, _ = run(config, model, first, logger=journal, transforms=[flip], preprocessing=halve)
    recorded = inputs / 0.5
    np.testing.assert_allclose(journal.last()[3][0], model(halve(flip(recorded))).numpy(), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(logits, model(halve(recorded)).numpy(), rtol=1e-5, atol=1e-6)
    assert not np.allclose(journal.last()[3][0], logits, rtol=1e-3, atol=1e-4)


class RecordingSGD(tf.optimizers.SGD):
    """Notes its learning rate whenever it applies a gradient."""

    seen = []

    def apply_gradients(self, grads_and_vars):
        RecordingSGD.seen.append(float(self.learning_rate.numpy()))
        return super().apply_gradients(grads_and_vars)


@pytest.mark.parametrize("type, lr, finder, blurred", [
    ("prototype", 1e-4, True, True),
    ("baseline", 1e-4, True, True),
    ("isolation", 0.05, False, False),
])
def test_run_types_choose_learning_rate_finder_and_blur(events, monkeypatch, type, lr, finder, blurred):
    config = config_tf(vision={"find_lr_steps": 2, "use_blur": True, "max_steps": 5, "log_freq": 10})
    starting = []
    monkeypatch.setattr(RecordingSGD, "seen", [])

    def optim(learning_rate):
        starting.append(learning_rate)
        return RecordingSGD(learning_rate=learning_rate)

    journal = Journal()
    run(config, MeanModel(), start(), logger=journal, optim=optim, type=type, objectives=[rising_input])
    assert starting == [lr, lr]
    finders = [e[1] for e in events if e[0] == "finder"]
    updates = [e for e in events if e[0] == "update"]
    if finder:
        assert finders == [(1e-4, 1.0, 2, 2, False, "tf", "one"), (1e-4, 1.0, 2, 2, False, "tf", "two")]
        assert [u[1] for u in updates] == [s for s in range(5) for _ in range(2)]
        assert [u[2] for u in updates[::2]] == [lr * 2 ** k for k in range(5)]
        assert all(u[3] == (1, 1) for u in updates)
        assert journal.last()[4] == [lr * 2 ** 5] * 2
        # each item's next update runs at the rate its finder returned
        assert RecordingSGD.seen == pytest.approx([lr * 2 ** k for k in range(5) for _ in range(2)])
    else:
        assert finders == [] and updates == []
        assert journal.last()[4] == [lr, lr]
        assert RecordingSGD.seen == pytest.approx([lr] * 10)
    assert any(e[0] == "blur" for e in events) == blurred


@pytest.mark.parametrize("input_dim, blur_max, blur_min, max_steps, find_lr_steps, expected", [
    ([224, 224], 0.1, 0.01, 6, 2, {3: 21, 4: 9, 5: 3}),  # 22, 10, 4, 2 -> 21, 9, 3, 1
    ([8, 8], 0.5, 0.1, 3, 2, {}),                       # a single blur step is no schedule
    ([8, 6], 1.0, 0.1, 2, -1, {1: 7}),                  # no prefix: 8, 2.8, 1 -> 7, 1, (1 unused)
    ([40, 16, 16, 3], 1.0, 0.1, 2, 0, {1: 15}),         # a batch's whole shape: 16, not 40 -> 15, 1
    (iter([8, 6]), 1.0, 0.1, 2, -1, {1: 7}),            # an iterator, read once for the checks and the run
])
def test_blur_schedule(events, input_dim, blur_max, blur_min, max_steps, find_lr_steps, expected):
    config = config_tf(vision={"input_dim": input_dim, "blur_max": blur_max, "blur_min": blur_min,
                               "max_steps": max_steps, "find_lr_steps": find_lr_steps, "use_blur": True})
    run(config, MeanModel(), start(n=1, side=32), objectives=[rising_input])  # wide enough for every kernel
    step, blurred = None, {}
    for event in events:
        if event[0] == "step":
            step = event[1]
        elif event[0] == "blur":
            assert event[2] == pytest.approx(event[1] / 6)
            blurred[step] = event[1]
    assert blurred == expected


# ---------------------------------------------------------------- step rules

@pytest.mark.parametrize("type, always_update, objective_weight, gain, follows", [
    ("prototype", False, 1.0, 1.0, False),   # the target falls: the step-1 record stays
    ("prototype", True, 1.0, 1.0, True),
    ("prototype", False, -1.0, 1.0, True),
    ("baseline", False, 1.0, 1.0, True),
    ("isolation", False, 1.0, 1.0, True),
    ("prototype", False, 1.0, 0.0, True),    # equal probabilities refresh
])
def test_best_record_rules(type, always_update, objective_weight, gain, follows):
    config = config_tf(vision={
        "target_classes": [[2]], "target_class_ix": [2], "max_steps": 4, "lr": 0.1, "isolation_lr": 0.1,
        "always_update": always_update, "objective_weight": objective_weight})
    first, journal = start(n=1), Journal()
    inputs, _, _ = run(config, MeanModel(gain), first, logger=journal, objectives=[rising_input], type=type,
                       optim=tf.optimizers.SGD)
    lifted = 3 * 0.1 / first.size if follows else 0.0  # the record of step 4 holds the input after 3 updates
    np.testing.assert_allclose(inputs, first + lifted, atol=1e-6)
    losses = journal.last()[3][2]
    np.testing.assert_allclose(losses, [[-(first.mean() + lifted)]], atol=1e-6)


@pytest.mark.parametrize("type, clamped", [("baseline", True), ("isolation", True), ("prototype", False)])
def test_logit_clamp(type, clamped):
    config = config_tf(vision={"logit_clamp": True, "max_steps": 3, "target_classes": [[1]],
                               "target_class_ix": [1]})
    seen = []

    def objective(logits, orig_logits, **kwargs):
        seen.append((logits.numpy(), orig_logits.numpy()))
        return rising_input(kwargs["input"])

    journal = Journal()
    run(config, MeanModel(), start(n=1), logger=journal, objectives=[objective], type=type)
    rose = any((logits > orig + 1e-6).any() for logits, orig in seen)
    assert rose != clamped
    logits, probs = journal.last()[3][:2]
    assert np.allclose(tf.nn.softmax(logits).numpy(), probs) != clamped


def test_objectives_receive_keywords_and_all_inputs_from_step_2():
    config = config_tf(vision={"max_steps": 2, "target_classes": [[0], [1], [2]], "target_class_ix": [0, 1, 2]})
    seen = []

    def objective(input, all_inputs, orig_input, orig_logits, all_logits, logits, target_mask, alpha_mask, alpha):
        seen.append((all_inputs if isinstance(all_inputs, list) else tuple(all_inputs.shape),
                     tuple(all_logits.shape), tuple(orig_logits.shape), target_mask.numpy().tolist(),
                     alpha_mask, tuple(alpha.shape), orig_input.numpy()))
        return logit_objective(logits=logits, target_mask=target_mask)

    first = start(n=3)
    run(config, tiny_cnn(), first, objectives=[objective], alpha_mask=np.zeros(2, np.int32),
        alpha_slice=np.s_[..., 2:3], preprocessing=halve)
    assert [s[0] for s in seen] == [[], [], []] + [(3, 8, 8, 3)] * 3  # step 1: empty for every item
    assert all(s[1] == (3, 3) and s[2] == (1, 3) and s[5] == (1, 8, 8, 1) for s in seen)
    assert [s[3] for s in seen[:3]] == [[[1, 0, 0]], [[0, 1, 0]], [[0, 0, 1]]]
    for s in seen:
        assert s[4].dtype == tf.int32 and s[4].numpy().tolist() == [0, 0]
    for k, s in enumerate(seen):  # the item's own preprocessed starting channels
        np.testing.assert_allclose(s[6], halve(first[k % 3: k % 3 + 1]), rtol=1e-6)


def test_alpha_only_run_joins_the_starting_channels_before_preprocessing():
    config = config_tf(vision={"alpha_only": True, "max_steps": 3, "lr": 0.1})
    first = start(channels=4)
    seen = []

    def objective(input, logits, target_mask, **kwargs):
        seen.append(input.numpy())
        return logit_objective(logits=logits, target_mask=target_mask)

    model = tiny_cnn()
    inputs, logits, _ = run(config, model, first, objectives=[objective], transforms=[composite],
                            alpha_slice=ALPHA, preprocessing=halve)
    for k, x in enumerate(seen):
        np.testing.assert_array_equal(x[..., :3], first[k % 2: k % 2 + 1, ..., :3])
    assert not np.array_equal(seen[0][..., 3], seen[2][..., 3])
    np.testing.assert_allclose(inputs, halve(first[..., :3]), rtol=1e-6)
    np.testing.assert_allclose(model(halve(first[..., :3])).numpy(), logits, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("preprocessing", [tf.identity, lambda x: x], ids=["tf.identity", "pass-through"])
def test_recorded_input_keeps_its_step_while_the_variable_moves(preprocessing):
    """A prototype item whose target falls keeps its step-1 input in the record; the
    objectives see the variable, which the optimiser goes on changing. A preprocessing
    that hands the variable itself through does not let later steps into the record."""
    config = config_tf(vision={"target_classes": [[2]], "target_class_ix": [2], "max_steps": 3, "log_freq": 1,
                               "lr": 0.1})
    first, journal, seen = start(n=1), Journal(), []

    def objective(input, **kwargs):
        seen.append(input.numpy())
        return rising_input(input)

    run(config, MeanModel(), first, logger=journal, objectives=[objective], optim=tf.optimizers.SGD,
        preprocessing=preprocessing)
    assert not np.allclose(seen[2], first)
    image_calls = [c for c in journal.calls if c[0] == "verbose_log"]
    assert [c[1:3] for c in image_calls] == [(1, False), (2, False), (3, True)]
    for call in image_calls:
        np.testing.assert_array_equal(call[3][4], first)  # post_proc: the recorded input
        np.testing.assert_array_equal(call[3][3], first)  # the recorded model input


# ---------------------------------------------------------------- failures and resources

class Boom(Exception):
    pass


class FailingModel:
    """Wraps a keras model; the `fail_at`-th call raises."""

    def __init__(self, model, fail_at, error):
        self.model, self.fail_at, self.error, self.calls = model, fail_at, error, 0
        self.trainable = True

    def __call__(self, x):
        self.calls += 1
        if self.calls == self.fail_at:
            raise self.error
        return self.model(x)


def failing(where, error):
    """(model, kwargs, journal) for a run whose `where` raises `error`."""
    model = tiny_cnn()
    journal = Journal()
    kwargs = {}

    def raiser(*args, **kwargs):
        raise error
    if where == "model at the starting pass":
        model = FailingModel(model, 1, error)
    elif where == "model in the loop":
        model = FailingModel(model, 2, error)
    elif where == "objective":
        kwargs["objectives"] = [raiser]
    elif where == "transform":
        kwargs["transforms"] = [raiser]
    elif where == "optimiser":
        kwargs["optim"] = lambda learning_rate: type("Opt", (), {"apply_gradients": raiser})()
    elif where == "journal update":
        journal.update = raiser
    elif where == "journal step":
        journal.verbose_log = raiser
    elif where == "journal closing call":
        real = journal.verbose_log

        def closing(*a, final=False):
            if final:
                raise error
            return real(*a, final=final)
        journal.verbose_log = closing
    return model, kwargs, journal


@pytest.mark.parametrize("where", ["model at the starting pass", "model in the loop", "objective", "transform",
                                   "optimiser", "journal update", "journal step", "journal closing call"])
def test_errors_reach_the_caller_unchanged_leaving_device_scope_and_tapes(where):
    error = Boom(where)
    model, kwargs, journal = failing(where, error)
    config = config_tf(vision={"max_steps": 2})
    device_before = context.context().device_name
    with pytest.raises(Boom) as caught:
        run(config, model, start(), logger=journal, **kwargs)
    assert caught.value is error
    assert context.context().device_name == device_before
    assert not record.could_possibly_record()


def counted(model=None):
    """A keras model (tiny_cnn by default) that counts its calls."""
    return FailingModel(tiny_cnn() if model is None else model, fail_at=None, error=None)


class ReturnsTuple(FailingModel):
    """tiny_cnn's scores, handed back with the input beside them (calls counted)."""

    def __init__(self):
        super().__init__(tiny_cnn(), fail_at=None, error=None)

    def __call__(self, x):
        return super().__call__(x), x


class ReturnsOneTuple(ReturnsTuple):
    def __call__(self, x):
        return (FailingModel.__call__(self, x),)


class ReturnsDict(ReturnsTuple):
    def __call__(self, x):
        return {"logits": FailingModel.__call__(self, x)}


def keras_cnn(height, width, channels, first=False, seed=0):
    """(N, height, width, channels) -> logits (N, 3), any image size; with `first`, the model
    takes (N, channels, height, width)."""
    keras.utils.set_random_seed(seed)
    layers = [keras.layers.Input((channels, height, width) if first else (height, width, channels))]
    if first:
        layers.append(keras.layers.Permute((2, 3, 1)))
    return keras.Sequential(layers + [keras.layers.Conv2D(4, 3, padding="same", activation="relu"),
                                      keras.layers.GlobalAveragePooling2D(), keras.layers.Dense(3)])


def mistake(message, error=ValueError, calls=0, mask=np.eye(3)[[1, 2]], first=None, model=counted, user=None,
            vision=None, journal=RecordingJournal, held_table=False, before_journal=False, **kwargs):
    """One refused call: what the generator is given, and what it says. `before_journal`: the
    refusal comes before the journal reads the arguments."""
    return dict(message=message, error=error, calls=calls, mask=mask, first=start() if first is None else first,
                model=model, user=user, vision=vision or {}, journal=journal, held_table=held_table,
                before_journal=before_journal, kwargs=kwargs)


def rows_without(mask, *rows):
    mask = np.array(mask)
    mask[list(rows)] = 0
    return mask


MISTAKES = {
    "mask wider than the model's outputs": mistake(
        r"^generator: target_mask has 4 columns, shape \(2, 4\), but the model gives 3 outputs; "
        r"expected one column per model output, shape \(2, 3\)$", mask=np.eye(4)[[1, 2]], calls=1),
    "more starting images than mask rows": mistake(
        r"^generator: input holds 3 starting images, shape \(3, 8, 8, 3\), but target_mask has 2 rows; "
        r"expected a target_mask row for every image: at most 2 images$", first=start(n=3)),
    "no starting image": mistake(
        r"^generator: input holds no starting image, shape \(0, 8, 8, 3\)", first=start(n=0)),
    "channels-first batch": mistake(
        r"^generator: input has shape \(2, 3, 8, 8\), channels first; expected \(N, height, width, channels\): "
        r"move axis 1 to the end, shape \(2, 8, 8, 3\), or, for a model that takes channels first, set "
        r"config.vision_config.channel_ix to 1$", first=start().transpose(0, 3, 1, 2)),
    "channels-first batch of the declared 16 x 16": mistake(
        r"^generator: input has shape \(1, 3, 16, 16\), channels first; expected \(N, height, width, channels\): "
        r"move axis 1 to the end, shape \(1, 16, 16, 3\), or, for a model that takes channels first, set "
        r"config.vision_config.channel_ix to 1$",
        mask=np.eye(3)[[1]], first=np.zeros((1, 3, 16, 16), np.float32), vision={"input_dim": [16, 16, 3]}),
    "channels-last batch where channel_ix says first": mistake(
        r"^generator: input has shape \(2, 8, 8, 3\), channels last; expected \(N, channels, height, width\), as "
        r"config.vision_config.channel_ix 1 says: move the last axis to axis 1, shape \(2, 3, 8, 8\), or, for a model "
        r"that takes channels last, set config.vision_config.channel_ix to 3$",
        model=lambda: counted(keras_cnn(8, 8, 3, first=True)), vision={"channel_ix": 1}),
    "mask of one axis": mistake(
        r"^generator: target_mask has shape \(3,\); expected two axes", mask=np.eye(3)[1], first=start(n=1),
        before_journal=True),
    "mask as text": mistake(r"^generator: target_mask is str;", error=TypeError, mask="abc", before_journal=True),
    "objectives by name": mistake(
        r"^generator: objectives\[0\] is 'logit_objective', a str; expected a list of objective functions",
        error=TypeError, objectives=["logit_objective"], before_journal=True),
    "verbosity given as text": mistake(
        r"^generator: config.user_config.verbose is '2', a str; expected a number", error=TypeError,
        user={"verbose": "2"}, before_journal=True),
    "a channel axis given as a name, read by the journal": mistake(
        r"^generator: config.vision_config.channel_ix is 'channels_last', a str; expected a number, the channel axis",
        error=TypeError, user={"verbose": 1}, vision={"channel_ix": "channels_last"}),
    "target classes the model lacks, read by the result table": mistake(
        r"^generator: config.vision_config.target_class_ix\[0\] is 5; expected a class of the model, from 0 to 2 ",
        user={"verbose": 1}, vision={"target_class_ix": [5, 6]}),
    "finder reading torch tensors": mistake(
        r"^generator: config.vision_config.mode is 'pt'; expected \"tf\" for the tensorflow generator while the "
        r"learning-rate finder runs \(config.vision_config.find_lr_steps 2\): the finder reads the loss through "
        r"tensorflow in mode \"tf\" only", vision={"find_lr_steps": 2, "mode": "pt"}),
    "negative learning rate": mistake(
        r"^generator: config.vision_config.lr is -0.05; expected a learning rate of 0 or more$", vision={"lr": -0.05}),
    "starting image holding NaN": mistake(
        r"^generator: input holds NaN or infinite values, shape \(2, 8, 8, 3\); expected finite pixel values$",
        first=np.where(np.arange(2 * 8 * 8 * 3).reshape(2, 8, 8, 3) == 5, np.inf, start())),
    "use_alpha left out": mistake(
        r"^generator: config.vision_config.use_alpha is missing; the generator reads it for the closing journal "
        r"call: set it on config.vision_config$", error=AttributeError, user={"verbose": 0},
        drop=("vision_config.use_alpha",)),
    "fewer starting images than the journal's rows": mistake(
        r"^generator: input holds 2 starting images, shape \(2, 8, 8, 3\), but target_mask has 3 rows; expected a "
        r"starting image for every target_mask row: the journal, logging at level 2, reads row 2 \(give 3 images, "
        r"drop the rows without one, or set config.user_config.verbose to 0\)$", mask=np.eye(3)),
    "an image-less row that level 1 captions": mistake(
        r"^generator: input holds 2 starting images, .* the journal, logging at level 1, reads row 2 ",
        mask=np.eye(3), user={"verbose": 1}),
    "mask row without a 1, read by the result table": mistake(
        r"^generator: target_mask row 1 has no entry equal to 1; expected a 1 at the class of every row: the "
        r"journal, logging at level 2, reads each row's class for its result table \(mark the row's class, drop "
        r"the row, or set config.user_config.verbose to 0\)$", mask=rows_without(np.eye(3)[[1, 2]], 1)),
    "mask row without a 1, in an isolation run filling a held table": mistake(
        r"^generator: target_mask row 0 has no entry equal to 1; .* logging at level 1,",
        mask=rows_without(np.eye(3)[[1, 2]], 0), user={"verbose": 1}, held_table=True, type="isolation",
        base_classes=[1], base_class_ix=0),
    "class_list shorter than the model's outputs": mistake(
        r"^generator: config.vision_config.class_list has 2 labels, but the model gives 3 outputs; expected one label "
        r"per model output: the journal, logging at level 2, gives its result table a row per target and label$",
        mask=np.eye(3)[[0, 1]], vision={"class_list": ["tench", "goldfish"], "target_class_ix": [0, 1]}, calls=1),
    "mask column past the end of class_list": mistake(
        r"^generator: config.vision_config.class_list has 4 labels, none for class 4; expected one label per model "
        r"output, in output order$",
        error=IndexError, mask=np.eye(5)[[1, 4]], model=lambda: counted(tiny_cnn(num_classes=5)),
        vision={"class_list": ["a", "b", "c", "d"]}, before_journal=True),
    "model returning a tuple": mistake(
        r"^generator: model returned a tuple of 2 items; expected one tensor of scores, shape \(N, classes\): "
        r"wrap the model so that it returns the scores alone$", error=TypeError, model=ReturnsTuple, calls=1),
    "model returning a dict": mistake(
        r"^generator: model returned a dict with keys 'logits'; expected one tensor of scores",
        error=TypeError, model=ReturnsDict, calls=1),
    "no step": mistake(
        r"^generator: config.vision_config.max_steps is 0; expected at least 1 optimisation step$",
        vision={"max_steps": 0}),
    "fewer than no steps, blurred": mistake(
        r"^generator: config.vision_config.max_steps is -3; expected at least 1 optimisation step$",
        vision={"max_steps": -3, "use_blur": True}),
    "log_freq 0 in a run of two steps": mistake(
        r"^generator: config.vision_config.log_freq is 0, with config.vision_config.max_steps 2; expected at least 1: "
        r"images are logged on step 1 and every log_freq-th step$", user={"verbose": 0}, vision={"log_freq": 0}),
    "objectives as a 0-d tensor": mistake(
        r"^generator: objectives is a tensorflow.python.framework.ops.EagerTensor; expected a list of objective "
        r"functions", error=TypeError, objectives=tf.constant(1.0), before_journal=True),
    "channels-first batch of a declared batch shape": mistake(
        r"^generator: input has shape \(1, 3, 16, 16\), channels first; expected \(N, height, width, channels\): ",
        mask=np.eye(3)[[1]], first=np.zeros((1, 3, 16, 16), np.float32), vision={"input_dim": [1, 16, 16, 3]}),
    "target classes out of the mask's order, read by the result table": mistake(
        r"^generator: config.vision_config.target_class_ix\[1\] is 1, but the first class of target_mask row 1 is 2; "
        r"expected the first class of each row: the journal, logging at level 1,",
        mask=np.eye(3)[[1, 2]], user={"verbose": 1}, vision={"target_class_ix": [1, 1]}),
    "a blurred run whose channel axis is the batch axis": mistake(
        r"^generator: config.vision_config.channel_ix is -4, which names the batch axis of input, shape \(2, 8, 8, "
        r"3\); expected 1 \(channels first, \(N, channels, height, width\)\) or 3 \(channels last, \(N, height, "
        r"width, channels\)\): the gradient blur \(on with config.vision_config.use_blur\) takes the channels from "
        r"that axis$", vision={"use_blur": True, "channel_ix": -4}, user={"verbose": 0}),
    "channel_ix 2, the width axis, under the package's transforms": mistake(
        r"^generator: config.vision_config.channel_ix is 2, which names axis 2 of input, shape \(2, 8, 8, 3\); "
        r"expected 1 \(channels first, \(N, channels, height, width\)\) or 3 \(channels last, \(N, height, width, "
        r"channels\)\) \(2 is the channel axis of one image, \(height, width, channels\); a batch's is 3\): the "
        r"package's transform at transforms\[0\] takes the channels from that axis$", user={"verbose": 0},
        vision={"channel_ix": 2}, transforms=jitter_flow.get_transforms("roll", 8, 8, IMAGE, None)),
    "channel_ix 2.0 under the blur and the journal's pictures": mistake(
        r"^generator: config.vision_config.channel_ix is 2.0, which names axis 2 of input, .*\): the gradient blur "
        r"\(on with config.vision_config.use_blur\) and the journal's pictures \(logging at level 2\) take the "
        r"channels from that axis$", vision={"use_blur": True, "channel_ix": 2.0}),
    "a channels-last batch that channel_ix 1.0 says is first, blurred": mistake(
        r"^generator: input has shape \(2, 8, 8, 3\), channels last; expected \(N, channels, height, width\), as "
        r"config.vision_config.channel_ix 1.0 says: move the last axis to axis 1", user={"verbose": 0},
        vision={"use_blur": True, "channel_ix": 1.0}),
    "a blur kernel wider than the images": mistake(
        r"^generator: config.vision_config.input_dim \[320, 320\] with config.vision_config.blur_max 0.5 gives the "
        r"gradient blur a 159-pixel kernel, but input has images of 8 x 8 pixels \(height x width\), shape "
        r"\(2, 8, 8, 3\); expected a kernel whose half \(79 pixels\) stays below the images' height and width: set "
        r"input_dim to the image size, \[8, 8\], or lower blur_max$",
        user={"verbose": 0}, vision={"use_blur": True, "input_dim": [320, 320]}),
    "a blur kernel wider than channels-first images": mistake(
        r"^generator: .* a 15-pixel kernel, but input has images of 6 x 12 pixels \(height x width\), shape "
        r"\(1, 3, 6, 12\); expected a kernel whose half \(7 pixels\)", mask=np.eye(3)[[1]],
        first=np.zeros((1, 3, 6, 12), np.float32), user={"verbose": 0},
        vision={"use_blur": True, "channel_ix": -3, "input_dim": [6, 16], "blur_max": 1.0}),
    "a blur kernel wider than images of the size input_dim gives": mistake(
        r"^generator: config.vision_config.input_dim \[4, 40\] with config.vision_config.blur_max 0.25 gives the "
        r"gradient blur a 9-pixel kernel, but input has images of 4 x 40 pixels \(height x width\), shape "
        r"\(1, 4, 40, 3\); expected a kernel whose half \(4 pixels\) stays below the images' height and width: "
        r"lower config.vision_config.blur_max to 0.224 or less$", mask=np.eye(3)[[1]],
        first=np.zeros((1, 4, 40, 3), np.float32), user={"verbose": 0},
        vision={"use_blur": True, "input_dim": [4, 40], "blur_max": 0.25}),
    "a channels-first batch that channel_ix 3 reads as images of 3 x 32, blurred": mistake(
        r"^generator: config.vision_config.input_dim \[3, 32, 32\] with config.vision_config.blur_max 0.5 gives the "
        r"gradient blur a 15-pixel kernel, but input has images of 3 x 32 pixels \(height x width\), shape \(1, 3, "
        r"32, 32\), read channels last as config.vision_config.channel_ix 3 says; a side of 3 pixels is a channel "
        r"count: the batch looks channels first, 3 channels of 32 x 32 pixels. For a model that takes channels "
        r"last, move axis 1 to the end with np.transpose\(input, \[0, 2, 3, 1\]\), shape \(1, 32, 32, 3\), or, for a "
        r"model that takes channels first, set config.vision_config.channel_ix to 1$", mask=np.eye(3)[[1]],
        first=np.zeros((1, 3, 32, 32), np.float32), user={"verbose": 0},
        vision={"use_blur": True, "input_dim": [3, 32, 32]}),
    "a channels-first batch at the usual settings, whose images the kernel does not fit either way": mistake(
        r"^generator: config.vision_config.input_dim \[224, 224\] with config.vision_config.blur_max 0.25 gives the "
        r"gradient blur a 55-pixel kernel, but input has images of 3 x 16 pixels \(height x width\), shape \(1, 3, "
        r"16, 16\), read channels last as config.vision_config.channel_ix 3 says; a side of 3 pixels is a channel "
        r"count: the batch looks channels first, 3 channels of 16 x 16 pixels. For a model that takes channels "
        r"last, move axis 1 to the end with np.transpose\(input, \[0, 2, 3, 1\]\), shape \(1, 16, 16, 3\), or, for a "
        r"model that takes channels first, set config.vision_config.channel_ix to 1. Either way the kernel is too "
        r"wide for images of 16 x 16 pixels: set input_dim to the image size, \[16, 16\], or lower blur_max$",
        mask=np.eye(3)[[1]], first=np.zeros((1, 3, 16, 16), np.float32), user={"verbose": 0},
        vision={"use_blur": True, "input_dim": [224, 224], "blur_max": 0.25}),
    "alpha-only items of grey and alpha joined by channel_ix 2": mistake(
        r"^generator: config.vision_config.channel_ix is 2, which names axis 2 of input, shape \(2, 32, 32, 2\); "
        r"expected 1 .*\): the alpha-only join of image and alpha \(on with config.vision_config.alpha_only\) takes "
        r"the channels from that axis$", first=start(channels=2, side=32), user={"verbose": 0},
        vision={"alpha_only": True, "channel_ix": 2, "input_dim": [32, 32]}, alpha_slice=np.s_[..., 1:2]),
    "False, read as 0, under the journal's pictures": mistake(
        r"^generator: config.vision_config.channel_ix is False \(0\), which names the batch axis of input, shape "
        r"\(2, 8, 8, 3\); .*: the journal's pictures \(logging at level 1\) takes the channels from that axis$",
        user={"verbose": 1}, vision={"channel_ix": False}),
    "a 0-d float tensor naming axis 2, under the blur": mistake(
        r"^generator: config.vision_config.channel_ix is <tf.Tensor: shape=\(\), dtype=float32, numpy=2.0>, which "
        r"names axis 2 of input, .*: the gradient blur \(on with config.vision_config.use_blur\) takes the "
        r"channels from that axis$", user={"verbose": 0}, vision={"use_blur": True, "channel_ix": tf.constant(2.0)}),
    "channel_ix 2 under the package's transforms given as a generator expression": mistake(
        r"^generator: config.vision_config.channel_ix is 2, which names axis 2 of input, .*: the package's transform "
        r"at transforms\[0\] takes the channels from that axis$", user={"verbose": 0}, vision={"channel_ix": 2},
        transforms=(t for t in jitter_flow.get_transforms("roll", 8, 8, IMAGE, None))),
    "no objective weight": mistake(
        r"^generator: objective_weights is empty; expected one weight per objective \(1 entry\), or one for them "
        r"all: an empty weighting multiplies every loss away$", objective_weights=[]),
    "three weights for two objectives": mistake(
        r"^generator: objective_weights has 3 entries, but objectives has 2 functions; expected one weight per "
        r"objective \(2 entries\), or one for them all$",
        objectives=[logit_objective, minimise_diff], objective_weights=tf.ones(3)),
    "a preset key where the transforms go": mistake(
        r"^generator: transforms is the text 's'; expected a list of transforms, such as the one "
        r"get_transforms\('s', height, width, channel_slice, alpha_slice\) makes$", error=TypeError, transforms="s"),
    "one image without its batch axis": mistake(
        r"^generator: input holds 16 starting images, shape \(16, 16, 3\), but target_mask has 1 row; expected a "
        r"target_mask row for every image: at most 1 image; input has three axes: if it is one image, it lacks its "
        r"batch axis \(add it with input\[None\], shape \(1, 16, 16, 3\)\)$",
        mask=np.eye(3)[[1]], first=np.zeros((16, 16, 3), np.float32)),
    "model returning a tuple of one": mistake(
        r"^generator: model returned a tuple of 1 item; expected one tensor of scores", error=TypeError,
        model=ReturnsOneTuple, calls=1),
    "a step count written as a float": mistake(
        r"^generator: config.vision_config.max_steps is 3.0, a float; expected an integer, the number of optimisation "
        r"steps$", error=TypeError, vision={"max_steps": 3.0}),
    "a base class past the end of class_list": mistake(
        r"^generator: config.vision_config.class_list has 3 labels, none for class 4 \(config.vision_config."
        r"target_classes\[1\], read for the base class label\); expected one label per model output, in output "
        r"order$", error=IndexError, vision={"target_classes": [[1], [4]]}, type="isolation", base_classes=[1],
        base_class_ix=0, before_journal=True),
}


@pytest.mark.parametrize("case", MISTAKES.values(), ids=MISTAKES.keys())
def test_mistaken_arguments_are_refused_with_what_to_fix(in_tmp, case):
    """After the journal is re-targeted, and before the first model call unless it takes the
    model's output to see the mistake; the device scope is left on the way out."""
    model, journal = case["model"](), case["journal"]()  # the model counts its calls
    if case["held_table"]:
        journal.table = np.full((6, 10), None, dtype=object)  # left by an earlier prototype run
    kwargs = dict(case["kwargs"])
    config = config_tf(user=case["user"], vision={"max_steps": 2, **case["vision"]}, drop=kwargs.pop("drop", ()))
    device_before = context.context().device_name
    with pytest.raises(case["error"], match=case["message"]) as caught:
        synthesis_flow.generator(config, model, case["mask"], case["first"], channel_slice=IMAGE, logger=journal,
                                 **kwargs)
    assert type(caught.value) is case["error"]
    assert [c[0] for c in journal.calls] == ([] if case["before_journal"] else ["update"])
    assert model.calls == case["calls"]
    assert context.context().device_name == device_before


LAYOUTS = {  # starting batch, run settings, model, channel selector
    "8 channels of 3 x 8": ((1, 3, 8, 8), {"input_dim": [3, 8]}, lambda: keras_cnn(3, 8, 8), np.s_[..., :8]),
    "5 channels of 4 x 6": ((2, 4, 6, 5), {"input_dim": [4, 6]}, lambda: keras_cnn(4, 6, 5), np.s_[..., :5]),
    "8 channels of 3 x 8, another size declared": (
        (1, 3, 8, 8), {"input_dim": [16, 16]}, lambda: keras_cnn(3, 8, 8), np.s_[..., :8]),
    "channels first, as channel_ix says": (
        (2, 3, 8, 8), {"channel_ix": 1}, lambda: keras_cnn(8, 8, 3, first=True), np.s_[:, :3]),
    "input_dim naming its channels last": ((1, 8, 8, 3), {"input_dim": [8, 8, 3]}, lambda: keras_cnn(8, 8, 3), IMAGE),
    "input_dim naming its channels last, blurred": (
        (1, 16, 16, 3), {"input_dim": [16, 16, 3], "use_blur": True}, lambda: keras_cnn(16, 16, 3), IMAGE),
    "input_dim naming its channels last, two images of 8 x 12": (
        (2, 8, 12, 3), {"input_dim": [8, 12, 3]}, lambda: keras_cnn(8, 12, 3), IMAGE),
    "input_dim naming its channels first": ((1, 8, 8, 3), {"input_dim": [3, 8, 8]}, lambda: keras_cnn(8, 8, 3), IMAGE),
    "input_dim naming other sides beside its channels": (
        (2, 6, 8, 3), {"input_dim": [8, 8, 3]}, lambda: keras_cnn(6, 8, 3), IMAGE),
    "channel_ix 2 that no blur, transform or journal reads": (
        (2, 8, 8, 3), {"channel_ix": 2}, lambda: keras_cnn(8, 8, 3), IMAGE),
    "the largest blur_max that fits 4 rows": (
        (1, 4, 40, 3), {"input_dim": [4, 40], "use_blur": True, "blur_max": 0.224}, lambda: keras_cnn(4, 40, 3),
        IMAGE),
}


@pytest.mark.parametrize("shape, vision, make_model, channels", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_batches_laid_out_as_the_settings_declare_run_as_the_plain_rendering_does(
        monkeypatch, shape, vision, make_model, channels):
    monkeypatch.setattr(synthesis_flow, "log", lambda message: None)
    config = config_tf(vision={"max_steps": 3, **vision})
    first = np.random.RandomState(0).rand(*shape).astype(np.float32)
    mask = np.eye(3)[[1, 2]][:shape[0]]
    model = make_model()
    runs = []
    for fn in (synthesis_flow.generator, reference_generator):
        tf.random.set_seed(1)
        journal, counting = Journal(), counted(model)
        runs.append((fn(config, counting, mask, first, channel_slice=channels, logger=journal), journal,
                     counting.calls))
    (ours, ours_journal, ours_calls), (theirs, theirs_journal, theirs_calls) = runs
    np.testing.assert_allclose(ours[0], theirs[0], rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(ours[1], theirs[1], rtol=1e-6, atol=1e-7)
    assert ours_journal.steps() == theirs_journal.steps() and ours_calls == theirs_calls
    assert ours[0].shape == shape


BLURRED_LAYOUTS = {  # a channels-first batch (N, channels, height, width) and the channel_ix that says so
    "16 x 16, 3 channels, channel_ix 1": ((1, 3, 16, 16), 1),
    "16 x 16, 3 channels, channel_ix -3": ((1, 3, 16, 16), -3),
    "two of 8 x 12, 1 channel, channel_ix 1": ((2, 1, 8, 12), 1),
}


@pytest.mark.parametrize("shape, channel_ix", BLURRED_LAYOUTS.values(), ids=BLURRED_LAYOUTS.keys())
def test_the_blur_acts_on_height_and_width_wherever_channel_ix_puts_the_channels(monkeypatch, shape, channel_ix):
    monkeypatch.setattr(synthesis_flow, "log", lambda message: None)
    blurred = spy_on_blur(monkeypatch, synthesis_flow)
    n, channels, height, width = shape
    vision = {"use_blur": True, "find_lr_steps": 0, "max_steps": 3, "input_dim": [height, width]}
    last = np.random.RandomState(0).rand(n, height, width, channels).astype(np.float32)
    first = last.transpose(0, 3, 1, 2)
    runs = {  # generator, its layout's channel_ix, model, batch, channel selector
        "channels last": (synthesis_flow.generator, 3, keras_cnn(height, width, channels), last,
                          np.s_[..., :channels]),
        "channels first": (synthesis_flow.generator, channel_ix, keras_cnn(height, width, channels, first=True),
                           first, np.s_[:, :channels]),
        "channels first, plain rendering": (reference_generator, channel_ix,
                                            keras_cnn(height, width, channels, first=True), first, np.s_[:, :channels]),
    }
    results, seen = {}, {}
    for name, (fn, ix, model, batch, selector) in runs.items():
        tf.random.set_seed(1)
        blurred.clear()
        config = config_tf(vision={**vision, "channel_ix": ix})
        results[name] = fn(config, model, np.eye(3)[[1, 2]][:n], batch, channel_slice=selector, logger=Journal())[0]
        seen[name] = list(blurred)
    assert seen["channels last"] and {blur_shape for blur_shape, ks in seen["channels last"]} == {
        (1, height, width, channels)}  # the gradient reaches the blur channels last in every run
    assert seen["channels first"] == seen["channels first, plain rendering"] == seen["channels last"]
    expected = results["channels last"].transpose(0, 3, 1, 2)
    np.testing.assert_allclose(results["channels first"], expected, rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(results["channels first, plain rendering"], expected, rtol=1e-6, atol=1e-7)


PICTURES = {  # starting batch, channel_ix, model, channel and alpha selectors: a run's pictures
    "channels last, channel_ix -1": ((2, 16, 12, 3), -1, lambda: keras_cnn(16, 12, 3), IMAGE, None),
    "channels first, channel_ix -3": ((2, 3, 16, 12), -3, lambda: keras_cnn(16, 12, 3, first=True), np.s_[:, :3],
                                      None),
    "channels first, channel_ix 1.0": ((2, 3, 16, 12), 1.0, lambda: keras_cnn(16, 12, 3, first=True), np.s_[:, :3],
                                       None),
    "channels last with alpha, channel_ix -1": ((1, 16, 12, 4), -1, lambda: keras_cnn(16, 12, 3), IMAGE, ALPHA),
    "channels first with alpha, channel_ix -3": (
        (1, 4, 16, 12), -3, lambda: keras_cnn(16, 12, 3, first=True), np.s_[:, :3], np.s_[:, 3:4]),
}


@pytest.mark.parametrize("shape, channel_ix, make_model, channels, alpha", PICTURES.values(), ids=PICTURES.keys())
def test_the_journal_writes_pictures_of_the_image_size_wherever_channel_ix_puts_the_channels(
        in_tmp, monkeypatch, shape, channel_ix, make_model, channels, alpha):
    """Every way of naming an axis names it for the journal too; the alpha picture is the
    alpha channel alone, one channel of the image's size."""
    monkeypatch.setattr(synthesis_flow, "log", lambda message: None)
    vision = {"channel_ix": channel_ix, "max_steps": 2, "input_dim": [16, 12], "use_alpha": alpha is not None}
    config = config_tf(user={"verbose": 1}, vision=vision)
    first = np.random.RandomState(0).rand(*shape).astype(np.float32)
    kwargs = {} if alpha is None else dict(alpha_slice=alpha,
                                           transforms=[synthesis_flow.add_alpha(channels, alpha)])
    images, logits, _ = synthesis_flow.generator(config, make_model(), np.eye(3)[[1, 2]][:shape[0]], first,
                                                 channel_slice=channels, **kwargs)
    assert written_pictures(in_tmp) == expected_pictures(12, 16, alpha is not None)


@pytest.mark.parametrize("preset", ["s", "shift", "roll", "random_crop"])
@pytest.mark.parametrize("channel_ix", [1, -3])
def test_the_packages_transforms_act_on_height_and_width_wherever_channel_ix_puts_the_channels(
        monkeypatch, preset, channel_ix):
    monkeypatch.setattr(synthesis_flow, "log", lambda message: None)
    composed = []
    monkeypatch.setattr(synthesis_flow, "compose",
                        lambda ts, compose=synthesis_flow.compose: composed.append(ts) or compose(ts))
    last = np.random.RandomState(0).rand(2, 16, 16, 3).astype(np.float32)  # two items, one per mask row
    runs = {  # its layout's channel_ix, model, batch, channel selector
        "channels last": (3, keras_cnn(16, 16, 3), last, IMAGE),
        "channels first": (channel_ix, keras_cnn(16, 16, 3, first=True), last.transpose(0, 3, 1, 2), np.s_[:, :3]),
    }
    results = {}
    for name, (ix, model, batch, selector) in runs.items():
        keras.utils.set_random_seed(1)  # the keras layers' draws, tensorflow's and roll's
        seen = []
        composed.clear()
        transforms = [CallersTransform(seen)] + synthesis_flow.get_transforms(preset, 16, 16, selector, None)
        given = list(transforms)
        config = config_tf(vision={"max_steps": 3, "input_dim": [16, 16], "channel_ix": ix})
        counting = FailingModel(model, fail_at=None, error=None)
        results[name] = run(config, counting, batch, channel_slice=selector, transforms=transforms)[0], counting.calls
        assert len(transforms) == len(given) and all(t is g for t, g in zip(transforms, given))
        assert any(c is transforms for c in composed) == (ix == 3)  # a list of its own only where moved
        assert seen == [(1, *batch.shape[1:])] * 6  # the caller's own transform gets each item as given
    (last_result, last_calls), (first_result, first_calls) = results.values()
    np.testing.assert_array_equal(first_result, last_result.transpose(0, 3, 1, 2))
    assert first_calls == last_calls


NUMBERS = {  # a channel_ix given as a value that equals a number, and that number
    "True": (True, 1),
    "a 0-d float array of 1": (np.array(1.0), 1),
    "a 0-d float tensor of 3": (tf.constant(3.0), 3),
    "a 0-d float array of -1": (np.array(-1.0), -1),
}


@pytest.mark.parametrize("given, number", NUMBERS.values(), ids=NUMBERS.keys())
def test_a_channel_ix_equal_to_a_number_is_that_number_for_every_reader(in_tmp, monkeypatch, given, number):
    """The blur, the package's transforms and the journal's pictures all read it as the number."""
    monkeypatch.setattr(synthesis_flow, "log", lambda message: None)
    last = np.random.RandomState(0).rand(2, 16, 12, 3).astype(np.float32)
    first = number == 1
    batch, selector = (last.transpose(0, 3, 1, 2), np.s_[:, :3]) if first else (last, IMAGE)
    results = []
    for ix in (given, number):
        tf.random.set_seed(1)
        config = config_tf(user={"verbose": 1}, vision={"channel_ix": ix, "max_steps": 3, "input_dim": [16, 12],
                                                        "use_blur": True})
        results.append(synthesis_flow.generator(
            config, keras_cnn(16, 12, 3, first=first), np.eye(3)[[1, 2]], batch, channel_slice=selector,
            transforms=jitter_flow.get_transforms("s", 16, 12, selector, None))[:2])
    (images, logits), (expected_images, expected_logits) = results
    np.testing.assert_array_equal(images, expected_images)
    np.testing.assert_array_equal(logits, expected_logits)
    assert written_pictures(in_tmp) == expected_pictures(12, 16, False)


ITERABLES = {  # transforms given as another iterable than a list, and whether it is a sequence
    "an iterator": (iter, False),
    "a generator expression": (lambda ts: (t for t in ts), False),
    "a tuple": (tuple, True),
}


@pytest.mark.parametrize("make, sequence", ITERABLES.values(), ids=ITERABLES.keys())
def test_transforms_given_as_any_iterable_are_applied_at_every_step(in_tmp, monkeypatch, make, sequence):
    """The package's journal reads their names first; every step still applies them. A
    sequence reaches the journal as given, another iterable as the list read from it."""
    monkeypatch.setattr(synthesis_flow, "log", lambda message: None)
    config = config_tf(user={"verbose": 0})
    runs = []
    for wrap in (list, make):
        seen = []
        transforms = [CallersTransform(seen)]
        given, journal = wrap(transforms), RecordingJournal()
        tf.random.set_seed(1)
        images = run(config, counted(keras_cnn(8, 8, 3)), start(), logger=journal, transforms=given)[0]
        runs.append((images, seen))
        handed = journal.calls[0][1][3]
        assert handed is given if wrap is list or sequence else handed == transforms
    (listed, listed_seen), (ours, ours_seen) = runs
    np.testing.assert_array_equal(ours, listed)
    assert ours_seen == listed_seen == [(1, 8, 8, 3)] * 8  # two items, four steps


COMPLETING = {  # run settings and arguments of calls whose journal reads none of what they lack
    "mask row without a 1": dict(user={"verbose": 0}, mask=rows_without(np.eye(3)[[1, 2]], 1)),
    "class_list shorter than the model's outputs": dict(
        user={"verbose": 0}, vision={"class_list": ["tench", "goldfish"]}, mask=np.eye(3)[[0, 1]]),
    "fewer starting images than mask rows": dict(user={"verbose": 0}, mask=np.eye(3)),
    "fewer starting images, a baseline run below level 3": dict(mask=np.eye(3), type="baseline"),
    "image-less row without a class at level 1, a fresh isolation journal": dict(
        user={"verbose": 1}, mask=rows_without(np.eye(3), 2), type="isolation"),
    "log_freq 0 in a one-step run": dict(vision={"max_steps": 1, "log_freq": 0}),
    "no target_class_ix at verbose 0": dict(user={"verbose": 0}, drop=("vision_config.target_class_ix",)),
    "no channel_ix while the gradient blur runs, at verbose 0": dict(
        user={"verbose": 0}, vision={"use_blur": True}, drop=("vision_config.channel_ix",)),
}


@pytest.mark.parametrize("case", COMPLETING.values(), ids=COMPLETING.keys())
def test_calls_whose_journal_reads_none_of_what_they_lack_complete(in_tmp, monkeypatch, case):
    monkeypatch.setattr(synthesis_flow, "log", lambda message: None)
    case = dict(case)
    config = config_tf(user=case.pop("user", None), vision={"max_steps": 2, **case.pop("vision", {})},
                       drop=case.pop("drop", ()))
    mask = case.pop("mask") if "mask" in case else target_mask(config)
    model = tiny_cnn()
    ends = []
    for fn in (synthesis_flow.generator, reference_generator):
        tf.random.set_seed(1)
        journal = RecordingJournal()
        inputs, logits, returned = fn(config, model, mask, start(), channel_slice=IMAGE, logger=journal, **case)
        ends.append((inputs, logits, [c[0] for c in journal.calls]))
    (ours, ours_logits, ours_calls), (theirs, theirs_logits, theirs_calls) = ends
    np.testing.assert_allclose(ours, theirs, rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(ours_logits, theirs_logits, rtol=1e-6, atol=1e-7)
    assert ours_calls == theirs_calls


def test_fewer_images_than_mask_rows_and_nested_lists_still_run(in_tmp):
    config = config_tf(vision={"max_steps": 1})
    inputs, logits, _ = run(config, tiny_cnn(), start(n=1))  # a caller's own journal reads what it likes
    assert inputs.shape == (1, 8, 8, 3) and logits.shape == (1, 3)
    ours = synthesis_flow.generator(config, tiny_cnn(), target_mask(config).tolist(), start().tolist(),
                                    channel_slice=IMAGE)  # a real journal
    np.testing.assert_allclose(ours[0], run(config, tiny_cnn(), start())[0], rtol=1e-6)


class ForgivingTape(tf.GradientTape):
    """A gradient tape whose exit suppresses the error that leaves its block."""

    def __exit__(self, *exc):
        super().__exit__(*exc)
        return True


class ForgivingDevice:
    """The real device scope, whose exit suppresses the error that leaves it."""

    real = staticmethod(tf.device)

    def __init__(self, name):
        self.scope = self.real(name)

    def __enter__(self):
        return self.scope.__enter__()

    def __exit__(self, *exc):
        self.scope.__exit__(*exc)
        return True


def objective_failing_after(calls):
    """A logit objective that raises once it has been called `calls` times."""
    made = {"n": 0}

    def objective(**kwargs):
        made["n"] += 1
        if made["n"] > calls:
            raise Boom("objective")
        return tf.reduce_mean(kwargs["logits"], -1)
    return objective


SUPPRESSING = {
    # no loss yet: the gradient reads an unset loss
    "tape, first objective call": ("GradientTape", ForgivingTape, None, 0),
    # the loss of the item before, recorded by another tape: no gradient for this item
    "tape, second item": ("GradientTape", ForgivingTape, None, 1),
    "tape, second step": ("GradientTape", ForgivingTape, None, 2),
    # the result is returned inside the device scope
    "device, model at the starting pass": ("device", ForgivingDevice, "model at the starting pass", None),
    "device, journal closing call": ("device", ForgivingDevice, "journal closing call", None),
}


@pytest.mark.parametrize("name, manager, where, calls", SUPPRESSING.values(), ids=SUPPRESSING.keys())
def test_a_suppressing_manager_ends_the_run_as_the_plain_rendering_does(monkeypatch, name, manager, where, calls):
    monkeypatch.setattr(synthesis_flow, "log", lambda message: None)
    monkeypatch.setattr(tf, name, manager)
    config = config_tf(vision={"max_steps": 2})
    ends = []
    for fn in (synthesis_flow.generator, reference_generator):
        model, kwargs, journal = failing(where, Boom(where))
        if calls is not None:
            kwargs["objectives"] = [objective_failing_after(calls)]
        ends.append(settle(fn, config, model, target_mask(config), start(), logger=journal, channel_slice=IMAGE,
                           **kwargs))
        assert not record.could_possibly_record()
    assert ends[0] == ends[1]


@pytest.mark.parametrize("count", [3, 19])
def test_argument_count_is_checked(count):
    with pytest.raises(TypeError, match=r"generator\(\) takes at (least 4|most 18) positional arguments"):
        synthesis_flow.generator(*range(count))


def test_module_bindings():
    import tqdm

    from tarn_ox.common_utils import console, journal, rate_probe
    from tarn_ox.vision import jitter_flow

    assert synthesis_flow.__file__.endswith(".so")
    assert synthesis_flow.tqdm is tqdm.tqdm
    assert synthesis_flow.Logger is journal.Logger
    assert synthesis_flow.LRFinder is rate_probe.LRFinder
    assert synthesis_flow.log is console.log
    assert synthesis_flow.logit_objective is logit_objective
    for name in ("compose", "add_alpha", "blur"):
        assert getattr(synthesis_flow, name) is getattr(jitter_flow, name)
    assert synthesis_flow.tf is tf and synthesis_flow.np is np
    names = list(vars(synthesis_flow))
    order = ["tqdm", "tf", "Logger", "LRFinder", "logit_objective", "compose", "journal", "log", "generator"]
    assert sorted(order, key=names.index) == order and names[-1] == "generator"
