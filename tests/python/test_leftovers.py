"""Nothing the engine makes outlives it: temporary directories, staging files and browsers are gone however its
host ends, and every temporary thing lies in one TMPDIR, resolved when the engine makes it."""

import json
import os
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import engine_options, mentioning, run, wait_until

# argv: engine options, page URL, output directory, how the host leaves ("exit" or "interrupt").
HOST = r"""
import asyncio, json, os, signal, sys
# A child started in the background inherits SIGINT ignored; this host takes Ctrl-C as a terminal user's does.
signal.signal(signal.SIGINT, signal.default_int_handler)
from kestrane import NativeKestrane

options, url, out, how = sys.argv[1:]
engine = NativeKestrane(options)


async def main():
    captures = [asyncio.ensure_future(engine.capture_json(url, json.dumps({"output": f"{out}/page{i}.html"})))
                for i in range(3)]
    while sum(".kestrane-" in name for name in os.listdir(out)) < 3:
        for capture in captures:
            if capture.done():
                raise AssertionError(f"a capture ended early: {capture.result()}")
        await asyncio.sleep(0.02)
    print("staged", flush=True)
    if how == "exit":
        told = asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    else:
        told = asyncio.ensure_future(asyncio.sleep(3600))  # until Ctrl-C
    await asyncio.wait([told, *captures], return_when=asyncio.FIRST_COMPLETED)
    for capture in captures:
        if capture.done():
            raise AssertionError(f"a capture ended early: {capture.result()}")
    raise SystemExit(3)


asyncio.run(main())
"""


def ended(process: subprocess.Popen) -> str:
    """Ends the process if it still runs; its standard error."""
    if process.poll() is None:
        process.kill()
    process.wait()
    return process.stderr.read()


def read_line(process: subprocess.Popen, timeout: float = 120.0) -> str:
    """The host's next line of output; fails when it ends or stays silent (a hang guard, not a timing)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if select.select([process.stdout], [], [], 0.5)[0]:
            return process.stdout.readline()
        if process.poll() is not None:
            break
    raise AssertionError(f"the host said nothing: {ended(process)}")


@pytest.mark.parametrize(
    "how, exit_code",
    [
        ("exit", 3),  # SystemExit out of the coroutine
        ("interrupt", -signal.SIGINT),  # Ctrl-C
    ],
)
def test_a_host_that_leaves_with_captures_running_leaves_nothing(how, exit_code, site, tmp_path, short_dir):
    tmp, out = short_dir, tmp_path / "out"
    out.mkdir()
    host = subprocess.Popen(
        [sys.executable, "-c", HOST, engine_options(tmp_path), site.url("/slow.html"), str(out), how],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "TMPDIR": str(tmp), "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    try:
        assert read_line(host) == "staged\n"
        # In the middle of the page's load: the browser runs and every output is still staged.
        wait_until(lambda: site.held_requested.is_set() or host.poll() is not None, timeout=120)
        assert site.held_requested.is_set(), f"the held image was never requested: {ended(host)}"
        assert any(name.startswith("kestrane-browser-") for name in os.listdir(tmp))
        assert mentioning(tmp)
        if how == "exit":
            host.stdin.write("\n")
            host.stdin.flush()
        else:
            host.send_signal(signal.SIGINT)
        wait_until(lambda: host.poll() is not None, timeout=120)
        assert host.poll() == exit_code, ended(host)
    finally:
        ended(host)

    def left() -> dict:
        processes = mentioning(tmp) + mentioning(out)
        return {"out": sorted(os.listdir(out)), "tmp": sorted(os.listdir(tmp)), "processes": processes}

    wait_until(lambda: not any(left().values()), timeout=60)
    assert left() == {"out": [], "tmp": [], "processes": []}


def tree(root: Path) -> dict:
    return {str(p.relative_to(root)): p.read_text() if p.is_file() else None for p in sorted(root.rglob("*"))}


def test_a_relative_tmpdir_is_taken_against_the_directory_the_engine_made_its_files_in(
    site, tmp_path, short_dir, monkeypatch
):
    from kestrane import NativeKestrane

    made_in, moved_to = short_dir / "a", short_dir / "b"
    (made_in / "tmp").mkdir(parents=True)
    (moved_to / "tmp").mkdir(parents=True)
    monkeypatch.chdir(made_in)
    monkeypatch.setenv("TMPDIR", "tmp")
    engine = NativeKestrane(engine_options(tmp_path))
    try:

        async def capture():
            await engine.capture_json(site.url("/page.html"), json.dumps({"output": str(tmp_path / "page.html")}))

        run(capture())
        made = os.listdir(made_in / "tmp")
        assert any(name.startswith("kestrane-browser-") for name in made), made
        # Someone else's, under the very names the engine used, where the relative TMPDIR now leads.
        for name in made + ["x"]:
            (moved_to / "tmp" / name).mkdir()
            (moved_to / "tmp" / name / "keep").write_text(name)
        planted = tree(moved_to / "tmp")
        monkeypatch.chdir(moved_to)

        async def close():
            await engine.close()

        run(close())
    finally:
        engine.close_blocking()
    assert b"Hello from Kestrane" in (tmp_path / "page.html").read_bytes()
    assert os.listdir(made_in / "tmp") == []
    assert tree(moved_to / "tmp") == planted


def test_an_empty_tmpdir_means_tmp(site, tmp_path, monkeypatch):
    from kestrane import run_cli

    monkeypatch.setenv("TMPDIR", "")
    output = tmp_path / "page.html"
    assert run_cli(["kestrane", "capture", site.url("/page.html"), "-o", str(output), "--quiet"]) == 0
    assert b"Hello from Kestrane" in output.read_bytes()
