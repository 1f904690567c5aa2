"""GeoTIFF (COG) and NetCDF-CF read back by GDAL's tools and by xarray."""
import json

import numpy as np
import pytest
import xarray as xr

from conftest import assert_bit_equal
from formats_fixtures import METADATA, maps, tool, value_at
from quorvane.formats.cf import EARTH_A, EARTH_E2, gdop_dataset
from quorvane.formats.geotiff import write_geotiff
from quorvane.formats.netcdf import write_netcdf

MAPS = maps()
# Nodes sampled: corners (one without a value), the spike, an interior node.
NODES = [(0, 0), (0, -1), (-1, 0), (-1, -1), (20, 18), (7, 11)]


def _same_as_printed(got: float, want: float, digits: int) -> bool:
    # gdallocationinfo prints 15 significant digits; NaN where the map has none.
    if np.isnan(want):
        return np.isnan(got)
    return got == float(f"{want:.{digits}g}")


@pytest.mark.parametrize("name,lat,lon,values,step", MAPS, ids=[m[0] for m in MAPS])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_geotiff_nodes_read_back_at_their_positions(tmp_path, name, lat, lon, values, step,
                                                    dtype):
    path = write_geotiff(tmp_path / "m.tif", lat, lon, values, METADATA, dtype=dtype)
    for i, j in NODES:
        want = float(np.asarray(values[i, j], dtype=dtype))
        got = value_at(path, lon[j], lat[i])
        assert _same_as_printed(got, want, 15), (i, j, got, want)
    # A quarter step from a node is still that node's pixel (node = pixel centre).
    i, j = 7, 11
    q = 0.24 * abs(step)
    assert _same_as_printed(value_at(path, lon[j] + q, lat[i] - q),
                            float(np.asarray(values[i, j], dtype=dtype)), 15)

    info = json.loads(tool("gdalinfo", "-json", str(path)))
    assert info["size"] == [lon.size, lat.size]
    band = info["bands"][0]
    assert band["type"] == {"float32": "Float32", "float64": "Float64"}[dtype]
    assert np.isnan(float(band["noDataValue"])) and band.get("unit") == "m"
    gt = info["geoTransform"]
    assert gt[1] > 0 and gt[5] < 0, "rows north-up, columns west to east"
    assert gt[0] == pytest.approx(lon.min() - 0.125, abs=1e-12)  # degrees
    assert gt[3] == pytest.approx(lat.max() + 0.125, abs=1e-12)
    struct = info["metadata"]["IMAGE_STRUCTURE"]
    assert (struct["COMPRESSION"], struct["PREDICTOR"], struct["LAYOUT"]) == ("DEFLATE", "3", "COG")
    assert "EPSG\",4326" in info["coordinateSystem"]["wkt"]
    assert "6378137.4" in info["metadata"][""]["CRS_NOTE"]
    assert info["metadata"][""]["SCENARIO"] == "my.scenario.v2"


def test_geotiff_is_a_valid_cog_with_overviews(tmp_path):
    validate = pytest.importorskip("osgeo_utils.samples.validate_cloud_optimized_geotiff")
    lat = np.linspace(-60.0, 60.0, 1201)
    lon = np.linspace(-180.0, 180.0, 1801)
    L, T = np.meshgrid(lon, lat)
    values = 200.0 + np.hypot(L, T) * 30.0
    values[100:300, 500:900] = np.nan
    path = write_geotiff(tmp_path / "big.tif", lat, lon, values)
    warnings, errors, details = validate.validate(str(path), full_check=True)
    assert errors == [] and warnings == []
    info = json.loads(tool("gdalinfo", "-json", str(path)))
    assert len(info["bands"][0]["overviews"]) >= 2


def test_geotiff_library_crs_states_the_ellipsoid(tmp_path):
    name, lat, lon, values, step = MAPS[0]
    path = write_geotiff(tmp_path / "m.tif", lat, lon, values, crs="library")
    wkt = json.loads(tool("gdalinfo", "-json", str(path)))["coordinateSystem"]["wkt"]
    assert "6378137.4" in wkt and "298.25722" in wkt
    i, j = 7, 11
    assert value_at(path, lon[j], lat[i]) == float(f"{float(np.float32(values[i, j])):.15g}")


@pytest.mark.parametrize("name,lat,lon,values,step", MAPS, ids=[m[0] for m in MAPS])
def test_netcdf_reads_back_bit_identical_with_its_attributes(tmp_path, name, lat, lon, values,
                                                             step):
    path = write_netcdf(tmp_path / "m.nc", lat, lon, values, METADATA)
    with xr.open_dataset(path, decode_cf=True, mask_and_scale=True) as ds:
        assert_bit_equal(ds["gdop"].values, values)
        assert_bit_equal(ds["lat"].values, lat)
        assert_bit_equal(ds["lon"].values, lon)
        assert ds["gdop"].attrs["units"] == "m" and ds["gdop"].attrs["grid_mapping"] == "crs"
        assert ds["lat"].attrs["standard_name"] == "latitude"
        assert ds["lon"].attrs["units"] == "degrees_east"
        crs = ds["crs"].attrs
        assert crs["semi_major_axis"] == EARTH_A
        f = 1.0 / crs["inverse_flattening"]
        assert f * (2.0 - f) == pytest.approx(EARTH_E2, rel=1e-15)
        assert ds.attrs["Conventions"] == "CF-1.8" and ds.attrs["scenario"] == "my.scenario.v2"
    with xr.open_dataset(path, decode_cf=False) as raw:
        for c in ("lat", "lon"):
            assert "_FillValue" not in raw[c].attrs, f"coordinate {c} has a fill value"
    for i, j in NODES:
        assert _same_as_printed(value_at(path, lon[j], lat[i]), float(values[i, j]), 15)
    wkt = json.loads(tool("gdalinfo", "-json", str(path)))["coordinateSystem"]["wkt"]
    assert "6378137.4" in wkt


def test_netcdf_streams_a_dask_map_chunk_by_chunk(tmp_path):
    da = pytest.importorskip("dask.array")
    name, lat, lon, values, step = MAPS[0]
    seen = []

    def record(block):
        seen.append(block.shape)
        return block

    lazy = da.from_array(values, chunks=(8, 19)).map_blocks(record, dtype=np.float64)
    times = np.array(["2027-01-01T00:00", "2027-01-01T00:10"], dtype="datetime64[ns]")
    stack = da.stack([lazy, lazy * 2.0])
    path = write_netcdf(tmp_path / "lazy.nc", lat, lon, stack, METADATA, time=times)
    real = [s for s in seen if np.prod(s) > 1]  # dask's own probes are 0- or 1-sized
    assert real and max(np.prod(s) for s in real) <= 8 * 19
    with xr.open_dataset(path) as ds:
        assert_bit_equal(ds["gdop"].values[0], values)
        assert_bit_equal(ds["gdop"].values[1], values * 2.0)
        assert (ds["time"].values == times).all()
    with xr.open_dataset(path, decode_cf=False) as raw:
        assert "_FillValue" not in raw["time"].attrs


def test_cf_dataset_keeps_a_dask_array_lazy():
    da = pytest.importorskip("dask.array")
    name, lat, lon, values, step = MAPS[0]
    ds = gdop_dataset(lat, lon, da.from_array(values, chunks=10), METADATA)
    assert isinstance(ds["gdop"].data, da.Array)
    assert ds["gdop"].encoding["_FillValue"] != ds["gdop"].encoding["_FillValue"]  # NaN


@pytest.mark.parametrize("bad,message", [
    (dict(values=np.zeros((3, 4))), "expected"),
    (dict(dtype="int16"), "dtype"),
    (dict(crs="EPSG:3857"), "crs"),
])
def test_geotiff_refuses_bad_arguments(tmp_path, bad, message):
    name, lat, lon, values, step = MAPS[0]
    kw = dict(values=values)
    kw.update(bad)
    with pytest.raises(ValueError, match=message):
        write_geotiff(tmp_path / "m.tif", lat, lon, **kw)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("mask", [5.0, None])
def test_every_map_file_names_its_mask_and_what_its_nan_means(tmp_path, mask):
    import rasterio
    from conftest import BASE
    from quorvane import engines
    kw = dict(BASE["2X1D"], region=(-60.0, 60.0, -40.0, 60.0), step=5.0,
              elevation_mask_deg=mask)
    ds = engines.gdop_map_dataset("2X1D", **kw)
    meta = dict(METADATA, elevation_mask_deg=mask)
    nc = write_netcdf(tmp_path / "m.nc", ds.lat.values, ds.lon.values, ds.gdop.values, meta)
    tif = write_geotiff(tmp_path / "m.tif", ds.lat.values, ds.lon.values, ds.gdop.values, meta)
    store = engines.write_zarr(ds, tmp_path / "m.zarr", workers=2)
    with rasterio.open(tif) as src:
        tags = src.tags()
    attrs = [xr.open_dataset(nc).attrs, xr.open_zarr(store).attrs]
    if mask is None:
        assert tags["ELEVATION_MASK_DEG"] == "none"
        assert all("elevation_mask_deg" not in a for a in attrs)
        assert all(a["line_of_sight"].startswith("no elevation mask") for a in attrs)
        assert "no value" in tags["NODATA_MEANING"]
    else:
        assert float(tags["ELEVATION_MASK_DEG"]) == mask
        assert all(a["elevation_mask_deg"] == mask for a in attrs)
        for text in [tags["NODATA_MEANING"]] + [a["line_of_sight"] for a in attrs]:
            assert "5 degrees" in text and "not in sight" in text and "no value" in text
    # The streamed store's values are the in-memory map's, NaN where out of sight.
    assert_bit_equal(xr.open_zarr(store).gdop.values, ds.gdop.values)
    assert mask is None or np.isnan(ds.gdop.values).any()


def test_a_geotiff_written_in_a_process_forked_after_a_threaded_write_finishes(tmp_path):
    # GDAL's compression threads belong to the process that started them: a fork (the
    # series' files are written side by side in forked processes) has the pool's
    # bookkeeping and none of its threads. Run apart, so a hang is a timeout here.
    import os
    import subprocess
    import sys
    code = f"""
import os, sys, numpy as np
from quorvane.formats.geotiff import write_geotiff
lat = np.arange(1500) * 0.01; lon = np.arange(1700) * 0.01
v = np.add.outer(lat, lon) * 1e3
write_geotiff({str(tmp_path / 'parent.tif')!r}, lat, lon, v, threads="ALL_CPUS")
pid = os.fork()
if pid == 0:
    write_geotiff({str(tmp_path / 'child.tif')!r}, lat, lon, v, threads="ALL_CPUS")
    os._exit(0)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""
    import signal
    p = subprocess.Popen([sys.executable, "-c", code], start_new_session=True,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        _, err = p.communicate(timeout=90)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)  # the fork too
        p.communicate()
        pytest.fail("the forked process's GeoTIFF write never finished")
    assert p.returncode == 0, err
    assert (tmp_path / "child.tif").read_bytes() == (tmp_path / "parent.tif").read_bytes()
