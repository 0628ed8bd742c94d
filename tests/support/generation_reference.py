"""A plain-Python rendering of the prototype generator's thirteen steps.

Tests and the benchmark run it beside ``tarn_ox.vision.generation.generator``
with the same seeds: both must hand back the same inputs, logits and journal
calls. Helpers (``Logger``, ``LRFinder``, ``log``, ``tqdm``, ``compose``,
``add_alpha``, ``blur``) are read from the generation module at call time, so a
test that substitutes one of them there substitutes it for both.
"""

import numpy as np
import torch

from support.blur_layout import moved_channel_axis
from tarn_ox.vision import generation as _g
from tarn_ox.vision.objectives import logit_objective

_IDENTITY = torch.nn.Identity()


# The defaults are single shared objects, never changed (parameters are rebound instead).
def reference_generator(config, model, target_mask, input, objectives=[logit_objective], objective_weights=None,
                        transforms=[], preprocessing=_IDENTITY, post_processing=[],
                        optim=torch.optim.Adam, alpha_mask=None, alpha_slice=None, channel_slice=None,
                        input_mask=None, type="prototype", base_classes=None, base_class_ix=None,
                        logger=None):
    vc = lambda: config.vision_config  # noqa: E731 -- read afresh, like the generator
    trained = type in ("prototype", "baseline")

    # 1. journal
    if logger is None:
        logger = _g.Logger(config, target_mask, objectives, transforms, base_classes, base_class_ix, type)
    else:
        logger.update(config, target_mask, objectives, transforms, base_classes, base_class_ix, type)

    # 2. device, weights, gradient mask
    device = config.user_config.device
    _g.log("Using device {}".format(device))
    if objective_weights is None:
        objective_weights = torch.ones(len(objectives)).to(device)
    else:
        objective_weights = torch.Tensor(objective_weights).to(device)
    if input_mask is not None and input_mask.shape == input[0:1].shape:
        input_mask = input_mask.to(device)
    else:
        input_mask = None

    # 3. conversions (the input copied) and the model
    input = torch.Tensor(input).to(device, copy=True)
    target_mask = torch.Tensor(target_mask).to(device)
    post_processing = _g.compose(post_processing)
    if alpha_mask is not None:
        alpha_mask = alpha_mask.to(device)
    model.to(device)
    model.eval()

    # 4. starting logits
    with torch.no_grad():
        orig_input = input.clone().detach()[channel_slice]
        orig_logits = model(preprocessing(orig_input))
        if len(orig_logits.shape) == 4:
            axes = tuple(d for d in range(1, len(input.shape)) if d != vc().channel_ix)
            orig_logits = orig_logits.amax(axes)
        orig_probs = torch.softmax(orig_logits, -1)

    # 5. items and learning rate
    source = input[alpha_slice] if vc().alpha_only else input
    all_inputs = [torch.nn.Parameter(row.unsqueeze(0)) for row in source]
    lr = vc().lr if trained else vc().isolation_lr

    # 6. finders
    find_lr = trained and vc().find_lr_steps > 0
    if find_lr:
        lr = vc().min_lr
        rate_probes = [
            _g.LRFinder(vc().min_lr, vc().max_lr, vc().find_lr_windows, vc().find_lr_steps,
                        vc().stop_lr_early, vc().mode, logger.target_class_labels[k])
            for k in range(len(all_inputs))
        ]

    # 7. per-item state
    n = len(all_inputs)
    lrs = [lr] * n
    optimisers = [optim([x], lr=lr) for x in all_inputs]
    transforms_a = _g.add_alpha(channel_slice, alpha_slice)
    transforms = _g.compose(transforms)
    all_inputs_a, all_losses, all_transformed_inputs = [None] * n, [None] * n, [None] * n
    all_probs = [p.unsqueeze(0) for p in orig_probs]
    all_logits = [l.unsqueeze(0) for l in orig_logits]

    # 8. blur schedule, and where the items hold their channels if not at axis 1, where the blur wants them
    if vc().use_blur and trained:
        m = max(vc().input_dim)
        max_ks = min(m * vc().blur_max, m)
        min_ks = max(m * vc().blur_min, 1)
        blur_steps = vc().max_steps - vc().find_lr_steps
        if blur_steps <= 1:
            all_ks = [0] * vc().max_steps
        else:
            ks = np.geomspace(max_ks, min_ks, blur_steps, endpoint=True, dtype=np.int32)
            ks[ks % 2 == 0] -= 1
            all_ks = [0] * vc().find_lr_steps + list(ks)
        channels_at = moved_channel_axis(vc(), source.dim(), own_axis=1)

    # 9. step loop
    for i in _g.tqdm(range(1, vc().max_steps + 1), desc="steps"):
        for ix, x in enumerate(all_inputs):
            if vc().alpha_only:
                input_a = torch.cat([orig_input[ix].unsqueeze(0), x], vc().channel_ix)
            else:
                input_a = x
            transformed_input = preprocessing(transforms(input_a))
            logits = model(transformed_input)
            if len(logits.shape) == 4:
                logits = logits.amax((2, 3))
            probs = torch.softmax(logits, -1)
            if vc().logit_clamp and type != "prototype":
                logits = torch.minimum(logits, orig_logits[ix].unsqueeze(0))

            row = target_mask[ix].unsqueeze(0)

            def refresh():
                return ((probs * row).sum() >= (all_probs[ix] * row).sum() or i == 1
                        or type != "prototype" or vc().objective_weight < 0)

            if vc().always_update or refresh():
                all_inputs_a[ix] = input_a.clone().detach()
                all_transformed_inputs[ix] = transformed_input.clone().detach()
                all_logits[ix] = logits.clone().detach()
                all_probs[ix] = probs.clone().detach()

            results = [
                objective(input=input_a,
                          all_inputs=[] if any(a is None for a in all_inputs_a) else torch.cat(all_inputs_a, 0),
                          orig_logits=orig_logits[ix].unsqueeze(0), all_logits=torch.cat(all_logits, 0),
                          logits=logits, target_mask=target_mask[ix].unsqueeze(0), alpha_mask=alpha_mask,
                          alpha=input_a[alpha_slice])
                for objective in objectives
            ]
            losses = torch.stack(results) * objective_weights.reshape(-1, 1)
            loss = losses.sum()

            optimisers[ix].zero_grad()
            loss.backward()
            if input_mask is not None:
                x.grad *= input_mask
            if vc().use_blur and trained and all_ks[i - 1] > 1:
                k = all_ks[i - 1]
                if channels_at is None:
                    x.grad = _g.blur(x.grad, ks=k, sigma=k / 6)
                else:
                    moved = _g.blur(torch.movedim(x.grad, channels_at, 1), ks=k, sigma=k / 6)
                    x.grad = torch.movedim(moved, 1, channels_at)
            optimisers[ix].step()

            if find_lr:
                lrs[ix] = rate_probes[ix].update(i - 1, lrs[ix], losses)
                optimisers[ix].param_groups[0]["lr"] = lrs[ix]
            if refresh():
                all_losses[ix] = losses.clone().detach()

        # 10. step logging
        with torch.no_grad():
            if (i == 1 or i % vc().log_freq == 0) and i != vc().max_steps:
                post_proc = post_processing(torch.cat(all_inputs_a, 0))
                collapsed = post_proc
                if vc().use_alpha:
                    collapsed = post_processing(transforms_a(torch.cat(all_inputs_a, 0)))
                logger.verbose_log(i, *_numbers(all_logits, all_probs, all_losses), lrs,
                                   torch.cat(all_transformed_inputs, 0).cpu().numpy(), post_proc.cpu().numpy(),
                                   collapsed.cpu().numpy(), orig_logits.cpu().numpy(), final=False)
            elif config.user_config.verbose > 0:
                logger.step_log(i, *_numbers(all_logits, all_probs, all_losses), lrs)

    # 11. closing call
    with torch.no_grad():
        post_proc = post_processing(torch.cat(all_inputs_a, 0))
        collapsed = post_proc
        if vc().use_alpha:
            collapsed = post_processing(transforms_a(torch.cat(all_inputs_a, 0)))
        logger.verbose_log(i, *_numbers(all_logits, all_probs, all_losses), lrs,
                           torch.cat(all_transformed_inputs, 0).cpu().numpy(), post_proc.cpu().numpy(),
                           collapsed.cpu().numpy(), orig_logits.cpu().numpy(), final=True)

    # 12. accelerator cache
    if torch.backends.mps.is_available():
        torch.mps.empty_cache()
    elif torch.cuda.is_available():
        torch.cuda.empty_cache()

    # 13. result
    final_inputs = preprocessing(torch.cat(all_inputs_a, 0)[channel_slice])
    final_logits = model(final_inputs)
    return final_inputs.detach().cpu().numpy(), final_logits.detach().cpu().numpy(), logger


def _numbers(all_logits, all_probs, all_losses):
    return (torch.cat(all_logits, 0).cpu().numpy(), torch.cat(all_probs, 0).cpu().numpy(),
            torch.cat(all_losses, -1).cpu().numpy())
