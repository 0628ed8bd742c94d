"""Keras model loader: selector checks in this process, and a real load from a keras cache that
a fresh interpreter (KERAS_HOME is read when keras is imported) fills with random weights."""
import types

import pytest

from support.fresh_python import run_json
from tarn_ox.vision import label_sets, nets_flow

FORMAT = " does not fit the expected format 'namespace.model'"


@pytest.mark.parametrize("selector, error, message", [
    (None, TypeError, 'type of argument "model_selector" must be str; got NoneType instead'),
    (b"mobilenet.MobileNet", TypeError, 'type of argument "model_selector" must be str; got bytes instead'),
    ("mobilenet", ValueError, "Model name: mobilenet" + FORMAT),
    ("", ValueError, "Model name: " + FORMAT),
    ("mobile\nnet.MobileNet", ValueError, "Model name: mobile\nnet.MobileNet" + FORMAT),
    ("nosuch.Model", ValueError, "Cannot find namespace: nosuch in tf.keras.applications"),
    (".MobileNet", ValueError, "Cannot find namespace:  in tf.keras.applications"),
    ("mobilenet.", ValueError, "Cannot find model name:  in module tf.keras.applications.mobilenet"),
    ("mobilenet.NoSuchNet", ValueError, "Cannot find model name: NoSuchNet in module tf.keras.applications.mobilenet"),
    ("mobilenet.MobileNet.extra", ValueError,
     "Cannot find model name: MobileNet.extra in module tf.keras.applications.mobilenet"),
    ("mobilenet.MobileNet\n", ValueError,
     "Cannot find model name: MobileNet\n in module tf.keras.applications.mobilenet"),
])
def test_refused_selectors(selector, error, message):
    with pytest.raises(error) as caught:
        nets_flow.get_keras_model(selector)
    assert str(caught.value) == message


class Untouchable:
    def __getattr__(self, name):
        raise AssertionError(f"keras was asked for {name!r}")


def test_a_selector_without_a_dot_touches_nothing_of_keras(monkeypatch):
    monkeypatch.setattr(nets_flow, "applications", Untouchable())
    with pytest.raises(ValueError, match="^Model name: resnet50 does not fit"):
        nets_flow.get_keras_model(model_selector="resnet50")


def fake_applications(calls, with_preprocess=True):
    def constructor(*args, **kwargs):
        calls.append((args, kwargs))
        return "model"

    namespace = types.SimpleNamespace(Net=constructor)
    if with_preprocess:
        namespace.preprocess_input = lambda x: x
    return types.SimpleNamespace(fake=namespace), namespace


def test_constructor_gets_exactly_the_three_keywords(monkeypatch):
    calls = []
    applications, namespace = fake_applications(calls)
    monkeypatch.setattr(nets_flow, "applications", applications)
    first = nets_flow.get_keras_model("fake.Net")
    second = nets_flow.get_keras_model("fake.Net")
    assert calls == [((), {"weights": "imagenet", "include_top": True, "classifier_activation": None})] * 2
    assert type(first) is tuple and first[0] == [namespace.preprocess_input] and first[1] == "model"
    assert first[2] is label_sets.imagenet and second[2] is label_sets.imagenet
    assert first[0] is not second[0]  # a new list every call


def test_a_namespace_without_preprocess_input_fails_after_the_constructor(monkeypatch):
    calls = []
    applications, _ = fake_applications(calls, with_preprocess=False)
    monkeypatch.setattr(nets_flow, "applications", applications)
    with pytest.raises(AttributeError):
        nets_flow.get_keras_model("fake.Net")
    assert len(calls) == 1


def test_module_names():
    import importlib.machinery
    import re
    import typing

    from tensorflow.keras import Model, applications

    assert nets_flow.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert nets_flow.model_selector_pattern == "^.*\\..*$" and len(nets_flow.model_selector_pattern) == 8
    assert nets_flow.re is re and nets_flow.label_sets is label_sets
    assert nets_flow.applications is applications and nets_flow.Model is Model
    assert (nets_flow.Callable, nets_flow.List, nets_flow.Tuple, nets_flow.TypeVar) == (
        typing.Callable, typing.List, typing.Tuple, typing.TypeVar)
    assert isinstance(nets_flow.T, typing.TypeVar) and nets_flow.T.__name__ == "T"
    assert nets_flow.Preprocessing == typing.Callable[[nets_flow.T], nets_flow.T]


def test_keras_model_from_the_keras_cache(tmp_path):
    facts = run_json(
        """
        import json, os, socket
        import h5py, numpy as np

        def local_only(host, *args, **kwargs):
            raise OSError(f"no name look-ups in tests: {host!r}")
        socket.getaddrinfo = local_only

        from tensorflow.keras import applications
        from keras.src.legacy.saving import legacy_h5_format
        from tarn_ox.vision import label_sets, nets_flow

        # random weights under the weight file's own name, in the format keras reads for ".h5"
        made = applications.mobilenet.MobileNet(weights=None, classifier_activation=None)
        os.makedirs(os.path.join(os.environ["KERAS_HOME"], "models"))
        with h5py.File(os.path.join(os.environ["KERAS_HOME"], "models", "mobilenet_1_0_224_tf.h5"), "w") as f:
            legacy_h5_format.save_weights_to_hdf5_group(f, made)

        preprocessing, model, classes = nets_flow.get_keras_model("mobilenet.MobileNet")
        x = np.random.RandomState(0).rand(2, 224, 224, 3).astype("float32") * 255
        logits = model(preprocessing[0](x.copy())).numpy()
        expected = made(applications.mobilenet.preprocess_input(x.copy())).numpy()
        print(json.dumps({
            "preprocessing": [p is applications.mobilenet.preprocess_input for p in preprocessing],
            "model": type(model).__name__,
            "same_weights": all(np.array_equal(a, b) for a, b in zip(model.get_weights(), made.get_weights())),
            "shape": list(logits.shape),
            "logits": bool(np.allclose(logits, expected, atol=1e-5)),
            "activation": model.layers[-1].activation.__name__,
            "classes": classes is label_sets.imagenet,
        }))
        """,
        cwd=tmp_path,
        env={"KERAS_HOME": str(tmp_path / "keras"), "TF_CPP_MIN_LOG_LEVEL": "2"},
    )
    assert facts == {"preprocessing": [True], "model": "Functional", "same_weights": True, "shape": [2, 1000],
                     "logits": True, "activation": "linear", "classes": True}
