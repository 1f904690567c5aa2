"""Library lookup: one clear error naming every place tried."""
import re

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
    # Every documented export is declared, the optional ones (a library
    # without them still loads) included.
    exports = (ROOT / "tests" / "abi" / "exports.txt").read_text().split()
    required = sorted(name for name, _, _ in _native._PROTOTYPES)
    optional = [name for name, _, _ in _native._OPTIONAL_PROTOTYPES]
    assert set(required) <= set(exports)
    assert set(exports) - set(required) <= set(optional)
    lib = _native.load_library([library_path()])
    for name, restype, argtypes in _native._PROTOTYPES + _native._OPTIONAL_PROTOTYPES:
        fn = getattr(lib, name, None)
        if fn is None and name in optional:
            continue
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


@pytest.mark.parametrize("config", configurations.RECORDS, ids=lambda c: c.tag)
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
    assert f"{library_path()}  (opens, but lacks the export No_Such_Export)" in str(err.value)
