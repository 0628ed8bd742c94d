"""Job-event client throughput against the loopback job-event service.

Logs a few hundred steps, each with numbers and two PNG images, and prints the steps per
second from the first `log` to the end of `finish`, the time `log` takes on the caller's
thread, and whether every step record and every file reached the service exactly once.

Two runs: "burst" calls `log` in a tight loop (the workers' request handling then keeps the
interpreter lock busy, so `log` sometimes waits for the lock, never for the network);
"paced" spends 10 ms of lock-free work per step, as a model step would.

The service runs in a child process, as a remote service would, so that its request
handling does not compete with the client for the interpreter lock.

    PYTHONPATH=build/dev/pkg .venv/bin/python benchmarks/bench_courier.py [steps]
"""
import multiprocessing
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from support.fake_service import FakeJobService  # noqa: E402

STEPS = int(sys.argv[1]) if len(sys.argv) > 1 else 300
IMAGES_PER_STEP = 2
PACED_WORK = 0.010


def serve(conn):
    """The service's process: hands out its base URL, then, when told, what it received."""
    with FakeJobService() as service:
        conn.send(service.base_url)
        conn.recv()
        conn.send({
            "requests": len(service.requests()),
            "steps": [record["step"] for record in service.batched_records()],
            "files": [put.body for put in service.requests("PUT")],
            "batches": len(service.bodies("/events/job/record/batch")),
            "ends": len(service.requests("POST", "/events/job/end")),
        })


def write_images(folder):
    import numpy as np
    from PIL import Image

    files = {}
    for step in range(1, STEPS + 1):
        files[step] = []
        for i in range(IMAGES_PER_STEP):
            path = folder / f"prototype_{step}_{i}.png"
            pixels = np.random.default_rng(step * 10 + i).integers(0, 256, size=(64, 64, 3), dtype=np.uint8)
            Image.fromarray(pixels).save(path)
            files[step].append(SimpleNamespace(path=str(path), content_type="IMAGE", caption=f"item {i}", priority=1))
    return files


def run(name, files, pace):
    from tarn_ox.common_utils import courier

    conn, child_conn = multiprocessing.Pipe()
    server = multiprocessing.get_context("spawn").Process(target=serve, args=(child_conn,), daemon=True)
    server.start()
    base_url = conn.recv()
    courier.get_env_value = lambda key, safe=True: base_url
    client = courier.TarnLogger("bench-key", "bench-org", {"project_name": "bench", "max_steps": STEPS})

    log_times = []
    started = time.perf_counter()
    for step in range(1, STEPS + 1):
        if pace:
            time.sleep(pace)
        data_log = {"probs": {"tabby": 0.5 + step / (4 * STEPS)}, "loss": {"total": 1.0 / step}}
        t0 = time.perf_counter()
        client.log(step, data_log, {"images": files[step]})
        log_times.append(time.perf_counter() - t0)
    client.wait_for_completion()
    client.finish()
    elapsed = time.perf_counter() - started

    conn.send("report")
    seen = conn.recv()
    server.join(timeout=10)
    records_once = sorted(seen["steps"]) == list(range(1, STEPS + 1))
    on_disk = sorted(Path(f.path).read_bytes() for fs in files.values() for f in fs)
    files_once = sorted(seen["files"]) == on_disk

    micros = sorted(t * 1e6 for t in log_times)
    print(f"courier {name}: {STEPS} steps, {IMAGES_PER_STEP} images each, {seen['requests']} requests, "
          f"{seen['batches']} batches, {seen['ends']} job end")
    print(f"  steps per second (first log to finish): {STEPS / elapsed:.1f}  ({elapsed:.2f} s)")
    print(f"  log() on the caller's thread: median {statistics.median(micros):.0f} us, "
          f"p99 {micros[int(len(micros) * 0.99) - 1]:.0f} us, max {micros[-1]:.0f} us")
    print(f"  every record arrived once: {records_once}; every file arrived once: {files_once}")
    return records_once and files_once and seen["ends"] == 1


def main():
    os.environ.setdefault("TARN_USER_ID", "bench-user")
    with tempfile.TemporaryDirectory() as tmp:
        files = write_images(Path(tmp))
        ok = run("burst", files, 0.0)
        ok = run("paced", files, PACED_WORK) and ok
    if not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
