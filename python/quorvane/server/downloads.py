"""The files the page offers for download, one entry per format.

A writer takes the scenario, its document and the request's grid and
returns the file's bytes; the page lists what ``FORMATS`` holds. The map's
files are the command line's (:data:`quorvane.products.MAP_FORMATS`, the
same writers from the same ``MapOutput``), each written into a temporary
folder of the server's own, whose file is read back and sent. A signal map
(the request's ``product``) is the file `quorvane map --signal` writes, in
the formats that carry its unit (``signal_maps`` of a format).
"""
from __future__ import annotations

import re
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np

from ..formats.geojson import DEFAULT_LEVELS_M
from ..products import MAP_FORMATS, MapOutput
from . import compute, documents, render

# The map formats the page offers, in its order.
PLANNER_MAP_FORMATS = ("png", "tif", "geojson", "kmz")


@dataclass(frozen=True)
class Format:
    id: str
    label: str
    media_type: str
    suffix: str
    write: Callable[..., bytes]
    signal_maps: bool = False  # also a signal-driven scenario's signal maps


def _toml(scn, document, req) -> bytes:
    return documents.to_toml(document).encode("utf-8")


def _written(name: str, write: Callable[[Path], object]) -> bytes:
    """The bytes a writer puts in a file of this name, in a folder of the server's own
    making that is gone afterwards: no client names a path."""
    with tempfile.TemporaryDirectory(prefix="quorvane-") as d:
        path = Path(d) / name
        write(path)
        return path.read_bytes()


def isoline_levels(values: np.ndarray) -> tuple[float, ...]:
    """The levels the page draws: round values across the colour range (metres)."""
    finite = values[np.isfinite(values) & (values > 0.0)]
    if not finite.size:
        return DEFAULT_LEVELS_M
    return tuple(render.ticks(*render.colour_range(finite)))


def map_output(scn, req) -> MapOutput:
    """What the map's writers write from, for the request's grid: the scenario's map
    with its targets' ellipses and the page's isolines."""
    reg, step = compute.grid(scn, req.region, req.step_deg, req.nodes)
    gmap = compute.gdop_map(scn, reg, step)
    return MapOutput(scn, gmap, True, isolines=isoline_levels(gmap.values))


def _map_file(fmt_id: str) -> Callable[..., bytes]:
    fmt = MAP_FORMATS[fmt_id]

    def write(scn, document, req) -> bytes:
        product = compute.checked_product(scn, getattr(req, "product", None))
        if product != compute.GDOP["id"]:
            return _signal_file(scn, req, fmt_id, product)
        out = map_output(scn, req)
        return _written("map" + fmt.suffixes[0], lambda path: fmt.write(out, path))
    return write


def _signal_file(scn, req, fmt_id: str, product: str) -> bytes:
    """A signal map's file, as `quorvane map --signal` writes it (NAME-output-snr, ...)."""
    from ..cli import signal_maps
    if fmt_id not in signal_maps.SIGNAL_FORMATS:
        raise compute.FieldError(("body", "product"), f"the signal maps are written as "
                                                      f"{', '.join(signal_maps.SIGNAL_FORMATS)} "
                                                      f"only, not {fmt_id}, whose legends are "
                                                      f"GDOP's")
    reg, step = compute.grid(scn, req.region, req.step_deg, req.nodes)
    gmap = compute.gdop_map(scn, reg, step)
    _, values, layer = compute.signal_grid(scn, gmap, product)
    return _written("map" + MAP_FORMATS[fmt_id].suffixes[0],
                    lambda path: signal_maps.write_signal_file(scn, gmap, layer, values, fmt_id,
                                                               path))


def _signal_formats() -> tuple[str, ...]:
    from ..cli.signal_maps import SIGNAL_FORMATS
    return SIGNAL_FORMATS


FORMATS = {f.id: f for f in (
    Format("toml", "scenario (TOML)", "application/toml", ".toml", _toml),
    *(Format(k, MAP_FORMATS[k].label, MAP_FORMATS[k].media_type, MAP_FORMATS[k].suffixes[0],
             _map_file(k), k in _signal_formats()) for k in PLANNER_MAP_FORMATS),
)}


def filename(scenario_name: str, fmt: Format) -> str:
    """A safe file name from the scenario's name."""
    stem = re.sub(r"[^A-Za-z0-9_.-]+", "-", scenario_name).strip("-.") or "scenario"
    return stem[:80] + fmt.suffix
