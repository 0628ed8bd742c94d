"""Run configurations for tests.

A run configuration is read by attribute: ``config.user_config`` (the user's
settings), ``config.vision_config`` (the run's settings) and, on the object
itself, ``device``, ``max_steps`` and ``class_list`` (copied from the two
parts unless told otherwise).

    from support.run_config import make_config, target_mask

    config = make_config()                                   # defaults below
    config = make_config(user={"verbose": 4}, vision={"use_alpha": True})
    config = make_config(mirror=("device", "max_steps"))     # no config.class_list
    config = make_config(drop=("vision_config.use_alpha",))  # a setting left out
    config = make_config(device="cuda")                      # attribute on the object only
    mask = target_mask(config)                               # 0/1 rows from target_classes

``user`` and ``vision`` override single defaults (unknown keys are added at the
end, so a test can put extra fields into the settings); keyword arguments set
attributes on the configuration object itself.  Every part is a
``types.SimpleNamespace`` whose attributes keep the order of ``USER_DEFAULTS`` /
``VISION_DEFAULTS``, and all default values are JSON-encodable.
"""

from types import SimpleNamespace

import numpy as np

USER_DEFAULTS = {
    "device": "cpu",
    "verbose": 2,
    "tarn_logging": False,
    "tarn_api_key": "test-api-key",
    "tarn_org_slug": "",
    "wandb_api_key": None,
    "wandb_entity": None,
    "project_name": "tarn-tests",
}

VISION_DEFAULTS = {
    "target_classes": [[1], [2]],
    "target_class_ix": [1, 2],
    "class_list": ["tench", "goldfish", "great white shark"],
    "project_name": "tarn-vision-tests",
    "mode": "pt",
    "channel_ix": 1,
    "use_alpha": False,
    "alpha_only": False,
    "input_dim": [8, 8],
    "lr": 0.1,
    "isolation_lr": 0.05,
    "min_lr": 0.0001,
    "max_lr": 1.0,
    "find_lr_steps": 0,
    "find_lr_windows": 2,
    "stop_lr_early": False,
    "use_blur": False,
    "blur_max": 0.5,
    "blur_min": 0.05,
    "max_steps": 4,
    "log_freq": 2,
    "logit_clamp": False,
    "always_update": False,
    "objective_weight": 1.0,
}

# Attributes that make_config copies onto the configuration object itself, and
# the part each one comes from.
MIRRORED = {"device": "user_config", "max_steps": "vision_config", "class_list": "vision_config"}


def _settings(defaults, overrides):
    values = {key: (list(value) if isinstance(value, list) else value) for key, value in defaults.items()}
    values.update(overrides or {})
    return SimpleNamespace(**values)


def make_config(user=None, vision=None, *, mirror=tuple(MIRRORED), drop=(), **attrs):
    """Build a run configuration.

    user:   dict of overrides for ``USER_DEFAULTS`` (becomes ``config.user_config``).
    vision: dict of overrides for ``VISION_DEFAULTS`` (becomes ``config.vision_config``).
    mirror: which of "device", "max_steps" and "class_list" to copy from the two
            parts onto the object itself (default: all three).
    drop:   settings to leave out, as paths below the object ("vision_config.use_alpha",
            "max_steps"), removed last.
    attrs:  further attributes set on the object itself, after mirroring.
    """
    unknown = set(mirror) - set(MIRRORED)
    if unknown:
        raise ValueError(f"cannot mirror {sorted(unknown)}")
    config = SimpleNamespace(
        user_config=_settings(USER_DEFAULTS, user),
        vision_config=_settings(VISION_DEFAULTS, vision),
    )
    for name in mirror:
        setattr(config, name, getattr(getattr(config, MIRRORED[name]), name))
    for name, value in attrs.items():
        setattr(config, name, value)
    for path in drop:
        *parts, name = path.split(".")
        holder = config
        for part in parts:
            holder = getattr(holder, part)
        delattr(holder, name)
    return config


def target_mask(config, dtype=np.int64):
    """The 0/1 target mask of ``config.vision_config.target_classes``: one row per
    target, one column per entry of ``config.vision_config.class_list``."""
    vision = config.vision_config
    mask = np.zeros((len(vision.target_classes), len(vision.class_list)), dtype=dtype)
    for row, classes in enumerate(vision.target_classes):
        mask[row, list(classes)] = 1
    return mask
