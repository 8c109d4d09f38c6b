"""Builds the extension module with the project's CMake build (setuptools only packages it).

The C++ tree is built once, in the CMake build directory (./build, or $KESTRANE_BUILD_DIR), through the
compiler cache; an up-to-date tree is not rebuilt. Offline installation:

    /usr/bin/python3 -m venv --system-site-packages .venv
    .venv/bin/pip install --no-build-isolation .
"""

import os
import shutil
import subprocess
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def cmake_build_dir() -> Path:
    return Path(os.environ.get("KESTRANE_BUILD_DIR") or ROOT / "build").resolve()


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build = cmake_build_dir()
        env = dict(os.environ)
        env.setdefault("CCACHE_BASEDIR", str(ROOT))
        env.setdefault("CCACHE_NOHASHDIR", "1")
        env.setdefault("CCACHE_SLOPPINESS", "include_file_mtime,include_file_ctime,time_macros")
        if not (build / "CMakeCache.txt").exists():
            subprocess.run(
                ["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                check=True,
                env=env,
            )
        subprocess.run(["cmake", "--build", str(build), "--target", "kestrane_native"], check=True, env=env)
        built = sorted((build / "python" / "kestrane").glob("_native.*.so"))
        if not built:
            raise RuntimeError(f"the CMake build in {build} produced no kestrane/_native module")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        # The build tree's module carries its debugging information; the installed one does not need it.
        if shutil.which("objcopy"):
            subprocess.run(["objcopy", "--strip-debug", str(built[-1]), str(target)], check=True)
        else:
            shutil.copyfile(built[-1], target)


# setuptools' own scratch files go inside the CMake build directory, not beside the sources.
scratch = cmake_build_dir() / "setuptools"
setup(
    ext_modules=[Extension("kestrane._native", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": str(scratch)}},
)
