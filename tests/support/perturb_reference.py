"""A plain-Python rendering of hierarchical perturbation on tensorflow, steps 1 to 15.

Tests run it beside ``tarn_ox.vision.perturb_flow.hierarchical_perturbation`` with the
same seeds: both must make the same model calls in the same order (so the same windows
are selected at every depth) and hand back the same images, logits and journal calls.
``select_windows`` is steps 7 to 10 on their own: every window scored by scaling its mask
on the cell grid to the image with tf.image.resize, as the extension module's scanner must
reproduce.

Helpers (``Logger``, ``tqdm``, ``normalise_each``) are read from the perturb_flow module at
call time, so a test that substitutes one there substitutes it for both. This rendering
builds every perturbed copy of a depth before it evaluates any, so each depth reads as one
step; at the small images of the tests that costs little. The module builds each copy only
when it evaluates it, so that one copy is held at a time.
"""

import numpy as np
import tensorflow as tf

from tarn_ox.vision import perturb_flow as _s


def resize_last_two(grid, height, width, interp_mode):
    """(rows, 1, n, n) -> (rows, 1, height, width), scaled on the last two axes."""
    images = tf.transpose(grid, [0, 2, 3, 1])
    return tf.transpose(tf.image.resize(images, [height, width], method=interp_mode), [0, 3, 1, 2])


def threshold_of(saliency, threshold_mode):
    """Step 7: the depth's threshold from the map of the earlier depths."""
    if threshold_mode == "mean":
        threshold = tf.reduce_mean(saliency, axis=[-1, -2])
    else:
        low, high = tf.reduce_min(saliency, axis=[-1, -2]), tf.reduce_max(saliency, axis=[-1, -2])
        threshold = low + (high - low) / 2
    if threshold_mode == "var":
        threshold = -tf.math.reduce_variance(threshold, axis=[-1, -2])
    return threshold


def window_mask(num_classes, num_cells, y1, y2, x1, x2):
    mask = np.zeros((num_classes, 1, num_cells, num_cells), np.float32)
    mask[:, :, y1:y2, x1:x2] = 1.0
    return tf.constant(mask)


def window_score(saliency, num_cells, y1, y2, x1, x2, threshold_mode, interp_mode):
    """Step 9: one window's score, its mask scaled to the whole image."""
    num_classes, _, height, width = saliency.shape
    mask = window_mask(num_classes, num_cells, y1, y2, x1, x2)
    local = resize_last_two(mask, height, width, interp_mode) * saliency
    if threshold_mode == "var":
        return -tf.math.reduce_variance(tf.reduce_max(local, axis=[-1, -2]))
    return tf.reduce_max(tf.nn.relu(local), axis=[-1, -2])


def select_windows(saliency, num_cells, threshold_mode="mid-range", interp_mode="bilinear", bar=None):
    """Steps 7 to 10: [(x1, x2, y1, y2, class_threshold_mask as a list)] in scan order."""
    threshold = tf.reshape(threshold_of(saliency, threshold_mode), [-1])
    selected = []
    columns = range(-1, num_cells) if bar is None else bar(range(-1, num_cells))
    for x in columns:
        for y in range(-1, num_cells):
            x1, y1 = max(0, x), max(0, y)
            x2, y2 = min(x + 2, num_cells), min(y + 2, num_cells)
            score = tf.reshape(window_score(saliency, num_cells, y1, y2, x1, x2, threshold_mode, interp_mode), [-1])
            class_threshold_mask = tf.cast(score >= threshold, tf.int32)
            if tf.reduce_sum(class_threshold_mask) >= 1:
                selected.append((x1, x2, y1, y2, class_threshold_mask.numpy().tolist()))
    return selected


def blur(image, k_size):
    """The blur substrate: torchvision's default sigma for the side, reflected edges."""
    sigma = 0.3 * ((k_size - 1) * 0.5 - 1) + 0.8
    x = np.linspace(-(k_size - 1) / 2, (k_size - 1) / 2, k_size)
    line = np.exp(-0.5 * (x / sigma) ** 2)
    line = (line / line.sum()).astype(np.float32)
    kernel = np.outer(line, line).reshape(k_size, k_size, 1, 1)
    shape = tf.shape(image)
    planes = tf.reshape(image, [-1, shape[2], shape[3], 1])
    half = k_size // 2
    padded = tf.pad(planes, [[0, 0], [half, half], [half, half], [0, 0]], mode="REFLECT")
    return tf.reshape(tf.nn.conv2d(padded, kernel, strides=1, padding="VALID"), shape)


def _pick(scores, class_ix):
    return tf.stack([tf.gather(scores, ix, axis=1) for ix in class_ix], axis=1)


def reference_hierarchical_perturbation(config, model, target_mask, input, post_processing=[tf.identity],
                                        type="feature_isolation", base_classes=None, substrate="noise",
                                        threshold_mode="mid-range", interp_mode="bilinear", max_depth=-1,
                                        logger=None):
    # 1. journal
    objectives, transforms = [], [tf.identity]
    if logger is None:
        logger = _s.Logger(config, target_mask, objectives, transforms, base_classes, 0, type)
    else:
        logger.update(config, target_mask, objectives, transforms, base_classes, 0, type)

    # 2. input, model, classes
    input = tf.convert_to_tensor(input, dtype=tf.float32)
    model.trainable = False
    class_ix = [tf.where(tf.equal(row, 1))[:, 0] for row in target_mask]

    # 3. grid and depths
    _, _, input_y_dim, input_x_dim = input.shape
    dim = min(input_x_dim, input_y_dim)
    depth = 0
    num_cells = int(np.max([np.ceil(np.log2(dim)), 1]) / 2)
    base_max_depth = int(np.log2(dim / num_cells)) - 1
    if max_depth == -1 or max_depth > base_max_depth:
        max_depth = base_max_depth

    # 4. unperturbed scores and accumulators
    num_classes = len(class_ix)
    output = _pick(model(input), class_ix)
    saliency = tf.zeros((num_classes, 1, input_y_dim, input_x_dim))
    depth_saliency = tf.zeros((max_depth + 1, num_classes, 1, input_y_dim, input_x_dim))

    # 5. substrate
    k_size = int(np.sqrt(max(input.shape)))
    if k_size % 2 == 0:
        k_size += 1
    if isinstance(substrate, str) and substrate == "blur":
        substrate = blur(input, k_size)
    if isinstance(substrate, str) and substrate == "noise":
        substrate = tf.random.uniform(tf.shape(input), dtype=tf.float32)
    if isinstance(substrate, str) and substrate == "fade":
        substrate = tf.zeros_like(input)

    lrs = [0.0] * num_classes
    last = None
    while depth < max_depth:
        # 6.
        masks_list, class_masks, subs_list = [], [], []
        num_cells *= 2
        depth += 1

        # 7-10.
        y_cell_dim = input_y_dim // num_cells
        x_cell_dim = input_x_dim // num_cells
        scan_bar = lambda columns: _s.tqdm(columns, desc=f"depth {depth}/{max_depth} scan", leave=False)
        for x1, x2, y1, y2, flags in select_windows(saliency, num_cells, threshold_mode, interp_mode, scan_bar):
            class_masks.append(tf.constant(flags, tf.int32))
            masks_list.append(tf.math.abs(window_mask(num_classes, num_cells, y1, y2, x1, x2) - 1))
            region = np.zeros((1, 1, input_y_dim, input_x_dim), bool)
            region[:, :, y1 * y_cell_dim:y2 * y_cell_dim, x1 * x_cell_dim:x2 * x_cell_dim] = True
            subs_list.append(tf.where(region, substrate, input))

        # 11.
        num_masks = len(subs_list)
        if num_masks == 0:
            break

        # 12.
        entry = depth_saliency[depth]
        for _ in _s.tqdm(range(num_masks), desc=f"depth {depth}/{max_depth} windows", leave=False):
            subs_in, class_mask, masks = subs_list.pop(), class_masks.pop(), masks_list.pop()
            masks = resize_last_two(masks, input_y_dim, input_x_dim, interp_mode)
            perturbed_outputs = tf.nn.relu(output - _pick(model(subs_in), class_ix))
            sal = (tf.reshape(perturbed_outputs, (num_classes, 1, 1, 1)) * tf.math.abs(masks - 1)
                   * tf.reshape(tf.cast(class_mask, tf.float32), (-1, 1, 1, 1)))
            saliency = saliency + sal
            entry = entry + sal
        depth_saliency = tf.tensor_scatter_nd_update(depth_saliency, [[depth]], entry[None])

        # 13.
        n_saliency = _s.normalise_each(tf.math.reduce_prod(depth_saliency + 1, axis=0))
        n_input = tf.tile(_s.normalise_each(input), [num_classes, 1, 1, 1])
        input_a = tf.concat([n_input, n_saliency], axis=1)
        input_c = n_input * n_saliency + substrate * (1 - n_saliency)
        logits = model(input_c)
        probs = tf.nn.softmax(logits, -1)

        # 14.
        step = int(depth / max_depth * config.max_steps)
        last = (step, logits, probs, input_c, input_a, n_input)
        if depth != max_depth:
            logger.verbose_log(step, logits.numpy(), probs.numpy(), None, lrs, input_c.numpy(), input_a.numpy(),
                               n_input.numpy(), None, final=False)

    # 15.
    if last is None:
        raise ValueError("hierarchical_perturbation: no depth can complete")
    step, logits, probs, input_c, input_a, n_input = last
    logger.verbose_log(step, logits.numpy(), probs.numpy(), None, lrs, input_c.numpy(), input_a.numpy(),
                       n_input.numpy(), None, final=True)
    return input_c.numpy(), logits.numpy(), logger
