"""Scenario documents: the TOML file's tables as a dict, both ways.

The page edits a document (the file's keys, in the file's units); the
server turns it into a Scenario by writing it as TOML and reading that with
the package's own reader, so an edited document, an uploaded file and a file
on disk meet exactly the same checks and messages.
"""
from __future__ import annotations

import tomllib
from pathlib import Path
from typing import Any

import tomli_w

from .. import scenario as _scenario
from ..scenario import Scenario, builtin_scenarios, load_scenario

# The editable numbers of each configuration: (document key, label, unit,
# minimum, exclusive). Sigmas may be 0 (a source switched off); carriers
# must be positive.
_SIGMAS = {
    "sigma_time_ns": ("σ time", "ns"),
    "sigma_freq_hz": ("σ frequency", "Hz"),
    "sigma_sat_pos_m": ("σ satellite position", "m"),
    "sigma_sat_vel_m_s": ("σ satellite velocity", "m/s"),
}
_CARRIERS = {
    "carrier_freq_mhz": ("carrier", "MHz"),
    "ref_carrier_freq_mhz": ("reference carrier", "MHz"),
}
FIELDS = {
    "2X1D": (("errors", "sigma_time_ns"), ("errors", "sigma_sat_pos_m")),
    "DTFO": (("errors", "sigma_time_ns"), ("errors", "sigma_freq_hz"),
             ("errors", "sigma_sat_pos_m"), ("errors", "sigma_sat_vel_m_s"),
             ("signal", "carrier_freq_mhz"), ("signal", "ref_carrier_freq_mhz")),
    "2DFO": (("errors", "sigma_freq_hz"), ("errors", "sigma_sat_pos_m"),
             ("errors", "sigma_sat_vel_m_s"), ("signal", "carrier_freq_mhz")),
}


def fields(configuration: str) -> list[dict[str, Any]]:
    out = []
    for table, key in FIELDS[configuration]:
        if table == "errors":
            label, unit = _SIGMAS[key]
            out.append(dict(key=f"{table}.{key}", label=label, unit=unit, minimum=0.0))
        else:
            label, unit = _CARRIERS[key]
            out.append(dict(key=f"{table}.{key}", label=label, unit=unit, minimum=0.0,
                            exclusive_minimum=True))
    out.append(dict(key="ellipses.probability", label="probability", unit="", minimum=0.0))
    return out


def _without_none(value: Any) -> Any:
    if isinstance(value, dict):
        return {k: _without_none(v) for k, v in value.items() if v is not None}
    if isinstance(value, list):
        return [_without_none(v) for v in value]
    return value


def to_toml(document: dict[str, Any]) -> str:
    """The document as a scenario file (keys whose value is None left out)."""
    return tomli_w.dumps(_without_none(document))


def from_toml(text: str, source: str) -> tuple[dict[str, Any], Scenario]:
    """A file's document and its Scenario; ValueError as the reader words it."""
    scn = _scenario.parse_scenario(text, source)
    return tomllib.loads(text), scn


def scenario(document: dict[str, Any], source: str = "scenario") -> Scenario:
    """The Scenario of a document, through the file reader."""
    return _scenario.parse_scenario(to_toml(document), source)


def served_scenarios() -> list[str]:
    """The built-in scenarios the page edits: those whose satellites hold still, of the
    configurations with FIELDS. A scenario in time (a [time] table, satellites from element
    sets) is for `quorvane series` and `map --time` until the page takes a time window; a
    constellation's sensor and measurement tables have no editor on the page yet."""
    out = []
    for name in builtin_scenarios():
        text = _scenario.builtin_path(name).read_text(encoding="utf-8")
        doc = tomllib.loads(text)
        if "time" not in doc and str(doc.get("configuration", "")).upper() in FIELDS:
            out.append(name)
    return out


def builtin_documents() -> dict[str, dict[str, Any]]:
    """Every served built-in scenario's document, by name."""
    out = {}
    for name in served_scenarios():
        text = _scenario.builtin_path(name).read_text(encoding="utf-8")
        out[name] = tomllib.loads(text)
    return out


def file_document(path: str) -> tuple[str, dict[str, Any]]:
    """A scenario named on the command line (file or built-in): its name and document."""
    scn = load_scenario(path)  # the package's own lookup and checks
    p = Path(path)
    if p.suffix == ".toml" or p.exists():
        text = p.read_text(encoding="utf-8")
    else:
        text = _scenario.builtin_path(path).read_text(encoding="utf-8")
    return scn.name, tomllib.loads(text)
