"""A plain-Python rendering of hierarchical perturbation, steps 1 to 15, as tensor code.

Tests run it beside ``tarn_ox.vision.saliency.hierarchical_perturbation`` with the same
seeds: both must make the same model calls in the same order (so the same windows are
selected at every depth) and hand back the same images, logits and journal calls.
``select_windows`` is steps 7 to 10 on their own: every window scored by scaling its mask
on the cell grid to the image, as the extension module's scanner must reproduce.

Helpers (``Logger``, ``tqdm``, ``normalise_each``, ``gaussian_blur``) are read from the
saliency module at call time, so a test that substitutes one there substitutes it for both.
This rendering builds every perturbed copy of a depth before it evaluates any, so each
depth reads as one step; at the small images of the tests that costs little. The module
builds each copy only when it evaluates it, so that one copy is held at a time.
"""

import math

import numpy as np
import torch
import torch.nn.functional as F

from tarn_ox.vision import saliency as _s

_IDENTITY = torch.nn.Identity()


def threshold_of(saliency, threshold_mode):
    """Step 7: the depth's threshold from the map of the earlier depths."""
    if threshold_mode == "mean":
        threshold = saliency.mean((2, 3))
    else:
        low, high = torch.amin(saliency, (2, 3)), torch.amax(saliency, (2, 3))
        threshold = low + (high - low) / 2
    if threshold_mode == "var":
        threshold = -torch.var(threshold)
    return threshold


def window_score(saliency, num_cells, y1, y2, x1, x2, threshold_mode, interp_mode):
    """Step 9: one window's score, its mask scaled to the whole image."""
    num_classes, _, height, width = saliency.shape
    mask = torch.zeros((num_classes, 1, num_cells, num_cells), device=saliency.device)
    mask[:, :, y1:y2, x1:x2] = 1.0
    local = F.interpolate(mask, size=(height, width), mode=interp_mode, align_corners=True) * saliency
    if threshold_mode == "var":
        return -torch.var(torch.amax(local, (2, 3)))
    return torch.amax(torch.clamp(local, min=0), (2, 3))


def select_windows(saliency, num_cells, threshold_mode="mid-range", interp_mode="bilinear", bar=None):
    """Steps 7 to 10: [(x1, x2, y1, y2, class_threshold_mask as a list)] in scan order."""
    threshold = threshold_of(saliency, threshold_mode).flatten()
    selected = []
    columns = range(-1, num_cells) if bar is None else bar(range(-1, num_cells))
    for x in columns:
        for y in range(-1, num_cells):
            x1, y1 = max(0, x), max(0, y)
            x2, y2 = min(x + 2, num_cells), min(y + 2, num_cells)
            score = window_score(saliency, num_cells, y1, y2, x1, x2, threshold_mode, interp_mode).flatten()
            class_threshold_mask = (score >= threshold).int()
            if class_threshold_mask.sum() >= 1:
                selected.append((x1, x2, y1, y2, class_threshold_mask.tolist()))
    return selected


def reference_hierarchical_perturbation(config, model, target_mask, input, post_processing=_IDENTITY,
                                        type="feature_isolation", base_classes=None, substrate="noise",
                                        threshold_mode="mid-range", interp_mode="bilinear", max_depth=-1,
                                        logger=None):
    # 1. journal
    objectives, transforms = [], [torch.nn.Identity()]
    if logger is None:
        logger = _s.Logger(config, target_mask, objectives, transforms, base_classes, 0, type)
    else:
        logger.update(config, target_mask, objectives, transforms, base_classes, 0, type)

    # 2. device, input, model, classes
    device = config.device
    input = torch.as_tensor(input, dtype=torch.get_default_dtype()).to(device)
    model.to(device)
    model.eval()
    class_ix = []
    for row in target_mask:
        if isinstance(row, torch.Tensor):
            class_ix.append(torch.nonzero(row == 1)[0].tolist())
        else:
            class_ix.append(np.nonzero(row == 1)[0].tolist())

    with torch.no_grad():
        # 3. grid and depths
        _, _, input_y_dim, input_x_dim = input.shape
        dim = min(input_x_dim, input_y_dim)
        depth = 0
        num_cells = int(max(math.ceil(math.log2(dim)), 1) / 2)
        base_max_depth = int(math.log2(dim / num_cells)) - 1
        if max_depth == -1 or max_depth > base_max_depth:
            max_depth = base_max_depth

        # 4. unperturbed scores and accumulators
        num_classes = len(class_ix)
        output = model(input)[:, class_ix]
        saliency = torch.zeros((num_classes, 1, input_y_dim, input_x_dim), device=device)
        depth_saliency = torch.zeros((max_depth + 1, num_classes, 1, input_y_dim, input_x_dim), device=device)

        # 5. substrate
        k_size = int(math.sqrt(max(input.shape)))
        if k_size % 2 == 0:
            k_size += 1
        if isinstance(substrate, str) and substrate == "blur":
            substrate = _s.gaussian_blur(input.clone(), (k_size, k_size)).to(device)
        if isinstance(substrate, str) and substrate == "noise":
            substrate = torch.rand_like(input)
        if isinstance(substrate, str) and substrate == "fade":
            substrate = torch.zeros_like(input)

        lrs = [0.0] * num_classes
        last = None
        while depth < max_depth:
            # 6.
            masks_list, class_masks, subs_list = [], [], []
            num_cells *= 2
            depth += 1
            x_cell_dim = input_x_dim // num_cells
            y_cell_dim = input_y_dim // num_cells

            # 7-10.
            scan_bar = lambda columns: _s.tqdm(columns, desc=f"depth {depth}/{max_depth} scan", leave=False)
            for x1, x2, y1, y2, flags in select_windows(saliency, num_cells, threshold_mode, interp_mode,
                                                        bar=scan_bar):
                class_masks.append(torch.tensor(flags, device=device))
                mask = torch.zeros((num_classes, 1, num_cells, num_cells), device=device)
                mask[:, :, y1:y2, x1:x2] = 1.0
                masks_list.append(torch.abs(mask - 1))
                subs = input.clone()
                rows = slice(y1 * y_cell_dim, y2 * y_cell_dim)
                cols = slice(x1 * x_cell_dim, x2 * x_cell_dim)
                subs[:, :, rows, cols] = substrate[:, :, rows, cols]
                subs_list.append(subs)

            # 11.
            num_masks = len(subs_list)
            if num_masks == 0:
                break

            # 12.
            for _ in _s.tqdm(range(num_masks), desc=f"depth {depth}/{max_depth} windows", leave=False):
                subs_in, class_mask, masks = subs_list.pop(), class_masks.pop(), masks_list.pop()
                masks = F.interpolate(masks, size=(input_y_dim, input_x_dim), mode=interp_mode, align_corners=True)
                perturbed_outputs = torch.clamp(output - model(subs_in)[:, class_ix], min=0)
                sal = (perturbed_outputs.reshape(num_classes, 1, 1, 1) * torch.abs(masks - 1)
                       * class_mask.reshape(class_mask.numel(), 1, 1, 1))
                saliency += sal
                depth_saliency[depth] += sal

            # 13.
            n_saliency = _s.normalise_each(torch.prod(depth_saliency + 1, dim=0))
            n_input = _s.normalise_each(input).repeat(num_classes, 1, 1, 1)
            input_a = torch.cat([n_input, n_saliency], dim=1)
            input_c = n_input * n_saliency + substrate * (1 - n_saliency)
            logits = model(input_c)
            probs = torch.softmax(logits, -1)

            # 14.
            step = int((depth / max_depth) * config.max_steps)
            last = (step, logits, probs, input_c, input_a, n_input)
            if depth != max_depth:
                logger.verbose_log(step, logits.detach().cpu().numpy(), probs.detach().cpu().numpy(), None, lrs,
                                   input_c.detach().cpu().numpy(), input_a.detach().cpu().numpy(),
                                   n_input.detach().cpu().numpy(), None, final=False)

        # 15.
        if last is None:
            raise ValueError("no depth completed")
        step, logits, probs, input_c, input_a, n_input = last
        logger.verbose_log(step, logits.detach().cpu().numpy(), probs.detach().cpu().numpy(), None, lrs,
                           input_c.detach().cpu().numpy(), input_a.detach().cpu().numpy(),
                           n_input.detach().cpu().numpy(), None, final=True)
    return input_c.detach(), logits.detach(), logger
