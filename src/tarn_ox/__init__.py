"""Tarn OX: interpretability toolkit for image classifiers."""
__version__ = "0.0.0"
