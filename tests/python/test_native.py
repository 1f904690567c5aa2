"""Library lookup: one clear error naming every place tried."""
import re
import shutil

import pytest

from quorvane import _native, configurations
from conftest import ROOT, library_path


def test_error_lists_every_place_tried(tmp_path):
    not_a_library = tmp_path / "libquorvane.so"
    not_a_library.write_text("not an ELF file")
    tried = [str(tmp_path / "missing" / "libquorvane.so"), str(not_a_library),
             "libquorvane-no-such-name.so"]
    with pytest.raises(_native.LibraryNotFoundError) as err:
        _native.load_library(tried)
    text = str(err.value)
    for p in tried:
        assert p in text
    assert "no such file" in text


def test_env_folder_is_searched(monkeypatch):
    import os
    monkeypatch.setenv(_native.ENV_VAR, os.path.dirname(library_path()))
    lib = _native.load_library()
    assert lib.GDOP_Matrix_2X1D.restype is _native._DP


def test_default_lookup_covers_package_build_and_system(monkeypatch):
    c = _native.library_candidates()
    assert any("/quorvane/libquorvane.so" in p for p in c)
    assert any(p.endswith("build/src/libquorvane.so") for p in c)
    assert "libquorvane.so.1" in c  # the dynamic loader's own search


def test_every_export_is_declared():
    # Every documented export is declared, and required.
    exports = (ROOT / "tests" / "abi" / "exports.txt").read_text().split()
    required = sorted(name for name, _, _ in _native._PROTOTYPES)
    assert required == sorted(exports)
    lib = _native.load_library([library_path()])
    for name, restype, argtypes in _native._PROTOTYPES:
        fn = getattr(lib, name)
        assert fn.restype is restype and fn.argtypes == argtypes


def _header_parameters() -> dict:
    """Each export's parameter names, from the public header."""
    text = (ROOT / "include" / "quorvane.h").read_text()
    out = {}
    for name, params in re.findall(r"QUORVANE_API\s+[\w\s\*]+?\b(\w+)\(([^)]*)\);", text):
        out[name] = [re.findall(r"(\w+)\s*$", p.strip())[0] for p in params.split(",")
                     if p.strip() not in ("", "void")]
    return out


def _camel(keyword: str) -> str:
    head, *rest = keyword.split("_")
    return head + "".join(w.capitalize() for w in rest)


@pytest.mark.parametrize("config", configurations.ALL, ids=lambda c: c.tag)
def test_records_follow_the_header(config):
    # The records' order is the order the exports take their arguments in: a
    # record out of order would hand sigma_time to sigmaSatPos, silently.
    header = _header_parameters()
    records = [_camel(r.keyword) for r in config.records]
    numbers = [_camel(n.keyword) for n in config.numbers]
    assert header[config.gdop_export] == records + ["region", "step"] + numbers + ["dims"]
    assert header[config.ellipse_export] == records + ["target"] + numbers + ["probability",
                                                                             "count"]
    assert header[config.covariance_export] == records + numbers + ["lonLat", "count",
                                                                    "covariances"]


def test_a_library_without_an_export_is_passed_over(monkeypatch):
    # The real library, asked for one export more than it has: it is not
    # taken, and the error names the export it lacks.
    monkeypatch.setattr(_native, "_PROTOTYPES",
                        _native._PROTOTYPES + [("No_Such_Export", None, [])])
    with pytest.raises(_native.LibraryNotFoundError) as err:
        _native.load_library([library_path()])
    assert f"{library_path()} (opens, but lacks the export No_Such_Export)" in str(err.value)


# The order a user relies on: the package's own copy (the wheel's), then the
# checkout's build, then the system's library by soname (the .deb's).

def test_own_copy_then_checkout_build_then_system_soname():
    c = _native.library_candidates()
    own = c.index(str(_native._PACKAGE_DIR / "libquorvane.so.1"))
    build = c.index(str(ROOT / "build" / "src" / "libquorvane.so.1"))
    assert own < build < len(c) - 1
    assert c[-1] == "libquorvane.so.1"
    assert "libquorvane.so" not in c  # the unversioned name may reach another major version


def test_outside_a_checkout_no_build_folder_is_tried(monkeypatch, tmp_path):
    # An installed package (site-packages/quorvane) has no source tree around it.
    monkeypatch.setattr(_native, "_PACKAGE_DIR", tmp_path / "site-packages" / "quorvane")
    monkeypatch.setattr(_native, "_SOURCE_ROOT", tmp_path)
    assert [p for p in _native.library_candidates() if "build" in p] == []


def test_the_package_copy_is_loaded_before_the_build(monkeypatch, tmp_path):
    shutil.copyfile(library_path(), tmp_path / "libquorvane.so.1")
    monkeypatch.delenv(_native.ENV_VAR, raising=False)
    monkeypatch.setattr(_native, "_PACKAGE_DIR", tmp_path)
    assert _native.load_library()._quorvane_path == str(tmp_path / "libquorvane.so.1")


@pytest.mark.parametrize("env, advice", [
    (None, ["set QUORVANE_LIBRARY", "run `make build`", "install the package"]),
    ("/no/such/libquorvane.so", ["point QUORVANE_LIBRARY (now '/no/such/libquorvane.so')",
                                 "unset it", "/no/such/libquorvane.so (no such file)"]),
])
def test_when_nothing_loads_one_line_says_what_to_do(monkeypatch, tmp_path, env, advice):
    missing = str(tmp_path / "libquorvane.so.1")
    monkeypatch.setattr(_native, "library_candidates", lambda: [missing])
    if env is None:
        monkeypatch.delenv(_native.ENV_VAR, raising=False)
    else:
        monkeypatch.setenv(_native.ENV_VAR, env)
    with pytest.raises(_native.LibraryNotFoundError) as err:
        _native.load_library()
    text = str(err.value)
    assert "\n" not in text
    for a in advice:
        assert a in text
