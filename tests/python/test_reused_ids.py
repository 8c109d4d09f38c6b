"""A launched browser that dies on its own leaves its process group id behind: once the system gives that id to
another process, neither the engine nor its watcher may signal it. Root only: the id is handed to a new session
leader through the kernel's ns_last_pid."""

import ctypes
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from conftest import child_browsers, engine_options, run, wait_until

NS_LAST_PID = Path("/proc/sys/kernel/ns_last_pid")
PR_SET_CHILD_SUBREAPER = 36

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not os.access(NS_LAST_PID, os.W_OK), reason="handing out a chosen process id needs root"
)


@pytest.fixture
def subreaper():
    """Orphans of the killed browser come to this process, which reaps them so that their id is really freed
    (a container's first process may never reap them)."""
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    yield
    libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def stat_fields(pid: int) -> list:
    stat = Path(f"/proc/{pid}/stat").read_text()
    return stat[stat.rindex(")") + 2 :].split()


def group_members(pgid: int) -> list:
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if int(stat_fields(int(entry))[2]) == pgid:
                    found.append(int(entry))
            except (OSError, ValueError):
                pass
    return found


def live(pid: int) -> bool:
    try:
        return stat_fields(pid)[0] not in ("Z", "X")
    except OSError:
        return False


def kill_like_the_oom_killer(pgid: int) -> list:
    """SIGKILL to the whole browser group, then reaps every member but the leader (the engine's child) once it
    was handed to this process. Returns the members."""
    members = group_members(pgid)
    assert pgid in members
    before = {pid: _describe(pid) for pid in members}
    os.killpg(pgid, signal.SIGKILL)
    assert wait_until(lambda: not any(live(pid) for pid in members), timeout=30)
    orphans = [pid for pid in members if pid != pgid]
    reaped = set()

    def reap_all() -> bool:
        for pid in orphans:
            if pid in reaped:
                continue
            try:
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    reaped.add(pid)
            except ChildProcessError:
                if not Path(f"/proc/{pid}").exists():
                    reaped.add(pid)  # ended before the kill, reaped by its parent
                # else: not handed to us yet
        return len(reaped) == len(orphans)

    left = lambda: {pid: (before[pid], _describe(pid)) for pid in set(orphans) - reaped}  # noqa: E731
    assert wait_until(reap_all, timeout=30), f"orphans not reaped: {left()}"
    return members


def hand_out(pid: int):
    """A new session leader (its own group) whose process id is `pid`, or None while the id is taken."""
    for _ in range(20):
        NS_LAST_PID.write_text(str(pid - 1))
        holder = subprocess.Popen(["sleep", "600"], start_new_session=True)
        if holder.pid == pid:
            return holder
        holder.kill()
        holder.wait()
        if Path(f"/proc/{pid}").exists():
            return None  # still held (by the unreaped leader)
    return None


def survived(holder: subprocess.Popen) -> None:
    time.sleep(0.5)  # a signal already sent has landed by now
    assert holder.poll() is None, f"the process given the old id ended with {holder.returncode}"


def end(holder) -> None:
    if holder is not None:
        holder.kill()
        holder.wait()


@pytest.mark.parametrize("then", ["next capture", "close"])
def test_the_engine_never_signals_a_dead_browsers_reused_id(then, site, tmp_path, subreaper):
    from kestrane import NativeKestrane

    engine = NativeKestrane(engine_options(tmp_path))
    holder = None
    try:

        async def capture(name):
            await engine.capture_json(site.url("/page.html"), json.dumps({"output": str(tmp_path / name)}))

        run(capture("first.html"))
        (leader,) = [pid for pid in child_browsers() if _group(pid) == pid]
        kill_like_the_oom_killer(leader)
        # While the engine has not let the group go, the id is its dead leader's and cannot be handed out.
        holder = hand_out(leader)
        if then == "next capture":
            run(capture("second.html"))  # replaces the dead browser
            assert (tmp_path / "second.html").exists()
        else:
            engine.close_blocking()
        if holder is None:
            holder = hand_out(leader)
        assert holder is not None, "the dead browser's id was never freed"
        engine.close_blocking()
        survived(holder)
    finally:
        end(holder)
        engine.close_blocking()


ENGINE = textwrap.dedent(
    """
    import asyncio, json, sys
    from kestrane import NativeKestrane
    engine = NativeKestrane(sys.argv[1])
    async def main():
        await engine.capture_json(sys.argv[2], json.dumps({"output": sys.argv[3]}))
    asyncio.run(main())
    print("captured", flush=True)
    sys.stdin.read()
    """
)


def test_the_watcher_never_signals_a_dead_browsers_reused_id(site, tmp_path, subreaper):
    engine = subprocess.Popen(
        [sys.executable, "-c", ENGINE, engine_options(tmp_path), site.url("/page.html"), str(tmp_path / "p.html")],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )
    holder = None
    try:
        assert engine.stdout.readline() == b"captured\n"
        children = [int(e) for e in os.listdir("/proc") if e.isdigit() and _parent(int(e)) == engine.pid]
        (leader,) = [pid for pid in children if b"chrom" in _cmdline(pid) and _group(pid) == pid]
        (watcher,) = [pid for pid in children if b"kestrane-watch" in _cmdline(pid)]
        kill_like_the_oom_killer(leader)
        holder = hand_out(leader)
        engine.kill()  # the watcher ends what the engine leaves behind
        engine.wait()
        # Both come to this process once the engine is gone: the watcher ends first, then the id is freed.
        assert wait_until(lambda: _reaped(watcher), timeout=60)
        if holder is None:
            assert wait_until(lambda: _reaped(leader), timeout=30)
            holder = hand_out(leader)
        assert holder is not None, "the dead browser's id was never freed"
        survived(holder)
    finally:
        end(holder)
        if engine.poll() is None:
            engine.kill()
            engine.wait()


# Captures into the name it reads, with a browser started under the default SIGCHLD, then ignores it. "again"
# starts over with a new browser: another process may take the freed id before hand_out does.
IGNORING_ENGINE = textwrap.dedent(
    """
    import asyncio, json, signal, sys
    from kestrane import NativeKestrane
    engine = NativeKestrane(sys.argv[1])
    async def main(name):
        await engine.capture_json(sys.argv[2], json.dumps({"output": sys.argv[3] + name}))
    command = "again"
    while command == "again":
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)  # a browser starts only under the default
        asyncio.run(main(sys.stdin.readline().strip()))
        # From here on the kernel reaps the browser's leader the moment it exits: its id is free at once.
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        print("captured", flush=True)
        command = sys.stdin.readline().strip()
    engine.close_blocking()
    print("closed", flush=True)
    """
)


@pytest.mark.parametrize("then", ["close", "engine killed"])
def test_a_leader_the_kernel_reaped_is_never_signalled_again(then, site, tmp_path, subreaper):
    engine = subprocess.Popen(
        [sys.executable, "-c", IGNORING_ENGINE, engine_options(tmp_path), site.url("/page.html"), f"{tmp_path}/"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
    )

    def tell(command: bytes) -> None:
        engine.stdin.write(command + b"\n")
        engine.stdin.flush()

    holder = None
    try:
        for attempt in range(5):
            tell(b"page%d.html" % attempt)
            assert engine.stdout.readline() == b"captured\n"
            children = [int(e) for e in os.listdir("/proc") if e.isdigit() and _parent(int(e)) == engine.pid]
            (leader,) = [pid for pid in children if b"chrom" in _cmdline(pid) and _group(pid) == pid]
            kill_like_the_oom_killer(leader)
            assert wait_until(lambda: not Path(f"/proc/{leader}").exists(), timeout=30), "the kernel kept the leader"
            holder = hand_out(leader)
            if holder is not None:
                break
            tell(b"again")
        assert holder is not None, "another process took the freed id every time"
        if then == "close":
            tell(b"close")
            assert engine.stdout.readline() == b"closed\n"
            assert engine.wait(timeout=60) == 0
        else:
            (watcher,) = [pid for pid in children if b"kestrane-watch" in _cmdline(pid)]
            engine.kill()  # the watcher ends what the engine leaves behind
            engine.wait()
            assert wait_until(lambda: _reaped(watcher), timeout=60)
        survived(holder)
    finally:
        end(holder)
        if engine.poll() is None:
            engine.kill()
            engine.wait()


def _describe(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/stat").read_text()[:80] + " " + _cmdline(pid)[:160].decode(errors="replace")
    except OSError:
        return "gone"


def _stat_number(pid: int, field: int) -> int:
    """A number of /proc/PID/stat after the command name (1: parent, 2: group); -1 once the process is gone."""
    try:
        return int(stat_fields(pid)[field])
    except (OSError, ValueError):
        return -1


def _parent(pid: int) -> int:
    return _stat_number(pid, 1)


def _group(pid: int) -> int:
    return _stat_number(pid, 2)


def _cmdline(pid: int) -> bytes:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return b""


def _reaped(pid: int) -> bool:
    try:
        return os.waitpid(pid, os.WNOHANG)[0] == pid
    except ChildProcessError:
        return not Path(f"/proc/{pid}").exists()
