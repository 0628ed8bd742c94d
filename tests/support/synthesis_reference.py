"""A plain-Python rendering of the tensorflow prototype generator's thirteen steps.

Tests and the benchmark run it beside ``tarn_ox.vision.synthesis_flow.generator``
with the same seeds: both must hand back the same inputs, logits and journal
calls. Helpers (``Logger``, ``LRFinder``, ``log``, ``tqdm``, ``compose``,
``add_alpha``, ``blur``) are read from the synthesis_flow module at call time, so
a test that substitutes one of them there substitutes it for both.
"""

import numpy as np
import tensorflow as tf

from support.blur_layout import moved_channel_axis
from tarn_ox.vision import synthesis_flow as _g
from tarn_ox.vision.goals_flow import logit_objective


# The defaults are single shared objects, never changed (parameters are rebound instead).
def reference_generator(config, model, target_mask, input, objectives=[logit_objective], objective_weights=None,
                        transforms=[], preprocessing=tf.identity, post_processing=[],
                        optim=tf.optimizers.Adam, alpha_mask=None, alpha_slice=None, channel_slice=None,
                        input_mask=None, type="prototype", base_classes=None, base_class_ix=None,
                        logger=None):
    vc = lambda: config.vision_config  # noqa: E731 -- read afresh, like the generator
    trained = type in ("prototype", "baseline")

    # 1. journal
    if logger is None:
        logger = _g.Logger(config, target_mask, objectives, transforms, base_classes, base_class_ix, type)
    else:
        logger.update(config, target_mask, objectives, transforms, base_classes, base_class_ix, type)

    # 2. device, weights, gradient mask (before the device scope)
    device = config.user_config.device
    _g.log("Using device {}".format(device))
    if objective_weights is None:
        objective_weights = tf.ones(len(objectives))
    else:
        objective_weights = tf.convert_to_tensor(objective_weights, dtype=tf.float32)
    if input_mask is not None and input_mask.shape != input[0:1].shape:
        input_mask = None

    with tf.device(device):
        # 3. conversions and the model
        input = tf.convert_to_tensor(input, dtype=tf.float32)
        target_mask = tf.convert_to_tensor(target_mask, dtype=tf.float32)
        post_processing = _g.compose(post_processing)
        if alpha_mask is not None:
            alpha_mask = tf.convert_to_tensor(alpha_mask)
        model.trainable = False

        # 4. starting record (orig_input is preprocessed)
        orig_channels = tf.stop_gradient(tf.identity(input))[channel_slice]
        orig_input = preprocessing(orig_channels)
        orig_logits = tf.stop_gradient(model(orig_input))
        if len(orig_logits.shape) == 4:
            axes = [d for d in range(1, len(input.shape)) if d != vc().channel_ix]
            orig_logits = tf.math.reduce_max(orig_logits, axis=axes)
        orig_probs = tf.nn.softmax(orig_logits, axis=-1)

        # 5. items and learning rate
        source = input[alpha_slice] if vc().alpha_only else input
        all_inputs = [tf.Variable(tf.expand_dims(row, 0), trainable=True) for row in source]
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
        optimisers = [optim(learning_rate=lr) for _ in all_inputs]
        transforms_a = _g.add_alpha(channel_slice, alpha_slice)
        transforms = _g.compose(transforms)
        all_inputs_a, all_losses, all_transformed_inputs = [None] * n, [None] * n, [None] * n
        all_probs = [tf.expand_dims(p, 0) for p in orig_probs]
        all_logits = [tf.expand_dims(l, 0) for l in orig_logits]

        # 8. blur schedule, and where the items hold their channels if not last, where the blur wants them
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
                all_ks = [0] * vc().find_lr_steps + [int(k) for k in ks]
            channels_at = moved_channel_axis(vc(), len(source.shape), own_axis=3)

        # 9. step loop
        for i in _g.tqdm(range(1, vc().max_steps + 1), desc="steps"):
            for ix, x in enumerate(all_inputs):
                row = tf.expand_dims(target_mask[ix], 0)

                def refresh():
                    return (vc().always_update
                            or tf.reduce_sum(probs * row) >= tf.reduce_sum(all_probs[ix] * row) or i == 1
                            or type != "prototype" or vc().objective_weight < 0)

                with tf.GradientTape() as tape:
                    tape.watch(x)
                    if vc().alpha_only:
                        input_a = tf.concat([tf.expand_dims(orig_channels[ix], 0), x], vc().channel_ix)
                    else:
                        input_a = x
                    transformed_input = preprocessing(transforms(input_a))
                    logits = model(transformed_input)
                    if len(logits.shape) == 4:
                        logits = tf.math.reduce_max(logits, [1, 2])
                    probs = tf.nn.softmax(logits, -1)
                    if vc().logit_clamp and type != "prototype":
                        logits = tf.minimum(logits, tf.expand_dims(orig_logits[ix], 0))

                    if refresh():
                        all_inputs_a[ix] = tf.identity(x) if input_a is x else input_a
                        all_transformed_inputs[ix] = (tf.identity(transformed_input)
                                                      if isinstance(transformed_input, tf.Variable)
                                                      else transformed_input)
                        all_logits[ix] = logits
                        all_probs[ix] = probs

                    results = [
                        objective(input=input_a,
                                  all_inputs=[] if i == 1 else tf.concat(all_inputs_a, 0),
                                  orig_input=tf.expand_dims(orig_input[ix], 0),
                                  orig_logits=tf.expand_dims(orig_logits[ix], 0),
                                  all_logits=tf.concat(all_logits, 0), logits=logits,
                                  target_mask=row, alpha_mask=alpha_mask, alpha=input_a[alpha_slice])
                        for objective in objectives
                    ]
                    losses = tf.stack(results) * tf.reshape(objective_weights, [-1, 1])
                    loss = tf.reduce_sum(losses)

                grads = tape.gradient(loss, x)
                if input_mask is not None:
                    grads = grads * input_mask
                if vc().use_blur and trained and all_ks[i - 1] > 1:
                    k = all_ks[i - 1]
                    if channels_at is None:
                        grads = _g.blur(grads, ks=k, sigma=k / 6)
                    else:
                        moved = _g.blur(tf.experimental.numpy.moveaxis(grads, channels_at, 3), ks=k, sigma=k / 6)
                        grads = tf.experimental.numpy.moveaxis(moved, 3, channels_at)
                optimisers[ix].apply_gradients([(grads, x)])

                if find_lr:
                    lrs[ix] = rate_probes[ix].update(i - 1, lrs[ix], losses)
                    optimisers[ix].learning_rate.assign(lrs[ix])
                if refresh():
                    all_losses[ix] = losses

            # 10. step logging
            if (i == 1 or i % vc().log_freq == 0) and i != vc().max_steps:
                post_proc = post_processing(tf.concat(all_inputs_a, 0))
                collapsed = post_proc
                if vc().use_alpha:
                    collapsed = post_processing(transforms_a(tf.concat(all_inputs_a, 0)))
                logger.verbose_log(i, *_numbers(all_logits, all_probs, all_losses), lrs,
                                   tf.concat(all_transformed_inputs, 0).numpy(), post_proc.numpy(),
                                   collapsed.numpy(), orig_logits.numpy(), final=False)
            elif config.user_config.verbose > 0:
                logger.step_log(i, *_numbers(all_logits, all_probs, all_losses), lrs)

        # 11. closing call
        post_proc = post_processing(tf.concat(all_inputs_a, 0))
        collapsed = post_proc
        if vc().use_alpha:
            collapsed = post_processing(transforms_a(tf.concat(all_inputs_a, 0)))
        logger.verbose_log(i, *_numbers(all_logits, all_probs, all_losses), lrs,
                           tf.concat(all_transformed_inputs, 0).numpy(), post_proc.numpy(),
                           collapsed.numpy(), orig_logits.numpy(), final=True)

        # 12. no accelerator cache on this backend

        # 13. result
        final_inputs = preprocessing(tf.concat(all_inputs_a, 0)[channel_slice])
        final_logits = model(final_inputs)
        return final_inputs.numpy(), final_logits.numpy(), logger


def _numbers(all_logits, all_probs, all_losses):
    return (tf.concat(all_logits, 0).numpy(), tf.concat(all_probs, 0).numpy(),
            tf.concat(all_losses, -1).numpy())
