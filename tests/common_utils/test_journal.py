import json
import logging
import os

import numpy as np
import pytest
import wandb
from PIL import Image

from support.fake_service import FakeJobService, Reply
from support.run_config import make_config, target_mask
from support.wandb_offline import read_runs
from tarn_ox.common_utils import courier, journal, utils
from tarn_ox.vision import plot_specs

WANDB_KEY = "k" * 40
CLASSES = ["tench", "goldfish", "great white shark"]


def logit_objective(**kwargs):
    return None


def diversity_objective(**kwargs):
    return None


def build(config=None, mask=None, objectives=(), transforms=(), base_classes=None, base_class_ix=None,
          type="prototype"):
    config = config or make_config()
    mask = target_mask(config) if mask is None else mask
    return journal.Logger(config, mask, list(objectives), list(transforms), base_classes, base_class_ix, type)


class Sink:
    """Stands in for a journal's logging_fn and keeps every call."""

    def __init__(self, logger=None):
        self.calls = []
        if logger is not None:
            logger.logging_fn = self

    def __call__(self, step, data_log, file_log):
        self.calls.append((step, data_log, file_log))


def images(n, channels=3, height=4, width=5, seed=0):
    return np.random.default_rng(seed).random((n, channels, height, width))


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


@pytest.fixture
def wandb_dir(in_tmp, monkeypatch):
    folder = in_tmp / "wandb_runs"
    folder.mkdir()
    monkeypatch.setenv("WANDB_DIR", str(folder))
    monkeypatch.setenv("WANDB_MODE", "offline")
    # The journal writes these two; monkeypatch puts them back afterwards.
    monkeypatch.setenv("WANDB_API_KEY", "before")
    monkeypatch.setenv("WANDB_SILENT", "before")
    wandb.teardown()  # the client reads WANDB_DIR once per set-up
    yield folder
    if wandb.run is not None:
        wandb.finish()
    wandb.teardown()


@pytest.fixture
def tarn_files(in_tmp):
    os.mkdir("tarn_files")
    return in_tmp / "tarn_files"


@pytest.fixture
def service(monkeypatch):
    with FakeJobService() as fake:
        monkeypatch.setattr(courier, "get_env_value", lambda key, safe=True: fake.base_url)
        yield fake


# ---------------------------------------------------------------- set-up and update

@pytest.mark.parametrize("level, key, type, expected", [
    (4, "plain-key", "prototype", 2),
    (4, "abcQUILLFENxyz", "prototype", 4),
    (4, "plain-key", "baseline", 0),
    (2, "QUILLFEN", "baseline", 0),
    (3, "QUILLFEN", "baseline", 3),
    (-1, "plain-key", "isolation", -1),
    (4, None, "prototype", 2),  # no key, no marker: remote logging off needs none
])
def test_journal_level(in_tmp, level, key, type, expected):
    logger = build(make_config(user={"verbose": level, "tarn_api_key": key}), type=type)
    assert logger.verbose == expected


@pytest.mark.parametrize("type, base_classes, base_class_ix, label, infix", [
    ("isolation", [2], 1, "great white shark", "base_great white shark_target_"),
    ("sample_isolation", [1], 0, "goldfish", "base_goldfish_target_"),
    ("sample_isolation", None, 7, "7", "sample_7_"),
    ("sample_isolation", None, None, "None", "sample_None_"),
    ("prototype", None, 3, "", ""),
])
def test_base_labels_and_file_prefix(in_tmp, type, base_classes, base_class_ix, label, infix):
    logger = build(type=type, base_classes=base_classes, base_class_ix=base_class_ix)
    assert logger.base_class_labels == label
    assert logger.base_class_labels_str == infix
    assert logger.file_path == f"tarn_files/{type}_"
    assert os.path.isdir("tarn_files")


def test_update_names_targets_and_keeps_run(in_tmp):
    config = make_config(vision={"class_list": list("abcdef")})
    mask = np.array([[0, 0, 1, 0, 0, 1], [0, 0, 0, 0, 0, 0], [1, 0, 0, 0, 0, 0]])
    logger = build(config, mask, objectives=[logit_objective, diversity_objective], transforms=[abs, "shift"])
    assert logger.target_classes == [[2, 5], [], [0]]
    assert all(type(i) is int for i in logger.target_classes[0])
    assert logger.target_class_labels == utils.get_labels([[2, 5], [], [0]], config.vision_config.class_list)
    assert logger.objective_names == ["logit_objective", "diversity_objective"]
    assert logger.transform_names == [str(abs), "shift"]
    sink = logger.logging_fn
    logger.table = "kept"

    other = make_config(user={"verbose": 1})
    assert logger.update(other, target_mask(other), [], [], None, 4, "sample_isolation") is None
    assert (logger.config, logger.type, logger.file_path) == (other, "sample_isolation", "tarn_files/sample_isolation_")
    assert logger.objective_names == [] and logger.verbose == 1
    assert logger.target_class_labels == ["goldfish", "great white shark"]
    assert logger.logging_fn is sink and logger.table == "kept"
    assert logger.vision_config is config.vision_config


def test_nested_list_rows_are_read_as_arrays(in_tmp):
    config = make_config(vision={"class_list": list("abcdef")})
    logger = build(config, [[0, 0, 1, 0, 0, 1], [0] * 6, (1, 0, 0, 0, 0, 0)])
    assert logger.target_classes == [[2, 5], [], [0]]


def test_tensor_rows_give_their_first_target_only(in_tmp):
    torch = pytest.importorskip("torch")
    config = make_config(vision={"class_list": list("abcdef")})
    logger = build(config, torch.tensor([[0, 0, 1, 0, 0, 1]]))
    assert logger.target_classes == [[2]]
    with pytest.raises(IndexError):
        build(config, torch.tensor([[0, 0, 0, 0, 0, 0]]))


@pytest.mark.parametrize("label", ["a/b", "../up", "..\\side", "nul\0byte", "....", "/abs"])
def test_file_names_stay_inside_tarn_files(in_tmp, label):
    config = make_config(vision={"class_list": ["tench", label], "target_classes": [[1]], "target_class_ix": [1],
                                 "use_alpha": True}, user={"verbose": 3, "tarn_api_key": "QUILLFEN"})
    mask = target_mask(config)
    runs = [("../../" + label, None, None), ("sample_isolation", None, label), ("isolation", [1], 0)]
    for type, base_classes, base_class_ix in runs:
        logger = build(config, mask, type=type, base_classes=base_classes, base_class_ix=base_class_ix)
        batch = images(1, channels=4)
        logger.verbose_log("../" + label, np.zeros((1, 2)), np.ones((1, 2)), None, [0.1], batch, batch, batch, None)
    names = os.listdir("tarn_files")
    assert len(names) == 3 * 4 and all(os.path.isfile(os.path.join("tarn_files", n)) for n in names)
    assert files_under(".") == sorted(os.path.join("tarn_files", n) for n in names)


def test_ordinary_labels_are_kept_in_file_names(in_tmp):
    label = "great white shark, Jaws's. 2"
    config = make_config(vision={"class_list": ["tench", label], "target_classes": [[1]], "target_class_ix": [1]})
    logger = build(config, type="isolation", base_classes=[1], base_class_ix=0)
    logger.verbose_log(4, np.zeros((1, 2)), np.ones((1, 2)), None, [0.1], None, images(1), None, None)
    assert os.listdir("tarn_files") == [f"isolation_4_0_base_{label}_target_{label}.png"]


# ---------------------------------------------------------------- sinks, snapshot, finish

def test_snapshot_starts_remote_job_and_wandb_run(wandb_dir, service):
    config = make_config(
        user={"tarn_logging": True, "wandb_api_key": WANDB_KEY, "verbose": 3, "project_name": "users-project"},
        vision={"tarn_api_key": "secret-1", "wandb_api_key": "secret-2", "extra": [1, 2]})
    vision_before = dict(vars(config.vision_config))
    logger = build(config, objectives=[logit_objective], transforms=["t1"])
    logger.finish()

    expected = {k: v for k, v in vision_before.items() if k not in ("tarn_api_key", "wandb_api_key")}
    expected.update({"objectives": ["logit_objective"], "transforms": ["t1"], "base class labels": "",
                     "target class labels": ["goldfish", "great white shark"], "type": "prototype",
                     "project_name": "users-project", "verbose": 3})
    started, = service.bodies("/events/job/start")
    assert list(started["config"].items()) == list(expected.items())
    assert vars(config.vision_config) == vision_before
    run, = read_runs(wandb_dir)
    assert run.config == expected and run.finished
    assert (os.environ["WANDB_API_KEY"], os.environ["WANDB_SILENT"]) == (WANDB_KEY, "true")
    assert logger.logging_fn.__name__ == "dual_log"
    assert not hasattr(logger, "config_dict")


@pytest.mark.parametrize("tarn_logging, wandb_key", [(False, None), (True, None), (False, WANDB_KEY),
                                                     (True, WANDB_KEY)])
def test_sinks_and_finish(wandb_dir, service, tarn_logging, wandb_key):
    config = make_config(user={"tarn_logging": tarn_logging, "wandb_api_key": wandb_key})
    logger = build(config)
    logger.verbose_log(1, np.zeros((2, 3)), np.full((2, 3), 0.5), None, [0.1, 0.2], None, images(2), None, None)
    logger.finish()

    assert hasattr(logger, "tarn_run") == tarn_logging
    if wandb_key:
        assert logger.logging_fn.__name__ == "dual_log"
    elif tarn_logging:
        assert logger.logging_fn == logger.tarn_run.log
    else:
        assert logger.logging_fn(1, 2, 3) is None
    job_events = [r.path.rsplit("/events/", 1)[-1] for r in service.requests("POST")]
    if tarn_logging:
        assert job_events[0] == "job/start" and job_events[-1] == "job/end"
        assert len(service.requests("PUT")) == 2
    else:
        assert job_events == []
    runs = read_runs(wandb_dir)
    assert len(runs) == (1 if wandb_key else 0)
    if wandb_key:
        assert runs[0].finished and runs[0].history[0]["_prototype"]["count"] == 2


def test_logged_steps_reach_both_services(wandb_dir, service):
    config = make_config(user={"tarn_logging": True, "wandb_api_key": WANDB_KEY, "verbose": 2})
    logger = build(config, objectives=[logit_objective])
    probs = np.array([[0.2, 0.5, 0.3], [0.1, 0.1, 0.8]])
    logger.verbose_log(1, probs * 3, probs, None, [0.1, 0.2], None, images(2), None, probs)
    logger.verbose_log(4, probs * 4, probs, None, [0.1, 0.2], None, images(2, seed=1), None, probs * 2, final=True)
    logger.finish()

    # The uploads are the PNG files on disk.
    on_disk = {open(os.path.join("tarn_files", n), "rb").read() for n in os.listdir("tarn_files") if n.endswith(".png")}
    assert len(on_disk) == 4 and {r.body for r in service.requests("PUT")} == on_disk
    records = {r["step"]: r["payload"]["data"] for r in service.batched_records()}
    first = {(e["name"], e["type"]) for e in records[1]}
    assert first == {("_prototype_probs", "NUMBER"), ("_prototype_logits", "NUMBER"), ("_prototype_lrs", "NUMBER"),
                     ("_prototype", "IMAGE")}
    captions = [e["value"]["caption"] for e in records[1] if e["type"] == "IMAGE"]
    assert captions == utils.get_labels(logger.target_classes, CLASSES, probs)
    vega, = [e for e in records[4] if e["type"] == "VEGA"]
    assert vega["name"] == "prototype_entanglement" and json.loads(vega["value"])["title"] == "Prototype Entanglement"

    run, = read_runs(wandb_dir)
    first_row, last_row = run.history
    assert first_row["_prototype_probs"] == {"goldfish": 0.5, "great white shark": 0.8}
    assert first_row["_prototype"]["captions"] == captions
    assert last_row["prototype_entanglement"] is None
    table = run.table(last_row["wandb_table"])
    assert table["columns"] == ["output_class", "target_class", "logits", "probs", "entanglement", "orig_logits",
                                "output_ix", "target_ix", "input"]
    assert [row[0] for row in table["data"]] == CLASSES * 2
    assert run.finished


def test_dual_log_converts_records(wandb_dir, monkeypatch):
    logger = build(make_config(user={"wandb_api_key": WANDB_KEY}))
    sent = []
    monkeypatch.setattr(wandb, "log", lambda logs: sent.append(logs))
    record = journal.TarnFile(3, "IMAGE", "tarn_files/one.png", np.random.rand(4, 4, 3))
    table = journal.TarnData("WANDB_TABLE", columns=["a"], rows=np.array([[1], [2]]))
    chart = journal.TarnData("VEGA", path="tarn_files/x_", columns=["target_class", "output_class", "entanglement"],
                             rows=np.array([["a", "b", 1.0]], dtype=object), vega_preset="prototype_entanglement")
    file_log = {"empty": [], "mixed": [record, 3], "one": record, "many": (record, record), "shared": 1}
    data_log = {"numbers": {"a": 1.0}, "table": table, "chart": chart, "shared": 2}
    logger.logging_fn(7, data_log, file_log)

    logs, = sent
    assert list(logs) == ["empty", "mixed", "one", "many", "shared", "numbers", "table", "chart"]
    assert logs["empty"] == [] and logs["mixed"] == [record, 3] and logs["shared"] == 2
    assert isinstance(logs["one"], wandb.Image) and [type(i) for i in logs["many"]] == [wandb.Image] * 2
    assert isinstance(logs["table"], wandb.Table) and logs["chart"] is None
    assert logs["numbers"] is data_log["numbers"]


def test_finish_closes_wandb_run_when_job_end_is_refused(wandb_dir, service):
    logger = build(make_config(user={"tarn_logging": True, "wandb_api_key": WANDB_KEY}))
    service.script("POST", "/events/job/end", Reply(400))
    with pytest.raises(Exception, match="Failed to end job"):
        logger.finish()
    assert wandb.run is None
    run, = read_runs(wandb_dir)
    assert run.finished
    logger.tarn_run.finish()  # the service accepts the end now; nothing left for the exit hook


def test_refused_job_start_reaches_caller_before_wandb_starts(wandb_dir, service):
    service.script("POST", "/events/job/start", Reply(400, json={"error": "refused"}))
    with pytest.raises(courier.LoggingError, match="Failed to start job"):
        build(make_config(user={"tarn_logging": True, "wandb_api_key": WANDB_KEY}))
    assert wandb.run is None and read_runs(wandb_dir) == []
    assert [r.path.rsplit("/events/", 1)[-1] for r in service.requests("POST")] == ["job/start", "job/end"]
    assert os.path.isdir("tarn_files")


def test_remote_logging_switched_off_by_update(wandb_dir, service, monkeypatch):
    logger = build(make_config(user={"tarn_logging": True, "wandb_api_key": WANDB_KEY}))
    forwarded = []
    monkeypatch.setattr(logger.tarn_run, "log", lambda *step_logs: forwarded.append(step_logs))
    off = make_config(user={"tarn_logging": False, "wandb_api_key": WANDB_KEY})
    logger.update(off, target_mask(off), [], [], None, None, "prototype")
    logger.logging_fn(1, {}, {})
    logger.finish()
    assert forwarded == [] and not logger.tarn_run.finished and wandb.run is None
    assert service.requests("POST", "/events/job/end") == []
    logger.tarn_run.finish()  # left to its exit hook otherwise


# ---------------------------------------------------------------- step records

def step_logger(level, type="prototype", base=None, config=None, objectives=()):
    config = config or make_config()
    logger = build(config, objectives=objectives, type=type, base_classes=base, base_class_ix=0 if base else None)
    logger.verbose = level
    return logger, Sink(logger)


@pytest.mark.parametrize("level", [0, 1])
def test_low_levels_log_empty_steps(in_tmp, level):
    logger, sink = step_logger(level)
    assert logger.step_log(3, None, None, None, None) is None
    assert sink.calls == [(3, {}, {})]


def test_level_two_means_and_learning_rates(in_tmp):
    config = make_config(vision={"class_list": ["x", "y", "z"], "target_classes": [[1], [0, 2]]})
    logger = build(config, np.array([[0, 1, 0], [1, 0, 1]]))
    logger.verbose = 2
    probs = np.array([[0.1, 0.7, 0.2], [0.5, 0.3, 0.2]], dtype=np.float32)
    lrs = [0.01, "kept"]
    log = logger.step_log(1, probs * 10, probs, None, lrs, return_log=True)
    assert list(log) == ["_prototype_probs", "_prototype_logits", "_prototype_lrs"]
    assert log["_prototype_probs"] == pytest.approx({"y": 0.7, "x, z": 0.35})
    assert log["_prototype_logits"] == pytest.approx({"y": 7.0, "x, z": 3.5})
    assert log["_prototype_lrs"] == {"y": 0.01, "x, z": "kept"}
    assert all(type(v) is float for v in log["_prototype_probs"].values())


def test_baseline_steps_hold_empty_dictionaries(in_tmp):
    logger, _ = step_logger(2, type="baseline")
    log = logger.step_log(1, None, None, None, None, True)
    assert log == {"_baseline_probs": {}, "_baseline_logits": {}, "_baseline_lrs": {}}


def test_level_three_losses(in_tmp):
    config = make_config(vision={"target_classes": [[0], [1], [2]]})
    logger, sink = step_logger(3, config=config, objectives=[logit_objective, diversity_objective])
    losses = np.array([[1.0, 2.0, 3.0], [3.0, 4.0, 5.0]])
    logger.step_log(2, np.zeros((3, 3)), np.zeros((3, 3)), losses, [0.1] * 3)
    (step, log, files), = sink.calls
    assert (step, files) == (2, {})
    labels = ["tench", "goldfish", "great white shark"]
    assert log["_prototype_loss"] == dict(zip(labels, [2.0, 3.0, 4.0]))
    assert log["logit_objective"] == dict(zip(labels, [1.0, 2.0, 3.0]))
    assert log["diversity_objective"] == dict(zip(labels, [3.0, 4.0, 5.0]))


def test_level_three_without_losses_or_objectives(in_tmp):
    logger, _ = step_logger(3, type="isolation", base=[1])
    log = logger.step_log(1, np.zeros((2, 3)), np.zeros((2, 3)), None, [0, 0], return_log=True)
    assert list(log) == ["goldfish_isolation_probs", "goldfish_isolation_logits", "goldfish_isolation_lrs",
                         "goldfish_isolation_loss"]
    assert log["goldfish_isolation_loss"] == {}


@pytest.mark.parametrize("mirror, classes", [
    (("device", "max_steps", "class_list"), ["p", "q", "r"]),  # the configuration's own list first
    (("device", "max_steps"), CLASSES),  # otherwise the run settings' list
])
def test_level_four_per_class_values(in_tmp, mirror, classes):
    config = make_config(mirror=mirror)
    if "class_list" in mirror:
        config.class_list = classes
    logger, _ = step_logger(4, config=config)
    logits = np.arange(6.0).reshape(2, 3)
    log = logger.step_log(1, logits, logits / 10, None, [0, 0], return_log=True)
    per_class = {f"target_{t}_output_{c}": logits[i, j]
                 for i, t in enumerate(["goldfish", "great white shark"]) for j, c in enumerate(classes)}
    assert log["_prototype_logits"] == {"goldfish": 1.0, "great white shark": 5.0, **per_class}
    assert list(log["_prototype_logits"]) == ["goldfish", "great white shark", *per_class]
    assert log["_prototype_probs"] == pytest.approx({"goldfish": 0.1, "great white shark": 0.5,
                                                     **{k: v / 10 for k, v in per_class.items()}})


# ---------------------------------------------------------------- image logs

def image_logger(level=1, type="prototype", use_alpha=False, channel_ix=1, **kwargs):
    config = make_config(vision={"use_alpha": use_alpha, "channel_ix": channel_ix})
    logger = build(config, type=type, **kwargs)
    logger.verbose = level
    return logger, Sink(logger)


def test_level_zero_writes_nothing(in_tmp):
    logger, sink = image_logger(0)
    assert logger.verbose_log(1, None, None, None, None, None, images(2), None, None, True) is None
    assert os.listdir("tarn_files") == [] and sink.calls == []


def test_level_one_main_images(in_tmp):
    logger, sink = image_logger(1)
    probs = np.array([[0.2, 0.5, 0.3], [0.1, 0.1, 0.8]])
    logger.verbose_log(1, probs, probs, None, None, None, images(2), None, None)
    (step, data_log, file_log), = sink.calls
    assert (step, data_log, list(file_log)) == (1, {}, ["_prototype"])
    records = file_log["_prototype"]
    assert [r.path for r in records] == ["tarn_files/prototype_1_0_goldfish.png",
                                         "tarn_files/prototype_1_1_great white shark.png"]
    assert [r.caption for r in records] == utils.get_labels([[1], [2]], CLASSES, probs)
    assert all(isinstance(r, journal.TarnFile) and r.priority == 1 for r in records)
    assert Image.open(records[0].path).mode == "RGB"


def test_alpha_images_channel_first(in_tmp):
    logger, sink = image_logger(1, use_alpha=True)
    batch = images(2, channels=4, height=3, width=6)
    logger.verbose_log(2, np.zeros((2, 3)), np.zeros((2, 3)), None, None, None, batch, None, None)
    file_log = sink.calls[0][2]
    assert list(file_log) == ["_prototype", "_prototype_alpha"]
    main, alpha = file_log["_prototype"][0], file_log["_prototype_alpha"][0]
    assert main.pixels.shape == (3, 6, 4) and alpha.pixels.shape == (3, 6)
    assert alpha.path == "tarn_files/prototype_2_0_goldfish_alpha.png"
    np.testing.assert_allclose(alpha.pixels, main.pixels[..., 3])
    assert Image.open(main.path).mode == "RGBA" and Image.open(alpha.path).mode == "L"


def test_alpha_images_channel_last(in_tmp):
    logger, sink = image_logger(1, use_alpha=True, channel_ix=3)
    batch = np.random.default_rng(0).random((1, 5, 7, 4))
    logger.verbose_log(2, np.zeros((2, 3)), np.zeros((2, 3)), None, None, None, batch, None, None)
    assert sink.calls[0][2]["_prototype_alpha"][0].pixels.shape == (5, 7)


@pytest.mark.parametrize("use_alpha, keys", [
    (False, ["_prototype", "_prototype_transformed"]),
    (True, ["_prototype", "_prototype_alpha", "_prototype_collapsed", "_prototype_transformed"]),
])
def test_level_three_images(in_tmp, use_alpha, keys):
    logger, sink = image_logger(3, use_alpha=use_alpha)
    collapsed = images(2, seed=3) if use_alpha else None
    logger.verbose_log(5, np.zeros((2, 3)), np.zeros((2, 3)), None, [0, 0], images(2, seed=1),
                       images(2, channels=4), collapsed, None)
    file_log = sink.calls[0][2]
    assert list(file_log) == keys
    assert file_log["_prototype_transformed"][1].path == "tarn_files/prototype_5_1_great white shark_transformed.png"
    assert len(os.listdir("tarn_files")) == 2 * len(keys)


def test_isolation_names_and_overwrites(in_tmp):
    config = make_config(vision={"class_list": ["tench", "goldfish"], "target_classes": [[0]],
                                 "target_class_ix": [0]})
    logger = build(config, np.array([[0, 1]]), type="isolation", base_classes=[0], base_class_ix=0)
    sink = Sink(logger)
    for seed in (0, 1):
        logger.verbose_log(4, np.zeros((1, 2)), np.zeros((1, 2)), None, [0], None, images(1, seed=seed), None, None)
    path = "tarn_files/isolation_4_0_base_tench_target_goldfish.png"
    assert [list(call[2]) for call in sink.calls] == [["tench_isolation"]] * 2
    assert os.listdir("tarn_files") == [os.path.basename(path)]
    written = np.asarray(Image.open(path))
    np.testing.assert_array_equal(written, (sink.calls[1][2]["tench_isolation"][0].pixels * 255).astype(np.uint8))


# ---------------------------------------------------------------- result tables

def prototype_run(in_tmp, final=True, config=None):
    config = config or make_config()
    logger = build(config)
    logger.verbose = 1
    sink = Sink(logger)
    logits = np.array([[0.5, 2.0, -1.0], [0.0, 1.0, 3.0]], dtype=np.float32)
    orig = np.zeros((2, 3), dtype=np.float32)
    logger.verbose_log(9, logits, logits / 10, None, None, None, images(2), None, orig, final)
    return logger, sink, logits, orig


def test_prototype_table(in_tmp):
    logger, sink, logits, orig = prototype_run(in_tmp)
    data_log, file_log = sink.calls[0][1], sink.calls[0][2]
    records = file_log["_prototype"]
    table = logger.table
    assert table.shape == (6, 10) and table.dtype == object
    assert list(table[:, 0]) == CLASSES * 2
    assert list(table[:, 1]) == ["goldfish"] * 3 + ["great white shark"] * 3
    assert list(table[:, 2]) == pytest.approx(list(logits.flatten()))
    assert list(table[:, 4]) == pytest.approx(list(np.asarray(utils.calc_entanglement(orig, logits)).flatten()))
    assert list(table[:, 6]) == [0, 1, 2] * 2 and list(table[:, 7]) == [1] * 3 + [2] * 3
    assert [r for r in range(6) if table[r, 9] is not None] == [1, 5]
    assert table[1, 9] is records[0] and table[5, 9] is records[1]
    assert isinstance(table[1, 8], wandb.Image) and table[0, 8] is None

    assert list(data_log) == ["wandb_table", "prototype_entanglement"]
    wandb_table, chart = data_log["wandb_table"], data_log["prototype_entanglement"]
    assert wandb_table.content_type == "WANDB_TABLE" and len(wandb_table.columns) == 9
    assert wandb_table.path == "tarn_files/prototype_" and wandb_table.priority == 3
    assert chart.columns == ["output_class", "target_class", "logits", "probs", "entanglement", "orig_logits",
                             "output_ix", "target_ix"]
    with open("tarn_files/prototype_prototype_entanglement.json") as f:
        assert json.load(f) == chart.vega_values
    assert chart.vega_values[1] == dict(zip(chart.columns, table[1, :8]))

    names, result = logger.get_table()
    assert names == ["output_class", "target_class", "logits", "probs", "entanglement", "input"]
    assert result.shape == (6, 6)
    assert list(result[:, 5]) == [None, records[0].path, None, None, None, records[1].path]
    assert logger.table[1, 9] is records[0]


def test_isolation_fills_prototype_table(in_tmp):
    logger, _, _, _ = prototype_run(in_tmp)
    prototype_records = [logger.table[1, 9], logger.table[5, 9]]
    config = make_config(vision={"target_classes": [[0]], "target_class_ix": [0]})
    logger.update(config, np.array([[1, 0, 0]]), [], [], [2], 0, "isolation")
    sink = Sink(logger)
    logger.verbose = 1
    logger.verbose_log(3, np.zeros((1, 3)), np.zeros((1, 3)), None, None, None, images(1), None, None, final=True)
    record, = sink.calls[0][2]["tench_isolation"]
    assert [logger.table[r, 9] for r in (1, 3, 5)] == [prototype_records[0], record, prototype_records[1]]
    assert list(sink.calls[0][1]) == ["wandb_table"]
    names, result = logger.get_table()
    assert len(names) == 6 and sum(cell is not None for cell in result[:, 5]) == 3


def test_sample_isolation_table(in_tmp):
    config = make_config(vision={"target_classes": [[0], [2], [1]]})
    mask = np.array([[1, 0, 0], [0, 0, 1], [0, 1, 0]])
    logger = build(config, mask, type="sample_isolation", base_class_ix=5)
    logger.verbose = 1
    sink = Sink(logger)
    logits = np.arange(9.0).reshape(3, 3)
    logger.verbose_log(2, logits, logits / 100, None, None, None, images(3), None, None, final=True)
    data_log, file_log = sink.calls[0][1], sink.calls[0][2]
    records = file_log["5_sample_isolation"]
    assert logger.columns == ["output_class", "logits", "probs", "input", "input"]
    assert list(logger.table[:, 1]) == [0.0, 5.0, 7.0] and list(logger.table[:, 4]) == records
    assert list(data_log) == ["wandb_table"]
    names, result = logger.get_table()
    assert names == ["output_class", "logits", "probs", "input"]
    assert result.shape == (3, 4) and list(result[:, 3]) == [r.path for r in records]
    assert records[0].path == "tarn_files/sample_isolation_2_0_sample_5_tench.png"


def test_baseline_final_step_has_no_table(in_tmp):
    logger, sink = image_logger(1, type="baseline")
    logger.verbose_log(4, np.zeros((2, 3)), np.zeros((2, 3)), None, None, None, images(2), None, None, final=True)
    assert sink.calls[0][1] == {}
    assert logger.get_table() == (None, None)


def test_unknown_type_resends_latest_table(in_tmp):
    logger, _, _, _ = prototype_run(in_tmp)
    table = logger.table
    logger.update(logger.config, target_mask(logger.config), [], [], None, None, "feature_isolation")
    logger.verbose = 1
    sink = Sink(logger)
    logger.verbose_log(1, np.zeros((2, 3)), np.zeros((2, 3)), None, None, None, images(2), None, None, final=True)
    data_log = sink.calls[0][1]
    assert list(data_log) == ["wandb_table"] and data_log["wandb_table"].rows == table[:, :-1].tolist()
    assert logger.table is table and logger.get_table() == (None, None)


@pytest.mark.parametrize("type, base_classes", [("feature_isolation", None), ("isolation", [1])])
def test_final_step_without_any_table_still_logs(in_tmp, type, base_classes):
    logger, sink = image_logger(1, type=type, base_classes=base_classes, base_class_ix=0)
    logger.verbose_log(6, np.zeros((2, 3)), np.zeros((2, 3)), None, None, None, images(2), None, None, final=True)
    (step, data_log, file_log), = sink.calls
    assert step == 6 and data_log == {} and len(next(iter(file_log.values()))) == 2
    assert not hasattr(logger, "table") and logger.get_table() == (None, None)


# ---------------------------------------------------------------- TarnFile

@pytest.mark.parametrize("shape, channel_ix, mode, stored, notice", [
    ((1, 3, 4, 5), 1, "RGB", (4, 5, 3), "Found 4D image - assuming batch size 1"),
    ((3, 4, 5), 1, "RGB", (4, 5, 3), None),
    ((4, 5, 3), 3, "RGB", (4, 5, 3), None),
    ((4, 5, 6), 3, "RGBA", (4, 5, 4), "Found image with 6 channels. Hiding extra channels..."),
    ((4, 5, 1), 3, "L", (4, 5), None),
    ((2, 4, 5), 1, "LA", (4, 5, 2), None),
])
def test_image_layouts(tarn_files, caplog, shape, channel_ix, mode, stored, notice):
    caplog.set_level(logging.INFO)
    pixels = np.random.default_rng(1).random(shape)
    original = pixels.copy()
    record = journal.TarnFile(channel_ix, "IMAGE", "tarn_files/img.png", pixels, caption="cap")
    assert (record.name, record.caption, record.priority) == ("img", "cap", 1)
    assert record.pixels.shape == stored
    assert record.pixels.min() >= 0 and record.pixels.max() <= 1
    written = Image.open("tarn_files/img.png")
    assert written.mode == mode and written.size == (5, 4)
    np.testing.assert_array_equal(np.asarray(written), (record.pixels * 255).astype(np.uint8))
    assert [r.getMessage() for r in caplog.records] == ([notice] if notice else [])
    if shape[-1] == 6:  # the last channel becomes the alpha channel
        np.testing.assert_allclose(record.pixels[..., 3], utils.normalise(original[..., 5:6])[..., 0])


def test_constant_alpha_becomes_opaque_in_callers_array(tarn_files):
    pixels = np.random.default_rng(2).random((4, 3, 3))
    pixels[3] = 0.25
    journal.TarnFile(1, "IMAGE", "tarn_files/a.png", pixels)
    assert np.all(pixels[3] == 1.0)  # written through the caller's array
    assert np.all(np.asarray(Image.open("tarn_files/a.png"))[..., 3] == 255)


@pytest.mark.parametrize("shape, mode, widened", [((4, 5, 1), "RGB", (4, 5, 3)), ((4, 5, 2), "RGBA", (4, 5, 4)),
                                                  ((4, 5, 3), "RGB", (4, 5, 3)), ((4, 5, 4), "RGBA", (4, 5, 4))])
def test_wandb_image(tarn_files, shape, mode, widened):
    record = journal.TarnFile(3, "IMAGE", "tarn_files/w.png", np.random.default_rng(3).random(shape), caption="c")
    before = record.pixels.copy()
    image = record.to_wandb_image()
    assert isinstance(image, wandb.Image) and image._caption == "c" and image.image.mode == mode
    assert record.pixels.shape == widened
    np.testing.assert_array_equal(record.pixels[..., 0], before if before.ndim == 2 else before[..., 0])


def test_non_image_record_is_only_stored(tarn_files):
    pixels = object()
    record = journal.TarnFile(1, "STRING", "tarn_files/a.b.png", pixels, priority=7)
    assert (record.content_type, record.path, record.name, record.pixels, record.priority) == (
        "STRING", "tarn_files/a.b.png", "a", pixels, 7)
    assert record.to_wandb_image() is None and os.listdir("tarn_files") == []


def test_image_replaces_file_without_truncating_readers(tarn_files):
    path = "tarn_files/same.png"
    first = journal.TarnFile(3, "IMAGE", path, np.random.default_rng(4).random((6, 6, 3)))
    old = open(path, "rb").read()
    with open(path, "rb") as reader:  # an upload still reading the earlier file
        journal.TarnFile(3, "IMAGE", path, np.random.default_rng(5).random((6, 6, 3)))
        assert reader.read() == old
    assert open(path, "rb").read() != old and os.listdir("tarn_files") == ["same.png"]
    assert first.path == path


def test_failed_image_write_leaves_no_files(tarn_files):
    with pytest.raises(ValueError):
        journal.TarnFile(3, "IMAGE", "tarn_files/no_format.zzz", np.random.rand(4, 4, 3))
    assert os.listdir("tarn_files") == []


# ---------------------------------------------------------------- TarnData

ROWS = np.array([["tench", "goldfish", 0.5, "x"], ["goldfish", "goldfish", float("nan"), "y"],
                 ["Gänse", "goldfish", 2.0, "z"]], dtype=object)
COLUMNS = ["output_class", "target_class", "entanglement"]


def test_table_record(in_tmp):
    record = journal.TarnData("WANDB_TABLE", columns=["a", "b"], rows=np.array([[1, 2], [3, 4]]))
    assert (record.rows, record.path, record.priority) == ([[1, 2], [3, 4]], "", 3)
    assert not hasattr(record, "vega_values") and not hasattr(record, "data")
    assert os.listdir(".") == []
    table = record.to_wandb()
    assert isinstance(table, wandb.Table) and table.columns == ["a", "b"] and table.data == [[1, 2], [3, 4]]
    assert table.data[0] is not record.rows[0]
    assert record.to_st("entity", "project") is None


def test_chart_record_writes_json(tarn_files):
    record = journal.TarnData("VEGA", path="tarn_files/prototype_", columns=COLUMNS, rows=ROWS,
                              vega_preset="prototype_entanglement")
    expected = [dict(zip(COLUMNS, row[:3])) for row in ROWS.tolist()]
    with open("tarn_files/prototype_prototype_entanglement.json") as f:
        text = f.read()
    assert text == json.dumps(expected) and "\\u00e4" in text and "NaN" in text and not text.endswith("\n")
    assert record.data == plot_specs.entanglement_chart(expected)
    assert record.to_wandb() is None
    assert os.listdir("tarn_files") == ["prototype_prototype_entanglement.json"]


@pytest.mark.parametrize("path", [None, ""])
def test_chart_record_without_path_writes_in_working_directory(in_tmp, path):
    record = journal.TarnData("VEGA", path=path, columns=COLUMNS, rows=ROWS, vega_preset="entanglement_matrix")
    assert os.path.isfile("entanglement_matrix.json") and record.path == ""
    assert record.data == plot_specs.entanglement_matrix(record.vega_values)


def test_graph_record_keeps_rows_in_file(in_tmp):
    record = journal.TarnData("VEGA", path="g_", columns=COLUMNS, rows=ROWS, vega_preset="entanglement_graph")
    with open("g_entanglement_graph.json") as f:
        on_disk = json.load(f)
    assert on_disk[1]["target_class"] == "goldfish" and len(on_disk) == 3
    changed = json.loads(record.data)
    assert len(changed) == 4 and changed[1]["target_class"] == "" and changed[-1] == dict.fromkeys(COLUMNS)


CHART_BUILDERS = {"prototype_entanglement": plot_specs.entanglement_chart,
                  "entanglement_matrix": plot_specs.entanglement_matrix,
                  "entanglement_graph": plot_specs.entanglement_graph}


@pytest.mark.parametrize("preset", list(CHART_BUILDERS))
def test_chart_record_of_numpy_numbers(in_tmp, preset):
    # Result rows with numpy scalars: the file and the chart hold the plain numbers.
    columns = ["output_class", "target_class", "logits", "entanglement", "output_ix", "target_ix"]
    rows = np.array([["tench", "goldfish", np.float32(0.5), np.float64(-0.25), np.int64(0), np.int64(1)],
                     ["goldfish", "goldfish", np.float32(1.5), np.float32(1.0), np.int64(1), np.int32(1)]],
                    dtype=object)
    plain = [{"output_class": "tench", "target_class": "goldfish", "logits": 0.5, "entanglement": -0.25,
              "output_ix": 0, "target_ix": 1},
             {"output_class": "goldfish", "target_class": "goldfish", "logits": 1.5, "entanglement": 1.0,
              "output_ix": 1, "target_ix": 1}]
    record = journal.TarnData("VEGA", path="n_", columns=columns, rows=rows, vega_preset=preset)
    with open(f"n_{preset}.json") as f:
        assert f.read() == json.dumps(plain)
    assert record.data == CHART_BUILDERS[preset](plain)


def test_chart_record_edge_cases(in_tmp):
    other = journal.TarnData("VEGA", path="o_", columns=COLUMNS, rows=ROWS, vega_preset="something")
    assert os.path.isfile("o_something.json") and not hasattr(other, "data")
    with pytest.raises(IndexError):
        journal.TarnData("VEGA", path="w_", columns=COLUMNS + ["d", "e"], rows=ROWS, vega_preset="p")
    with pytest.raises(TypeError):
        journal.TarnData("VEGA", path="n_", columns=COLUMNS, rows=ROWS)
    with pytest.raises(AttributeError):
        journal.TarnData("WANDB_TABLE", columns=COLUMNS)
    assert os.listdir(".") == ["o_something.json"]
    stray = journal.TarnData("VEGA", path="u_", columns=COLUMNS, rows=ROWS, vega_preset="\udc80")  # an undecoded byte
    assert not hasattr(stray, "data") and len(os.listdir(".")) == 2


def test_print_threshold_is_unlimited():
    assert np.get_printoptions()["threshold"] == float("inf")


@pytest.mark.parametrize("shape", [(64, 300), (3, 300, 280), (300,)])
def test_odd_layouts_are_written_or_refused_never_read_from_freed_memory(tarn_files, shape):
    # A channels-first image logged as channels-last has hundreds of "channels".
    pixels = np.random.default_rng(4).random(shape)
    try:
        record = journal.TarnFile(3, "IMAGE", "tarn_files/odd.png", pixels)
    except (TypeError, ValueError):
        return  # refused as a Python error is fine; what matters is that the process lives
    assert record.pixels.shape[-1] <= 4 or record.pixels.ndim == 2
