"""Build step of the quorvane wheel: the C library goes inside the package.

pyproject.toml holds the metadata; this file adds what setuptools cannot
declare: building libquorvane.so with CMake and shipping it as
quorvane/libquorvane.so.<major> (the real file, named by its soname), and a
platform-tagged wheel, since the package now carries native code.

Where the library comes from:
  QUORVANE_CMAKE_BUILD=DIR    an existing CMake build folder of this tree: its
                              library target is brought up to date and taken;
  QUORVANE_CMAKE_BUILD=FILE   a built libquorvane.so (or .so.N) taken as it is;
  otherwise                   the checkout around python/ is configured and
                              built in a temporary folder.

Everything setuptools writes (build/, quorvane.egg-info/) goes to a temporary
folder too, so a build leaves the checkout as it was.
"""
from __future__ import annotations

import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from wheel.bdist_wheel import bdist_wheel

HERE = Path(__file__).resolve().parent
SOURCE_ROOT = HERE.parent
ENV_BUILD = "QUORVANE_CMAKE_BUILD"

_SCRATCH = Path(tempfile.mkdtemp(prefix="quorvane-wheel-"))
atexit.register(shutil.rmtree, _SCRATCH, ignore_errors=True)


def _fail(message: str):
    sys.exit(f"quorvane build: error: {message}")


def _package_version() -> str:
    text = (HERE / "quorvane" / "_version.py").read_text(encoding="utf-8")
    return re.search(r'^__version__ = "([^"]+)"', text, re.M).group(1)


def _header_version() -> str | None:
    header = SOURCE_ROOT / "include" / "quorvane.h"
    if not header.is_file():
        return None
    text = header.read_text(encoding="utf-8")
    parts = [re.search(rf"^#define QUORVANE_VERSION_{p} (\d+)", text, re.M)
             for p in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(m.group(1) for m in parts) if all(parts) else None


def _run(cmd: list[str]) -> None:
    print("quorvane build:", " ".join(cmd), flush=True)
    if subprocess.run(cmd).returncode != 0:
        _fail(f"`{' '.join(cmd)}` failed")


def _staged_library(build_dir: Path) -> Path:
    """Install the runtime component of a CMake build into scratch, stripped;
    return the real library file (libquorvane.so.X.Y.Z)."""
    stage = _SCRATCH / "stage"
    _run(["cmake", "--install", str(build_dir), "--prefix", str(stage),
          "--component", "runtime", "--strip"])
    found = sorted(p for p in stage.rglob("libquorvane.so*") if not p.is_symlink())
    if not found:
        _fail(f"the CMake build in {build_dir} installed no libquorvane.so")
    return found[0]


def _library() -> Path:
    given = os.environ.get(ENV_BUILD)
    jobs = str(os.cpu_count() or 2)
    if given:
        path = Path(given).resolve()
        if path.is_file():
            return Path(os.path.realpath(path))
        if not (path / "CMakeCache.txt").is_file():
            _fail(f"{ENV_BUILD}={given} is neither a CMake build folder nor a library file")
        _run(["cmake", "--build", str(path), "--target", "quorvane", "-j", jobs])
        return _staged_library(path)
    if not (SOURCE_ROOT / "CMakeLists.txt").is_file() or _header_version() is None:
        _fail(f"the C sources are not beside {HERE} (build from a quorvane checkout), "
              f"or set {ENV_BUILD} to a CMake build folder or a built libquorvane.so")
    build_dir = _SCRATCH / "cmake"
    _run(["cmake", "-S", str(SOURCE_ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
          "-DQUORVANE_BUILD_TESTS=OFF", "-DQUORVANE_BUILD_EXAMPLES=OFF"])
    _run(["cmake", "--build", str(build_dir), "--target", "quorvane", "-j", jobs])
    return _staged_library(build_dir)


class BuildPyWithLibrary(build_py):
    """The modules, then the C library next to them."""

    def run(self):
        super().run()
        header, package = _header_version(), _package_version()
        if header is not None and header != package:
            _fail(f"python/quorvane/_version.py says {package}, include/quorvane.h says "
                  f"{header}: they must agree")
        major = package.split(".")[0]
        target = Path(self.build_lib) / "quorvane" / f"libquorvane.so.{major}"
        shutil.copyfile(_library(), target)
        os.chmod(target, 0o755)


class BinaryDistribution(Distribution):
    """Native code inside: installed into platlib, a platform wheel."""

    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    """Tagged for the platform (the library), not for a Python ABI: ctypes
    loads it, so any Python 3 on this platform can use the wheel."""

    def get_tag(self):
        _, _, plat = super().get_tag()
        return "py3", "none", plat


setup(
    distclass=BinaryDistribution,
    cmdclass={"build_py": BuildPyWithLibrary, "bdist_wheel": PlatformWheel},
    options={"build": {"build_base": str(_SCRATCH / "build")},
             "egg_info": {"egg_base": str(_SCRATCH)}},
)
