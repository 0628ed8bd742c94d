"""Read back what an offline Weights & Biases run recorded.

An offline run keeps its records in "run-<id>.wandb" under WANDB_DIR/wandb/offline-run-*/,
a log of protobuf records in blocks of 32 KiB (the client ships no reader for it); media
files (images, tables) lie beside it under files/.

    from support.wandb_offline import read_runs

    run, = read_runs(wandb_dir)        # every offline run under WANDB_DIR, oldest first
                                       # (waits a little for finished runs' last records)
    run.config                         # {key: value} of the configuration snapshot
    run.history                        # one nested dict per logged step
    run.finished                       # the run was finished (exit record written)
    run.media(path)                    # bytes of a media file named in the history
    run.table(value)                   # {"columns": [...], "data": [...]} of a logged table
"""

import json
import struct
import time
from pathlib import Path

from wandb.proto import wandb_internal_pb2

_BLOCK = 32768
_HEADER = 7  # file header ":W&B" + magic + version; record header crc + length + type


def _chunks(data):
    if data[:4] != b":W&B":
        raise ValueError("not a run log")
    pos, pending = _HEADER, b""
    while pos + _HEADER <= len(data):
        left = _BLOCK - pos % _BLOCK
        if left < _HEADER:
            pos += left
            continue
        _crc, length, kind = struct.unpack("<IHB", data[pos:pos + _HEADER])
        pos += _HEADER
        if pos + length > len(data):  # still being written
            return
        if kind == 0 and length == 0:  # block padding
            pos += _BLOCK - pos % _BLOCK if pos % _BLOCK else 0
            continue
        chunk = data[pos:pos + length]
        pos += length
        if kind == 1:
            yield chunk
        elif kind == 2:
            pending = chunk
        elif kind == 3:
            pending += chunk
        elif kind == 4:
            yield pending + chunk
            pending = b""


def _set(target, item):
    keys = list(item.nested_key) or [item.key]
    for key in keys[:-1]:
        target = target.setdefault(key, {})
    target[keys[-1]] = json.loads(item.value_json)


class OfflineRun:
    def __init__(self, log_path):
        self.dir = Path(log_path).parent
        self.config, self.history, self.finished = {}, [], False
        for chunk in _chunks(Path(log_path).read_bytes()):
            record = wandb_internal_pb2.Record()
            record.ParseFromString(chunk)
            kind = record.WhichOneof("record_type")
            if kind in ("run", "config"):
                updates = record.run.config.update if kind == "run" else record.config.update
                for item in updates:
                    if (list(item.nested_key) or [item.key])[0] != "_wandb":
                        _set(self.config, item)
            elif kind == "history":
                row = {}
                for item in record.history.item:
                    _set(row, item)
                self.history.append(row)
            elif kind == "exit":
                self.finished = True

    def media(self, path):
        return (self.dir / "files" / path).read_bytes()

    def table(self, value):
        return json.loads(self.media(value["path"]))


def read_runs(wandb_dir, wait=10.0):
    """The offline runs under ``wandb_dir``. The client writes a finished run's last records
    in the background, so this waits up to ``wait`` seconds for every run to show its end."""
    deadline = time.monotonic() + wait
    while True:
        runs = [OfflineRun(path) for path in sorted(Path(wandb_dir).glob("wandb/offline-run-*/run-*.wandb"))]
        if all(run.finished for run in runs) or time.monotonic() > deadline:
            return runs
        time.sleep(0.05)
