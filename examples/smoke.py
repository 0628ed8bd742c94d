"""Smoke run: import every built module of the package and report what is there."""
import importlib
import pkgutil

import tarn_ox

found = []
for info in pkgutil.walk_packages(tarn_ox.__path__, "tarn_ox."):
    module = importlib.import_module(info.name)
    found.append(module.__name__)
print(f"tarn_ox {tarn_ox.__version__}: {len(found)} modules")
for name in found:
    print(" ", name)
