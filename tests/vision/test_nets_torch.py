"""Torch model loaders, run for real against local stores that the fixtures fill: a torch hub
checkpoint folder (TORCH_HOME) and a Hugging Face Hub cache (HF_HOME, offline)."""
import json
import logging
import os
import types

import huggingface_hub
import pytest
import timm
import torch
import transformers
from torchvision import models
from torchvision import transforms as T

from support.model_stores import put_in_hub_cache, refuse_downloads, save_torchvision_checkpoint
from tarn_ox.vision import label_sets, nets_torch

NO_CLASS_LIST = "No class list found - please provide your own class list."
NO_PREPROCESSING = "No preprocessing found - please provide your own preprocessing if applicable."


@pytest.fixture(autouse=True)
def offline(monkeypatch):
    refuse_downloads(monkeypatch)
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    monkeypatch.setenv("TRANSFORMERS_OFFLINE", "1")
    monkeypatch.setattr(huggingface_hub.constants, "HF_HUB_OFFLINE", True)  # read from the environment at import


@pytest.fixture
def notices(caplog):
    caplog.set_level(logging.INFO)
    return lambda: [r.getMessage() for r in caplog.records if r.name == "root"]


def same_weights(module, state):
    own = module.state_dict()
    return own.keys() == state.keys() and all(torch.equal(own[k], state[k]) for k in state)


# ---------------------------------------------------------------- wrappers

class RecordOutput(torch.nn.Module):
    def forward(self, x):
        return {"out": x * 2, "aux": x * 3, "logits": x + 1}


@pytest.mark.parametrize("wrapper, entry", [
    (nets_torch.TorchvisionSegmentationWrapper, lambda x: x * 2),
    (nets_torch.TorchHfModelWrapper, lambda x: x + 1),
])
def test_wrappers_are_modules_holding_the_model_in_inference_mode(wrapper, entry):
    assert issubclass(wrapper, torch.nn.Module)
    assert [n for n, v in vars(wrapper).items() if callable(v)] == ["__init__", "forward"]
    inner = RecordOutput().train()
    w = wrapper(inner)
    # the base initialiser ran: the model is a registered child module
    assert w.model is inner and not inner.training
    assert dict(w.named_children()) == {"model": inner}
    x = torch.arange(3.0)
    out = w(x)
    assert isinstance(out, torch.Tensor) and torch.equal(out, entry(x))
    w.train()
    assert inner.training  # mode switches reach the child


def test_wrapper_parameters_belong_to_the_wrapper():
    inner = torch.nn.Linear(2, 2)
    w = nets_torch.TorchHfModelWrapper(inner)
    assert list(w.state_dict()) == ["model.weight", "model.bias"]
    assert sum(1 for _ in w.parameters()) == 2


# ---------------------------------------------------------------- torchvision

@pytest.fixture(scope="module")
def torch_store(tmp_path_factory):
    home = str(tmp_path_factory.mktemp("torch_home"))
    states = {
        "squeezenet1_1": save_torchvision_checkpoint(home, models.squeezenet1_1),
        "lraspp_mobilenet_v3_large": save_torchvision_checkpoint(
            home, models.segmentation.lraspp_mobilenet_v3_large, weights_backbone=None),
    }
    return home, states


@pytest.fixture
def torch_home(torch_store, monkeypatch):
    home, states = torch_store
    monkeypatch.setenv("TORCH_HOME", home)
    return states


def assert_imagenet_normalize(preprocessing):
    assert len(preprocessing) == 1 and isinstance(preprocessing[0], T.Normalize)
    assert list(preprocessing[0].mean) == [0.485, 0.456, 0.406]
    assert list(preprocessing[0].std) == [0.229, 0.224, 0.225]


def test_torchvision_classifier_from_the_checkpoint_folder(torch_home):
    preprocessing, model, classes = nets_torch.get_torchvision_model("squeezenet1_1")
    assert_imagenet_normalize(preprocessing)
    assert isinstance(model, models.SqueezeNet) and not model.training
    assert same_weights(model, torch_home["squeezenet1_1"])
    assert classes is label_sets.imagenet
    assert model(torch.rand(1, 3, 64, 64)).shape == (1, 1000)


def test_torchvision_segmentation_is_wrapped_to_return_out(torch_home):
    preprocessing, model, classes = nets_torch.get_torchvision_model("lraspp_mobilenet_v3_large", segmentation=True)
    assert_imagenet_normalize(preprocessing)
    assert isinstance(model, nets_torch.TorchvisionSegmentationWrapper)
    assert isinstance(model.model, models.segmentation.LRASPP)
    assert not model.training and not model.model.training
    assert same_weights(model.model, torch_home["lraspp_mobilenet_v3_large"])
    assert classes is label_sets.pascal_voc
    x = torch.rand(1, 3, 64, 64)
    out = model(x)
    assert isinstance(out, torch.Tensor) and out.shape == (1, 21, 64, 64)
    assert torch.equal(out, model.model(x)["out"])


def test_torchvision_constructor_gets_only_default_weights(monkeypatch):
    calls = []
    monkeypatch.setattr(models, "fake_net", lambda *a, **k: calls.append((a, k)) or torch.nn.Linear(1, 1).train(),
                        raising=False)
    _, model, _ = nets_torch.get_torchvision_model(model_name="fake_net")
    assert calls == [((), {"weights": "DEFAULT"})] and not model.training


# ---------------------------------------------------------------- Hugging Face Hub cache

def save_hf(folder, model, processor, id2label_order=None):
    model.save_pretrained(folder)
    processor.save_pretrained(folder)
    if id2label_order is not None:  # rewrite the mapping in another key order
        path = folder / "config.json"
        config = json.loads(path.read_text())
        config["id2label"] = {k: config["id2label"][k] for k in id2label_order}
        path.write_text(json.dumps(config))


def save_timm(folder, legacy=False):
    timm.models.save_for_hf(timm.create_model("test_vit", num_classes=5), str(folder))
    if legacy:  # single-dict configuration: timm reads it, transformers does not recognise it
        path = folder / "config.json"
        config = json.loads(path.read_text())
        path.write_text(json.dumps({"architecture": config["architecture"], "num_features": config["num_features"],
                                    **config["pretrained_cfg"]}))


@pytest.fixture(scope="module")
def hub_store(tmp_path_factory):
    home = tmp_path_factory.mktemp("hf_home")
    made = tmp_path_factory.mktemp("made")
    torch.manual_seed(0)

    def repo(repo_id, fill):
        folder = made / repo_id.replace("/", "--")
        folder.mkdir()
        fill(folder)
        put_in_hub_cache(str(home), repo_id, folder)

    vit = transformers.ViTConfig(image_size=32, patch_size=8, hidden_size=16, num_hidden_layers=1,
                                 num_attention_heads=2, intermediate_size=32,
                                 id2label={0: "zero", 1: "one", 2: "two"}, label2id={"zero": 0, "one": 1, "two": 2})
    repo("tester/vit-cls", lambda f: save_hf(
        f, transformers.ViTForImageClassification(vit),
        transformers.ViTImageProcessor(do_normalize=True, image_mean=[0.1, 0.2, 0.3], image_std=[0.4, 0.5, 0.6]),
        id2label_order=["2", "0", "1"]))
    resnet = transformers.ResNetConfig(embedding_size=8, hidden_sizes=[8, 8], depths=[1, 1], num_labels=4)
    repo("tester/resnet-plain", lambda f: save_hf(
        f, transformers.ResNetForImageClassification(resnet),
        transformers.ViTImageProcessor(do_normalize=False)))

    def both_flips(folder):
        save_hf(folder, transformers.ResNetForImageClassification(resnet),
                transformers.MobileViTImageProcessor(do_flip_channel_order=True))
        path = folder / "preprocessor_config.json"
        path.write_text(json.dumps({**json.loads(path.read_text()), "do_flip_channels": True}))

    repo("tester/resnet-flips", both_flips)
    mobilevit = transformers.MobileViTConfig(image_size=32, patch_size=2, hidden_sizes=[8, 8, 8],
                                             neck_hidden_sizes=[4, 4, 8, 8, 8, 8, 16], num_attention_heads=1,
                                             num_labels=21, aspp_out_channels=8)
    repo("tester/mobilevit-seg", lambda f: save_hf(
        f, transformers.MobileViTForSemanticSegmentation(mobilevit), transformers.MobileViTImageProcessor()))
    repo("tester/tiny-timm", save_timm)
    repo("tester/legacy-timm", lambda f: save_timm(f, legacy=True))
    return str(home)


@pytest.fixture
def hub(hub_store, monkeypatch):
    monkeypatch.setenv("HF_HOME", hub_store)
    # huggingface_hub derives its cache folders from HF_HOME when it is imported
    monkeypatch.setattr(huggingface_hub.constants, "HF_HOME", hub_store)
    monkeypatch.setattr(huggingface_hub.constants, "HF_HUB_CACHE", os.path.join(hub_store, "hub"))
    return hub_store


def test_hf_classifier_with_resize_normalize_and_index_ordered_labels(hub, notices):
    preprocessing, model, classes = nets_torch.get_huggingface_model("tester/vit-cls", False)
    assert notices() == ["Checking huggingface for tester/vit-cls"]
    assert isinstance(model, nets_torch.TorchHfModelWrapper) and not model.training and not model.model.training
    assert isinstance(model.model, transformers.ViTForImageClassification)
    assert classes == ["zero", "one", "two"]
    resize, normalize = preprocessing
    assert isinstance(resize, T.Resize) and resize.size == [32, 32] and resize.antialias is True
    assert isinstance(normalize, T.Normalize)
    assert list(normalize.mean) == [0.1, 0.2, 0.3] and list(normalize.std) == [0.4, 0.5, 0.6]
    x = torch.rand(2, 3, 50, 40)
    for step in preprocessing:
        x = step(x)
    logits = model(x)
    assert isinstance(logits, torch.Tensor) and logits.shape == (2, 3)
    assert torch.equal(logits, model.model(x).logits)


def test_hf_processor_without_normalisation_or_flip_gives_an_empty_list(hub):
    preprocessing, model, classes = nets_torch.get_huggingface_model(model_id="tester/resnet-plain",
                                                                     segmentation=0)
    assert preprocessing == [] and preprocessing is not None
    assert classes == ["LABEL_0", "LABEL_1", "LABEL_2", "LABEL_3"]
    assert model(torch.rand(1, 3, 16, 16)).shape == (1, 4)


def test_hf_both_flip_settings_give_one_channel_flip(hub):
    preprocessing, _, _ = nets_torch.get_huggingface_model("tester/resnet-flips", False)
    (flip,) = preprocessing
    assert isinstance(flip, T.Lambda)
    x = torch.arange(2 * 4 * 2 * 3, dtype=torch.float32).reshape(2, 4, 2, 3)
    assert torch.equal(flip(x), torch.stack([x[:, 2], x[:, 1], x[:, 0]], dim=1))  # fourth channel dropped


def test_hf_segmentation_with_resize_and_flip(hub):
    preprocessing, model, classes = nets_torch.get_huggingface_model("tester/mobilevit-seg", True)
    resize, flip = preprocessing
    assert isinstance(resize, T.Resize) and resize.size == [32, 32]
    assert isinstance(flip, T.Lambda)
    assert isinstance(model.model, transformers.MobileViTForSemanticSegmentation)
    assert classes == [f"LABEL_{i}" for i in range(21)]
    out = model(torch.rand(1, 3, 32, 32))
    assert isinstance(out, torch.Tensor) and out.shape[:2] == (1, 21)


def test_hf_configuration_without_id2label(hub, notices, monkeypatch):
    real = transformers.AutoModelForImageClassification

    class WithoutId2label:
        @staticmethod
        def from_pretrained(*args, **kwargs):
            model = real.from_pretrained(*args, **kwargs)
            model.config = types.SimpleNamespace(image_size=8)
            return model

    monkeypatch.setattr(nets_torch, "AutoModelForImageClassification", WithoutId2label)
    preprocessing, model, classes = nets_torch.get_huggingface_model("tester/vit-cls", False)
    assert classes is None
    assert notices() == ["Checking huggingface for tester/vit-cls", NO_CLASS_LIST]
    assert [type(t) for t in preprocessing] == [T.Resize, T.Normalize] and preprocessing[0].size == [8, 8]


def test_dependencies_get_only_the_model_id(monkeypatch):
    calls = []

    class Recorder:
        def __init__(self, kind, result):
            self.kind, self.result = kind, result

        def from_pretrained(self, *args, **kwargs):
            calls.append((self.kind, args, kwargs))
            return self.result

    model = torch.nn.Linear(1, 1)
    model.config = types.SimpleNamespace(id2label={1: "b", 0: "a"})
    processor = types.SimpleNamespace(do_normalize=True, image_mean=[0.5], image_std=[0.2])
    monkeypatch.setattr(nets_torch, "AutoModelForSemanticSegmentation", Recorder("segmentation", model))
    monkeypatch.setattr(nets_torch, "AutoImageProcessor", Recorder("processor", processor))
    monkeypatch.setattr(nets_torch.timm, "create_model",
                        lambda *a, **k: calls.append(("timm", a, k)) or torch.nn.Linear(1, 1))
    preprocessing, _, classes = nets_torch.get_huggingface_model("org/name", segmentation=[1])
    assert classes == ["a", "b"] and [type(t) for t in preprocessing] == [T.Normalize]
    nets_torch.get_huggingface_timm_model("org/name")
    assert calls == [("segmentation", ("org/name",), {}), ("processor", ("org/name",), {}),
                     ("timm", ("hf_hub:org/name",), {"pretrained": True})]


def test_timm_model_from_the_hub_cache(hub, notices):
    preprocessing, model, classes = nets_torch.get_huggingface_timm_model("tester/tiny-timm")
    assert preprocessing is None and classes is None
    assert type(model).__name__ == "VisionTransformer" and not model.training
    assert model(torch.rand(1, 3, 160, 160)).shape == (1, 5)
    assert notices() == [NO_CLASS_LIST, NO_PREPROCESSING]


@pytest.mark.parametrize("repo_id, segmentation", [
    ("tester/legacy-timm", False),  # transformers: unrecognised configuration (value error)
    ("tester/tiny-timm", True),     # transformers: no segmentation class for a timm model (value error)
])
def test_refused_ids_fall_back_to_timm(hub, notices, repo_id, segmentation):
    preprocessing, model, classes = nets_torch.get_huggingface_model(repo_id, segmentation)
    assert preprocessing is None and classes is None
    assert type(model).__name__ == "VisionTransformer" and not model.training
    assert notices() == [f"Checking huggingface for {repo_id}", NO_CLASS_LIST, NO_PREPROCESSING]


def test_unknown_id_is_reported_with_the_errors_kept_as_context(hub, notices):
    with pytest.raises(ValueError) as caught:
        nets_torch.get_huggingface_model("tester/missing", False)
    error = caught.value
    assert str(error) == "Unable to find model tester/missing on HuggingFace"
    timm_error = error.__context__
    assert isinstance(timm_error, OSError) and not error.__suppress_context__
    assert isinstance(timm_error.__context__, OSError)  # transformers' refusal, handled when timm failed
    assert timm_error.__context__ is not timm_error
    assert notices() == ["Checking huggingface for tester/missing"]

    with pytest.raises(ValueError, match="^Unable to find model tester/missing on HuggingFace$") as direct:
        nets_torch.get_huggingface_timm_model("tester/missing")
    assert isinstance(direct.value.__context__, OSError)


def test_fallback_errors_other_than_os_errors_pass_unchanged(monkeypatch):
    refused = OSError("refused by transformers")

    class Refuses:
        @staticmethod
        def from_pretrained(model_id):
            raise refused

    def broken(*args, **kwargs):
        raise RuntimeError("timm broke")

    monkeypatch.setattr(nets_torch, "AutoModelForImageClassification", Refuses)
    monkeypatch.setattr(nets_torch.timm, "create_model", broken)
    with pytest.raises(RuntimeError, match="^timm broke$") as caught:
        nets_torch.get_huggingface_model("org/name", False)
    assert caught.value.__context__ is refused


def test_transformers_errors_other_than_value_and_os_errors_pass_unchanged(monkeypatch):
    class Breaks:
        @staticmethod
        def from_pretrained(model_id):
            raise KeyError("broken config")

    monkeypatch.setattr(nets_torch, "AutoModelForImageClassification", Breaks)
    monkeypatch.setattr(nets_torch.timm, "create_model", lambda *a, **k: pytest.fail("no fallback"))
    with pytest.raises(KeyError, match="broken config"):
        nets_torch.get_huggingface_model("org/name", False)


def test_errors_after_loading_pass_unchanged(monkeypatch):
    model = torch.nn.Linear(1, 1)
    model.config = types.SimpleNamespace(id2label={0: "a", 2: "c"})

    class Loads:
        @staticmethod
        def from_pretrained(model_id):
            return model

    monkeypatch.setattr(nets_torch, "AutoModelForImageClassification", Loads)
    with pytest.raises(KeyError):
        nets_torch.get_huggingface_model("org/name", False)


# ---------------------------------------------------------------- argument errors

@pytest.mark.parametrize("call, error, message", [
    (lambda: nets_torch.get_torchvision_model(None), TypeError, 'argument "model_name" must be str'),
    (lambda: nets_torch.get_torchvision_model(b"resnet18"), TypeError, 'argument "model_name" must be str'),
    (lambda: nets_torch.get_huggingface_timm_model(1), TypeError, 'argument "model_id" must be str'),
    (lambda: nets_torch.get_huggingface_model(None, False), TypeError, 'argument "model_id" must be str'),
    (lambda: nets_torch.get_huggingface_model(model_id=["x"], segmentation=True), TypeError,
     'argument "model_id" must be str'),
    (lambda: nets_torch.get_huggingface_model("org/name"), TypeError,
     "get_huggingface_model() missing 1 required positional argument: 'segmentation'"),
    (lambda: nets_torch.get_torchvision_model("a", False, 1), TypeError,
     "get_torchvision_model() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: nets_torch.get_torchvision_model("no_such_net"), ValueError,
     f"Cannot find model name: no_such_net in module {models}"),
    (lambda: nets_torch.get_torchvision_model("squeezenet1_1", True), ValueError,
     f"Cannot find model name: squeezenet1_1 in module {models.segmentation}"),
])
def test_refusals(call, error, message, notices):
    with pytest.raises(error) as caught:
        call()
    assert message in str(caught.value)
    assert notices() == []  # refused before anything is loaded or logged


def test_module_names():
    import importlib.machinery

    assert nets_torch.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    for name in ("transforms", "models", "nn", "timm", "AutoModelForImageClassification",
                 "AutoModelForSemanticSegmentation", "AutoImageProcessor", "label_sets", "log",
                 "TorchvisionSegmentationWrapper", "TorchHfModelWrapper", "get_torchvision_model",
                 "get_huggingface_model", "get_huggingface_timm_model"):
        assert hasattr(nets_torch, name), name
    assert nets_torch.label_sets is label_sets
    assert nets_torch.transforms is T and nets_torch.models is models
