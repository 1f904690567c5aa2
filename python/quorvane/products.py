"""The map's products: one entry of ``MAP_FORMATS`` per file format, each
written by its module of :mod:`quorvane.formats` from a ``MapOutput``.

The command line and the planner's downloads write through this one table,
so a file is the same whichever wrote it: the same ellipses (out of sight
ones with their note), the same places, the same metadata.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from . import blocks
from .features import ellipse_shape, scenario_points
from .formats.atomic import atomic_path
from .formats.names import OutputNames
from .results import ErrorEllipse, GdopMap
from .scenario import Scenario

__all__ = ["MapOutput", "MapFormat", "MAP_FORMATS", "DEFAULT_FORMATS", "png_metadata",
           "save_png"]


def save_png(fig, path: Path, metadata: dict | None = None) -> None:
    """A figure as a PNG file, written whole or not at all."""
    from . import plot
    with atomic_path(path) as tmp:
        plot.save(fig, tmp, metadata=metadata)


@dataclass
class MapOutput:
    """What the map's file formats write from."""
    scenario: Scenario
    gmap: GdopMap
    draw_ellipses: bool
    tif_dtype: str = "float32"
    isolines: tuple[float, ...] | None = None  # None: the map's own round levels
    _ellipses: list | None = field(default=None, repr=False)

    def ellipses(self) -> list[ErrorEllipse] | None:
        """The targets' ellipses to draw on the map (None when left off)."""
        if not (self.draw_ellipses and self.scenario.targets):
            return None
        if self._ellipses is None:
            self._ellipses = self.scenario.error_ellipses()
        return self._ellipses

    def shapes(self) -> list:
        """The ellipses as the vector writers take them."""
        return [ellipse_shape(e, t.name)
                for e, t in zip(self.ellipses() or [], self.scenario.targets)]

    def metadata(self) -> dict:
        scn = self.scenario
        return {"configuration": scn.configuration, "title": scn.title, "units": "m",
                "scenario": scn.name, "elevation_mask_deg": self.gmap.elevation_mask_deg}

    @property
    def step(self) -> float:
        return float(self.gmap.inputs["step"])


@dataclass(frozen=True)
class MapFormat:
    """A file format of the map: the suffixes of the files it writes beside
    each other (appended to the name; the first is the path write is given),
    its writer, and for a format of one file its label and media type as a
    download."""
    suffixes: tuple[str, ...]
    help: str
    write: Callable[[MapOutput, Path], None]
    label: str = ""
    media_type: str = ""

    def paths(self, names: OutputNames, *parts: str) -> list[Path]:
        """This format's files for the name parts, claimed in the run's names."""
        return [names.path(s, *parts) for s in self.suffixes]


def _write_map_png(o: MapOutput, path: Path) -> None:
    from . import plot
    save_png(plot.plot_map(o.gmap, scenario=o.scenario, ellipses=o.ellipses()), path,
              metadata=png_metadata(o.scenario))


def png_metadata(scn: Scenario) -> dict | None:
    """The Earth-orientation statement of a scenario in time, for a PNG's Description."""
    statement = scn.eop_statement() if scn.time is not None else None
    return {"Description": statement} if statement else None


def _progress(path: Path, points: int):
    """A progress callback(done, total) on stderr for a large text file, and its closer."""
    if points < blocks.PROGRESS_POINTS:
        return None, lambda: None
    bar, shown = None, [0]

    def step(done: int, total: int) -> None:
        nonlocal bar
        if bar is None:
            bar = blocks.Progress(total, f"writing {path.name}")
        bar.step(done - shown[0])
        shown[0] = done

    return step, lambda: bar is not None and bar.close()


def _write_text_grid(write):
    def run(o: MapOutput, path: Path) -> None:
        step, close = _progress(path, o.gmap.values.size)
        try:
            write(o, path, step)
        finally:
            close()
    return run


def _write_tif(o: MapOutput, path: Path) -> None:
    from .formats.geotiff import write_geotiff
    g = o.gmap
    write_geotiff(path, g.lat, g.lon, g.values, o.metadata(), step=o.step, dtype=o.tif_dtype)


def _write_nc(o: MapOutput, path: Path) -> None:
    from .formats.netcdf import write_netcdf
    write_netcdf(path, o.gmap.lat, o.gmap.lon, o.gmap.values, o.metadata())


def _write_kml(o: MapOutput, path: Path) -> None:
    from .formats.kml import write_kml
    g = o.gmap
    write_kml(path, g.lat, g.lon, g.values, o.metadata(), ellipses=o.shapes(),
              points=scenario_points(o.scenario), step=o.step)


def _write_geojson(o: MapOutput, path: Path) -> None:
    from .formats.geojson import isoline_features, write_geojson
    g = o.gmap
    write_geojson(path, isoline_features(g.lat, g.lon, g.values, o.isolines), o.metadata(),
                  ellipses=o.shapes(), points=scenario_points(o.scenario))


def _write_csv(o: MapOutput, path: Path, progress) -> None:
    from .formats.csv import write_csv
    write_csv(path, o.gmap.lat, o.gmap.lon, o.gmap.values, progress=progress)


def _write_asc(o: MapOutput, path: Path, progress) -> None:
    from .formats.asc import write_ascii_grid
    write_ascii_grid(path, o.gmap.lat, o.gmap.lon, o.gmap.values, o.step, progress=progress)


MAP_FORMATS: dict[str, MapFormat] = {
    "png": MapFormat((".png",), "picture (from the map reduced to its pixels: each pixel "
                     "the largest GDOP of its nodes)", _write_map_png,
                     "map picture (PNG)", "image/png"),
    "tif": MapFormat((".tif",), "Cloud-Optimised GeoTIFF (--tif-dtype)", _write_tif,
                     "map (GeoTIFF)", "image/tiff"),
    "nc": MapFormat((".nc",), "NetCDF-CF", _write_nc, "map (NetCDF-CF)", "application/x-netcdf"),
    "kml": MapFormat((".kml", "-overlay.png", "-legend.png"),
                     "KML with its overlay and legend images beside it", _write_kml),
    "kmz": MapFormat((".kmz",), "KMZ for Google Earth (map, ellipses, places)", _write_kml,
                     "map for Google Earth (KMZ)", "application/vnd.google-earth.kmz"),
    "geojson": MapFormat((".geojson",), "isolines (--isolines), ellipses and places",
                         _write_geojson, "isolines, ellipses, points (GeoJSON)",
                         "application/geo+json"),
    "csv": MapFormat((".csv",), "table lat_deg, lon_deg, gdop_m (large: on request only)",
                     _write_text_grid(_write_csv), "map as a table (CSV)", "text/csv"),
    "asc": MapFormat((".asc", ".prj", ".asc.aux.xml"),
                     "ESRI ASCII grid with its .prj and its unit in .asc.aux.xml",
                     _write_text_grid(_write_asc)),
}

DEFAULT_FORMATS = ("png", "tif")
