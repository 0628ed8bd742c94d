"""Torch objectives: values, keyword convention, and that minimising each one does what it promises."""
import math

import pytest
import torch

from support.fresh_python import run
from tarn_ox.vision import objectives

OBJECTIVES = [
    "cs_objective", "centered_cs_objective", "ce_objective", "logit_objective", "combined_logit_objective",
    "prob_objective", "combined_objective", "log_prob_objective", "minimise_logit_variance",
    "minimise_prob_variance", "minimise_prob_range", "minimise_logit_range", "alpha_objective",
    "masked_alpha_objective", "maximise_diversity", "minimise_hf", "minimise_alpha_hf", "minimise_var",
]


def t(*rows):
    return torch.tensor(rows, dtype=torch.float32)


def image(rows):  # one-row, one-channel batch from an H x W list
    return torch.tensor(rows, dtype=torch.float32)[None, None]


# Reference row: logits (2, 1, 3, 0) with class 0 the only target.
L = t([2, 1, 3, 0])
M = t([1, 0, 0, 0])
M2 = t([1, 0, 1, 0])
LOG_Z = math.log(math.exp(2) + math.exp(1) + math.exp(3) + 1)
CE = LOG_Z - 2
P0, P2 = math.exp(2 - LOG_Z), math.exp(3 - LOG_Z)
COS = 2 / math.sqrt(14)
MEAN_NEG_LOG_P = sum(LOG_Z - v for v in (2, 1, 3, 0)) / 4
ALTERNATING_CHANNELS = (torch.arange(8).float() % 2).view(1, 8, 1, 1).expand(1, 8, 4, 4)

VALUES = [
    ("cs_objective", dict(logits=L, target_mask=M), [1 - COS]),
    ("cs_objective", dict(logits=L + 5, target_mask=M), [1 - COS]),
    ("cs_objective", dict(logits=t([4, 4, 4, 4]), target_mask=M), [1.0]),
    # each row loses its own minimum
    ("cs_objective", dict(logits=torch.cat([L, L + 10, t([4, 4, 4, 4])]), target_mask=M), [1 - COS, 1 - COS, 1.0]),
    ("centered_cs_objective", dict(logits=L, orig_logits=t([0, 1, 3, 0]), target_mask=M), [-1.0]),
    ("centered_cs_objective", dict(logits=L, orig_logits=t([2, 0, 3, 0]), target_mask=M), [0.0]),
    ("ce_objective", dict(logits=L, target_mask=M), [CE]),
    ("ce_objective", dict(logits=L, target_mask=M2), [CE]),  # first target class only
    ("logit_objective", dict(logits=L, target_mask=M), [-0.5]),
    ("logit_objective", dict(logits=L, target_mask=M2), [-1.25]),
    ("combined_logit_objective", dict(logits=L, target_mask=M), [-1.0]),
    ("prob_objective", dict(logits=L, target_mask=M), [-P0]),
    ("prob_objective", dict(logits=L, target_mask=M2), [-(P0 + P2)]),
    ("combined_objective", dict(logits=L, target_mask=M), [CE - 0.5]),
    ("log_prob_objective", dict(logits=L, target_mask=M), [CE / 4]),
    ("log_prob_objective", dict(logits=L, target_mask=t([1, 1, 1, 1])), [MEAN_NEG_LOG_P]),
    ("minimise_logit_range", dict(input=torch.zeros(1, 3, 2, 2), logits=t([0, 2])), [2.0]),
    ("minimise_logit_variance", dict(input=torch.zeros(1, 3, 2, 2), logits=t([0, 2])), [2.0]),
    ("minimise_prob_range", dict(input=torch.zeros(1, 3, 2, 2), logits=t([0, math.log(3)])), [0.5]),
    ("minimise_prob_variance", dict(input=torch.zeros(1, 3, 2, 2), logits=t([0, math.log(3)])), [0.125]),
    ("minimise_logit_variance", dict(input=torch.zeros(3, 1), logits=t([0, 2], [5, 5], [0, 4])), [2.0, 0.0, 8.0]),
    ("minimise_prob_range", dict(input=torch.zeros(1, 1), logits=t([0, math.log(3)], [9, 0], [0, 9])), [0.5]),
    ("minimise_prob_variance", dict(input=torch.zeros(1, 1), logits=t([7, 7, 7])), [0.0]),
    ("alpha_objective", dict(alpha=torch.zeros(1, 1, 2, 2)), [0.5]),
    ("masked_alpha_objective", dict(alpha=torch.zeros(1, 1, 2, 2), alpha_mask=torch.ones(1, 1, 2, 2)), [0.0]),
    ("masked_alpha_objective", dict(alpha=torch.zeros(1, 1, 2, 2), alpha_mask=torch.zeros(1, 1, 2, 2)), [0.5]),
    ("masked_alpha_objective", dict(alpha=torch.zeros(1, 1, 2, 2), alpha_mask=image([[1, 1], [0, 0]])), [0.25]),
    ("maximise_diversity", dict(logits=t([1, 2, 3]), all_logits=t([1, 2, 3]), target_mask=t([1, 0, 0])), [1.0]),
    ("maximise_diversity", dict(logits=t([1, 2, 3]), all_logits=t([1, 2, 3], [1, 3, 2]), target_mask=t([1, 0, 0])),
     [25 / 26]),
    ("maximise_diversity", dict(logits=t([5, 0, 0]), all_logits=t([5, 0, 0]), target_mask=t([1, 0, 0])), [0.0]),
    ("minimise_hf", dict(input=torch.full((1, 3, 4, 4), 0.7)), [0.0]),
    ("minimise_hf", dict(input=image([[0, 1], [1, 0]])), [1.0]),
    ("minimise_hf", dict(input=ALTERNATING_CHANNELS), [0.5]),  # channel axis is one of the two largest
    ("minimise_alpha_hf", dict(alpha=image([[0, 1], [1, 0]])), [1.0]),
    ("minimise_var", dict(input=image([[0, 2], [2, 0]])), [1.0]),
    ("minimise_var", dict(input=torch.cat([image([[0, 2], [2, 0]]), image([[3, 3], [3, 3]])])), [1.0, 0.0]),
]


@pytest.mark.parametrize("name, kwargs, expected", VALUES)
def test_values(name, kwargs, expected):
    result = getattr(objectives, name)(**kwargs, unused_keyword=object())
    assert result.shape == (len(expected),)
    assert result.tolist() == pytest.approx(expected, abs=1e-5)


def test_module_names_and_text_forms():
    public = [n for n in vars(objectives) if not n.startswith("__")]
    assert public == ["torch", "F", "normalise", "normalise_each", "blur", "equalise_channels", "get_device",
                      "cosine_similarity"] + OBJECTIVES
    assert isinstance(objectives.cosine_similarity, torch.nn.CosineSimilarity)
    assert objectives.cosine_similarity.dim == 1
    for name in OBJECTIVES:
        text = str(getattr(objectives, name))
        assert text.startswith(f"<function {name} at ")
        assert text.split(" ")[1] == name


def test_keyword_convention():
    assert objectives.logit_objective(L, M).item() == pytest.approx(-0.5)
    assert objectives.logit_objective(L, target_mask=M, alpha_mask=None, orig_input=L).item() == pytest.approx(-0.5)
    with pytest.raises(TypeError, match="logit_objective"):
        objectives.logit_objective(logits=L)
    with pytest.raises(TypeError, match="minimise_var"):
        objectives.minimise_var(L, L)
    with pytest.raises(TypeError):  # the generator's default alpha mask is none
        objectives.masked_alpha_objective(alpha=torch.zeros(1, 1, 2, 2), alpha_mask=None)


def test_members_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(objectives, "ce_objective", lambda logits, target_mask: torch.tensor([10.0]))
    monkeypatch.setattr(objectives, "minimise_hf", lambda input: torch.tensor([7.0]))
    assert objectives.combined_objective(logits=L, target_mask=M).item() == pytest.approx(9.5)
    assert objectives.minimise_alpha_hf(alpha=L).item() == 7.0


def generator_keywords():
    """The keyword set the generator passes for item 0 of a two-item run (4 classes, RGBA input)."""
    torch.manual_seed(0)
    x = torch.randn(1, 4, 6, 6)
    mask = torch.zeros(1, 1, 6, 6)
    mask[..., :3] = 1
    return dict(input=x, all_inputs=[], orig_logits=t([1.5, 1.0, 2.5, -0.5]),
                all_logits=t([1.0, 0.5, 2.0, -1.0], [0.0, 2.0, -1.0, 1.0]), logits=t([1.0, 0.5, 2.0, -1.0]),
                target_mask=M, alpha_mask=mask, alpha=x[:, 3:4])


def target_prob(kw):
    return torch.softmax(kw["logits"], -1)[0, 0].item()


def masked_alpha_fixed(before, after):
    fixed = before["alpha_mask"].bool()
    return (torch.equal(before["alpha"][fixed], after["alpha"][fixed])
            and not torch.equal(before["alpha"], after["alpha"]))


# objective, variable it is minimised over, what must also hold after the steps (before, after)
DESCENT = [
    *[(name, "logits", lambda b, a: target_prob(a) > target_prob(b) + 1e-3)
      for name in ["cs_objective", "centered_cs_objective", "ce_objective", "logit_objective",
                   "combined_logit_objective", "prob_objective", "combined_objective", "log_prob_objective"]],
    *[(name, "logits", None) for name in ["minimise_logit_variance", "minimise_prob_variance",
                                          "minimise_prob_range", "minimise_logit_range", "maximise_diversity"]],
    ("alpha_objective", "input", None),
    ("masked_alpha_objective", "input", masked_alpha_fixed),
    ("minimise_hf", "input", None),
    ("minimise_alpha_hf", "input", None),
    ("minimise_var", "input", None),
]


@pytest.mark.parametrize("name, variable, check", DESCENT)
def test_gradient_steps_lower_the_objective(name, variable, check):
    objective = getattr(objectives, name)
    kw = generator_keywords()
    start = dict(kw)
    values = []
    for _ in range(8):
        x = kw[variable].detach().requires_grad_(True)
        kw[variable] = x
        if variable == "input":
            kw["alpha"] = x[:, 3:4]
        loss = objective(**kw)
        assert loss.shape == (1,)
        (grad,) = torch.autograd.grad(loss.sum(), x)
        assert torch.isfinite(grad).all()
        values.append(loss.item())
        kw[variable] = (x - 0.2 * grad).detach()
    kw["alpha"] = kw["input"][:, 3:4]
    final = objective(**kw).item()
    assert all(later <= earlier + 1e-7 for earlier, later in zip(values, values[1:] + [final]))
    assert final < values[0] - 1e-4
    if check is not None:
        assert check(start, kw)


def test_maximise_diversity_steps_lower_the_similarity():
    # the other item shares the current item's large non-target logit; stepping must move apart
    kw = dict(logits=t([0.5, 2.0, 3.0, 1.0]), all_logits=t([0.5, 2.0, 3.0, 1.0], [1.0, 1.0, 3.0, 0.0]),
              target_mask=M)
    sims = []
    for _ in range(5):
        x = kw["logits"].detach().requires_grad_(True)
        sim = objectives.maximise_diversity(**dict(kw, logits=x))
        (grad,) = torch.autograd.grad(sim.sum(), x)
        assert grad[0, 0] == 0  # the current item's target classes take no part
        sims.append(sim.item())
        kw["logits"] = (x - 0.5 * grad).detach()
    assert sims == sorted(sims, reverse=True) and sims[-1] < sims[0]


def test_import_fails_with_an_import_error_when_a_name_is_missing(tmp_path):
    code = """
        import tarn_ox.common_utils.utils as utils
        del utils.get_device
        try:
            import tarn_ox.vision.objectives
        except ImportError as e:
            print("refused:", e.__cause__)
    """
    out = run(code, cwd=tmp_path).stdout.strip().splitlines()[-1]
    assert out.startswith("refused:") and "get_device" in out
