"""Tensorflow objectives: graph functions with the keyword convention, their values, and that
minimising each one does what it promises."""
import logging
import math

import numpy as np
import pytest
import tensorflow as tf

from tarn_ox.vision import goals_flow

OBJECTIVES = [
    "cs_objective", "ce_objective", "logit_objective", "combined_logit_objective", "prob_objective",
    "combined_objective", "log_prob_objective", "minimise_logit_variance", "minimise_prob_variance",
    "minimise_prob_range", "minimise_logit_range", "minimise_diff", "alpha_objective", "masked_alpha_objective",
    "maximise_diversity", "minimise_hf", "minimise_alpha_hf", "minimise_var",
]


def t(*rows):
    return tf.constant(rows, dtype=tf.float32)


def image(rows):  # one-row, one-channel batch from an H x W list
    return tf.constant(rows, dtype=tf.float32)[None, :, :, None]


# Reference row: logits (2, 1, 3, 0) with class 0 the only target.
L = t([2, 1, 3, 0])
M = t([1, 0, 0, 0])
M2 = t([1, 0, 1, 0])
LOG_Z = math.log(math.exp(2) + math.exp(1) + math.exp(3) + 1)
CE = LOG_Z - 2
P0, P2 = math.exp(2 - LOG_Z), math.exp(3 - LOG_Z)
COS = 2 / math.sqrt(14)
SUM_NEG_LOG_P = sum(LOG_Z - v for v in (2, 1, 3, 0))
ALTERNATING_CHANNELS = tf.broadcast_to(tf.range(8, dtype=tf.float32) % 2, [1, 4, 4, 8])
ZEROS = tf.zeros([1, 2, 2, 1])

VALUES = [
    ("cs_objective", dict(logits=L, target_mask=M), [-COS]),
    ("cs_objective", dict(logits=L + 5, target_mask=M), [-COS]),
    ("cs_objective", dict(logits=t([4, 4, 4, 4]), target_mask=M), [0.0]),
    # each row loses its own minimum
    ("cs_objective", dict(logits=tf.concat([L, L + 10, t([4, 4, 4, 4])], 0), target_mask=M), [-COS, -COS, 0.0]),
    ("ce_objective", dict(logits=L, target_mask=M), [CE]),
    ("ce_objective", dict(logits=L, target_mask=M2), [CE]),  # first target class only
    ("logit_objective", dict(logits=L, target_mask=M), [-0.5]),
    ("logit_objective", dict(logits=L, target_mask=M2), [-1.25]),
    ("combined_logit_objective", dict(logits=L, target_mask=M), [-1.0]),
    ("prob_objective", dict(logits=L, target_mask=M), [-P0]),
    ("prob_objective", dict(logits=L, target_mask=M2), [-(P0 + P2)]),
    ("combined_objective", dict(logits=L, target_mask=M), [CE - 0.5]),
    ("log_prob_objective", dict(logits=L, target_mask=M), [CE]),
    ("log_prob_objective", dict(logits=L, target_mask=t([1, 1, 1, 1])), [SUM_NEG_LOG_P]),
    ("minimise_logit_range", dict(input=tf.zeros([1, 2, 2, 3]), logits=t([0, 2])), [2.0]),
    ("minimise_logit_variance", dict(input=tf.zeros([1, 2, 2, 3]), logits=t([0, 2])), [1.0]),
    ("minimise_prob_range", dict(input=tf.zeros([1, 2, 2, 3]), logits=t([0, math.log(3)])), [0.5]),
    ("minimise_prob_variance", dict(input=tf.zeros([1, 2, 2, 3]), logits=t([0, math.log(3)])), [0.0625]),
    ("minimise_logit_variance", dict(input=tf.zeros([3, 1]), logits=t([0, 2], [5, 5], [0, 4])), [1.0, 0.0, 4.0]),
    ("minimise_prob_range", dict(input=tf.zeros([1, 1]), logits=t([0, math.log(3)], [9, 0], [0, 9])), [0.5]),
    ("minimise_prob_variance", dict(input=tf.zeros([1, 1]), logits=t([7, 7, 7])), [0.0]),
    ("minimise_diff", dict(input=image([[1, 2], [3, 4]]), orig_input=image([[1, 2], [3, 4]])), [0.0]),
    # one current input against every item's starting input
    ("minimise_diff", dict(input=image([[1, 2], [3, 4]]), orig_input=tf.concat([image([[1, 2], [3, 4]]),
                                                                                image([[0, 2], [3, 6]])], 0)),
     [0.0, 0.75]),
    ("alpha_objective", dict(alpha=ZEROS), [0.5]),
    ("masked_alpha_objective", dict(alpha=ZEROS, alpha_mask=tf.ones([1, 2, 2, 1])), [0.0]),
    ("masked_alpha_objective", dict(alpha=ZEROS, alpha_mask=ZEROS), [0.5]),
    ("masked_alpha_objective", dict(alpha=ZEROS, alpha_mask=image([[1, 1], [0, 0]])), [0.25]),
    # 1 + the mean cosine between the shifted non-target logits
    ("maximise_diversity", dict(logits=t([1, 2, 3]), all_logits=t([1, 2, 3]), target_mask=t([1, 0, 0])), [2.0]),
    ("maximise_diversity", dict(logits=t([1, 2, 3]), all_logits=t([1, 2, 3], [1, 3, 2]), target_mask=t([1, 0, 0])),
     [1 + 25 / 26]),
    ("maximise_diversity", dict(logits=t([5, 0, 0]), all_logits=t([5, 0, 0]), target_mask=t([1, 0, 0])), [1.0]),
    ("minimise_hf", dict(input=tf.fill([1, 4, 4, 3], 0.7)), [0.0]),
    ("minimise_hf", dict(input=image([[0, 1], [1, 0]])), [1.0]),
    ("minimise_hf", dict(input=ALTERNATING_CHANNELS), [0.5]),  # channel axis is one of the two largest
    ("minimise_alpha_hf", dict(alpha=image([[0, 1], [1, 0]])), [1.0]),
    ("minimise_var", dict(input=image([[0, 2], [2, 0]])), [1.0]),
    ("minimise_var", dict(input=tf.constant([[0.0, 2.0], [3.0, 3.0]])), [1.0, 0.0]),  # any rank from two up
]


@pytest.mark.parametrize("name, kwargs, expected", VALUES)
def test_values(name, kwargs, expected):
    result = getattr(goals_flow, name)(**kwargs, unused_keyword=None)
    assert result.shape == (len(expected),)
    assert result.numpy().tolist() == pytest.approx(expected, abs=1e-5)


def test_module_names_and_graph_functions(caplog, capfd):
    public = [n for n in vars(goals_flow) if not n.startswith("__")]
    assert public == ["tf", "normalise_each", "np", "cosine_similarity"] + OBJECTIVES
    assert goals_flow.np is np and goals_flow.tf is tf
    assert isinstance(goals_flow.cosine_similarity, tf.keras.losses.CosineSimilarity)
    with caplog.at_level(logging.DEBUG):
        for name in OBJECTIVES:
            fn = getattr(goals_flow, name)
            assert isinstance(fn, tf.types.experimental.PolymorphicFunction)
            text = str(fn)
            assert text.startswith(f"<function {name} at ")
            assert text.split(" ")[1] == name
        x = tf.zeros([1, 3, 5, 2])
        goals_flow.minimise_alpha_hf(alpha=x, all_inputs=[])
        traced = goals_flow.minimise_alpha_hf.experimental_get_tracing_count()
        goals_flow.minimise_alpha_hf(alpha=x + 1, all_inputs=[])  # same signature: replayed
        assert goals_flow.minimise_alpha_hf.experimental_get_tracing_count() == traced
    out, err = capfd.readouterr()
    assert "autograph" not in (out + err + caplog.text).lower()


def test_keyword_convention():
    assert goals_flow.logit_objective(L, M).numpy() == pytest.approx([-0.5])
    assert goals_flow.logit_objective(L, target_mask=M, all_inputs=[], alpha_mask=None).numpy() == pytest.approx([-0.5])
    with pytest.raises(TypeError, match="target_mask"):
        goals_flow.logit_objective(logits=L)
    with pytest.raises(TypeError):
        goals_flow.minimise_var(L, L)
    with pytest.raises(TypeError):  # the generator's default alpha mask is none
        goals_flow.masked_alpha_objective(alpha=ZEROS, alpha_mask=None)
    with pytest.raises(tf.errors.InvalidArgumentError):  # more input rows than logits rows
        goals_flow.minimise_logit_range(input=tf.zeros([3, 1]), logits=t([0, 1]))


def generator_keywords(channels=4):
    """The keyword set the generator passes for item 0 of a two-item run in the first step."""
    rng = np.random.default_rng(0)
    x = tf.constant(rng.standard_normal((1, 6, 6, channels)), tf.float32)
    mask = np.zeros((1, 6, 6, 1), np.float32)
    mask[:, :, :3] = 1
    return dict(input=x, all_inputs=[], orig_input=tf.constant(rng.standard_normal((2, 6, 6, 3)), tf.float32),
                orig_logits=t([1.5, 1.0, 2.5, -0.5]), all_logits=t([1.0, 0.5, 2.0, -1.0], [0.0, 2.0, -1.0, 1.0]),
                logits=t([1.0, 0.5, 2.0, -1.0]), target_mask=M, alpha_mask=tf.constant(mask), alpha=x[..., 3:4])


def target_prob(kw):
    return float(tf.nn.softmax(kw["logits"])[0, 0])


def masked_alpha_fixed(before, after):
    fixed = before["alpha_mask"].numpy().astype(bool)
    a, b = before["alpha"].numpy(), after["alpha"].numpy()
    return np.array_equal(a[fixed], b[fixed]) and not np.array_equal(a, b)


def mean_cosine(kw):
    """The similarity that maximise_diversity scores: mean cosine of the row-shifted non-target logits."""
    keep = 1 - kw["target_mask"].numpy()
    mine = np.repeat(kw["logits"].numpy() * keep, len(kw["all_logits"]), 0)
    others = kw["all_logits"].numpy() * keep
    mine, others = mine - mine.min(-1, keepdims=True), others - others.min(-1, keepdims=True)
    norms = np.linalg.norm(mine, axis=-1) * np.linalg.norm(others, axis=-1)
    return float(np.mean((mine * others).sum(-1) / np.maximum(norms, 1e-12)))


# objective, variable it is minimised over, what must also hold after the steps (before, after)
DESCENT = [
    *[(name, "logits", lambda b, a: target_prob(a) > target_prob(b) + 1e-3)
      for name in ["cs_objective", "ce_objective", "logit_objective", "combined_logit_objective", "prob_objective",
                   "combined_objective", "log_prob_objective"]],
    *[(name, "logits", None) for name in ["minimise_logit_variance", "minimise_prob_variance",
                                          "minimise_prob_range", "minimise_logit_range"]],
    ("maximise_diversity", "logits", lambda b, a: mean_cosine(a) < mean_cosine(b) - 1e-4),
    ("minimise_diff", "input", None),
    ("alpha_objective", "input", None),
    ("masked_alpha_objective", "input", masked_alpha_fixed),
    ("minimise_hf", "input", None),
    ("minimise_alpha_hf", "input", None),
    ("minimise_var", "input", None),
]


@pytest.mark.parametrize("name, variable, check", DESCENT)
def test_gradient_steps_lower_the_objective(name, variable, check):
    objective = getattr(goals_flow, name)
    kw = generator_keywords(channels=3 if name == "minimise_diff" else 4)
    start = dict(kw)
    values = []
    for _ in range(8):
        x = kw[variable]
        with tf.GradientTape() as tape:
            tape.watch(x)
            if variable == "input":
                kw["alpha"] = x[..., 3:4]
            loss = objective(**kw)
        grad = tape.gradient(loss, x)
        assert loss.shape == (len(kw["orig_input"]) if name == "minimise_diff" else 1,)
        assert np.isfinite(grad.numpy()).all()
        values.append(float(tf.reduce_sum(loss)))
        kw[variable] = x - 0.2 * grad
    kw["alpha"] = kw["input"][..., 3:4]
    final = float(tf.reduce_sum(objective(**kw)))
    assert all(later <= earlier + 1e-6 for earlier, later in zip(values, values[1:] + [final]))
    assert final < values[0] - 1e-4
    if check is not None:
        assert check(start, kw)
