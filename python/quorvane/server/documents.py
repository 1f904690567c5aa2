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
    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise ValueError(f"{source}: not valid TOML: {e}") from None
    from .models import check_epochs
    try:
        check_epochs(document.get("time"))
    except ValueError as e:
        raise ValueError(f"{source}: [time].step_s: {e}") from None
    scn = _scenario.parse_scenario(text, source, files=False)
    return document, scn


def scenario(document: dict[str, Any], source: str = "scenario") -> Scenario:
    """The Scenario of a document, through the file reader."""
    return scenario_from_toml(to_toml(document), source)


def scenario_from_toml(text: str, source: str = "scenario") -> Scenario:
    """The Scenario of a document's TOML text. A client's document names no file."""
    return _scenario.parse_scenario(text, source, files=False)


# Keys of a [[satellite]] table that name a file. A document names no file: the page
# and the API take no path from a client, so an element set travels as its two lines.
PATH_KEYS = ("tle_file", "tle_name", "ephemeris_csv")


def inline_files(document: dict[str, Any], base_dir: Path, source: str) -> dict[str, Any]:
    """The document with every satellite's element-set file replaced by its lines
    (``tle = [line1, line2]``), read here from a file the server itself was given.

    An ephemeris table and an Earth orientation file have no inline form: ValueError."""
    out = dict(document)
    sats = []
    for i, sat in enumerate(document.get("satellite", [])):
        where = f"satellite {i + 1}"
        if isinstance(sat, dict) and "ephemeris_csv" in sat:
            raise ValueError(f"{source}: {where}.ephemeris_csv: the planner takes no file "
                             f"paths; give the satellite as tle, elements or circular")
        if isinstance(sat, dict) and "tle_file" in sat:
            src = _scenario.source_of(sat, where, base_dir)
            sat = {k: v for k, v in sat.items() if k not in PATH_KEYS}
            sat.setdefault("name", src.name)
            sat["tle"] = [src.line1, src.line2]
        sats.append(sat)
    if sats:
        out["satellite"] = sats
    if isinstance(document.get("time"), dict) and "eop_file" in document["time"]:
        raise ValueError(f"{source}: [time].eop_file: the planner takes no file paths; it uses "
                         f"$QUORVANE_EOP_FILE or the built-in Earth orientation table")
    return out


def served_scenarios() -> list[str]:
    """The built-in scenarios the page edits: those of the configurations with FIELDS (a
    constellation's sensor and measurement tables have no editor on the page yet)."""
    out = []
    for name in builtin_scenarios():
        doc = tomllib.loads(_scenario.builtin_path(name).read_text(encoding="utf-8"))
        if str(doc.get("configuration", "")).upper() in FIELDS:
            out.append(name)
    return out


def builtin_documents() -> dict[str, dict[str, Any]]:
    """Every served built-in scenario's document, by name, element sets inline."""
    out = {}
    for name in served_scenarios():
        path = _scenario.builtin_path(name)
        doc = tomllib.loads(path.read_text(encoding="utf-8"))
        out[name] = inline_files(doc, Path(str(path)).parent, f"{name}.toml")
    return out


def file_document(path: str) -> tuple[str, dict[str, Any]]:
    """A scenario named on the command line (file or built-in): its name and document."""
    scn = load_scenario(path)  # the package's own lookup and checks
    p = Path(path)
    if p.suffix == ".toml" or p.exists():
        text, base, source = p.read_text(encoding="utf-8"), p.parent, str(p)
    else:
        bp = _scenario.builtin_path(path)
        text, base, source = bp.read_text(encoding="utf-8"), Path(str(bp)).parent, f"{path}.toml"
    return scn.name, inline_files(tomllib.loads(text), base, source)
