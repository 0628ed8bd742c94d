"""A stand-in for ``tarn_ox.vision.saliency`` while that module is not built in a checkout.

The example-driver tests run the real ``hierarchical_perturbation`` when it can be imported; only
without it do they use this one, which has the same signature and hands the journal and the caller
the same things (a per-row map as the extra channel of ``post_proc``, blended images, their logits,
the journal), but finds its map crudely: one pass of the model per quarter of the image, no depths.

    from support.saliency_stand_in import saliency_module
    hierarchical_perturbation = saliency_module().hierarchical_perturbation   # real one if built
"""
import importlib
import types

import numpy as np
import torch

from tarn_ox.common_utils.journal import Logger


def saliency_module():
    """The real saliency module when it imports, else this stand-in as a module object."""
    try:
        return importlib.import_module("tarn_ox.vision.saliency")
    except ImportError:
        return types.SimpleNamespace(hierarchical_perturbation=hierarchical_perturbation, stand_in=True)


def _normalise_each(x):
    flat = x.reshape(x.shape[0], -1)
    lo = flat.min(1).values.view(-1, *[1] * (x.dim() - 1))
    hi = flat.max(1).values.view(-1, *[1] * (x.dim() - 1))
    return (x - lo) / (hi - lo + 1e-8)


def hierarchical_perturbation(config, model, target_mask, input, post_processing=None,
                              type="feature_isolation", base_classes=None, substrate="noise",
                              threshold_mode="mid-range", interp_mode="bilinear", max_depth=-1,
                              logger=None):
    transforms = [torch.nn.Identity()]
    if logger is None:
        logger = Logger(config, target_mask, [], transforms, base_classes, None, type)
    else:
        logger.update(config, target_mask, [], transforms, base_classes, None, type)
    device = config.device
    with torch.no_grad():
        x = torch.as_tensor(input, dtype=torch.float32).to(device)
        model.to(device).eval()
        rows = [int(np.flatnonzero(np.asarray(r) == 1)[0]) for r in target_mask]
        score = model(x)[0, rows]
        _, _, h, w = x.shape
        if isinstance(substrate, str):
            substrate = torch.rand_like(x) if substrate == "noise" else torch.zeros_like(x)
        saliency = torch.zeros(len(rows), 1, h, w, device=device)
        for ys in (slice(0, h // 2), slice(h // 2, h)):
            for xs in (slice(0, w // 2), slice(w // 2, w)):
                subs = x.clone()
                subs[..., ys, xs] = substrate[..., ys, xs]
                drop = (score - model(subs)[0, rows]).clamp(min=0)
                saliency[:, 0, ys, xs] += drop.view(-1, 1, 1)
        n_saliency = _normalise_each(saliency)
        n_input = _normalise_each(x).repeat(len(rows), 1, 1, 1)
        input_a = torch.cat([n_input, n_saliency], 1)
        input_c = n_input * n_saliency + substrate * (1 - n_saliency)
        logits = model(input_c)
        probs = torch.softmax(logits, -1)
        logger.verbose_log(config.max_steps, logits.cpu().numpy(), probs.cpu().numpy(), None,
                           [0.0] * len(rows), input_c.cpu().numpy(), input_a.cpu().numpy(),
                           n_input.cpu().numpy(), None, final=True)
    return input_c, logits, logger
