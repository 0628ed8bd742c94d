"""Torch's intra-op thread count for the span of a test."""
import contextlib

import torch


@contextlib.contextmanager
def torch_threads(count):
    """Run the block with `count` torch threads, then restore the count it had."""
    before = torch.get_num_threads()
    torch.set_num_threads(count)
    try:
        yield
    finally:
        torch.set_num_threads(before)
