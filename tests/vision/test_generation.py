import inspect
import json
import types

import numpy as np
import pytest
import torch

from support.blur_layout import spy_on_blur
from support.generation_reference import reference_generator
from support.outcomes import settle
from support.pictures import expected_pictures, written_pictures
from support.recording_journal import RecordingJournal
from support.run_config import make_config, target_mask
from support.transform_layout import CallersTransform
from support.tiny_models import MeanModel, spatial_cnn, tiny_cnn
from tarn_ox.common_utils import journal as journal_module
from tarn_ox.vision import generation
from tarn_ox.vision.objectives import logit_objective

IMAGE = np.s_[:, :3]
ALPHA = np.s_[:, 3:4]


class Journal:
    """Stands in for the run journal: records every call the generator makes."""

    def __init__(self, labels=("one", "two", "three")):
        self.target_class_labels = list(labels)
        self.calls = []

    def update(self, *args):
        self.calls.append(("update", args))

    def verbose_log(self, step, logits, probs, losses, lrs, transformed_input, post_proc,
                    post_proc_alpha_collapsed, orig_logits, final=False):
        arrays = [np.array(a) for a in (logits, probs, losses, transformed_input, post_proc,
                                        post_proc_alpha_collapsed, orig_logits)]
        self.calls.append(("verbose_log", step, final, arrays, list(lrs)))

    def step_log(self, step, logits, probs, losses, lrs):
        self.calls.append(("step_log", step, False, [np.array(a) for a in (logits, probs, losses)], list(lrs)))

    def steps(self):
        return [c[:3] for c in self.calls if c[0] != "update"]

    def last(self):
        return self.calls[-1]


def start(n=2, channels=3, seed=0, side=8):
    return np.random.RandomState(seed).rand(n, channels, side, side).astype(np.float32)


def rising_input(input, **kwargs):
    """Lower is better when the input's mean is higher."""
    return -input.mean(dim=(1, 2, 3))


def image_energy(input, **kwargs):
    return (input ** 2).mean(dim=(1, 2, 3))


@pytest.fixture
def events(monkeypatch):
    """Substitutes the progress bar, blur and finder of the generation module with
    recorders that append to one shared event list."""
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

    monkeypatch.setattr(generation, "tqdm", tqdm)
    monkeypatch.setattr(generation, "blur", blur)
    monkeypatch.setattr(generation, "LRFinder", Finder)
    return log


def run(config, model, x, logger=None, **kwargs):
    kwargs.setdefault("channel_slice", IMAGE)
    return generation.generator(config, model, target_mask(config), x,
                                logger=Journal() if logger is None else logger, **kwargs)


# ---------------------------------------------------------------- whole runs

@pytest.mark.parametrize("as_tensor", [False, True], ids=["array", "tensor"])
def test_prototype_run_raises_targets_writes_files_and_leaves_caller_input_alone(in_tmp, as_tensor):
    config = make_config(vision={"max_steps": 4, "log_freq": 2, "lr": 0.1})
    model = tiny_cnn()
    first = start()
    given = torch.from_numpy(first.copy()) if as_tensor else first.copy()

    inputs, logits, logger = generation.generator(config, model, target_mask(config), given,
                                                  channel_slice=IMAGE)

    np.testing.assert_array_equal(np.asarray(given), first)
    assert isinstance(logger, generation.Logger)
    with torch.no_grad():
        before = torch.softmax(model(torch.from_numpy(first)), -1).numpy()
        np.testing.assert_allclose(model(torch.from_numpy(inputs)).numpy(), logits, rtol=1e-5, atol=1e-6)
    after = torch.softmax(torch.from_numpy(logits), -1).numpy()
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


def test_entanglement_reads_one_at_a_target_that_rose_most_but_is_not_on_top(in_tmp):
    # A 1000-class model whose favoured class stays on top through a short run, while the
    # target (with the strongest head weights) rises more than any other class.
    target, favoured = 123, 7
    model = tiny_cnn(num_classes=1000)
    with torch.no_grad():
        model[-1].weight[target] *= 3
        model[-1].bias[favoured] += 20
    config = make_config(vision={"class_list": [f"class {k}" for k in range(1000)],
                                 "target_classes": [[target]], "target_class_ix": [target]})

    _, logits, logger = generation.generator(config, model, target_mask(config), start(n=1),
                                             channel_slice=IMAGE)

    change = (logger.table[:, logger.columns.index("logits")]
              - logger.table[:, logger.columns.index("orig_logits")]).astype(float)
    assert logits.argmax() == favoured and change.argmax() == target
    columns, table = logger.get_table()
    entanglement = table[:, columns.index("entanglement")].astype(float)
    assert entanglement[target] == 1.0
    np.testing.assert_allclose(entanglement, change / change[target], rtol=1e-12)
    rows = json.loads((in_tmp / "tarn_files" / "prototype_prototype_entanglement.json").read_text())
    assert rows[target]["output_class"] == "class 123" and rows[target]["entanglement"] == 1.0


def identity_noise(x):
    return x + 0.01 * torch.randn_like(x)


def composite(x):
    return x[:, :3] * torch.sigmoid(x[:, 3:4])


REFERENCE_CASES = {
    "prototype finder blur mask weights": dict(
        vision={"find_lr_steps": 2, "find_lr_windows": 2, "use_blur": True, "max_steps": 6, "log_freq": 2},
        objectives=[logit_objective, image_energy], objective_weights=[2.0, 0.5],
        input_mask=torch.ones(1, 3, 8, 8).index_fill_(3, torch.arange(4), 0.0),
        transforms=[identity_noise]),
    "baseline": dict(vision={"find_lr_steps": 2, "use_blur": True, "max_steps": 5}, type="baseline"),
    "isolation clamp": dict(vision={"logit_clamp": True, "use_blur": True, "find_lr_steps": 2},
                            type="isolation"),
    "alpha only": dict(vision={"alpha_only": True, "use_alpha": True}, channels=4, transforms=[composite],
                       alpha_slice=ALPHA),
    "spatial outputs": dict(model=spatial_cnn),
    "falling target": dict(model=MeanModel, objectives=[rising_input]),
    "always update": dict(model=MeanModel, objectives=[rising_input], user={"verbose": 1},
                          vision={"always_update": True}),
    "negative objective weight": dict(model=MeanModel, objectives=[rising_input],
                                      vision={"objective_weight": -1.0}),
}


@pytest.mark.parametrize("case", REFERENCE_CASES.values(), ids=REFERENCE_CASES.keys())
def test_matches_plain_python_rendering(case, monkeypatch):
    monkeypatch.setattr(generation, "log", lambda message: None)
    case = dict(case)
    config = make_config(user=case.pop("user", None), vision=case.pop("vision", None))
    channels = case.pop("channels", 3)
    make_model = case.pop("model", tiny_cnn)
    results = []
    for fn in (generation.generator, reference_generator):
        torch.manual_seed(1)
        journal = Journal()
        out = fn(config, make_model(), target_mask(config), start(channels=channels), logger=journal,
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


WEIGHTS = {  # objective_weights as given, the weights per objective it stands for, the number of objectives
    "1, one objective": (1, [1.0], 1),
    "3, two objectives": (3, [3.0, 3.0], 2),
    "a float": (0.5, [0.5, 0.5], 2),
    "a numpy scalar": (np.float32(0.5), [0.5, 0.5], 2),
    "a 0-d array": (np.array(2.0), [2.0, 2.0], 2),
    "a 0-d tensor": (torch.tensor(2.0), [2.0, 2.0], 2),
    "a list of one": ([2.0], [2.0, 2.0], 2),
    "an array, one per objective": (np.array([2.0, 0.5]), np.array([2.0, 0.5]), 2),
    "a float64 tensor, one per objective": (torch.tensor([2.0, 0.5], dtype=torch.float64),
                                            torch.tensor([2.0, 0.5], dtype=torch.float64), 2),
    "an integer tensor, one per objective": (torch.tensor([2, 1]), torch.tensor([2, 1]), 2),
}


@pytest.mark.parametrize("given, per_objective, count", WEIGHTS.values(), ids=WEIGHTS.keys())
def test_objective_weights_weight_each_objective_as_the_plain_rendering_does(monkeypatch, given, per_objective,
                                                                             count):
    """A single number weights every objective by it; one weight per objective is taken as
    the plain rendering takes it."""
    monkeypatch.setattr(generation, "log", lambda message: None)
    config = make_config(vision={"max_steps": 3})
    runs = []
    for fn, weights in ((generation.generator, given), (reference_generator, per_objective)):
        torch.manual_seed(1)
        journal = Journal()
        out = fn(config, tiny_cnn(), target_mask(config), start(), objectives=[logit_objective, image_energy][:count],
                 objective_weights=weights, channel_slice=IMAGE, logger=journal)
        runs.append((out, journal))
    (ours, ours_journal), (theirs, theirs_journal) = runs
    np.testing.assert_allclose(ours[0], theirs[0], rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(ours[1], theirs[1], rtol=1e-6, atol=1e-7)
    for a, b in zip(ours_journal.calls[1:], theirs_journal.calls[1:]):
        np.testing.assert_allclose(a[3][2], b[3][2], rtol=1e-6, atol=1e-7)  # the weighted losses


# ---------------------------------------------------------------- journal

def test_passed_journal_is_retargeted_with_the_arguments_as_received(monkeypatch):
    lines = []
    monkeypatch.setattr(generation, "log", lines.append)
    config = make_config(vision={"max_steps": 1})
    mask, objectives, transforms = target_mask(config), [logit_objective], []
    journal = Journal()
    *_, returned = generation.generator(config, tiny_cnn(), mask, start(), objectives, None, transforms,
                                        channel_slice=IMAGE, type="isolation", base_classes=[2],
                                        base_class_ix=0, logger=journal)
    assert returned is journal
    name, args = journal.calls[0]
    assert name == "update"
    assert args[0] is config and args[1] is mask and args[2] is objectives and args[3] is transforms
    assert args[4:] == ([2], 0, "isolation")
    assert lines == ["Using device cpu"]


def test_missing_journal_is_built_with_the_seven_arguments(monkeypatch):
    built = []

    class Built(Journal):
        def __init__(self, *args):
            super().__init__()
            built.append(args)

    monkeypatch.setattr(generation, "Logger", Built)
    config = make_config(vision={"max_steps": 1})
    mask = target_mask(config)
    *_, returned = generation.generator(config, tiny_cnn(), mask, start(), channel_slice=IMAGE)
    assert isinstance(returned, Built)
    (args,) = built
    assert args[0] is config and args[1] is mask
    assert args[2:] == ([logit_objective], [], None, None, "prototype")


def test_signature_and_shared_defaults():
    params = inspect.signature(generation.generator).parameters
    assert list(params) == [
        "config", "model", "target_mask", "input", "objectives", "objective_weights", "transforms",
        "preprocessing", "post_processing", "optim", "alpha_mask", "alpha_slice", "channel_slice",
        "input_mask", "type", "base_classes", "base_class_ix", "logger"]
    assert params["objectives"].default == [logit_objective]
    assert isinstance(params["preprocessing"].default, torch.nn.Identity)
    assert params["optim"].default is torch.optim.Adam
    assert params["type"].default == "prototype"
    config = make_config(vision={"max_steps": 1})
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
    (10, 4, 0, "v1 v4 v8 F10"),
    (1, 4, 1, "s1 F1"),
    (3, 1, 0, "v1 v2 F3"),
])
def test_logging_cadence(max_steps, log_freq, verbose, expected):
    config = make_config(user={"verbose": verbose}, vision={"max_steps": max_steps, "log_freq": log_freq})
    journal = Journal()
    run(config, tiny_cnn(), start(), logger=journal)
    kinds = {("verbose_log", False): "v", ("verbose_log", True): "F", ("step_log", False): "s"}
    assert " ".join(kinds[name, final] + str(step) for name, step, final in journal.steps()) == expected


def test_logging_reads_the_step_count_on_every_step():
    config = make_config(user={"verbose": 1}, vision={"max_steps": 3, "log_freq": 1})
    calls = []

    def shortening(logits, target_mask, **kwargs):
        calls.append(None)
        if len(calls) == 3:  # step 2, first item: the run's settings now end at step 2
            config.vision_config.max_steps = 2
        return logit_objective(logits=logits, target_mask=target_mask)

    journal = Journal()
    run(config, tiny_cnn(), start(), logger=journal, objectives=[shortening])
    assert [(name[0], step, final) for name, step, final in journal.steps()] == [
        ("v", 1, False), ("s", 2, False), ("v", 3, False), ("v", 3, True)]


@pytest.mark.parametrize("use_alpha", [False, True])
def test_journal_receives_host_arrays_in_its_layout(use_alpha):
    classes = ["a", "b", "c", "d", "e"]
    config = make_config(vision={"class_list": classes, "max_steps": 2, "use_alpha": use_alpha})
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
    np.testing.assert_array_equal(post_proc, first)  # step 1 records the starting inputs
    if use_alpha:
        assert collapsed.shape == (2, 3, 8, 8)
    else:
        np.testing.assert_array_equal(collapsed, post_proc)


# ---------------------------------------------------------------- set-up rules

@pytest.mark.parametrize("mask_shape, masked", [((1, 3, 8, 8), True), ((3, 8, 8), False)])
def test_gradient_mask_kept_only_with_the_shape_of_one_item(mask_shape, masked):
    config = make_config(vision={"max_steps": 3})
    mask = torch.ones(mask_shape)
    mask[..., :4] = 0
    first = start()
    inputs, _, _ = run(config, MeanModel(), first, input_mask=mask, objectives=[rising_input], type="isolation")
    moved = np.abs(inputs - first) > 0
    assert moved[..., 4:].all()
    assert (not moved[..., :4].any()) if masked else moved[..., :4].all()


def test_spatial_outputs_are_reduced_for_the_records_but_not_the_result():
    config = make_config(vision={"max_steps": 2})
    model, first, journal = spatial_cnn(), start(), Journal()
    inputs, logits, _ = run(config, model, first, logger=journal)
    with torch.no_grad():
        expected = model(torch.from_numpy(first)).amax((2, 3)).numpy()
    name, _, final, arrays, _ = journal.last()
    assert final and arrays[0].shape == (2, 3)
    np.testing.assert_allclose(arrays[6], expected, rtol=1e-6)
    assert logits.shape == (2, 3, 8, 8)


def test_table_logits_are_the_records_and_the_result_skips_the_transforms():
    # The closing journal call (the result table) gets each record's logits: the model on
    # the recorded input after the transforms and the preprocessing. The returned logits
    # come from one more call on the preprocessed recorded input, without the transforms.
    config = make_config(vision={"max_steps": 3, "lr": 0.1})
    model, first, journal = tiny_cnn(), start(), Journal()
    flip, halve = (lambda x: x.flip(-1)), (lambda x: x * 0.5)
    inputs, logits, _ = run(config, model, first, logger=journal, transforms=[flip], preprocessing=halve)
    recorded = torch.from_numpy(inputs) / 0.5
    with torch.no_grad():
        np.testing.assert_allclose(journal.last()[3][0], model(halve(flip(recorded))).numpy(), rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(logits, model(halve(recorded)).numpy(), rtol=1e-5, atol=1e-6)
    assert not np.allclose(journal.last()[3][0], logits, rtol=1e-3, atol=1e-4)


@pytest.mark.parametrize("type, lr, finder, blurred", [
    ("prototype", 1e-4, True, True),
    ("baseline", 1e-4, True, True),
    ("isolation", 0.05, False, False),
    ("sample_isolation", 0.05, False, False),
])
def test_run_types_choose_learning_rate_finder_and_blur(events, type, lr, finder, blurred):
    config = make_config(vision={"find_lr_steps": 2, "use_blur": True, "max_steps": 5, "log_freq": 10})
    starting = []

    class Optim(torch.optim.SGD):
        def __init__(self, params, lr):
            starting.append(lr)
            super().__init__(params, lr=lr)

    journal = Journal()
    run(config, tiny_cnn(), start(), logger=journal, optim=Optim, type=type)
    assert starting == [lr, lr]
    finders = [e[1] for e in events if e[0] == "finder"]
    updates = [e for e in events if e[0] == "update"]
    if finder:
        assert finders == [(1e-4, 1.0, 2, 2, False, "pt", "one"), (1e-4, 1.0, 2, 2, False, "pt", "two")]
        assert [u[1] for u in updates] == [s for s in range(5) for _ in range(2)]
        assert [u[2] for u in updates[::2]] == [lr * 2 ** k for k in range(5)]
        assert all(u[3] == (1, 1) for u in updates)
        assert journal.last()[4] == [lr * 2 ** 5] * 2
    else:
        assert finders == [] and updates == []
        assert journal.last()[4] == [lr, lr]
    assert any(e[0] == "blur" for e in events) == blurred


@pytest.mark.parametrize("input_dim, blur_max, blur_min, max_steps, find_lr_steps, expected", [
    ([224, 224], 0.1, 0.01, 6, 2, {3: 21, 4: 9, 5: 3}),  # 22, 10, 4, 2 -> 21, 9, 3, 1
    ([8, 8], 0.5, 0.25, 3, 0, {1: 3}),                  # 4, 2.8, 2 -> 3, 1, 1
    ([8, 8], 0.5, 0.1, 3, 3, {}),                       # nothing left to blur
    ([8, 8], 0.5, 0.1, 3, 2, {}),                       # a single blur step is no schedule
    ([8, 6], 1.0, 0.1, 2, -1, {1: 7}),                  # no prefix: 8, 2.8, 1 -> 7, 1, (1 unused)
    ([20, 3, 8, 8], 0.5, 0.25, 3, 0, {1: 3}),           # a batch's whole shape: sized by 8, not 20
    (iter([8, 6]), 1.0, 0.1, 2, -1, {1: 7}),            # an iterator, read once for the checks and the run
])
def test_blur_schedule(events, input_dim, blur_max, blur_min, max_steps, find_lr_steps, expected):
    config = make_config(vision={"input_dim": input_dim, "blur_max": blur_max, "blur_min": blur_min,
                                 "max_steps": max_steps, "find_lr_steps": find_lr_steps, "use_blur": True})
    run(config, tiny_cnn(), start(n=1, side=32))  # wide enough for every kernel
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
    config = make_config(vision={
        "target_classes": [[2]], "target_class_ix": [2], "max_steps": 4, "lr": 0.1, "isolation_lr": 0.1,
        "always_update": always_update, "objective_weight": objective_weight})
    first, journal = start(n=1), Journal()
    inputs, _, _ = run(config, MeanModel(gain), first, logger=journal, objectives=[rising_input], type=type)
    lifted = 3 * 0.1 if follows else 0.0  # the record of step 4 holds the input after three updates
    np.testing.assert_allclose(inputs, first + lifted, atol=1e-4)
    losses = journal.last()[3][2]
    np.testing.assert_allclose(losses, [[-(first.mean() + lifted)]], atol=1e-4)


@pytest.mark.parametrize("type, clamped", [("baseline", True), ("isolation", True), ("prototype", False)])
def test_logit_clamp(type, clamped):
    config = make_config(vision={"logit_clamp": True, "max_steps": 3, "target_classes": [[1]],
                                 "target_class_ix": [1]})
    seen = []

    def objective(logits, orig_logits, **kwargs):
        seen.append((logits.detach().clone(), orig_logits.clone()))
        return rising_input(kwargs["input"])

    journal = Journal()
    run(config, MeanModel(), start(n=1), logger=journal, objectives=[objective], type=type)
    rose = any((logits > orig + 1e-6).any() for logits, orig in seen)
    assert rose != clamped
    logits, probs = journal.last()[3][:2]
    assert np.allclose(torch.softmax(torch.from_numpy(logits), -1).numpy(), probs) != clamped


def test_objectives_receive_keywords_and_all_inputs_once_complete():
    config = make_config(vision={"max_steps": 2, "target_classes": [[0], [1], [2]], "target_class_ix": [0, 1, 2]})
    seen = []

    def objective(input, all_inputs, orig_logits, all_logits, logits, target_mask, alpha_mask, alpha):
        seen.append((all_inputs if isinstance(all_inputs, list) else tuple(all_inputs.shape),
                     tuple(all_logits.shape), tuple(orig_logits.shape), target_mask.tolist(),
                     alpha_mask, tuple(alpha.shape)))
        return logit_objective(logits=logits, target_mask=target_mask)

    run(config, tiny_cnn(), start(n=3), objectives=[objective], alpha_mask=torch.zeros(2),
        alpha_slice=np.s_[:, 2:3])
    assert [s[0] for s in seen] == [[], [], (3, 3, 8, 8)] + [(3, 3, 8, 8)] * 3
    assert all(s[1] == (3, 3) and s[2] == (1, 3) and s[5] == (1, 1, 8, 8) for s in seen)
    assert [s[3] for s in seen[:3]] == [[[1, 0, 0]], [[0, 1, 0]], [[0, 0, 1]]]
    assert all(torch.equal(s[4], torch.zeros(2)) for s in seen)


def test_alpha_only_run_changes_only_the_alpha_channel():
    config = make_config(vision={"alpha_only": True, "max_steps": 3, "lr": 0.1})
    first = start(channels=4)
    seen = []

    def objective(input, logits, target_mask, **kwargs):
        seen.append(input.detach().clone())
        return logit_objective(logits=logits, target_mask=target_mask)

    model = tiny_cnn()
    inputs, logits, _ = run(config, model, first, objectives=[objective], transforms=[composite],
                            alpha_slice=ALPHA)
    for k, x in enumerate(seen):
        np.testing.assert_array_equal(x[:, :3].numpy(), first[k % 2: k % 2 + 1, :3])
    assert not torch.equal(seen[0][:, 3], seen[2][:, 3])
    np.testing.assert_array_equal(inputs, first[:, :3])
    with torch.no_grad():
        np.testing.assert_allclose(model(torch.from_numpy(first[:, :3])).numpy(), logits, rtol=1e-6)


# ---------------------------------------------------------------- failures and resources

class Boom(Exception):
    pass


def failing(where, error):
    """(model, kwargs, journal) for a run whose `where` raises `error`."""
    calls = {"n": 0}
    model = tiny_cnn()
    journal = Journal()
    kwargs = {}

    def raiser(*args, **kwargs):
        raise error
    if where.startswith("model"):
        fail_at = 1 if where == "model at the starting pass" else 2

        def hook(module, args):
            calls["n"] += 1
            if calls["n"] == fail_at:
                raise error

        model.register_forward_pre_hook(hook)
    elif where == "objective":
        kwargs["objectives"] = [raiser]
    elif where == "transform":
        kwargs["transforms"] = [raiser]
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
                                   "journal update", "journal step", "journal closing call"])
def test_errors_reach_the_caller_unchanged_and_gradients_come_back(where):
    error = Boom(where)
    model, kwargs, journal = failing(where, error)
    config = make_config(vision={"max_steps": 2})
    with pytest.raises(Boom) as caught:
        run(config, model, start(), logger=journal, **kwargs)
    assert caught.value is error
    assert torch.is_grad_enabled()


class ReturnsTuple(torch.nn.Module):
    """tiny_cnn's scores, handed back with the input beside them."""

    def __init__(self):
        super().__init__()
        self.net = tiny_cnn()

    def forward(self, x):
        return self.net(x), x


class ReturnsOneTuple(ReturnsTuple):
    def forward(self, x):
        return (self.net(x),)


class ReturnsDict(ReturnsTuple):
    def forward(self, x):
        return {"logits": self.net(x)}


class ChannelsLast(torch.nn.Module):
    """tiny_cnn for batches laid out (N, height, width, channels)."""

    def __init__(self, in_channels=3):
        super().__init__()
        self.net = tiny_cnn(in_channels=in_channels)

    def forward(self, x):
        return self.net(x.permute(0, 3, 1, 2))


def mistake(message, error=ValueError, calls=0, mask=np.eye(3)[[1, 2]], first=None, model=tiny_cnn, user=None,
            vision=None, journal=RecordingJournal, held_table=False, drop=(), before_journal=False, **kwargs):
    """One refused call: what the generator is given, and what it says. `before_journal`: the
    refusal comes before the journal reads the arguments."""
    return dict(message=message, error=error, calls=calls, mask=mask, first=start() if first is None else first,
                model=model, user=user, vision=vision or {}, journal=journal, held_table=held_table, drop=drop,
                before_journal=before_journal, kwargs=kwargs)


def with_values(first, *values):
    first = np.array(first)
    first.flat[:len(values)] = values
    return first


def rows_without(mask, *rows):
    mask = np.array(mask)
    mask[list(rows)] = 0
    return mask


def surrogate_named(**kwargs):
    return kwargs["logits"].sum()


surrogate_named.__name__ = "\ud800"  # text that UTF-8 cannot hold

MISTAKES = {
    "mask wider than the model's outputs": mistake(
        r"^generator: target_mask has 4 columns, shape \(2, 4\), but the model gives 3 outputs; "
        r"expected one column per model output, shape \(2, 3\)$", mask=np.eye(4)[[1, 2]], calls=1),
    "more starting images than mask rows": mistake(
        r"^generator: input holds 3 starting images, shape \(3, 3, 8, 8\), but target_mask has 2 rows; "
        r"expected a target_mask row for every image: at most 2 images$", first=start(n=3)),
    "no starting image": mistake(
        r"^generator: input holds no starting image, shape \(0, 3, 8, 8\)", first=start(n=0)),
    "channels-last batch": mistake(
        r"^generator: input has shape \(2, 8, 8, 3\), channels last; expected \(N, channels, height, width\): "
        r"move the last axis to axis 1, shape \(2, 3, 8, 8\), or, for a model that takes channels last, set "
        r"config.vision_config.channel_ix to 3$", first=start().transpose(0, 2, 3, 1)),
    "channels-last batch of the declared 16 x 16": mistake(
        r"^generator: input has shape \(1, 16, 16, 3\), channels last; expected \(N, channels, height, width\): "
        r"move the last axis to axis 1, shape \(1, 3, 16, 16\), or, for a model that takes channels last, set "
        r"config.vision_config.channel_ix to 3$",
        mask=np.eye(3)[[1]], first=np.zeros((1, 16, 16, 3), np.float32), vision={"input_dim": [16, 16]}),
    "channels-last batch of a declared 16 x 16 with its channels first": mistake(
        r"^generator: input has shape \(1, 16, 16, 3\), channels last; .* set config.vision_config.channel_ix to 3$",
        mask=np.eye(3)[[1]], first=np.zeros((1, 16, 16, 3), np.float32), vision={"input_dim": [3, 16, 16]}),
    "channels-first batch where channel_ix says last": mistake(
        r"^generator: input has shape \(2, 3, 8, 8\), channels first; expected \(N, height, width, channels\), as "
        r"config.vision_config.channel_ix 3 says: move axis 1 to the end, shape \(2, 8, 8, 3\), or, for a model that "
        r"takes channels first, set config.vision_config.channel_ix to 1$",
        model=ChannelsLast, vision={"channel_ix": 3, "input_dim": [8, 8, 3]}),
    "mask of one axis": mistake(
        r"^generator: target_mask has shape \(3,\); expected two axes", mask=np.eye(3)[1], first=start(n=1),
        before_journal=True),
    "mask as text": mistake(
        r"^generator: target_mask is str; expected an array, a tensor or a nested list", error=TypeError,
        mask="abc", before_journal=True),
    "mask as bytes": mistake(r"^generator: target_mask is bytes;", error=TypeError, mask=b"ab", before_journal=True),
    "mask as a dict": mistake(r"^generator: target_mask is dict;", error=TypeError, mask={0: [0, 1, 0]},
                              before_journal=True),
    "objectives by name": mistake(
        r"^generator: objectives\[0\] is 'logit_objective', a str; expected a list of objective functions, such as "
        r"\[logit_objective\]$", error=TypeError, objectives=["logit_objective"], before_journal=True),
    "a single objective outside a list": mistake(
        r"^generator: objectives is the single function logit_objective; expected a list of objective functions, "
        r"such as \[logit_objective\]$", error=TypeError, objectives=logit_objective, before_journal=True),
    "no objective": mistake(r"^generator: objectives is empty; expected a list of objective functions",
                            objectives=[], before_journal=True),
    "fewer starting images than the journal's rows": mistake(
        r"^generator: input holds 2 starting images, shape \(2, 3, 8, 8\), but target_mask has 3 rows; expected a "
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
        error=IndexError, mask=np.eye(5)[[1, 4]], model=lambda: tiny_cnn(num_classes=5),
        vision={"class_list": ["a", "b", "c", "d"]}, before_journal=True),
    "model returning a tuple": mistake(
        r"^generator: model returned a tuple of 2 items; expected one tensor of scores, shape \(N, classes\): "
        r"wrap the model so that it returns the scores alone$", error=TypeError, model=ReturnsTuple, calls=1),
    "model returning a tuple of one": mistake(
        r"^generator: model returned a tuple of 1 item; expected one tensor of scores", error=TypeError,
        model=ReturnsOneTuple, calls=1),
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
    "a step count written as a float": mistake(
        r"^generator: config.vision_config.max_steps is 60.0, a float; expected an integer, the number of optimisation "
        r"steps$",
        error=TypeError, vision={"max_steps": 6e1}),
    "finder windows above its steps": mistake(
        r"^generator: config.vision_config.find_lr_windows is 5, above config.vision_config.find_lr_steps 3; expected "
        r"at most one window of the learning-rate finder per finder step$",
        vision={"find_lr_steps": 3, "find_lr_windows": 5}),
    "no finder window": mistake(
        r"^generator: config.vision_config.find_lr_windows is 0; expected at least 1 window",
        vision={"find_lr_steps": 3, "find_lr_windows": 0}),
    "finder from a rate of 0": mistake(
        r"^generator: config.vision_config.min_lr is 0; expected a learning rate above 0 for the learning-rate finder",
        vision={"find_lr_steps": 2, "min_lr": 0}),
    "finder reading through tensorflow": mistake(
        r"^generator: config.vision_config.mode is 'tf'; expected \"pt\" for the torch generator while the "
        r"learning-rate finder runs \(config.vision_config.find_lr_steps 2\)",
        vision={"find_lr_steps": 2, "mode": "tf"}),
    "negative learning rate": mistake(
        r"^generator: config.vision_config.lr is -0.05; expected a learning rate of 0 or more$", vision={"lr": -0.05}),
    "NaN learning rate of an isolation run": mistake(
        r"^generator: config.vision_config.isolation_lr is nan; expected a learning rate of 0 or more",
        vision={"isolation_lr": float("nan")}, type="isolation"),
    "starting image holding NaN": mistake(
        r"^generator: input holds NaN or infinite values, shape \(2, 3, 8, 8\); expected finite pixel values$",
        first=with_values(start(), np.nan)),
    "starting image holding infinity": mistake(
        r"^generator: input holds NaN or infinite values", first=with_values(start(), 0.5, -np.inf)),
    "verbosity given as text": mistake(
        r"^generator: config.user_config.verbose is '2', a str; expected a number, the logging level from 0 to 4",
        error=TypeError, user={"verbose": "2"}, before_journal=True),
    "an image size that is one number, read by the blur": mistake(
        r"^generator: config.vision_config.input_dim is 16, an int; expected the image size, \[height, width\] alone "
        r"or with the channel count first or last: the gradient blur", error=TypeError,
        vision={"input_dim": 16, "use_blur": True}),
    "a channel axis given as a name, read by the journal": mistake(
        r"^generator: config.vision_config.channel_ix is 'channels_last', a str; expected a number, the channel axis "
        r"of a batch: 1 for \(N, channels, height, width\), 3 for \(N, height, width, channels\); the journal, "
        r"logging at level 1, reads it at every logged step to write its images$",
        error=TypeError, user={"verbose": 1}, vision={"channel_ix": "channels_last"}),
    "target classes the model lacks, read by the result table": mistake(
        r"^generator: config.vision_config.target_class_ix\[0\] is 5; expected a class of the model, from 0 to 2 "
        r"\(target_mask has 3 columns, one per model output\): the journal, logging at level 1, reads it for the "
        r"result table of a prototype run, and puts each target's images at the row of that class$",
        user={"verbose": 1}, vision={"target_class_ix": [5, 6]}),
    "fewer target classes than mask rows, read by the result table": mistake(
        r"^generator: config.vision_config.target_class_ix has 1 entry, but target_mask has 2 rows; expected a class "
        r"index per row: the journal, logging at level 2,", vision={"target_class_ix": [1]}),
    "a single objective named with a lone surrogate": mistake(
        r"^generator: objectives is the single function \\ud800; expected a list", error=TypeError,
        objectives=surrogate_named,
        before_journal=True),
    "fewer images than a prototype table's rows, the others without a class": mistake(
        r"^generator: input holds 1 starting image, shape \(1, 3, 8, 8\), but target_mask has 2 rows; expected a "
        r"starting image for every target_mask row: the journal, logging at level 1, gives its result table the "
        r"logits of every row", first=start(n=1), mask=[[0, 0, 1], [0, 0, 0]], user={"verbose": 1},
        vision={"target_class_ix": [2, 1]}),
    "objectives as a 0-d array": mistake(
        r"^generator: objectives is a numpy.ndarray; expected a list of objective functions", error=TypeError,
        objectives=np.array(1.0), before_journal=True),
    "objectives as a 0-d tensor": mistake(
        r"^generator: objectives is a torch.Tensor; expected a list of objective functions", error=TypeError,
        objectives=torch.tensor(1.0), before_journal=True),
    "channels-last batch of a declared batch shape": mistake(
        r"^generator: input has shape \(1, 16, 16, 3\), channels last; expected \(N, channels, height, width\): ",
        mask=np.eye(3)[[1]], first=np.zeros((1, 16, 16, 3), np.float32), vision={"input_dim": [1, 3, 16, 16]}),
    "channels-last batch of a declared 16.0 x 16.0": mistake(
        r"^generator: input has shape \(1, 16, 16, 3\), channels last; ",
        mask=np.eye(3)[[1]], first=np.zeros((1, 16, 16, 3), np.float32), vision={"input_dim": [16.0, 16.0]}),
    "target classes out of the mask's order, read by the result table": mistake(
        r"^generator: config.vision_config.target_class_ix\[0\] is 1, but the first class of target_mask row 0 is 0; "
        r"expected the first class of each row: the journal, logging at level 1, reads it for the result table of a "
        r"prototype run, and files a target's images only under an entry that agrees with its row \(set entry 0 to "
        r"0, or order target_class_ix as the rows of target_mask\)$",
        mask=np.eye(3), first=start(n=3), user={"verbose": 1}, vision={"target_class_ix": [1, 0, 2]}),
    "a blurred run whose channel axis is the batch axis": mistake(
        r"^generator: config.vision_config.channel_ix is 0, which names the batch axis of input, shape \(2, 3, 8, "
        r"8\); expected 1 \(channels first, \(N, channels, height, width\)\) or 3 \(channels last, \(N, height, "
        r"width, channels\)\): the gradient blur \(on with config.vision_config.use_blur\) takes the channels from "
        r"that axis$", vision={"use_blur": True, "channel_ix": 0}, user={"verbose": 0}),
    "a blurred run whose channel axis is past the last": mistake(
        r"^generator: config.vision_config.channel_ix is 4, which names no axis of input, shape \(2, 3, 8, 8\); ",
        user={"verbose": 0}, vision={"use_blur": True, "channel_ix": 4}),
    "channel_ix 2, the height axis, under the package's transforms": mistake(
        r"^generator: config.vision_config.channel_ix is 2, which names axis 2 of input, shape \(2, 3, 8, 8\); "
        r"expected 1 \(channels first, \(N, channels, height, width\)\) or 3 \(channels last, \(N, height, width, "
        r"channels\)\): the package's transform at transforms\[1\] takes the channels from that axis$",
        user={"verbose": 0},
        vision={"channel_ix": 2}, transforms=[identity_noise] + generation.get_transforms("s", 8, 8, IMAGE, None)),
    "channel_ix 2 under the package's transforms given as an iterator": mistake(
        r"^generator: config.vision_config.channel_ix is 2, which names axis 2 of input, .*: the package's transform "
        r"at transforms\[0\] takes the channels from that axis$", user={"verbose": 0}, vision={"channel_ix": 2},
        transforms=iter(generation.get_transforms("s", 8, 8, IMAGE, None))),
    "channel_ix 2 on a channels-last batch, under the blur": mistake(
        r"^generator: config.vision_config.channel_ix is 2, which names axis 2 of input, shape \(2, 8, 8, 3\); "
        r"expected 1 \(channels first, \(N, channels, height, width\)\) or 3 \(channels last, \(N, height, width, "
        r"channels\)\) \(2 is the channel axis of one image, \(height, width, channels\); a batch's is 3\): the "
        r"gradient blur \(on with config.vision_config.use_blur\) takes the channels from that axis$",
        first=start().transpose(0, 2, 3, 1), user={"verbose": 0}, vision={"use_blur": True, "channel_ix": 2}),
    **{f"alpha-only items of grey and alpha joined by channel_ix {ix!r}": mistake(
        rf"^generator: config.vision_config.channel_ix is {ix!r}, which names axis 2 of input, shape \(2, 2, 32, "
        r"32\); expected 1 .*\): the alpha-only join of image and alpha \(on with config.vision_config.alpha_only\) "
        r"takes the channels from that axis$", first=start(channels=2, side=32), user={"verbose": 0},
        model=lambda: tiny_cnn(in_channels=1), vision={"alpha_only": True, "channel_ix": ix, "input_dim": [32, 32]},
        alpha_slice=np.s_[:, 1:2]) for ix in (2, -2, 2.0)},
    "False, read as 0, under the journal's pictures": mistake(
        r"^generator: config.vision_config.channel_ix is False \(0\), which names the batch axis of input, shape "
        r"\(2, 3, 8, 8\); .*: the journal's pictures \(logging at level 1\) takes the channels from that axis$",
        user={"verbose": 1}, vision={"channel_ix": False}),
    "False under the package's transforms, on a channels-last batch": mistake(
        r"^generator: config.vision_config.channel_ix is False \(0\), which names the batch axis of input, shape "
        r"\(2, 8, 8, 3\); .*: the package's transform at transforms\[0\] takes the channels from that axis$",
        first=start().transpose(0, 2, 3, 1), user={"verbose": 0}, vision={"channel_ix": False},
        transforms=generation.get_transforms("s", 8, 8, np.s_[..., :3], None)),
    "a 0-d float array naming axis 2, under the journal's pictures": mistake(
        r"^generator: config.vision_config.channel_ix is array\(2\.\), which names axis 2 of input, .*: the "
        r"journal's pictures \(logging at level 1\) takes the channels from that axis$",
        user={"verbose": 1}, vision={"channel_ix": np.array(2.0)}),
    "a 0-d float tensor naming axis 2, under the blur": mistake(
        r"^generator: config.vision_config.channel_ix is tensor\(2\.\), which names axis 2 of input, .*: the "
        r"gradient blur \(on with config.vision_config.use_blur\) takes the channels from that axis$",
        user={"verbose": 0}, vision={"use_blur": True, "channel_ix": torch.tensor(2.0)}),
    "channel_ix -2 under the blur and the journal's pictures": mistake(
        r"^generator: config.vision_config.channel_ix is -2, which names axis 2 of input, .*\): the gradient blur "
        r"\(on with config.vision_config.use_blur\) and the journal's pictures \(logging at level 1\) take the "
        r"channels from that axis$", user={"verbose": 1}, vision={"use_blur": True, "channel_ix": -2}),
    "channel_ix a 0-d array naming axis 2, under the blur": mistake(
        r"^generator: config.vision_config.channel_ix is array\(2\), which names axis 2 of input, .*: the gradient "
        r"blur \(on with config.vision_config.use_blur\) takes the channels from that axis$", user={"verbose": 0},
        vision={"use_blur": True, "channel_ix": np.array(2)}),
    "channel_ix 2.0 under the journal's pictures": mistake(
        r"^generator: config.vision_config.channel_ix is 2.0, which names axis 2 of input, .*: the journal's "
        r"pictures \(logging at level 2\) takes the channels from that axis$", vision={"channel_ix": 2.0}),
    "a channels-first batch that channel_ix 3.0 says is last, blurred": mistake(
        r"^generator: input has shape \(2, 3, 8, 8\), channels first; expected \(N, height, width, channels\), as "
        r"config.vision_config.channel_ix 3.0 says: move axis 1 to the end", user={"verbose": 0},
        vision={"use_blur": True, "channel_ix": 3.0}),
    "a blur kernel wider than the images": mistake(
        r"^generator: config.vision_config.input_dim \[320, 320\] with config.vision_config.blur_max 0.5 gives the "
        r"gradient blur a 159-pixel kernel, but input has images of 8 x 8 pixels \(height x width\), shape "
        r"\(2, 3, 8, 8\); expected a kernel whose half \(79 pixels\) stays below the images' height and width: set "
        r"input_dim to the image size, \[8, 8\], or lower blur_max$",
        user={"verbose": 0}, vision={"use_blur": True, "input_dim": [320, 320]}),
    "a blur kernel wider than channels-last images": mistake(
        r"^generator: .* a 15-pixel kernel, but input has images of 6 x 12 pixels \(height x width\), shape "
        r"\(1, 6, 12, 3\); expected a kernel whose half \(7 pixels\)", model=ChannelsLast, mask=np.eye(3)[[1]],
        first=np.zeros((1, 6, 12, 3), np.float32), user={"verbose": 0},
        vision={"use_blur": True, "channel_ix": -1, "input_dim": [6, 16], "blur_max": 1.0}),
    "a blur kernel wider than images of the size input_dim gives": mistake(
        r"^generator: config.vision_config.input_dim \[6, 40\] with config.vision_config.blur_max 0.5 gives the "
        r"gradient blur a 19-pixel kernel, but input has images of 6 x 40 pixels \(height x width\), shape "
        r"\(1, 3, 6, 40\); expected a kernel whose half \(9 pixels\) stays below the images' height and width: "
        r"lower config.vision_config.blur_max to 0.324 or less$", mask=np.eye(3)[[1]],
        first=np.zeros((1, 3, 6, 40), np.float32), user={"verbose": 0},
        vision={"use_blur": True, "input_dim": [6, 40]}),
    "a channels-last batch that channel_ix 1 reads as images of 32 x 3, blurred": mistake(
        r"^generator: config.vision_config.input_dim \[32, 32, 3\] with config.vision_config.blur_max 0.5 gives the "
        r"gradient blur a 15-pixel kernel, but input has images of 32 x 3 pixels \(height x width\), shape \(1, 32, "
        r"32, 3\), read channels first as config.vision_config.channel_ix 1 says; a side of 3 pixels is a channel "
        r"count: the batch looks channels last, 3 channels of 32 x 32 pixels. For a model that takes channels "
        r"first, move the last axis to axis 1 with np.transpose\(input, \[0, 3, 1, 2\]\), shape \(1, 3, 32, 32\), "
        r"or, for a model that takes channels last, set config.vision_config.channel_ix to 3$", model=ChannelsLast,
        mask=np.eye(3)[[1]], first=np.zeros((1, 32, 32, 3), np.float32), user={"verbose": 0},
        vision={"use_blur": True, "input_dim": [32, 32, 3]}),
    "a channels-last batch at the usual settings, whose images the kernel does not fit either way": mistake(
        r"^generator: config.vision_config.input_dim \[224, 224\] with config.vision_config.blur_max 0.25 gives the "
        r"gradient blur a 55-pixel kernel, but input has images of 16 x 3 pixels \(height x width\), shape \(1, 16, "
        r"16, 3\), read channels first as config.vision_config.channel_ix 1 says; a side of 3 pixels is a channel "
        r"count: the batch looks channels last, 3 channels of 16 x 16 pixels. For a model that takes channels "
        r"first, move the last axis to axis 1 with np.transpose\(input, \[0, 3, 1, 2\]\), shape \(1, 3, 16, 16\), "
        r"or, for a model that takes channels last, set config.vision_config.channel_ix to 3. Either way the kernel "
        r"is too wide for images of 16 x 16 pixels: set input_dim to the image size, \[16, 16\], or lower blur_max$",
        mask=np.eye(3)[[1]], first=np.zeros((1, 16, 16, 3), np.float32), user={"verbose": 0},
        vision={"use_blur": True, "input_dim": [224, 224], "blur_max": 0.25}),
    "a blur_max one step past the largest that fits": mistake(
        r"^generator: config.vision_config.input_dim \[8, 40\] with config.vision_config.blur_max 0.425 gives the "
        r"gradient blur a 17-pixel kernel, .*: lower config.vision_config.blur_max to 0.424 or less$",
        mask=np.eye(3)[[1]], first=np.zeros((1, 3, 8, 40), np.float32), user={"verbose": 0},
        vision={"use_blur": True, "input_dim": [8, 40], "blur_max": 0.425}),
    "a blur_min above blur_max whose kernel alone is too wide": mistake(
        r"^generator: config.vision_config.input_dim \[8, 40\] with config.vision_config.blur_min 0.9, above blur_max "
        r"0.1, gives the gradient blur a 35-pixel kernel, .*: lower config.vision_config.blur_min to 0.424 or less$",
        mask=np.eye(3)[[1]], first=np.zeros((1, 3, 8, 40), np.float32), user={"verbose": 0},
        vision={"use_blur": True, "input_dim": [8, 40], "blur_max": 0.1, "blur_min": 0.9}),
    "empty images, blurred": mistake(
        r"^generator: input has empty images, 0 x 32 pixels \(height x width\), shape \(1, 3, 0, 32\); expected "
        r"images with rows and columns: the gradient blur \(on with config.vision_config.use_blur\) works on their "
        r"height and width$", mask=np.eye(3)[[1]], first=np.zeros((1, 3, 0, 32), np.float32), user={"verbose": 0},
        vision={"use_blur": True, "input_dim": [32, 32]}),
    **{f"a blur kernel wider than the images, input_dim given as {kind}": mistake(
        rf"^generator: config.vision_config.input_dim {shown} with config.vision_config.blur_max 0.5 gives the "
        r"gradient blur a 159-pixel kernel, .*: set input_dim to the image size, \[8, 8\], or lower blur_max$",
        user={"verbose": 0}, vision={"use_blur": True, "input_dim": dims})
       for kind, dims, shown in [("an array", np.array([320, 320]), r"array\(\[320, 320\]\)"),
                                 ("an iterator", iter(np.array([320, 320])), r"\[320, 320\]")]},
    "no objective weight": mistake(
        r"^generator: objective_weights is empty; expected one weight per objective \(1 entry\), or one for them "
        r"all: an empty weighting multiplies every loss away$", objective_weights=[]),
    "three weights for two objectives": mistake(
        r"^generator: objective_weights has 3 entries, but objectives has 2 functions; expected one weight per "
        r"objective \(2 entries\), or one for them all$",
        objectives=[logit_objective, rising_input], objective_weights=torch.ones(3)),
    "a preset key where the transforms go": mistake(
        r"^generator: transforms is the text 's'; expected a list of transforms, such as the one "
        r"get_transforms\('s', height, width, channel_slice, alpha_slice\) makes$", error=TypeError, transforms="s"),
    "one image without its batch axis": mistake(
        r"^generator: input holds 3 starting images, shape \(3, 16, 16\), but target_mask has 1 row; expected a "
        r"target_mask row for every image: at most 1 image; input has three axes: if it is one image, it lacks its "
        r"batch axis \(add it with input\[None\], shape \(1, 3, 16, 16\)\)$",
        mask=np.eye(3)[[1]], first=np.zeros((3, 16, 16), np.float32)),
    "a base class past the end of class_list": mistake(
        r"^generator: config.vision_config.class_list has 3 labels, none for class 4 \(config.vision_config."
        r"target_classes\[1\], read for the base class label\); expected one label per model output, in output "
        r"order$", error=IndexError, vision={"target_classes": [[1], [4]]}, type="isolation", base_classes=[1],
        base_class_ix=0, before_journal=True),
}

MISSING = {  # a setting left out, the run settings, where the refusal says it belongs [, other arguments]
    "target_class_ix, read by the journal's prototype table": (
        "vision_config.target_class_ix", {"verbose": 1}, {},
        r"config.vision_config.target_class_ix is missing; the journal, logging at level 1, reads it for the result "
        r"table of a prototype run: set it on config.vision_config$"),
    "use_alpha, read by the closing journal call at verbose 0": (
        "vision_config.use_alpha", {"verbose": 0}, {},
        r"config.vision_config.use_alpha is missing; the generator reads it for the closing journal call"),
    "channel_ix, read by the journal at every logged step": (
        "vision_config.channel_ix", {"verbose": 1}, {}, r"config.vision_config.channel_ix is missing; the journal"),
    "objective_weight, read once a prototype loses probability": (
        "vision_config.objective_weight", {"verbose": 0}, {}, r"config.vision_config.objective_weight is missing"),
    "max_lr, read by the finder": (
        "vision_config.max_lr", {"verbose": 0}, {"find_lr_steps": 2},
        r"config.vision_config.max_lr is missing; the learning-rate finder, on with "
        r"config.vision_config.find_lr_steps 2"),
    "blur_min, read by the gradient blur": (
        "vision_config.blur_min", {"verbose": 0}, {"use_blur": True}, r"config.vision_config.blur_min is missing"),
    "the device": ("user_config.device", {"verbose": 0}, {}, r"config.user_config.device is missing"),
    **{f"{name}, read as the journal is built": (
        path, {"verbose": 0}, {}, rf"config.{path} is missing; the journal reads it as it is built, at every verbosity")
       for name, path in [("verbose", "user_config.verbose"), ("tarn_logging", "user_config.tarn_logging"),
                          ("tarn_api_key", "user_config.tarn_api_key"), ("wandb_api_key", "user_config.wandb_api_key"),
                          ("project_name", "user_config.project_name"), ("class_list", "vision_config.class_list")]},
    **{f"{name}, read as the journal starts its Weights & Biases run": (
        path, {"verbose": 0, "wandb_api_key": "local-key"}, {},
        rf"config.{path} is missing; the journal reads it as it starts the Weights & Biases run, on with "
        r"config.user_config.wandb_api_key: set it on ")
       for name, path in [("wandb_entity", "user_config.wandb_entity"),
                          ("the W&B project", "vision_config.project_name")]},
    "tarn_org_slug, read as the journal starts its job-event run": (
        "user_config.tarn_org_slug", {"verbose": 0, "tarn_logging": True}, {},
        r"config.user_config.tarn_org_slug is missing; the journal reads it as it starts the job-event run, on with "
        r"config.user_config.tarn_logging: set it on config.user_config$"),
    "target_classes, read for the base class label": (
        "vision_config.target_classes", {"verbose": 0}, {},
        r"config.vision_config.target_classes is missing; the journal reads it as it is built, at every verbosity, "
        r"for the base class label: set it on config.vision_config$", dict(base_classes=[1], base_class_ix=0)),
}


@pytest.mark.parametrize("row", MISSING.values(), ids=MISSING.keys())
def test_settings_the_run_will_read_are_required_before_any_model_call(in_tmp, row):
    path, user, vision, message, *more = row
    model, seen = tiny_cnn(), []
    model.register_forward_pre_hook(lambda module, args: seen.append(args[0].shape))
    mask = target_mask(make_config(user=user, vision={"max_steps": 3, **vision}))
    config = make_config(user=user, vision={"max_steps": 3, **vision}, drop=(path,))
    with pytest.raises(AttributeError, match="^generator: " + message) as caught:
        generation.generator(config, model, mask, start(), channel_slice=IMAGE, **(more[0] if more else {}))
    assert caught.value.name == path.split(".")[-1] and not seen


def reads_recorded(part, reads):
    """A kind of run-configuration part that records the settings read from it in `reads`."""

    class Part(types.SimpleNamespace):
        def __getattribute__(self, name):
            if not name.startswith("_"):
                reads.add(f"{part}.{name}")
            return super().__getattribute__(name)

    return Part


@pytest.mark.parametrize("user, more", [
    ({"verbose": 0}, {}),
    ({"verbose": 0, "tarn_logging": True, "wandb_api_key": "local-key"}, dict(base_classes=[1], base_class_ix=0)),
], ids=["no sinks", "both sinks and base classes"])
def test_every_setting_the_journal_reads_as_it_is_built_is_refused_by_name_when_missing(in_tmp, monkeypatch, user,
                                                                                       more):
    """The journal's own reads, recorded as a Logger is built, are the list the checks must keep."""
    monkeypatch.setattr(journal_module, "TarnLogger", lambda *args: types.SimpleNamespace(log=lambda *a, **k: None))
    monkeypatch.setattr(journal_module, "wandb", types.SimpleNamespace(init=lambda **kwargs: None))
    for name in ("WANDB_API_KEY", "WANDB_SILENT"):
        monkeypatch.setenv(name, "")
    config, reads = make_config(user=user), set()
    mask = target_mask(config)
    for part in ("user_config", "vision_config"):
        setattr(config, part, reads_recorded(part, reads)(**vars(getattr(config, part))))
    journal_module.Logger(config, mask, [logit_objective], [], more.get("base_classes"), more.get("base_class_ix"),
                          "prototype")
    assert {"user_config.verbose", "vision_config.class_list"} <= reads  # the recording sees the reads
    for path in sorted(reads):
        config = make_config(user=user, drop=(path,))
        model, seen = tiny_cnn(), []
        model.register_forward_pre_hook(lambda module, args: seen.append(1))
        with pytest.raises(AttributeError, match=rf"^generator: config.{path} is missing; the journal reads it as "):
            generation.generator(config, model, mask, start(), channel_slice=IMAGE, **more)
        assert not seen


@pytest.mark.parametrize("case", MISTAKES.values(), ids=MISTAKES.keys())
def test_mistaken_arguments_are_refused_with_what_to_fix(in_tmp, case):
    """After the journal is re-targeted, and before the first model call unless it takes the
    model's output to see the mistake."""
    model, journal, seen = case["model"](), case["journal"](), []
    if case["held_table"]:
        journal.table = np.full((6, 10), None, dtype=object)  # left by an earlier prototype run
    model.register_forward_pre_hook(lambda module, args: seen.append(args[0].shape))
    config = make_config(user=case["user"], vision={"max_steps": 2, **case["vision"]}, drop=case["drop"])
    with pytest.raises(case["error"], match=case["message"]) as caught:
        generation.generator(config, model, case["mask"], case["first"], channel_slice=IMAGE, logger=journal,
                             **case["kwargs"])
    assert type(caught.value) is case["error"]
    assert [c[0] for c in journal.calls] == ([] if case["before_journal"] else ["update"])
    assert len(seen) == case["calls"]


LAYOUTS = {  # starting batch, run settings, model, channel selector
    "5 channels of 8 x 3": (
        (1, 5, 8, 3), {"input_dim": [8, 3]}, lambda: tiny_cnn(in_channels=5), np.s_[:, :5]),
    "6 channels of 6 x 4": (
        (2, 6, 6, 4), {"input_dim": [6, 4]}, lambda: tiny_cnn(in_channels=6), np.s_[:, :6]),
    "8 channels of 16 x 2, declared with the channels": (
        (1, 8, 16, 2), {"input_dim": [8, 16, 2]}, lambda: tiny_cnn(in_channels=8), np.s_[:, :8]),
    "5 channels of 8 x 3, another size declared": (
        (1, 5, 8, 3), {"input_dim": [16, 16]}, lambda: tiny_cnn(in_channels=5), np.s_[:, :5]),
    "channels last, as channel_ix says": (
        (2, 8, 8, 3), {"channel_ix": 3}, ChannelsLast, np.s_[..., :3]),
    "channels last, input_dim naming its channels last": (
        (1, 8, 8, 3), {"channel_ix": 3, "input_dim": [8, 8, 3]}, ChannelsLast, np.s_[..., :3]),
    "channels first, input_dim naming its channels first": (
        (2, 3, 8, 12), {"input_dim": [3, 8, 12]}, tiny_cnn, IMAGE),
    "channels first, input_dim naming its channels last": (
        (2, 3, 8, 12), {"input_dim": [8, 12, 3]}, tiny_cnn, IMAGE),
    "channels first, input_dim naming other sides beside its channels": (
        (2, 3, 16, 24), {"input_dim": [3, 16, 16]}, tiny_cnn, IMAGE),
    "channels first, input_dim the batch's whole shape": (
        (2, 3, 8, 12), {"input_dim": [2, 3, 8, 12]}, tiny_cnn, IMAGE),
    "channels first, input_dim in whole-valued floats": (
        (2, 3, 8, 12), {"input_dim": [8.0, 12.0]}, tiny_cnn, IMAGE),
    "channels first, channel_ix 2 that no blur, transform or journal reads": (
        (2, 3, 8, 12), {"channel_ix": 2}, tiny_cnn, IMAGE),
}


@pytest.mark.parametrize("shape, vision, make_model, channels", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_batches_laid_out_as_the_settings_declare_run_as_the_plain_rendering_does(
        monkeypatch, shape, vision, make_model, channels):
    monkeypatch.setattr(generation, "log", lambda message: None)
    config = make_config(vision={"max_steps": 3, **vision})
    first = np.random.RandomState(0).rand(*shape).astype(np.float32)
    mask = np.eye(3)[[1, 2]][:shape[0]]
    runs = []
    for fn in (generation.generator, reference_generator):
        torch.manual_seed(1)
        model, journal, seen = make_model(), Journal(), []
        model.register_forward_pre_hook(lambda module, args: seen.append(tuple(args[0].shape)))
        runs.append((fn(config, model, mask, first, channel_slice=channels, logger=journal), journal, seen))
    (ours, ours_journal, ours_seen), (theirs, theirs_journal, theirs_seen) = runs
    np.testing.assert_allclose(ours[0], theirs[0], rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(ours[1], theirs[1], rtol=1e-6, atol=1e-7)
    assert ours_journal.steps() == theirs_journal.steps() and ours_seen == theirs_seen
    assert ours[0].shape == shape


BLURRED_LAYOUTS = {  # a channels-last batch (N, height, width, channels) and the channel_ix that says so
    "16 x 16, 3 channels, channel_ix 3": ((1, 16, 16, 3), 3),
    "16 x 16, 3 channels, channel_ix -1": ((1, 16, 16, 3), -1),
    "two of 8 x 12, 1 channel, channel_ix 3": ((2, 8, 12, 1), 3),
    "two of 8 x 12, 1 channel, channel_ix -1": ((2, 8, 12, 1), -1),
}


@pytest.mark.parametrize("shape, channel_ix", BLURRED_LAYOUTS.values(), ids=BLURRED_LAYOUTS.keys())
def test_the_blur_acts_on_height_and_width_wherever_channel_ix_puts_the_channels(monkeypatch, shape, channel_ix):
    monkeypatch.setattr(generation, "log", lambda message: None)
    blurred = spy_on_blur(monkeypatch, generation)
    n, height, width, channels = shape
    vision = {"use_blur": True, "find_lr_steps": 0, "max_steps": 3, "input_dim": [height, width]}
    first = np.random.RandomState(0).rand(n, channels, height, width).astype(np.float32)
    last = first.transpose(0, 2, 3, 1)
    runs = {  # generator, its layout's channel_ix, model, batch, channel selector
        "channels first": (generation.generator, 1, tiny_cnn(in_channels=channels), first, np.s_[:, :channels]),
        "channels last": (generation.generator, channel_ix, ChannelsLast(channels), last, np.s_[..., :channels]),
        "channels last, plain rendering": (
            reference_generator, channel_ix, ChannelsLast(channels), last, np.s_[..., :channels]),
    }
    results, seen = {}, {}
    for name, (fn, ix, model, batch, selector) in runs.items():
        torch.manual_seed(1)
        blurred.clear()
        config = make_config(vision={**vision, "channel_ix": ix})
        results[name] = fn(config, model, np.eye(3)[[1, 2]][:n], batch, channel_slice=selector, logger=Journal())[0]
        seen[name] = list(blurred)
    assert seen["channels first"] and {blur_shape for blur_shape, ks in seen["channels first"]} == {
        (1, channels, height, width)}  # the gradient reaches the blur channels first in every run
    assert seen["channels last"] == seen["channels last, plain rendering"] == seen["channels first"]
    expected = results["channels first"].transpose(0, 2, 3, 1)
    np.testing.assert_allclose(results["channels last"], expected, rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(results["channels last, plain rendering"], expected, rtol=1e-6, atol=1e-7)


BLUR_RUNS = {  # starting batch, run settings, model, the widest kernel: blurred runs whose kernels fit
    "three axes, channel_ix 0, which the blur does not read": ((2, 8, 8), {"channel_ix": 0}, MeanModel, 3),
    "an 11-pixel kernel on 8 rows": ((1, 3, 8, 44), {"input_dim": [8, 44], "blur_max": 0.25}, tiny_cnn, 11),
    "a batch's whole shape, 40 images of 8 x 8": ((40, 3, 8, 8), {"input_dim": [40, 3, 8, 8]}, tiny_cnn, 3),
    "the largest blur_max that fits 8 rows": ((1, 3, 8, 40), {"input_dim": [8, 40], "blur_max": 0.424}, tiny_cnn, 15),
}


@pytest.mark.parametrize("shape, vision, make_model, widest", BLUR_RUNS.values(), ids=BLUR_RUNS.keys())
def test_blurred_runs_whose_kernels_fit_the_images_complete(monkeypatch, shape, vision, make_model, widest):
    monkeypatch.setattr(generation, "log", lambda message: None)
    blurred = spy_on_blur(monkeypatch, generation)
    config = make_config(user={"verbose": 0}, vision={"use_blur": True, "max_steps": 3, **vision})
    first = np.random.RandomState(0).rand(*shape).astype(np.float32)
    images, logits, _ = generation.generator(config, make_model(), np.eye(3)[[1] * shape[0]], first,
                                             channel_slice=np.s_[:], logger=Journal())
    assert images.shape == shape and max(ks for _, ks in blurred) == widest


PICTURES = {  # starting batch, channel_ix, model, channel and alpha selectors, alpha-only: a run's pictures
    "channels first, channel_ix -3": ((2, 3, 16, 12), -3, tiny_cnn, IMAGE, None, False),
    "channels first, channel_ix 1.0": ((2, 3, 16, 12), 1.0, tiny_cnn, IMAGE, None, False),
    "channels last, channel_ix 3.0": ((2, 16, 12, 3), 3.0, ChannelsLast, np.s_[..., :3], None, False),
    "channels first with alpha, channel_ix -3": ((1, 4, 16, 12), -3, tiny_cnn, IMAGE, ALPHA, False),
    "channels last with alpha, channel_ix 3": ((1, 16, 12, 4), 3, ChannelsLast, np.s_[..., :3], np.s_[..., 3:4], False),
    "channels last with alpha, channel_ix -1": (
        (1, 16, 12, 4), -1, ChannelsLast, np.s_[..., :3], np.s_[..., 3:4], False),
    "channels last, alpha only, channel_ix 3.0": (
        (1, 16, 12, 4), 3.0, ChannelsLast, np.s_[..., :3], np.s_[..., 3:4], True),
}


@pytest.mark.parametrize("shape, channel_ix, make_model, channels, alpha, alpha_only", PICTURES.values(),
                         ids=PICTURES.keys())
def test_the_journal_writes_pictures_of_the_image_size_wherever_channel_ix_puts_the_channels(
        in_tmp, monkeypatch, shape, channel_ix, make_model, channels, alpha, alpha_only):
    """Every way of naming an axis names it for the journal too; the alpha picture is the
    alpha channel alone, one channel of the image's size."""
    monkeypatch.setattr(generation, "log", lambda message: None)
    vision = {"channel_ix": channel_ix, "max_steps": 2, "input_dim": [16, 12], "use_alpha": alpha is not None,
              "alpha_only": alpha_only}
    config = make_config(user={"verbose": 1}, vision=vision)
    first = np.random.RandomState(0).rand(*shape).astype(np.float32)
    kwargs = {} if alpha is None else dict(alpha_slice=alpha, transforms=[generation.add_alpha(channels, alpha)])
    images, logits, _ = generation.generator(config, make_model(), np.eye(3)[[1, 2]][:shape[0]], first,
                                             channel_slice=channels, **kwargs)
    assert written_pictures(in_tmp) == expected_pictures(12, 16, alpha is not None)


@pytest.mark.parametrize("preset", ["s", "shift", "roll", "random_crop"])
@pytest.mark.parametrize("channel_ix", [3, -1])
def test_the_packages_transforms_act_on_height_and_width_wherever_channel_ix_puts_the_channels(
        monkeypatch, preset, channel_ix):
    monkeypatch.setattr(generation, "log", lambda message: None)
    composed = []
    monkeypatch.setattr(generation, "compose",
                        lambda ts, compose=generation.compose: composed.append(ts) or compose(ts))
    first = np.random.RandomState(0).rand(2, 3, 16, 16).astype(np.float32)  # two items, one per mask row
    runs = {  # its layout's channel_ix, model, batch, channel selector
        "channels first": (1, tiny_cnn(), first, IMAGE),
        "channels last": (channel_ix, ChannelsLast(), first.transpose(0, 2, 3, 1), np.s_[..., :3]),
    }
    results = {}
    for name, (ix, model, batch, selector) in runs.items():
        torch.manual_seed(1)
        np.random.seed(1)  # roll's shifts
        seen, calls = [], []
        composed.clear()
        transforms = [CallersTransform(seen)] + generation.get_transforms(preset, 16, 16, selector, None)
        given = list(transforms)
        model.register_forward_pre_hook(lambda module, args: calls.append(tuple(args[0].shape)))
        config = make_config(vision={"max_steps": 3, "input_dim": [16, 16], "channel_ix": ix})
        results[name] = run(config, model, batch, channel_slice=selector, transforms=transforms)[0], calls
        assert len(transforms) == len(given) and all(t is g for t, g in zip(transforms, given))
        assert any(c is transforms for c in composed) == (ix == 1)  # a list of its own only where moved
        assert seen == [(1, *batch.shape[1:])] * 6  # the caller's own transform gets each item as given
    (first_result, first_calls), (last_result, last_calls) = results.values()
    np.testing.assert_array_equal(last_result, first_result.transpose(0, 2, 3, 1))
    assert last_calls == [(n, height, width, c) for n, c, height, width in first_calls]  # the same model calls


NUMBERS = {  # a channel_ix given as a value that equals a number, and that number
    "True": (True, 1),
    "a 0-d float array of 1": (np.array(1.0), 1),
    "a 0-d float tensor of 1": (torch.tensor(1.0), 1),
    "a 0-d float array of 3": (np.array(3.0), 3),
    "a 0-d float tensor of -1": (torch.tensor(-1.0), -1),
    "a 0-d bool array": (np.array(True), 1),
}


@pytest.mark.parametrize("given, number", NUMBERS.values(), ids=NUMBERS.keys())
def test_a_channel_ix_equal_to_a_number_is_that_number_for_every_reader(in_tmp, monkeypatch, given, number):
    """The blur, the package's transforms and the journal's pictures all read it as the number."""
    monkeypatch.setattr(generation, "log", lambda message: None)
    first = np.random.RandomState(0).rand(2, 3, 16, 12).astype(np.float32)
    batch, make_model, selector = ((first, tiny_cnn, IMAGE) if number == 1
                                   else (first.transpose(0, 2, 3, 1), ChannelsLast, np.s_[..., :3]))
    results = []
    for ix in (given, number):
        torch.manual_seed(1)
        np.random.seed(1)
        config = make_config(user={"verbose": 1}, vision={"channel_ix": ix, "max_steps": 3, "input_dim": [16, 12],
                                                          "use_blur": True})
        results.append(generation.generator(config, make_model(), np.eye(3)[[1, 2]], batch, channel_slice=selector,
                                            transforms=generation.get_transforms("s", 16, 12, selector, None))[:2])
    (images, logits), (expected_images, expected_logits) = results
    np.testing.assert_array_equal(images, expected_images)
    np.testing.assert_array_equal(logits, expected_logits)
    assert written_pictures(in_tmp) == expected_pictures(12, 16, False)


ITERABLES = {  # transforms given as another iterable than a list, and whether it is a sequence
    "an iterator": (iter, False),
    "a generator expression": (lambda ts: (t for t in ts), False),
    "a set": (set, False),
    "a tuple": (tuple, True),
}


@pytest.mark.parametrize("make, sequence", ITERABLES.values(), ids=ITERABLES.keys())
def test_transforms_given_as_any_iterable_are_applied_at_every_step(in_tmp, monkeypatch, make, sequence):
    """The package's journal reads their names first; every step still applies them. A
    sequence reaches the journal as given, another iterable as the list read from it."""
    monkeypatch.setattr(generation, "log", lambda message: None)
    config = make_config(user={"verbose": 0})
    runs = []
    for wrap in (list, make):
        seen = []
        transforms = [CallersTransform(seen)]
        given, journal = wrap(transforms), RecordingJournal()
        torch.manual_seed(1)
        images = run(config, tiny_cnn(), start(), logger=journal, transforms=given)[0]
        runs.append((images, seen))
        handed = journal.calls[0][1][3]
        assert handed is given if wrap is list or sequence else handed == transforms
    (listed, listed_seen), (ours, ours_seen) = runs
    np.testing.assert_array_equal(ours, listed)
    assert ours_seen == listed_seen == [(1, 3, 8, 8)] * 8  # two items, four steps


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
    "no channel_ix, log_freq or objective_weight in a one-step run at verbose 0": dict(
        user={"verbose": 0}, vision={"max_steps": 1},
        drop=("vision_config.channel_ix", "vision_config.log_freq", "vision_config.objective_weight")),
    "no channel_ix while the gradient blur runs, at verbose 0": dict(
        user={"verbose": 0}, vision={"use_blur": True}, drop=("vision_config.channel_ix",)),
    "no finder or blur settings with both off": dict(
        drop=("vision_config.min_lr", "vision_config.max_lr", "vision_config.find_lr_windows",
              "vision_config.stop_lr_early", "vision_config.mode", "vision_config.blur_max",
              "vision_config.blur_min", "vision_config.isolation_lr")),
    "a negative lr unused by an isolation run, beside a finder that does not run": dict(
        vision={"lr": -1.0, "min_lr": 0, "find_lr_steps": 3, "find_lr_windows": 9}, type="isolation"),
}


@pytest.mark.parametrize("case", COMPLETING.values(), ids=COMPLETING.keys())
def test_calls_whose_journal_reads_none_of_what_they_lack_complete(in_tmp, monkeypatch, case):
    monkeypatch.setattr(generation, "log", lambda message: None)
    case = dict(case)
    config = make_config(user=case.pop("user", None), vision={"max_steps": 2, **case.pop("vision", {})},
                         drop=case.pop("drop", ()))
    mask = case.pop("mask") if "mask" in case else target_mask(config)
    ends = []
    for fn in (generation.generator, reference_generator):
        torch.manual_seed(1)
        journal = RecordingJournal()
        inputs, logits, returned = fn(config, tiny_cnn(), mask, start(), channel_slice=IMAGE, logger=journal, **case)
        ends.append((inputs, logits, [c[0] for c in journal.calls]))
    (ours, ours_logits, ours_calls), (theirs, theirs_logits, theirs_calls) = ends
    np.testing.assert_allclose(ours, theirs, rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(ours_logits, theirs_logits, rtol=1e-6, atol=1e-7)
    assert ours_calls == theirs_calls


class Settings:
    """Run settings read through properties: `lr`'s getter fails with an AttributeError of its own."""

    def __init__(self, config):
        self.__dict__.update(vars(config.vision_config))
        del self.__dict__["lr"]

    @property
    def lr(self):
        raise AttributeError("the schedule is not ready")


class Slotted:
    """Run settings with `lr` held in a slot that was never set."""

    __slots__ = ("lr", "__dict__")

    def __init__(self, config):
        self.__dict__.update({k: v for k, v in vars(config.vision_config).items() if k != "lr"})


class BadLength(list):
    def __len__(self):
        raise RuntimeError("no length yet")


def vision_as(kind):
    return lambda config: setattr(config, "vision_config", kind(config))


CALLER_TYPES = {  # how the configuration changes, the objectives, the user's settings, and what is raised
    "a getter's own AttributeError": (
        vision_as(Settings), [logit_objective], {"verbose": 0}, AttributeError, r"^the schedule is not ready$"),
    "a length of objectives that fails": (
        None, BadLength([logit_objective]), {"verbose": 0}, RuntimeError, r"^no length yet$"),
    "a length of target_class_ix that fails": (
        lambda config: setattr(config.vision_config, "target_class_ix", BadLength([1, 2])), [logit_objective],
        {"verbose": 1}, RuntimeError, r"^no length yet$"),
    "a setting in a slot never set": (
        vision_as(Slotted), [logit_objective], {"verbose": 0}, AttributeError,
        r"^generator: config.vision_config.lr is missing; the generator starts each item's optimiser with it in "
        r"prototype and baseline runs: set it on config.vision_config$"),
}


@pytest.mark.parametrize("change, objectives, user, error, message", CALLER_TYPES.values(), ids=CALLER_TYPES.keys())
def test_settings_and_objectives_of_a_callers_own_types(in_tmp, change, objectives, user, error, message):
    """A caller's own errors reach the caller unchanged; a slot never set is a missing setting."""
    config = make_config(user=user)
    if change:
        change(config)
    model, seen = tiny_cnn(), []
    model.register_forward_pre_hook(lambda module, args: seen.append(1))
    with pytest.raises(error, match=message) as caught:
        generation.generator(config, model, target_mask(config), start(), objectives=objectives, channel_slice=IMAGE)
    assert type(caught.value) is error and not seen


def test_fewer_images_than_mask_rows_and_nested_lists_still_run(in_tmp):
    config = make_config(vision={"max_steps": 1})
    inputs, logits, _ = run(config, tiny_cnn(), start(n=1))  # a caller's own journal reads what it likes
    assert inputs.shape == (1, 3, 8, 8) and logits.shape == (1, 3)
    ours = generation.generator(config, tiny_cnn(), target_mask(config).tolist(), start().tolist(),
                                channel_slice=IMAGE)  # a real journal
    np.testing.assert_array_equal(ours[0], run(config, tiny_cnn(), start())[0])


class ForgivingNoGrad(torch.no_grad):
    """Gradient tracking off, and the test's error that leaves the block suppressed."""

    def __exit__(self, exc_type, exc, tb):
        super().__exit__(exc_type, exc, tb)
        return isinstance(exc, Boom)


@pytest.mark.parametrize("where", ["model at the starting pass", "journal step", "journal closing call"])
def test_a_suppressing_no_grad_ends_the_run_as_the_plain_rendering_does(monkeypatch, where):
    # the starting pass leaves the starting records unset; the journal's blocks set nothing
    monkeypatch.setattr(generation, "log", lambda message: None)
    config = make_config(vision={"max_steps": 2})
    ends = []
    for fn in (generation.generator, reference_generator):
        model, kwargs, journal = failing(where, Boom(where))
        torch.manual_seed(1)
        with monkeypatch.context() as patched:
            patched.setattr(torch, "no_grad", ForgivingNoGrad)
            ends.append(settle(fn, config, model, target_mask(config), start(), logger=journal,
                               channel_slice=IMAGE, **kwargs))
    ours, theirs = ends
    assert ours[0] == theirs[0]
    if ours[0] == "raised":
        assert ours == theirs
    else:
        for a, b in zip(ours[1][:2], theirs[1][:2]):
            np.testing.assert_allclose(a, b, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("args, kwargs, message", [
    (range(3), {}, "generator() takes at least 4 positional arguments (3 given)"),
    (range(2), {"target_mask": 1}, "generator() takes at least 4 positional arguments (2 given)"),
    (range(19), {}, "generator() takes at most 18 positional arguments (19 given)"),
    (range(4), {"steps": 1}, "generator() got an unexpected keyword argument 'steps'"),
    (range(4), {"model": 1}, "generator() got multiple values for argument 'model'"),
])
def test_argument_count_is_checked(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        generation.generator(*args, **kwargs)
    assert str(err.value) == message


def test_numpy_class_indices_survive_to_the_chart_file(in_tmp):
    # Drivers often take the target indices straight from numpy.
    config = make_config(vision={"max_steps": 2, "log_freq": 1})
    mask = target_mask(config)
    config.vision_config.target_class_ix = list(np.nonzero(mask)[1])
    assert isinstance(config.vision_config.target_class_ix[0], np.integer)

    _, _, logger = generation.generator(config, tiny_cnn(), mask, start(), channel_slice=IMAGE)

    rows = json.loads((in_tmp / "tarn_files" / "prototype_prototype_entanglement.json").read_text())
    assert [r["target_ix"] for r in rows] == [1, 1, 1, 2, 2, 2]
    assert all(type(r["target_ix"]) is int for r in rows)
    assert type(logger.table[0, logger.columns.index("target_ix")]) is int


@pytest.mark.parametrize("mps, cuda, released", [
    (True, True, ["mps"]), (False, True, ["cuda"]), (False, False, [])])
def test_accelerator_cache_release(monkeypatch, mps, cuda, released):
    seen = []
    journal = Journal()
    closed = lambda: any(final for _, _, final in journal.steps())  # noqa: E731 -- the optimiser asks too
    real_mps, real_cuda = torch.backends.mps.is_available, torch.cuda.is_available
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: mps if closed() else real_mps())
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda if closed() else real_cuda())
    monkeypatch.setattr(torch.mps, "empty_cache", lambda: seen.append("mps"))
    monkeypatch.setattr(torch.cuda, "empty_cache", lambda: seen.append("cuda"))
    run(make_config(vision={"max_steps": 1}), tiny_cnn(), start(), logger=journal)
    assert seen == released


def test_module_bindings():
    import tqdm

    from tarn_ox.common_utils import console, journal, rate_probe
    from tarn_ox.vision import transforms

    assert generation.tqdm is tqdm.tqdm
    assert generation.Logger is journal.Logger
    assert generation.LRFinder is rate_probe.LRFinder
    assert generation.log is console.log
    assert generation.logit_objective is logit_objective
    for name in ("compose", "add_alpha", "blur"):
        assert getattr(generation, name) is getattr(transforms, name)
    assert generation.torch is torch and generation.np is np  # arrive with the star imports
    names = list(vars(generation))
    order = ["tqdm", "Logger", "LRFinder", "logit_objective", "compose", "journal", "log", "generator"]
    assert sorted(order, key=names.index) == order and names[-1] == "generator"
