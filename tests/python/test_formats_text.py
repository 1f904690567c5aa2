"""CSV and ESRI ASCII grid: the text of a plain point-by-point writer, byte for byte."""
import numpy as np
import pytest

from formats_fixtures import library_axes, maps, tool, value_at
from quorvane.checks import axis_text
from quorvane.formats.asc import write_ascii_grid
from quorvane.formats.csv import write_csv


def reference_csv(lat, lon, values, path):
    """The table point by point: the axes as files print them (9 decimals, within
    [-180, 180] and +-90), the values in 17 digits as NumPy's savetxt writes them."""
    lat_t, lon_t = axis_text(lat, lat=True), axis_text(lon)
    with open(path, "w", encoding="ascii") as f:
        f.write("lat_deg,lon_deg,gdop_m\n")
        for i, y in enumerate(lat_t):
            for j, x in enumerate(lon_t):
                f.write(f"{y},{x},{'%.17g' % values[i, j]}\n")


def reference_asc(lat, lon, values, step, path):
    """The ESRI ASCII grid written plainly, the corner node as files print axes."""
    v = values
    if lat.shape[0] > 1 and lat[0] < lat[-1]:
        lat, v = lat[::-1], v[::-1, :]
    if lon.shape[0] > 1 and lon[0] > lon[-1]:
        lon, v = lon[::-1], v[:, ::-1]
    v = np.where(np.isfinite(v), v, -9999.0)
    with open(path, "w", encoding="ascii") as f:
        f.write(f"ncols {lon.shape[0]}\nnrows {lat.shape[0]}\n")
        f.write(f"xllcenter {axis_text(lon[:1])[0]}\n"
                f"yllcenter {axis_text(lat[-1:], lat=True)[0]}\n")
        f.write(f"cellsize {abs(step)!r}\nNODATA_value {-9999.0:g}\n")
        np.savetxt(f, v, fmt="%.10g", delimiter=" ")


def _awkward():
    """Values whose text is hard to get right: -0, subnormal, inf, huge, tiny, NaN."""
    lat, lon = library_axes(-0.2, 0.2, 179.5, 180.5, 0.01)
    rng = np.random.default_rng(7)
    v = rng.lognormal(7.0, 2.0, (lat.size, lon.size))
    special = [-0.0, 0.0, 5e-324, np.inf, -np.inf, np.nan, 1e308, 1.0 / 3.0, 123456789012345678.0]
    v.flat[:len(special)] = special
    return ("awkward", lat, lon, v, 0.01)


CASES = maps() + [_awkward(), ("one node", np.array([45.0]), np.array([2.0]),
                               np.array([[812.5]]), 0.1)]


@pytest.mark.parametrize("name,lat,lon,values,step", CASES, ids=[c[0] for c in CASES])
def test_csv_and_asc_are_the_former_text_byte_for_byte(tmp_path, name, lat, lon, values, step):
    reference_csv(lat, lon, values, tmp_path / "want.csv")
    seen = []
    write_csv(tmp_path / "got.csv", lat, lon, values, progress=lambda d, t: seen.append((d, t)))
    assert (tmp_path / "got.csv").read_bytes() == (tmp_path / "want.csv").read_bytes()
    assert seen[-1] == (lat.size, lat.size)

    reference_asc(lat, lon, values, step, tmp_path / "want.asc")
    asc, prj, aux = write_ascii_grid(tmp_path / "got.asc", lat, lon, values, step)
    assert asc.read_bytes() == (tmp_path / "want.asc").read_bytes()
    assert prj == tmp_path / "got.prj" and "WGS_1984" in prj.read_text()
    assert aux == tmp_path / "got.asc.aux.xml"


@pytest.mark.parametrize("workers", [1, 3])
def test_csv_in_blocks_and_worker_processes_is_the_same_text(tmp_path, monkeypatch, workers):
    import quorvane.formats.csv as csv_mod
    monkeypatch.setattr(csv_mod, "_CHUNK_BYTES", 64 * 1024)
    name, lat, lon, values, step = _awkward()
    seen = []
    write_csv(tmp_path / "p.csv", lat, lon, values, progress=lambda d, t: seen.append(d),
              workers=workers)
    assert len(seen) > 3 and seen == sorted(seen) and seen[-1] == lat.size
    reference_csv(lat, lon, values, tmp_path / "want.csv")
    assert (tmp_path / "p.csv").read_bytes() == (tmp_path / "want.csv").read_bytes()


def test_asc_nodes_read_back_in_gdal(tmp_path):
    name, lat, lon, values, step = maps()[1]
    asc, _, _ = write_ascii_grid(tmp_path / "my.scenario.v2.asc", lat, lon, values, step,
                                 units="minutes", description="time of the best GDOP")
    for i, j in [(7, 11), (20, 18), (0, 0), (-1, -1)]:
        want = -9999.0 if np.isnan(values[i, j]) else float(f"{values[i, j]:.10g}")
        assert value_at(asc, lon[j], lat[i]) == pytest.approx(want, rel=1e-6)  # float32 band
    info = tool("gdalinfo", str(asc))
    assert "WGS 84" in info
    # The unit and what the values are travel in the sidecar GDAL reads with the grid.
    assert "Unit Type: minutes" in info and "Description = time of the best GDOP" in info


def test_asc_needs_its_extension(tmp_path):
    name, lat, lon, values, step = maps()[0]
    with pytest.raises(ValueError, match=r"\.asc"):
        write_ascii_grid(tmp_path / "grid.txt", lat, lon, values, step)


def _series_table_inputs(epochs=5, rows=9, cols=11, sight=True):
    """A small series and its statistics with every kind of cell: -0, subnormal, inf, NaN,
    a node without a best epoch."""
    from quorvane import series
    rng = np.random.default_rng(11)
    v = rng.lognormal(7.0, 2.0, (epochs, rows, cols))
    v[rng.random(v.shape) < 0.2] = np.nan
    v[:, 0, 0] = np.nan
    v[0, 1, :4] = [-0.0, 5e-324, np.inf, 1.0 / 3.0]
    visible = ~np.isnan(v) if sight else None
    with np.errstate(invalid="ignore"):  # the 95th percentile next to inf
        stats = series.node_statistics(v, 900.0, visible)
    stats["coverage"][2, :3] = [-0.0, 0.0, np.nan]  # values a table of distinct ones must keep
    class Window:  # what the table takes of a GdopSeries
        values, lat, lon = v, np.linspace(-1.0, 1.0, rows), np.linspace(179.0, 181.0, cols)

        def __len__(self):
            return epochs

        def label(self, k):
            return f"2026-12-23T00:{10 * k:02d}:00Z"
    return Window(), stats, epochs


def _reference_statistics_csv(gs, stats, epochs, path):
    """The statistics table line by line, every number in %.17g."""
    keys = ["min", "median", "p95", "max", "coverage"]
    head = "lat_deg,lon_deg,gdop_min_m,gdop_median_m,gdop_p95_m,gdop_max_m,coverage"
    head += ",epochs_in_sight" if "in_sight" in stats else ""
    with open(path, "w", encoding="ascii") as f:
        f.write(head + ",best_time_utc\n")
        for i, y in enumerate(gs.lat):
            for j, x in enumerate(gs.lon):
                cells = ["%.17g" % c for c in [y, x] + [stats[k][i, j] for k in keys]]
                if "in_sight" in stats:
                    cells.append("%d" % stats["in_sight"][i, j])
                b = stats["best"][i, j]
                f.write(",".join(cells + [gs.label(b) if b >= 0 else ""]) + "\n")


@pytest.mark.parametrize("workers, sight", [(1, True), (3, True), (None, False)])
def test_statistics_table_in_worker_processes_is_the_same_text(tmp_path, monkeypatch,
                                                               workers, sight):
    import quorvane.formats.csv as csv_mod
    from quorvane.formats.csv import write_statistics_csv
    monkeypatch.setattr(csv_mod, "_STATISTICS_LINES", 7)  # blocks that end inside a row
    gs, stats, epochs = _series_table_inputs(sight=sight)
    _reference_statistics_csv(gs, stats, epochs, tmp_path / "want.csv")
    write_statistics_csv(gs, stats, tmp_path / "got.csv", workers=workers)
    assert (tmp_path / "got.csv").read_bytes() == (tmp_path / "want.csv").read_bytes()
