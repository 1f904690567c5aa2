"""The files the page offers for download, one entry per format.

A writer takes the scenario, its document and the request's grid and
returns the file's bytes; the page lists what ``FORMATS`` holds, so a new
format (GeoTIFF, GeoJSON, KML from the GIS writers) is one more entry here.
"""
from __future__ import annotations

import re
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from .. import plot
from . import compute, documents


@dataclass(frozen=True)
class Format:
    id: str
    label: str
    media_type: str
    suffix: str
    write: Callable[..., bytes]


def _toml(scn, document, req) -> bytes:
    return documents.to_toml(document).encode("utf-8")


def _png(scn, document, req) -> bytes:
    reg, step = compute.grid(scn, req.region, req.step_deg, req.nodes)
    gmap = compute.gdop_map(scn, reg, step)
    ellipses = scn.error_ellipses() if scn.targets else None
    fig = plot.plot_map(gmap, scenario=scn, ellipses=ellipses)
    with tempfile.TemporaryDirectory(prefix="quorvane-") as d:
        path = Path(d) / "map.png"
        plot.save(fig, path)
        return path.read_bytes()


FORMATS = {f.id: f for f in (
    Format("toml", "scenario (TOML)", "application/toml", ".toml", _toml),
    Format("png", "map picture (PNG)", "image/png", ".png", _png),
)}


def filename(scenario_name: str, fmt: Format) -> str:
    """A safe file name from the scenario's name."""
    stem = re.sub(r"[^A-Za-z0-9_.-]+", "-", scenario_name).strip("-.") or "scenario"
    return stem[:80] + fmt.suffix
