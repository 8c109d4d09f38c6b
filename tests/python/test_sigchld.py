"""A host that ignores SIGCHLD: every operation that would start a browser names the cause, and the host's
disposition is never changed; a browser started before it was ignored still serves and closes. The command
takes the default back. Each case runs in its own interpreter, so this one keeps its disposition."""

import json
import os
import signal
import subprocess
import sys

import pytest

from conftest import engine_options, mentioning, run, wait_until

# argv: engine options, page URL, artifact path, output directory, whether to probe before ignoring SIGCHLD.
HOST = r"""
import asyncio, json, signal, sys
from kestrane import NativeKestrane, run_cli

options, url, artifact, out, probe_first = sys.argv[1:]
engine = NativeKestrane(options)
MARKER = "__KESTRANE_ERROR__"


async def outcome(awaitable):
    try:
        return {"result": json.loads(await awaitable)}
    except RuntimeError as e:
        return {"error": json.loads(e.args[0][len(MARKER):])}


async def main():
    if probe_first == "yes":
        # Discovery then remembers the browser, so a capture goes straight to launching it.
        await engine.ensure_browser_json()
        await engine.close_idle_browser()
    # Set after the engine exists and has run: the engine looks at the time of use.
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    request = json.loads(engine.request_json(url, json.dumps({"output": out + "/batch.html"})))
    pdf = {"schemaVersion": 2, "outputDirectory": out, "baseName": "page",
           "formats": [{"format": "pdf", "options": {}}], "conflict": "fail"}
    results = {
        "capture": await outcome(engine.capture_json(url, json.dumps({"output": out + "/page.html"}))),
        "batch": await outcome(engine.batch_json(json.dumps({"schemaVersion": 2, "jobs": [{"id": "a", "request": request}]}))),
        "crawl": await outcome(engine.crawl_json(json.dumps([2, json.loads(engine.request_json(url)), out + "/crawl"]))),
        "verify": await outcome(engine.verify_json(artifact)),
        "export": await outcome(engine.export_json(artifact, json.dumps(pdf))),
        "ensure": await outcome(engine.ensure_browser_json()),
        "list": await outcome(engine.list_browsers_json()),
        "doctor": await outcome(engine.doctor_json()),
    }
    results["run_cli"] = run_cli(["kestrane", "capture", url, "-o", out + "/cli.html", "--quiet"])
    results["disposition"] = str(signal.getsignal(signal.SIGCHLD))
    # Taking the default back is the whole remedy.
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    results["restored"] = await outcome(engine.capture_json(url, json.dumps({"output": out + "/restored.html"})))
    return results


results = asyncio.run(main())
engine.close_blocking()
print(json.dumps(results))
"""

REFUSAL = {
    "code": "kestrane.browser.containment",
    "message": "SIGCHLD is ignored in this process (SIG_IGN or SA_NOCLDWAIT), so the kernel would reap the "
    "browser's processes before Kestrane could supervise them: restore its default disposition, e.g. "
    "signal.signal(signal.SIGCHLD, signal.SIG_DFL)",
    "stage": "browser",
    "retryable": False,
}


@pytest.fixture
def artifact(engine, site, tmp_path):
    path = tmp_path / "artifact.html"

    async def main():
        await engine.capture_json(site.url("/page.html"), json.dumps({"output": str(path), "verification": "static"}))

    run(main())
    return path


@pytest.mark.parametrize("probe_first", ["no", "yes"])
def test_a_host_that_ignores_sigchld_is_told_why_and_keeps_its_disposition(site, tmp_path, artifact, probe_first):
    out = tmp_path / "out"
    out.mkdir()
    arguments = [engine_options(tmp_path), site.url("/page.html"), str(artifact), str(out), probe_first]
    done = subprocess.run([sys.executable, "-c", HOST, *arguments], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)

    def refused(outcome):
        error = outcome.get("error", {})
        return {k: error.get(k) for k in REFUSAL} == REFUSAL

    for name in ["capture", "verify", "export", "ensure"]:
        assert refused(results[name]), (name, results[name])
    # A list starts nothing when discovery remembers every browser it found.
    assert refused(results["list"]) == (probe_first == "no"), results["list"]
    # The schedulers report each capture's failure in their result.
    (job,) = results["batch"]["result"]["outcomes"]
    assert job["status"] == "failed" and refused(job), job
    (page,) = results["crawl"]["result"]["outcomes"]
    assert page["capture"]["status"] == "failed" and refused(page["capture"]), page
    doctor = results["doctor"]["result"]
    assert doctor["ready"] is False
    assert doctor["recovery"] == [{"code": REFUSAL["code"], "description": REFUSAL["message"], "command": "",
                                   "arguments": []}]
    assert results["run_cli"] == 1
    assert REFUSAL["message"] in done.stderr
    assert results["disposition"] == str(signal.SIG_IGN)
    assert "result" in results["restored"], results["restored"]
    assert b"Hello from Kestrane" in (out / "restored.html").read_bytes()
    # Nothing refused was half-written.
    assert sorted(p.name for p in out.iterdir()) == ["crawl", "restored.html"]
    assert list((out / "crawl").iterdir()) == []


# The command's own process takes the default back, as the compiled command does: `trap '' CHLD` in a
# shell hands the ignored SIGCHLD down through exec.
COMMANDS = {
    "python -m kestrane": ["-m", "kestrane"],
    "console script": ["-c", "import sys; from kestrane.__main__ import main; sys.exit(main())"],
}
IGNORING_CHLD = ["bash", "-c", "trap '' CHLD; exec \"$@\"", "bash"]


@pytest.mark.parametrize("command", COMMANDS.values(), ids=COMMANDS.keys())
def test_the_python_command_works_under_an_inherited_ignored_sigchld(command, site, tmp_path, short_dir):
    inherited = subprocess.run([*IGNORING_CHLD, "grep", "SigIgn", "/proc/self/status"], capture_output=True, text=True)
    assert int(inherited.stdout.split()[1], 16) & (1 << (signal.SIGCHLD - 1)), inherited.stdout
    output = tmp_path / "page.html"
    done = subprocess.run(
        [*IGNORING_CHLD, sys.executable, *command, "capture", site.url("/page.html"), "-o", str(output), "--quiet"],
        capture_output=True,
        text=True,
        timeout=600,
        env={**os.environ, "TMPDIR": str(short_dir)},
    )
    assert done.returncode == 0, done.stderr
    assert b"Hello from Kestrane" in output.read_bytes()
    assert os.listdir(short_dir) == []


# argv: engine options, page URL, output directory, how the engine is closed.
IGNORES_LATER = r"""
import asyncio, json, signal, sys
from kestrane import NativeKestrane

options, url, out, closing = sys.argv[1:]
engine = NativeKestrane(options)


async def main():
    await engine.capture_json(url, json.dumps({"output": out + "/first.html"}))
    # The browser runs: from here on the kernel reaps it, and the engine can neither wait for it nor
    # keep its group id.
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    await engine.capture_json(url, json.dumps({"output": out + "/second.html"}))
    if closing == "close":
        await engine.close()


asyncio.run(main())
if closing == "close_blocking":
    engine.close_blocking()
print(signal.getsignal(signal.SIGCHLD))
"""


@pytest.mark.parametrize("closing", ["close", "close_blocking"])
def test_a_host_that_ignores_sigchld_once_its_browser_runs_captures_and_closes(closing, site, tmp_path, short_dir):
    out = tmp_path / "out"
    out.mkdir()
    done = subprocess.run(
        [sys.executable, "-c", IGNORES_LATER, engine_options(tmp_path), site.url("/page.html"), str(out), closing],
        capture_output=True,
        text=True,
        timeout=600,
        env={**os.environ, "TMPDIR": str(short_dir)},
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{signal.SIG_IGN}\n"
    for name in ["first.html", "second.html"]:
        assert b"Hello from Kestrane" in (out / name).read_bytes()
    assert os.listdir(short_dir) == []
    # No process of the browser outlives the close.
    assert wait_until(lambda: not mentioning(short_dir), timeout=60), mentioning(short_dir)
