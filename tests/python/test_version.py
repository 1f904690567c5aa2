"""One version: the header's macros, the package's __version__, and what
`quorvane --version` says about the library it loaded."""
import os
import re
import shutil
import subprocess
import sys

import pytest

import quorvane as qv
from quorvane import _native, cli
from conftest import ROOT, library_path


def _header_version() -> str:
    text = (ROOT / "include" / "quorvane.h").read_text()
    parts = [re.search(rf"#define QUORVANE_VERSION_{k}\s+(\d+)", text).group(1)
             for k in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


def test_package_version_is_the_headers():
    assert qv.__version__ == _header_version()


def test_version_line_names_the_loaded_library():
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), QUORVANE_LIBRARY=library_path())
    r = subprocess.run([sys.executable, "-m", "quorvane", "--version"], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stderr == ""
    m = re.fullmatch(r"quorvane (\S+) \(library (\S+), (.+)\)\n", r.stdout)
    assert m, r.stdout
    assert m.group(1) == _header_version()
    assert m.group(2) == _header_version()  # the library's own answer
    assert m.group(3) == os.path.abspath(library_path())


@pytest.mark.parametrize("version,text", [((1, 2, 3), "library 1.2.3"),
                                          (None, "library version unknown")])
def test_version_line_with_and_without_the_export(monkeypatch, version, text):
    monkeypatch.setattr(_native, "library_version", lambda: version)
    monkeypatch.setattr(_native, "library_path", lambda: "/opt/q/libquorvane.so")
    assert cli.version_line() == f"quorvane {qv.__version__} ({text}, /opt/q/libquorvane.so)"


def test_version_line_without_a_library(monkeypatch):
    def missing():
        raise _native.LibraryNotFoundError("cannot load the quorvane shared library. Tried:\n"
                                           "  /nowhere/libquorvane.so  (no such file)")
    monkeypatch.setattr(_native, "library_path", missing)
    line = cli.version_line()
    assert "\n" not in line
    assert line.startswith(f"quorvane {qv.__version__} (library not found: cannot load")
    assert "/nowhere/libquorvane.so" in line


def test_library_version_through_ctypes(tmp_path):
    # A shim that answers another version in front of the real library
    # (whose exports it re-exports through its dependency): the line reports
    # what the loaded library says, not the package's own number.
    cc = next((c for c in ("cc", "gcc", "clang") if shutil.which(c)), None)
    if cc is None:
        pytest.skip("no C compiler to build the shim")
    src = tmp_path / "shim.c"
    src.write_text("#include <stdint.h>\n"
                   "int32_t Library_Version(int32_t* a, int32_t* b, int32_t* c) {\n"
                   "  if (!a || !b || !c) return -1;\n"
                   "  *a = 7; *b = 8; *c = 9; return 0;\n}\n")
    lib_dir = os.path.dirname(os.path.abspath(library_path()))
    shim = tmp_path / "libquorvane.so"
    subprocess.run([cc, "-shared", "-fPIC", str(src), "-o", str(shim), f"-L{lib_dir}",
                    "-Wl,--no-as-needed", f"-l:{os.path.basename(library_path())}",
                    f"-Wl,-rpath,{lib_dir}"], check=True)
    code = ("from quorvane import cli; print(cli.version_line())")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), QUORVANE_LIBRARY=str(shim))
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.stdout == f"quorvane {qv.__version__} (library 7.8.9, {shim})\n", r.stderr


def test_the_version_answer_loads_the_library_and_nothing_of_the_commands():
    # `quorvane --version` is asked by scripts and installers: it must not pay
    # for the command line's imports (the plotting and file-format libraries).
    code = ("import sys; from quorvane.__main__ import main; main(['--version']); "
            "print(sorted(m for m in ('quorvane.cli', 'quorvane.api', 'matplotlib', 'xarray') "
            "if m in sys.modules))")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), QUORVANE_LIBRARY=library_path())
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    line, loaded = r.stdout.splitlines()
    assert line.startswith(f"quorvane {qv.__version__} (library ")
    assert loaded == "[]"


def test_the_package_names_load_on_first_use():
    code = ("import sys, quorvane as qv; before = 'quorvane.api' in sys.modules; "
            "qv.gdop_map; print(before, 'quorvane.api' in sys.modules, "
            "sorted(set(qv.__all__) - set(dir(qv))))")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), QUORVANE_LIBRARY=library_path())
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.stdout == "False True []\n", r.stderr
