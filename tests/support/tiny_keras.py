"""Small keras classifiers built in the tests (random weights, seeded, CPU-fast, channels last).

The tensorflow twins of ``tiny_models``: the same shapes, with images laid out as
(batch, height, width, channels).
"""

import tensorflow as tf
from tensorflow import keras


def tiny_cnn(num_classes=3, in_channels=3, size=8, seed=0):
    """(batch, size, size, in_channels) -> logits (batch, num_classes)."""
    keras.utils.set_random_seed(seed)
    return keras.Sequential([
        keras.layers.Input((size, size, in_channels)),
        keras.layers.Conv2D(4, 3, padding="same", activation="relu"),
        keras.layers.AveragePooling2D(size // 2),
        keras.layers.Flatten(),
        keras.layers.Dense(num_classes),
    ])


def spatial_cnn(num_classes=3, in_channels=3, size=8, seed=0):
    """(batch, size, size, in_channels) -> per-pixel logits (batch, size, size, num_classes)."""
    keras.utils.set_random_seed(seed)
    return keras.Sequential([
        keras.layers.Input((size, size, in_channels)),
        keras.layers.Conv2D(4, 3, padding="same", activation="relu"),
        keras.layers.Conv2D(num_classes, 1),
    ])


class MeanModel(keras.Model):
    """Logits driven by the mean m of each input: ``[0, m, -m]`` scaled by ``gain``.

    Raising the input's mean raises class 1 and lowers class 2, so an optimiser that
    lifts the input moves the classes' probabilities in a known direction. With
    ``gain`` 0 the logits never change (constant probabilities).
    """

    def __init__(self, gain=1.0):
        super().__init__()
        self.gain = gain

    def call(self, x):
        m = tf.reduce_mean(x, axis=list(range(1, len(x.shape))))
        return tf.stack([tf.zeros_like(m), m, -m], axis=1) * self.gain
