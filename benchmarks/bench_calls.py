"""What the runtime's fast call helpers save over plain pybind11 calls.

One round is four calls of the kind the generator's step loop makes per item: a method
call, an attribute read, a call of a Python function with two arguments and an item read,
on a small torch tensor. Prints nanoseconds per round for both spellings and their ratio.

    PYTHONPATH=build/<dir>/pkg .venv/bin/python benchmarks/bench_calls.py
"""

import time

import torch

import _tarn_core_probe as probe


def per_round(loop, x, fn, n):
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        loop(x, fn, n)
        best = min(best, time.perf_counter() - start)
    return best / n * 1e9


def main():
    x = torch.zeros(2, 3)
    fn = lambda a, b: a  # noqa: E731
    n = 200_000
    fast = per_round(probe.loop_fast, x, fn, n)
    plain = per_round(probe.loop_plain, x, fn, n)
    print(f"fast helpers      {fast:8.0f} ns per round")
    print(f"plain pybind11    {plain:8.0f} ns per round")
    print(f"plain / fast      {plain / fast:8.2f}")


if __name__ == "__main__":
    main()
