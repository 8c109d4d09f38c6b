"""pip installs the package into a fresh virtual environment from the existing CMake build."""

import os
import subprocess
import sys
from pathlib import Path

import kestrane._native

ROOT = Path(__file__).resolve().parents[2]


def test_installed_kestrane_command_captures_a_page(site, tmp_path):
    # The module in use was built in <build>/python/kestrane: pip reuses that tree (nothing is rebuilt).
    build = Path(kestrane._native.__file__).resolve().parents[2]
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=120)
    # The command refuses KESTRANE_* variables it does not know, so only pip sees the build directory.
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRANE_") and k != "PYTHONPATH"}
    pip_env = dict(env, KESTRANE_BUILD_DIR=str(build), PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1")
    subprocess.run(
        [str(venv / "bin" / "pip"), "install", "--quiet", "--no-build-isolation", "--no-index", str(ROOT)],
        check=True,
        env=pip_env,
        cwd=tmp_path,
        timeout=300,
    )
    out = tmp_path / "installed.html"
    done = subprocess.run(
        [str(venv / "bin" / "kestrane"), "capture", site.url("/page.html"), "-o", str(out), "--browser-path", "/usr/bin/chromium"],
        env=env,
        cwd=tmp_path,
        capture_output=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert b"Hello from Kestrane" in out.read_bytes()

    def installed(*command: str) -> str:
        return subprocess.run(
            [str(venv / "bin" / command[0]), *command[1:]], env=env, cwd=tmp_path, capture_output=True, text=True, check=True
        ).stdout.strip()

    # The installed package is the one imported, with its own compiled module.
    assert installed("python", "-c", "import kestrane._native as n; print(n.__file__)").startswith(str(venv))
    # One version: the package's metadata says what the program says.
    package = installed("python", "-c", "import importlib.metadata as m; print(m.version('kestrane'))")
    assert installed("kestrane", "--version").split() == ["kestrane", package]
