import uuid

import numpy as np
import pytest

from tarn_ox.common_utils import identity, utils

CLASSES = ["cat", "dog", "fish"]
PROBS = np.array([[0.1, 0.2, 0.7], [0.3, 0.3, 0.4], [1.0, 0.0, 0.0]])


@pytest.mark.parametrize("targets, class_list, probs, expected", [
    ([[1], [0, 2], []], CLASSES, None, ["dog", "cat, fish", ""]),
    ([[np.int64(2)]], CLASSES, None, ["fish"]),
    ([[1]], None, None, ["1"]),
    ([[1], [0, 2], []], CLASSES, PROBS, ["dog (p=0.200)", "cat, fish (p=0.350)", ""]),
    ([[2]], CLASSES, PROBS[:1].astype(np.float32), ["fish (p=0.700)"]),
])
def test_get_labels(targets, class_list, probs, expected):
    args = (targets, class_list) if probs is None else (targets, class_list, probs)
    assert utils.get_labels(*args) == expected


def test_get_labels_refuses_an_index_outside_the_class_list():
    with pytest.raises(IndexError, match=r"^class_list has 3 labels, none for class 3; expected one label per "
                                         r"model output, in output order$"):
        utils.get_labels([[3]], CLASSES)
    with pytest.raises(IndexError, match="class_list has 1 label, none for class 1;"):
        utils.get_labels([[0, 1]], ("cat",))
    with pytest.raises(IndexError, match=r"^class_list has 3 labels, none for class 1180591620717411303424;"):
        utils.get_labels([[2 ** 70]], CLASSES)  # past any machine integer, still the same refusal
    class Unsized:  # a class list without a length decides by its own indexing
        __getitem__ = CLASSES.__getitem__
    assert utils.get_labels([[1]], Unsized()) == ["dog"]
    with pytest.raises(IndexError, match="list index out of range"):
        utils.get_labels([[5]], Unsized())


@pytest.mark.parametrize("pixels", [
    np.array([[[-2.0], [0.0]], [[6.0], [2.0]]]),
    np.arange(24, dtype=np.float32).reshape(2, 4, 3),
    np.arange(12, dtype=np.uint8).reshape(2, 2, 3),
])
def test_normalise_spans_zero_to_one_over_the_whole_array(pixels):
    result = utils.normalise(pixels)
    assert result.shape == pixels.shape
    assert result.min() == 0.0 and result.max() == 1.0
    np.testing.assert_allclose(result, (pixels - pixels.min()) / (pixels.max() - pixels.min()), rtol=1e-6)


def test_normalise_constant_array_gives_zeros():
    result = utils.normalise(np.full((2, 2, 1), 7.0, dtype=np.float32))
    assert result.shape == (2, 2, 1) and not np.isnan(result).any() and (result == 0).all()


ENTANGLEMENT_ROWS = {  # starting logits, final logits, entanglement
    "top-rose-most": ([0, 0, 0], [1, 2, -1], [0.5, 1, -0.5]),
    "other-rose-most": ([0, 4, 0], [2, 5, 1], [1, 0.5, 0.5]),  # class 1 stays on top
    "top-still": ([0, 5, 0], [0, 5, 3], [0, 0, 1]),            # the top class did not move
    "still": ([1, 1, 1], [1, 1, 1], [0, 0, 0]),
    "largest-change-zero": ([0, 5, 0], [0, 5, -3], [0, 0, 0]),
    "all-fell": ([0, 0, 0], [-1, -2, -0.5], [-2, -4, -1]),     # relative to the smallest fall, still falls
    "all-fell-unevenly": ([1, 2, 3], [0.5, 1, 2.9], [-5, -10, -1]),
}


@pytest.mark.parametrize("orig, new, expected", ENTANGLEMENT_ROWS.values(), ids=ENTANGLEMENT_ROWS.keys())
def test_calc_entanglement_is_relative_to_the_class_that_rose_most(orig, new, expected):
    result = utils.calc_entanglement(np.array([orig], float), np.array([new], float))
    assert result.shape == (1, 3) and result.dtype == np.float64
    np.testing.assert_allclose(result, [expected], rtol=1e-12, atol=0)


def test_calc_entanglement_takes_each_row_on_its_own():
    orig, new, expected = (np.array(column, float) for column in zip(*ENTANGLEMENT_ROWS.values()))
    np.testing.assert_allclose(utils.calc_entanglement(orig, new), expected, rtol=1e-12, atol=0)


def test_calc_entanglement_is_exactly_one_where_each_row_rose_most():
    rng = np.random.default_rng(0)
    orig = rng.normal(size=(4, 6))
    new = orig + rng.normal(size=(4, 6))
    result = utils.calc_entanglement(orig, new)
    assert result.shape == (4, 6)
    assert (result[np.arange(4), (new - orig).argmax(axis=1)] == 1.0).all()
    assert np.isfinite(result).all()


@pytest.mark.parametrize("cuda, mps, expected", [(True, True, "cuda"), (False, True, "mps"), (False, False, "cpu")])
def test_get_device_prefers_cuda_then_mps(monkeypatch, cuda, mps, expected):
    torch = pytest.importorskip("torch")
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: mps)
    assert utils.get_device() == expected


def test_user_id_from_the_environment(monkeypatch):
    monkeypatch.setenv("TARN_USER_ID", "user-42")
    assert identity.get_user_id() == "user-42"


def test_anonymous_user_id_is_stable_and_hides_the_login(monkeypatch):
    monkeypatch.delenv("TARN_USER_ID", raising=False)
    monkeypatch.setattr("getpass.getuser", lambda: "alice")
    first = identity.get_user_id()
    assert first == identity.get_user_id()
    assert uuid.UUID(first).version == 5 and "alice" not in first
    monkeypatch.setattr("getpass.getuser", lambda: "bob")
    assert identity.get_user_id() != first


def test_anonymous_user_id_without_a_known_login(monkeypatch):
    def unknown():
        raise OSError("no login name")
    monkeypatch.setenv("TARN_USER_ID", "")
    monkeypatch.setattr("getpass.getuser", unknown)
    assert uuid.UUID(identity.get_user_id()).version == 5


@pytest.mark.parametrize("call, message", [
    (lambda: identity.get_user_id("me"), "takes 0 positional arguments but 1 was given"),
    (lambda: utils.get_labels([[0]]), "missing 1 required positional argument: 'class_list'"),
    (lambda: utils.calc_entanglement(np.zeros((1, 2))), "missing 1 required positional argument: 'logits'"),
])
def test_argument_binding(call, message):
    with pytest.raises(TypeError, match=message):
        call()
