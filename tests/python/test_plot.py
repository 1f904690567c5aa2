"""The pictures show what their legends say: read back pixel by pixel."""
import dataclasses
import math
import re

import numpy as np
import pytest
from matplotlib import image
from matplotlib.colors import to_rgb

import quorvane as qv
from quorvane import plot
from conftest import BASE

GREY = np.array(to_rgb(plot.NO_VALUE_COLOUR)) * 255
PINK = np.array(to_rgb(plot.ELLIPSE_COLOUR)) * 255


def _render(fig, path):
    """The figure as RGB pixels (0-255) and a function from (lon, lat) to
    (row, column) of those pixels."""
    fig.canvas.draw()  # the aspect and the layout are final only once drawn
    fig.savefig(str(path), dpi=fig.dpi)
    rgb = image.imread(str(path))[:, :, :3] * 255.0
    ax = fig.axes[0]

    def pixel(lon, lat):
        x, y = ax.transData.transform((lon, lat))
        return rgb.shape[0] - y, x

    return rgb, pixel


def _patch(rgb, row, col, half=6):
    """Median colour of a small square: robust to a grid or contour line."""
    r, c = int(round(row)), int(round(col))
    return np.median(rgb[r - half:r + half + 1, c - half:c + half + 1].reshape(-1, 3), axis=0)


def _legend(fig):
    leg = fig.axes[0].get_legend()
    return [t.get_text() for t in leg.get_texts()] if leg else []


# Open sea south of Greenland: no coastline, no station, no satellite in view.
SEA = dict(BASE["2DFO"], region=(60.0, 62.0, -30.0, -28.0), step=1.0)


@pytest.mark.parametrize("lat_order", [1, -1], ids=["lat-ascending", "lat-descending"])
@pytest.mark.parametrize("lon_order", [1, -1], ids=["lon-ascending", "lon-descending"])
def test_no_value_node_shows_in_its_own_corner(tmp_path, lat_order, lon_order):
    m = qv.gdop_map("2DFO", **SEA)
    assert m.shape == (3, 3)
    values = np.array(m.values[::lat_order, ::lon_order])
    values[0, 2] = np.nan  # at lat[0], lon[2] of the axes as the map gives them
    m = dataclasses.replace(m, lat=m.lat[::lat_order].copy(), lon=m.lon[::lon_order].copy(),
                            values=values)
    fig = plot.plot_map(m)
    assert _legend(fig) == ["no value: degenerate geometry"]  # open sea: no coastline
    rgb, pixel = _render(fig, tmp_path / "map.png")

    def colour(i, j):
        # Inside node (i, j)'s cell, a quarter step toward the middle node:
        # a corner node's cell is a quarter inside the axes.
        lon = m.lon[j] + 0.25 * (m.lon[1] - m.lon[j])
        lat = m.lat[i] + 0.25 * (m.lat[1] - m.lat[i])
        return _patch(rgb, *pixel(lon, lat))

    np.testing.assert_allclose(colour(0, 2), GREY, atol=2)
    for i, j in [(0, 0), (2, 2), (2, 0), (1, 1), (0, 1), (1, 2)]:
        assert np.abs(colour(i, j) - GREY).max() > 20, (i, j)


def _ellipse_pixels(rgb, centre, radius):
    """Rows and columns of the ellipse's colour within radius pixels of centre."""
    rows, cols = np.nonzero(np.abs(rgb - PINK).max(axis=2) < 40)
    near = np.hypot(rows - centre[0], cols - centre[1]) <= radius
    return rows[near], cols[near]


@pytest.mark.parametrize("region,stated", [
    pytest.param((38.2, 39.2, -9.9, -8.4), "to scale", id="small-region"),
    pytest.param((20.0, 60.0, -20.0, 30.0), "magnified", id="large-region"),
])
def test_ellipse_on_a_map_has_the_stated_magnification(tmp_path, region, stated):
    scn = qv.load_scenario("geo-dtfo-europe")
    lisbon = next(t for t in scn.targets if t.name == "Lisbon")
    e = scn.error_ellipse(lisbon)
    fig = plot.plot_map(scn.gdop_map(step=0.1 if stated == "to scale" else 2.0, region=region),
                        scenario=scn, ellipses=[e])
    label = next(t for t in _legend(fig) if "error ellipse" in t)
    assert stated in label
    mag = int(re.search(r"magnified ×(\d+)", label).group(1)) if stated == "magnified" else 1
    rgb, pixel = _render(fig, tmp_path / "map.png")
    # Where the contour, magnified as stated, lands: its extremes in pixels.
    tx, ty = e.target
    ring = np.array([pixel(tx + mag * (x - tx), ty + mag * (y - ty)) for x, y in zip(*e.ring())])
    centre = pixel(tx, ty)
    size = np.ptp(ring, axis=0)
    assert size.max() > 40  # large enough to measure to a few pixels
    rows, cols = _ellipse_pixels(rgb, centre, 0.75 * size.max() + 5)
    # The line is ~2 px wide: its outer pixels lie a pixel or two outside the curve.
    assert abs(np.ptp(rows) - size[0]) <= 4 and abs(np.ptp(cols) - size[1]) <= 4
    assert abs((rows.min() + rows.max()) / 2 - (ring[:, 0].min() + ring[:, 0].max()) / 2) <= 2
    assert abs((cols.min() + cols.max()) / 2 - (ring[:, 1].min() + ring[:, 1].max()) / 2) <= 2


def _ellipses(kind):
    kw = dict(BASE["2X1D"], probability=0.95)
    inside = qv.error_ellipse("2X1D", target=(12.0, 48.0), **kw)
    at_station = qv.error_ellipse("2X1D", target=BASE["2X1D"]["station"][:2], **kw)
    outside = qv.error_ellipse("2X1D", target=(30.0, 20.0), **kw)
    assert inside.drawable and not at_station.drawable and outside.drawable
    return {"inside": [inside], "degenerate": [at_station], "outside-the-map": [outside],
            "degenerate-and-outside": [at_station, outside],
            "one-of-three": [outside, inside, at_station]}[kind]


@pytest.mark.parametrize("kind,claimed", [
    ("inside", True), ("degenerate", False), ("outside-the-map", False),
    ("degenerate-and-outside", False), ("one-of-three", True),
])
def test_map_legend_claims_an_ellipse_only_where_one_is_drawn(tmp_path, kind, claimed):
    m = qv.gdop_map("2X1D", region=(44.0, 52.0, 6.0, 16.0), step=0.5, **BASE["2X1D"])
    fig = plot.plot_map(m, ellipses=_ellipses(kind))
    # The station is on this map, the reference station (-5, 40) is not.
    assert "ground station" in _legend(fig) and "reference station" not in _legend(fig)
    labels = [t for t in _legend(fig) if "error ellipse" in t]
    assert labels == (["95 % error ellipse, magnified ×" + labels[0].split("×")[-1]]
                      if claimed else [])
    rgb, pixel = _render(fig, tmp_path / "map.png")
    # Pink on the map away from the legend: an ellipse really drawn.
    leg = fig.axes[0].get_legend().get_window_extent()
    rows, cols = _ellipse_pixels(rgb, pixel(12.0, 48.0), 1e9)
    outside_legend = ~((cols >= leg.x0) & (cols <= leg.x1)
                       & (rgb.shape[0] - rows >= leg.y0) & (rgb.shape[0] - rows <= leg.y1))
    assert bool(np.any(outside_legend)) == claimed


def test_ellipse_picture_states_the_probability_of_its_axes():
    scn = qv.load_scenario("geo-dtfo-europe")
    e = scn.error_ellipse(scn.targets[0], 0.95)
    fig = plot.plot_ellipse(e, name=scn.targets[0].name)
    labels = _legend(fig)
    assert labels[0] == "95 % error ellipse"
    major = next(line for line in fig.axes[0].get_lines()
                 if line.get_label().startswith("semi-major"))
    assert major.get_label() == f"semi-major (95 %) {e.semi_major / 1e3:.3g} km"
    assert any(t.startswith("semi-minor (95 %) ") for t in labels)
    # The line so labelled is the contour's major axis: its half-length (on
    # the local ellipsoid radii) is semi_major, ~0.5 % (the picture converts
    # with a sphere), and 2.45 times sigma_major.
    (x0, x1), (y0, y1) = major.get_xdata(), major.get_ydata()
    lat = math.radians(e.target[1])
    a, e2 = 6378137.4, 0.006694380069977785
    w = math.sqrt(1 - e2 * math.sin(lat) ** 2)
    east = math.radians(x1 - x0) / 2 * a / w * math.cos(lat)
    north = math.radians(y1 - y0) / 2 * a * (1 - e2) / w ** 3
    assert math.hypot(east, north) == pytest.approx(e.semi_major, rel=0.01)


def test_degenerate_ellipse_picture_claims_no_ellipse():
    e = qv.error_ellipse("2X1D", target=BASE["2X1D"]["station"][:2], probability=0.95,
                         **BASE["2X1D"])
    fig = plot.plot_ellipse(e, name="station")
    assert _legend(fig) == ["target"]
    texts = [t.get_text() for t in fig.axes[0].texts]
    assert "degenerate geometry: no ellipse here" in texts


@pytest.mark.parametrize("descending", [False, True], ids=["ascending", "descending"])
def test_a_map_finer_than_the_figure_is_drawn_from_block_maxima(tmp_path, descending):
    # 2667 x 2667 nodes, more than the figure's 1100 pixels a side: the image
    # holds blocks of 3 x 3 nodes, each their maximum, so a one-node spike
    # still shows; the colour bar says so, and the pixels sit where the
    # nodes are.
    scn = qv.load_scenario("geo-2x1d-europe")
    step = -0.03 if descending else 0.03
    region = (70.0, -10.0, 50.0, -30.0) if descending else None
    gmap = scn.gdop_map(step=step, region=region)
    values = np.array(gmap.values)
    i, j = np.unravel_index(np.nanargmin(values), values.shape)
    values[i, j] = 9.0e6  # a spike where the map is at its best
    fig = plot.plot_map(dataclasses.replace(gmap, values=values))
    mesh = fig.axes[0].images[0]
    shown = mesh.get_array()
    width, height = fig.get_size_inches() * fig.dpi
    assert shown.shape[0] <= height and shown.shape[1] <= width
    assert shown.shape == (-(-values.shape[0] // 3), -(-values.shape[1] // 3))
    label = fig.axes[0].child_axes[0].get_ylabel()
    assert label == "GDOP (m), maximum over 3 × 3 nodes per pixel"
    # The spike's pixel holds the spike's node.
    x0, x1, y0, y1 = mesh.get_extent()
    r = int((gmap.lat[i] - y0) / (y1 - y0) * shown.shape[0])
    c = int((gmap.lon[j] - x0) / (x1 - x0) * shown.shape[1])
    assert shown[r, c] == 9.0e6
    # Half a step beyond the outer nodes (degrees; 2667 nodes fill 889 blocks).
    assert x0 == pytest.approx(gmap.lon.min() - 0.015, abs=1e-9)
    assert y0 == pytest.approx(gmap.lat.min() - 0.015, abs=1e-9)
    assert x1 == pytest.approx(gmap.lon.max() + 0.015, abs=1e-9)


def test_a_map_within_the_figure_keeps_every_node():
    scn = qv.load_scenario("geo-2x1d-europe")
    gmap = scn.gdop_map(step=0.25)
    fig = plot.plot_map(gmap)
    assert fig.axes[0].images[0].get_array().shape == gmap.shape
    assert fig.axes[0].child_axes[0].get_ylabel() == "GDOP (m)"
