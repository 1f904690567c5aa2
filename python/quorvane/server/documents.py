"""Scenario documents: the TOML file's tables as a dict, both ways.

The page edits a document (the file's keys, in the file's units); the
server turns it into a Scenario by writing it as TOML and reading that with
the package's own reader, so an edited document, an uploaded file and a file
on disk meet exactly the same checks and messages.
"""
from __future__ import annotations

import re
import tomllib
from pathlib import Path
from typing import Any

import tomli_w

from .. import configurations
from .. import scenario as _scenario
from ..scenario import Scenario, builtin_scenarios, load_scenario
from ..scenario.signal import LINK_KEYS, SIGNAL_KEYS, SIGNAL_SIGMAS, signal_keys

# A file key's unit, by the key's last part (the files name a number's unit in its key).
_KEY_UNITS = (("_m_s", "m/s"), ("_mhz", "MHz"), ("_hz", "Hz"), ("_ns", "ns"), ("_m", "m"))


def key_unit(key: str) -> str:
    """The unit a file key names: 'sigma_sat_vel_m_s' -> 'm/s'."""
    return next((unit for end, unit in _KEY_UNITS if key.endswith(end)), "")


def _field(key: str, label: str, sigma: bool) -> dict[str, Any]:
    """An editable number: a standard deviation (>= 0; 0 switches its source off) or a
    carrier (> 0), by its path in the document."""
    return dict(key=key, label=label, unit=key_unit(key), minimum=0.0,
                **({} if sigma else {"exclusive_minimum": True}))


def fields(configuration: str) -> list[dict[str, Any]]:
    """The editable numbers of a configuration, from its Configuration: its standard
    deviations and carriers, in its order, then the ellipses' probability. (A
    constellation's numbers are its tables' rows, which the page edits beside them.)"""
    out = [_field(f"{n.scenario_table}.{n.scenario_key}",
                  f"σ {n.name}" if n.kind == configurations.SIGMA else n.name,
                  n.kind == configurations.SIGMA)
           for n in configurations.configuration(configuration).numbers]
    out.append(dict(key="ellipses.probability", label="probability", unit="", minimum=0.0))
    return out


def signal_fields(configuration: str) -> list[dict[str, Any]]:
    """The fields of a signal for a configuration's scenarios, from the [signal] keys the
    scenario reader reads (its carrier key the configuration's; a carrier the
    configuration's own fields hold already is left to them). ``link`` keys are also
    each receiver's own."""
    record = configurations.configuration(configuration)
    own = {n.scenario_key for n in record.numbers}
    carrier = ("carrier_mhz" if record.description is not None
               else configurations.CARRIER_FREQ.scenario_key)
    return [dict(key=f"signal.{k.key}", label=k.name, unit=k.unit, needed=k.needed,
                 default=k.default, example=k.example, link=k.link, doc=k.doc,
                 **({"minimum": 0.0, "exclusive_minimum": True} if k.positive else {}))
            for k in signal_keys(carrier) if k.key not in own]


def signal_replaces(configuration: str) -> list[str]:
    """The document keys a signal gives at every node instead of the typed ones: a named
    configuration's time and frequency sigmas (a constellation's are its measurements'
    sigma_ns and sigma_hz)."""
    return [f"{n.scenario_table}.{n.scenario_key}"
            for n in configurations.configuration(configuration).numbers if n in SIGNAL_SIGMAS]


def driven_by_signal(document: dict[str, Any]) -> bool:
    """Whether a document's sigmas come from its signal (its [signal] has an eirp_dbw)."""
    table = document.get("signal")
    return isinstance(table, dict) and table.get("eirp_dbw") is not None


def signal_slips(document: dict[str, Any], source: str = "scenario") -> list[dict[str, Any]]:
    """The unit slips of a signal's numbers, as the scenario reader warns of them
    ('[signal].bandwidth_mhz = 1e+06 MHz: did you mean 1 MHz? (hertz typed as
    megahertz)'), each with the document path of its key: a warning the page shows
    beside the field (the map is computed all the same)."""
    if not driven_by_signal(document):
        return []
    by_key = {k.key: k for k in SIGNAL_KEYS}
    tables = [(("signal",), "[signal]", document.get("signal"), by_key)]
    links = {k: by_key[k] for k in LINK_KEYS}
    for table, where in (("satellite", "satellite"), ("sensor", "[[sensor]]")):
        for i, t in enumerate(document.get(table) or []):
            tables.append(((table, i), f"{where} {i + 1}", t, links))
    if isinstance(document.get("station"), dict):
        tables.append((("station",), "[station]", document["station"], links))
    out = []
    for path, where, t, keys in tables:
        if not isinstance(t, dict):
            continue
        for key, k in keys.items():
            v = t.get(key)
            if k.plausible is None or isinstance(v, bool) or not isinstance(v, (int, float)):
                continue
            text = k.plausible.slip(float(v))
            if text:
                out.append({"loc": [*path, key], "msg": f"{source}: {where}.{key} = {text}"})
    return out


# The places a scenario reader's line names a key at: '[signal] bandwidth_mhz must ...',
# '[signal].eirp_dbw must be a number', '[signal] needs eirp_dbw', '[[sensor]] 3 needs
# g_over_t_db_k', 'satellite 2.fixed_loss_db ...', 'g_over_t_db_k in satellite 2'.
_AT = r"(?:\.| needs | )(\w+)"
_PLACES = (
    (re.compile(r"\[(signal|station|errors)\]" + _AT), lambda m: (m[1], m[2])),
    (re.compile(r"\[\[(sensor|measurement)\]\] (\d+)" + _AT),
     lambda m: (m[1], int(m[2]) - 1, m[3])),
    (re.compile(r"\b(satellite) (\d+)" + _AT), lambda m: (m[1], int(m[2]) - 1, m[3])),
    (re.compile(r"\b(\w+) in (satellite) (\d+)"), lambda m: (m[2], int(m[3]) - 1, m[1])),
    (re.compile(r"unknown key\(s\) (\w+)[^;]* in \[(signal)\]"), lambda m: (m[2], m[1])),
)
_SIGNAL_KEYS = {k.key for k in SIGNAL_KEYS} | set(LINK_KEYS)


def signal_place(message: str) -> tuple | None:
    """The document path of the key a scenario reader's line about a signal names (a
    signal key anywhere, any key of [signal], or a sigma given beside a signal), None
    for another line: so the page shows the reader's own line beside that field."""
    both = "give either the sigmas or the signal" in message
    found = sorted((m.start(), place(m)) for pattern, place in _PLACES
                   for m in pattern.finditer(message))
    for _, at in found:  # the first place the line names
        if at[-1] in _SIGNAL_KEYS or at[0] == "signal" or both:
            return at
    return None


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
    """The document with every satellite's element-set file (a [[satellite]] table's, a
    satellite [[sensor]]'s) replaced by its lines (``tle = [line1, line2]``), read here
    from a file the server itself was given.

    An ephemeris table and an Earth orientation file have no inline form: ValueError."""
    out = dict(document)
    for table in ("satellite", "sensor"):
        sats = []
        for i, sat in enumerate(document.get(table, [])):
            where = f"{table} {i + 1}"
            if isinstance(sat, dict) and "ephemeris_csv" in sat:
                raise ValueError(f"{source}: {where}.ephemeris_csv: the planner takes no file "
                                 f"paths; give the satellite as tle, elements or circular")
            if isinstance(sat, dict) and "tle_file" in sat:
                keys = {k: v for k, v in sat.items() if k in PATH_KEYS or k == "name"}
                src = _scenario.source_of(keys, where, base_dir)
                sat = {k: v for k, v in sat.items() if k not in PATH_KEYS}
                sat.setdefault("name", src.name)
                sat["tle"] = [src.line1, src.line2]
            sats.append(sat)
        if sats:
            out[table] = sats
    if isinstance(document.get("time"), dict) and "eop_file" in document["time"]:
        raise ValueError(f"{source}: [time].eop_file: the planner takes no file paths; it uses "
                         f"$QUORVANE_EOP_FILE or the built-in Earth orientation table")
    return out


def tag(document: dict[str, Any]) -> str:
    """The tag of a document's configuration, as the configurations spell it ('' if none)."""
    try:
        return configurations.configuration(document.get("configuration")).tag
    except ValueError:
        return ""


def served_scenarios() -> list[str]:
    """The built-in scenarios the page edits: every one."""
    return list(builtin_scenarios())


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
