"""A job-event service on loopback, for tests of the job-event client and the journal.

Two HTTP servers run in background threads on 127.0.0.1: the API host (``base_url``, path
prefix "/api") and a separate upload host (``upload_base``, another port, so another
origin). Both record every request and answer it from a script of replies, falling back to
sensible defaults::

    from support.fake_service import FakeJobService, Reply

    with FakeJobService() as service:
        service.script("POST", "/events/job/start", Reply(503), Reply(400))  # next two starts
        ...                                          # point the client at service.base_url (*)
        service.bodies("/events/job/record/batch")   # JSON bodies of the batch posts, in order
        service.batched_records()                    # every step record of every batch
        service.requests("PUT")                      # recorded uploads (Recorded objects)

(*) In-process: substitute the value the client reads at construction,
``monkeypatch.setattr(courier, "get_env_value", lambda key, safe=True: service.base_url)``;
in a subprocess: write ``tarn_api_url_base=<service.base_url>`` into a ".env" in its cwd.

Every client registers its ``finish`` as an exit hook. A client left unfinished when its
service has closed makes that hook retry against a dead port at interpreter exit (about 30 s
of back-off): finish clients within the test, or keep the hooks from reaching the real
``atexit`` (tests/common_utils/test_courier.py's ``hooks`` fixture collects them instead).

Defaults (when no scripted reply is left):
- POST .../events/job/start  -> 200 {"job_id": job_id, "report_url": report_url}
- POST .../events/job/upload -> 200 {"upload_url": "<upload_base>/files/<n>", "key": "key-<n>"},
  n = 1, 2, ... in the order the upload addresses are handed out
- anything else              -> 200 {} (the upload host answers 200 with an empty body)

A scripted reply is matched by method and by a path suffix (the request path must end with
it; "" matches every path of that method) and is used once, in the order given.
"""
from __future__ import annotations

import json
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

__all__ = ["FakeJobService", "Recorded", "Reply"]


@dataclass
class Reply:
    """One scripted reply.

    ``status`` and ``json`` (sent as the JSON body) or ``body`` (raw bytes); extra
    ``headers`` (e.g. {"Retry-After": "3"} or {"Location": url}); ``delay`` seconds to wait
    before answering; ``drop`` closes the connection without any reply.
    """

    status: int = 200
    json: object = None
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    drop: bool = False


@dataclass
class Recorded:
    """One request as the service saw it: ``host`` is "api" or "upload"; header names are
    lower case; ``json`` is the decoded body of JSON requests (None otherwise)."""

    host: str
    method: str
    path: str
    headers: dict
    body: bytes
    json: object = None


class FakeJobService:
    """The loopback job-event service (see the module's docstring)."""

    def __init__(self, job_id="job-1", report_url="https://reports.invalid/job-1", api_port=0, upload_port=0):
        self.job_id = job_id
        self.report_url = report_url
        self._lock = threading.Lock()
        self._recorded: list[Recorded] = []
        self._scripts: list[tuple[str, str, list[Reply]]] = []
        self._uploads = 0
        self._servers = [self._start("api", api_port), self._start("upload", upload_port)]

    # -- addresses
    @property
    def api_base(self) -> str:
        """Scheme, host and port of the API host."""
        return f"http://127.0.0.1:{self._servers[0].server_address[1]}"

    @property
    def base_url(self) -> str:
        """The client's base URL (the setting ``tarn_api_url_base``)."""
        return self.api_base + "/api"

    @property
    def upload_base(self) -> str:
        """Scheme, host and port of the upload host."""
        return f"http://127.0.0.1:{self._servers[1].server_address[1]}"

    # -- scripting and inspection
    def script(self, method: str, path_suffix: str, *replies: Reply) -> None:
        """Answer the next requests of ``method`` whose path ends with ``path_suffix``."""
        with self._lock:
            self._scripts.append((method, path_suffix, list(replies)))

    def requests(self, method: str | None = None, path_suffix: str = "") -> list[Recorded]:
        """The recorded requests, in arrival order, optionally filtered."""
        with self._lock:
            return [r for r in self._recorded
                    if (method is None or r.method == method) and r.path.endswith(path_suffix)]

    def bodies(self, path_suffix: str) -> list:
        """Decoded JSON bodies of the POSTs whose path ends with ``path_suffix``."""
        return [r.json for r in self.requests("POST", path_suffix)]

    def batched_records(self) -> list:
        """Every step record of every batch post, in arrival order."""
        return [record for body in self.bodies("/events/job/record/batch") for record in body["batch"]]

    def close(self) -> None:
        for server in self._servers:
            server.shutdown()
            server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- serving
    def _start(self, host: str, port: int) -> ThreadingHTTPServer:
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True  # headers and body go out at once, no delayed-ACK stalls

            def log_message(self, *args):  # keep test output quiet
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                headers = {k.lower(): v for k, v in self.headers.items()}
                decoded = None
                if headers.get("content-type", "").startswith("application/json"):
                    decoded = json.loads(body)
                service._record(Recorded(host, self.command, self.path, headers, body, decoded))
                reply = service._reply_for(host, self.command, self.path)
                if reply.delay:
                    time.sleep(reply.delay)
                if reply.drop:
                    self.close_connection = True
                    return
                payload = json.dumps(reply.json).encode() if reply.json is not None else reply.body
                self.send_response(reply.status)
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                if reply.json is not None:
                    self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle

        server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.01}, daemon=True).start()
        return server

    def _record(self, request: Recorded) -> None:
        with self._lock:
            self._recorded.append(request)

    def _reply_for(self, host: str, method: str, path: str) -> Reply:
        with self._lock:
            for m, suffix, replies in self._scripts:
                if replies and m == method and path.endswith(suffix):
                    return replies.pop(0)
            if host == "api" and method == "POST" and path.endswith("/events/job/start"):
                return Reply(json={"job_id": self.job_id, "report_url": self.report_url})
            if host == "api" and method == "POST" and path.endswith("/events/job/upload"):
                self._uploads += 1
                n = self._uploads
                return Reply(json={"upload_url": f"{self.upload_base}/files/{n}", "key": f"key-{n}"})
            if host == "api":
                return Reply(json={})
            return Reply()
