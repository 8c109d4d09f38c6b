"""Shared fixtures: a local HTTP server on 127.0.0.1 and engines on the system Chromium."""

import asyncio
import json
import os
import shutil
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from kestrane import NativeKestrane

MARKER = "__KESTRANE_ERROR__"

# The command line refuses KESTRANE_* variables it does not know (scripts/test's own KESTRANE_BUILD_DIR, say),
# and run_cli reads this process's environment.
for _name in [n for n in os.environ if n.startswith("KESTRANE_")]:
    del os.environ[_name]

PAGES = {
    "/page.html": b"<!doctype html><html><head><title>Local page</title></head>"
    b"<body><h1>Hello from Kestrane</h1><p>A small page.</p></body></html>",
    # Its image is held back until the test releases it, so the capture stays in the page's load.
    "/slow.html": b"<!doctype html><html><head><title>Slow</title></head>"
    b'<body><p>waiting</p><img src="/held.png"></body></html>',
    # A small site to crawl: three pages of one origin, and a link to another origin.
    "/site/index.html": b"<!doctype html><title>Home</title>"
    b'<a href="a.html">A</a> <a href="/site/b.html#top">B</a> <a href="http://localhost:9/elsewhere.html">away</a>',
    "/site/a.html": b'<!doctype html><title>A</title><a href="index.html">home</a> <a href="b.html">B</a>',
    "/site/b.html": b"<!doctype html><title>B</title><p>The last page.</p>",
}


class Site:
    def __init__(self) -> None:
        self.held_requested = threading.Event()
        self.release_held = threading.Event()
        site = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):  # keep test output quiet
                pass

            def do_GET(self):
                if self.path == "/held.png":
                    site.held_requested.set()
                    site.release_held.wait(60)
                    try:
                        self.send_error(404)
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # the capture was cancelled and its browser went away
                    return
                body = PAGES.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, name="test-http", daemon=True)
        self.thread.start()

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def reset(self) -> None:
        self.release_held.set()
        self.held_requested = threading.Event()
        self.release_held = threading.Event()

    def close(self) -> None:
        self.release_held.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="session")
def site():
    s = Site()
    yield s
    s.close()


@pytest.fixture(autouse=True)
def _release_held_pages(request):
    yield
    if "site" in request.fixturenames:
        request.getfixturevalue("site").reset()


def engine_options(tmp_path: Path, **extra) -> str:
    options = {"browserSource": "system", "cacheDir": str(tmp_path / "browsers")}
    options.update(extra)
    return json.dumps(options)


@pytest.fixture
def engine(tmp_path):
    e = NativeKestrane(engine_options(tmp_path))
    yield e
    e.close_blocking()


def error_record(excinfo) -> dict:
    """The error record of a RuntimeError raised by the binding."""
    assert excinfo.type is RuntimeError
    (message,) = excinfo.value.args
    assert message.startswith(MARKER), message
    return json.loads(message[len(MARKER) :])


def run(coro):
    return asyncio.run(coro)


async def held(site, *pending, timeout: float = 120.0) -> None:
    """Waits until the page's held image is requested; fails at once when an awaitable ends first."""
    deadline = time.monotonic() + timeout
    while not site.held_requested.is_set():
        for awaitable in pending:
            if awaitable.done():
                awaitable.result()  # raises the capture's error
                raise AssertionError("the capture ended before its page loaded")
        if time.monotonic() > deadline:
            raise AssertionError("the held image was never requested")
        await asyncio.sleep(0.02)


def wait_until(predicate, timeout: float = 10.0, step: float = 0.05) -> bool:
    import time

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def child_browsers() -> list:
    """Chromium processes that are children (or in the process groups) of this process."""
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
            cmdline = Path(f"/proc/{entry}/cmdline").read_bytes()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        ppid, pgid = int(fields[1]), int(fields[2])
        if b"chrom" in cmdline and (ppid == me or pgid in _child_groups(me)):
            found.append(int(entry))
    return found


def _child_groups(me: int) -> set:
    groups = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        if int(fields[1]) == me:
            groups.add(int(fields[2]))
    return groups


def native_thread_names() -> list:
    """Names of this process's threads that Python did not start."""
    python_ids = {t.native_id for t in threading.enumerate()}
    names = []
    for task in os.listdir("/proc/self/task"):
        if int(task) in python_ids:
            continue
        try:
            names.append(Path(f"/proc/self/task/{task}/comm").read_text().strip())
        except OSError:
            pass
    return names


@pytest.fixture
def short_dir():
    """A fresh directory of a short path: the browser's socket in a TMPDIR must fit a Unix socket path."""
    path = Path(tempfile.mkdtemp(prefix="kt-", dir="/tmp"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def mentioning(path: Path) -> list:
    """Processes whose command line names `path`: the browsers made there and their cleanup watchers."""
    needle = os.fsencode(path)
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if needle in Path(f"/proc/{entry}/cmdline").read_bytes():
                    found.append(int(entry))
            except OSError:
                pass
    return found
