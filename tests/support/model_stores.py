"""Local model stores for loader tests: files laid out where the libraries look for cached
downloads, so loaders run for real without the network.

    put_in_hub_cache(hf_home, "org/name", folder)   # Hugging Face Hub cache (HF_HOME, offline)
    save_torchvision_checkpoint(torch_home, ctor)   # torch hub checkpoint folder (TORCH_HOME)
    refuse_downloads(monkeypatch)                   # a missing file fails at once, no traffic
"""
import os
import shutil
import socket

COMMIT = "0123456789abcdef0123456789abcdef01234567"


def put_in_hub_cache(hf_home, repo_id, folder):
    """Lays out `folder` as revision "main" of model repository `repo_id` in the Hub cache under
    `hf_home` (the layout huggingface_hub reads with HF_HUB_OFFLINE=1)."""
    base = os.path.join(hf_home, "hub", "models--" + repo_id.replace("/", "--"))
    os.makedirs(os.path.join(base, "refs"), exist_ok=True)
    with open(os.path.join(base, "refs", "main"), "w") as f:
        f.write(COMMIT)
    shutil.copytree(folder, os.path.join(base, "snapshots", COMMIT))


def save_torchvision_checkpoint(torch_home, constructor, **build_kwargs):
    """Saves random weights of `constructor`'s architecture under the file name of its default
    pretrained weights, in the torch hub checkpoint folder of `torch_home`. Returns the state dict."""
    import torch
    from torchvision import models

    weights = models.get_model_weights(constructor).DEFAULT
    model = constructor(weights=None, num_classes=len(weights.meta["categories"]), **build_kwargs)
    state = model.state_dict()
    folder = os.path.join(torch_home, "hub", "checkpoints")
    os.makedirs(folder, exist_ok=True)
    torch.save(state, os.path.join(folder, os.path.basename(weights.url)))
    return state


def refuse_downloads(monkeypatch):
    """Name look-ups of anything but the local machine fail, so a file missing from a store ends
    the test with an error instead of a download attempt."""
    real = socket.getaddrinfo

    def local_only(host, *args, **kwargs):
        if host not in (None, "localhost", "127.0.0.1", "::1"):
            raise OSError(f"tests resolve no names but localhost, not {host!r}")
        return real(host, *args, **kwargs)

    monkeypatch.setattr(socket, "getaddrinfo", local_only)
