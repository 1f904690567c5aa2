"""Library lookup: one clear error naming every place tried."""
import pytest

from quorvane import _native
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
    exports = (ROOT / "tests" / "abi" / "exports.txt").read_text().split()
    assert sorted(name for name, _, _ in _native._PROTOTYPES) == sorted(exports)
    lib = _native.load_library([library_path()])
    for name, restype, argtypes in _native._PROTOTYPES:
        fn = getattr(lib, name)
        assert fn.restype is restype and fn.argtypes == argtypes


def test_a_library_without_an_export_is_passed_over(monkeypatch):
    # The real library, asked for one export more than it has: it is not
    # taken, and the error names the export it lacks.
    monkeypatch.setattr(_native, "_PROTOTYPES",
                        _native._PROTOTYPES + [("No_Such_Export", None, [])])
    with pytest.raises(_native.LibraryNotFoundError) as err:
        _native.load_library([library_path()])
    assert f"{library_path()} (opens, but lacks the export No_Such_Export)" in str(err.value)
