"""A design document: the candidates (satellites, reference sites, ground receivers), how
many of each a design takes, the measurement pattern, the area, the window and the
objective, read into a `design.Problem` (the file format is in docs/scenario-file.md)."""
from __future__ import annotations

import fnmatch
import json
import tomllib
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from .. import checks, design, orbits, timescale
from .. import constellation as qc
from .common import ScenarioTime, read_place, read_region, read_sight, read_time
from .constellation import PLAUSIBLE
from .satellites import Satellite, read_satellite
from .table import Origin, Table

__all__ = ["DesignScenario", "read_design", "load_design", "is_design", "grid_nodes", "DESIGN"]

# The configuration name of a design document.
DESIGN = "design"
PATTERNS = {"tdoa": (True, False), "fdoa": (False, True), "tdoa+fdoa": (True, True)}


@dataclass
class DesignScenario:
    """A design document read: its problem, and what writing a design back needs."""
    name: str
    title: str
    source: str
    problem: design.Problem
    region: tuple[float, float, float, float]
    step: float
    time: ScenarioTime | None
    elevation_mask_deg: float | None
    method: str
    satellite_tables: list[dict]  # each candidate satellite's table, as a [[sensor]] takes it
    data: dict  # the document's own tables, for the shared ones written back

    def best_scenario(self, d: design.Design) -> dict:
        """The TOML tables of a constellation scenario of design d, which map, series and
        serve take as it is."""
        p = self.problem
        out: dict[str, Any] = {"name": f"{self.name}-best",
                               "title": f"{self.title}: the best design",
                               "configuration": "constellation"}
        for key in ("region", "time", "visibility", "ellipses", "target"):
            if key in self.data:
                out[key] = self.data[key]
        pat = p.pattern
        sensors = []
        for i in d.satellites:
            t = dict(self.satellite_tables[i])
            t.update({"kind": "satellite", "sigma_pos_m": pat.sigma_pos_m,
                      "sigma_vel_m_s": pat.sigma_vel_m_s})
            sensors.append(t)
        for i in d.receivers:
            r = p.candidates.receivers[i]
            sensors.append({"name": r.name, "kind": "ground", "lon_deg": r.lon,
                            "lat_deg": r.lat, "height_m": r.height})
        out["sensor"] = sensors
        meas = []
        for m in pat.constellation(p.candidates, d, 0).measurements:
            t: dict[str, Any] = {"kind": m.kind, "between": list(m.between)}
            if m.kind == qc.TDOA:
                t["sigma_ns"] = m.sigma * 1e9
            else:
                t["sigma_hz"] = m.sigma
                t["carrier_mhz"] = m.carrier / 1e6
            if m.reference is not None:
                t["reference"] = m.reference
            meas.append(t)
        out["measurement"] = meas
        refs = []
        for i in d.references:
            r = p.candidates.references[i]
            t = {"name": r.name, "lon_deg": r.lon, "lat_deg": r.lat, "height_m": r.height}
            if r.carrier is not None:
                t["carrier_mhz"] = r.carrier / 1e6
            refs.append(t)
        if refs:
            out["reference"] = refs
        out["noise"] = {"correlation": pat.noise}
        return out


def grid_nodes(region, step: float) -> tuple[np.ndarray, np.ndarray]:
    """The latitude and longitude axes of a region's grid, by repeated addition of the step
    as the library forms them."""
    r = checks.normalise_region(region, step)
    s, rows, cols = checks.grid_shape(r, step)
    lat = np.array([r.latMin + 0.0] * rows)
    lon = np.array([r.lonMin + 0.0] * cols)
    for i in range(1, rows):
        lat[i] = lat[i - 1] + s
    for j in range(1, cols):
        lon[j] = lon[j - 1] + s
    return lat, lon


def is_design(text: str) -> bool:
    """Whether TOML text is a design document (``configuration = "design"``)."""
    try:
        return str(tomllib.loads(text).get("configuration", "")).lower() == DESIGN
    except tomllib.TOMLDecodeError:
        return False


def _count(t: Table, key: str, default: int) -> int:
    v = t.get(key, default)
    if isinstance(v, bool) or not isinstance(v, int) or v < 0:
        raise t.fail(f"{key} must be a whole number >= 0, got {v!r}")
    return v


def _choice(t: Table, key: str, options, default: str) -> str:
    v = t.get(key, default)
    if v not in options:
        raise t.fail(f"{key} must be one of {', '.join(options)}, got {v!r}")
    return v


def _catalogue(t: Table) -> list[tuple[str, Satellite, dict]]:
    """Every element set of a catalogue file (tle_file without tle_name), by name_glob."""
    path = t.path("tle_file", "element-set file")
    glob = t.text("name_glob", "*")
    out = []
    for name, l1, l2 in orbits.read_tle_file(path):
        if fnmatch.fnmatchcase(name, glob):
            src = orbits.TleSource(l1, l2, name, f"{t.where} ({path}: {name})")
            out.append((name, Satellite(name, None, src), {"name": name, "tle": [l1, l2]}))
    if not out:
        raise t.fail(f"name_glob {glob!r} matches no element set in {str(path)!r}")
    return out


def _area_mask(t: Table, lon: np.ndarray, lat: np.ndarray) -> np.ndarray:
    """The nodes inside the area_geojson polygons (every node without one)."""
    if not t.has("area_geojson"):
        t.get("area_geojson", None)
        return np.ones(lon.shape, dtype=bool)
    path = t.path("area_geojson", "GeoJSON file")
    from shapely import vectorized
    from shapely.geometry import shape
    from shapely.ops import unary_union
    try:
        doc = json.loads(path.read_text(encoding="utf-8"))
        feats = doc["features"] if doc.get("type") == "FeatureCollection" else [doc]
        area = unary_union([shape(f["geometry"] if f.get("type") == "Feature" else f)
                            for f in feats])
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
        raise t.fail(f"area_geojson {str(path)!r} is not GeoJSON polygons: {e}") from None
    # Nodes on the boundary belong to the area too.
    inside = vectorized.contains(area.buffer(1e-9), lon, lat)
    if not inside.any():
        raise t.fail(f"area_geojson {str(path)!r} holds no node of the [region] grid")
    return inside


def _places(top: Table, key: str, make) -> tuple[list, list[int]]:
    out, fixed = [], []
    raw = top.get(key, [])
    if not isinstance(raw, list):
        raise ValueError(f"{top.origin.prefix}{key} must be [[{key}]] tables")
    for i, tbl in enumerate(raw):
        t = Table(tbl, f"[[{key}]] {i + 1}", top.origin)
        if t.flag("fixed", False):
            fixed.append(i)
        out.append(make(t))
    return out, fixed


def _reference(t: Table) -> qc.Reference:
    carrier = t.number("carrier_mhz", None) if t.has("carrier_mhz") else t.get("carrier_mhz", None)
    p = read_place(t)
    return qc.Reference(p.name, p.lon, p.lat, p.height,
                        None if carrier is None else carrier * 1e6)


def _receiver(t: Table) -> qc.Sensor:
    p = read_place(t)
    return qc.ground(p.name, p.lon, p.lat, p.height)


def read_design(text: str, source: str = "<design>", base_dir: str | Path | None = None
                ) -> DesignScenario:
    """A design document from TOML text; ValueError names the key that is wrong."""
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise ValueError(f"{source}: not valid TOML: {e}") from None
    origin = Origin(source, Path(base_dir) if base_dir is not None else None, True)
    top = Table(data, "the top level", origin)
    if str(top.get("configuration")).lower() != DESIGN:
        raise ValueError(f"{source}: a design document has configuration = \"design\"")
    name = str(top.get("name", Path(source).stem))
    title = str(top.get("title", name))
    region, step = read_region(top)
    when = read_time(top)
    mask = read_sight(top)
    top.get("ellipses", None)  # written back with the best design
    top.get("target", None)
    d = Table(top.get("design"), "[design]", origin)
    choose = design.Choose(_count(d, "satellites", 2), _count(d, "references", 0),
                           _count(d, "receivers", 0))
    tdoa, fdoa = PATTERNS[_choice(d, "pattern", tuple(PATTERNS), "tdoa+fdoa")]
    statistic = _choice(d, "objective", design.OBJECTIVES, "p95")
    quantity = _choice(d, "quantity", design.QUANTITIES, "gdop")
    threshold = d.number("threshold_m") if statistic == "coverage" else None
    method = _choice(d, "method", ("auto", "exhaustive", "exchange"), "auto")
    correlation = _choice(d, "correlation", (qc.INDEPENDENT, qc.SHARED), qc.INDEPENDENT)

    def sigma(key, scale, default):
        x = d.number(key, default, plausible=PLAUSIBLE[key])
        if x < 0:
            raise d.fail(f"{key} must be >= 0, got {x:g}")
        return x * scale
    pattern = design.Pattern(tdoa, fdoa, sigma("sigma_ns", 1e-9, 50.0),
                             sigma("sigma_hz", 1.0, 0.01), sigma("carrier_mhz", 1e6, 14250.0),
                             sigma("sigma_pos_m", 1.0, 0.0), sigma("sigma_vel_m_s", 1.0, 0.0),
                             correlation)
    try:
        objective = design.Objective(statistic, quantity, threshold)
    except ValueError as e:
        raise d.fail(str(e)) from None

    lat, lon = grid_nodes(region, step)
    LON, LAT = np.meshgrid(lon, lat)
    inside = _area_mask(d, LON.ravel(), LAT.ravel())
    d.done()

    epochs = None
    if when is not None:
        epochs = timescale.earth_orientation(when.eop_file).epochs(when.utc)
    sats, tables, fixed_sats = [], [], []
    raw = top.get("candidate_satellite", [])
    if not isinstance(raw, list) or not raw:
        raise ValueError(f"{origin.prefix}a design needs one or more [[candidate_satellite]] "
                         f"tables")
    for i, tbl in enumerate(raw):
        t = Table(tbl, f"[[candidate_satellite]] {i + 1}", origin)
        fixed = t.flag("fixed", False)
        if t.has("tle_file") and not t.has("tle_name"):
            found = _catalogue(t)
        else:
            sat = read_satellite(t, when is not None)
            table = {k: v for k, v in tbl.items() if k != "fixed"}
            table.setdefault("name", sat.name)
            found = [(sat.name, sat, table)]
        t.done()
        for nm, sat, table in found:
            try:
                states = (np.asarray(sat.source.states(epochs), dtype=float)
                          if epochs is not None else np.asarray(sat.state, dtype=float)[None])
            except ValueError as e:
                raise ValueError(f"{origin.prefix}{t.where} ({nm}): {e}") from None
            if fixed:
                fixed_sats.append(len(sats))
            sats.append((nm, states))
            tables.append(table)
    names = [n for n, _ in sats]
    dup = next((n for n in names if names.count(n) > 1), None)
    if dup is not None:
        raise ValueError(f"{origin.prefix}two candidate satellites are named {dup!r}")
    refs, fixed_refs = _places(top, "candidate_reference", _reference)
    recs, fixed_recs = _places(top, "candidate_receiver", _receiver)
    top.done()
    cand = design.Candidates(tuple(sats), tuple(refs), tuple(recs))
    fixed = design.Fixed(tuple(fixed_sats), tuple(fixed_refs), tuple(fixed_recs))
    try:
        problem = design.Problem(cand, choose, pattern, objective, LON.ravel()[inside],
                                 LAT.ravel()[inside], mask, 1 if epochs is None else len(epochs),
                                 fixed)
    except ValueError as e:
        raise ValueError(f"{origin.prefix}[design] {e}") from None
    return DesignScenario(name, title, source, problem, region, step, when, mask, method,
                          tables, data)


def load_design(path: str | Path) -> DesignScenario:
    """A design document from a file (paths in it taken from its folder)."""
    p = Path(path)
    if not p.is_file():
        raise ValueError(f"design file {str(p)!r} does not exist")
    return read_design(p.read_text(encoding="utf-8"), str(p), p.parent)
