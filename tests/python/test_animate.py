"""The animation and the statistics pictures of a window: the gaps (out of sight, no value)
drawn as in every map with their legend entries, in every frame, one palette for all."""
import numpy as np
from matplotlib.colors import to_rgb
from PIL import Image

from quorvane import animate, plot, timescale
from quorvane.timeline import GdopSeries

GEO = 42164172.0


def _window(n=3):
    """A DTFO window over 20 x 30 nodes: the west third out of sight, a band without a
    value in the middle, values rising east."""
    lat, lon = np.linspace(30.0, 50.0, 21), np.linspace(0.0, 30.0, 31)
    values = np.tile(np.geomspace(500.0, 50000.0, lon.size), (n, lat.size, 1))
    visible = np.ones(values.shape, dtype=bool)
    visible[:, :, :10] = False
    values[~visible] = np.nan
    values[:, :, 15:18] = np.nan  # in sight, degenerate
    sat = [GEO * np.cos(np.radians(a)) for a in (10.0, 14.0)]
    states = np.zeros((n, 2, 6))
    states[:, 0, :2] = sat[0], GEO * np.sin(np.radians(10.0))
    states[:, 1, :2] = sat[1], GEO * np.sin(np.radians(14.0))
    time = timescale.window("2026-12-23T00:00:00Z", "2026-12-23T00:20:00Z", 600)[:n]
    return GdopSeries(configuration="DTFO", time=time, lat=lat, lon=lon, values=values,
                      states=states, satellites=("sat1", "sat2"), inputs={"step": 1.0},
                      visible=visible, elevation_mask_deg=0.0)


def _share(rgb: np.ndarray, colour: str, tol: float = 12.0) -> float:
    want = np.array(to_rgb(colour)) * 255.0
    return float(np.mean(np.abs(rgb.astype(float) - want).max(axis=-1) <= tol))


def test_every_frame_draws_out_of_sight_and_no_value_as_the_maps_do(tmp_path):
    gs = _window()
    assert animate.animate_series(gs, tmp_path / "w.gif", "test") == 3
    gif = Image.open(tmp_path / "w.gif")
    palettes = set()
    for k in range(gif.n_frames):
        gif.seek(k)
        rgb = np.asarray(gif.convert("RGB"))
        # A third of the map is out of sight (hatched: mostly its fill), a tenth has no value.
        assert 0.12 < _share(rgb, plot.HIDDEN_COLOUR) < 0.35, k
        assert 0.03 < _share(rgb, plot.NO_VALUE_COLOUR) < 0.15, k
        palettes.add(bytes(gif.getpalette() or b"") or None)
    # One palette (later frames take the first's): a colour means one GDOP in every frame.
    assert len(palettes - {None}) == 1


def test_the_gaps_have_their_legend_entries():
    gs = _window()
    fig = animate.plot_best(gs, np.where(np.isnan(gs.values[0]), -1, 0), "test",
                            in_sight=gs.visible.sum(axis=0))
    labels = [t.get_text() for t in fig.axes[0].get_legend().get_texts()]
    assert labels == ["no line of sight: a satellite below 0° elevation",
                      "no value: degenerate geometry"]
    assert [g.key for g in plot.GAPS] == ["hidden", "too_weak", "no_value"]


def test_isolines_are_left_off_a_field_no_one_can_read():
    # A smooth field keeps its levels; one that changes from node to node keeps none.
    x, y = np.linspace(0, 10, 101), np.linspace(0, 10, 81)
    smooth = np.add.outer(y, x) * 100.0 + 10.0
    noisy = np.random.default_rng(1).lognormal(7.0, 1.0, smooth.shape)
    levels = [100.0, 200.0, 500.0, 1000.0, 2000.0]
    assert plot.readable_levels(x, y, smooth, levels) == levels
    assert plot.readable_levels(x, y, noisy, levels) == []


def test_a_reason_is_one_entry_of_the_gaps_table(monkeypatch):
    # A third reason (a signal too weak) is one more entry: its nodes are its own, not
    # "no value", out of sight keeps precedence, and the legend lists it in its place.
    weak_gap = plot.Gap("weak", "#c994c7", "\\\\\\\\", "no value: signal below the threshold")
    monkeypatch.setattr(plot, "GAPS", (plot.GAPS[0], weak_gap, plot.GAPS[-1]))
    values = np.array([[np.nan, np.nan, np.nan, 5.0]])
    hidden = np.array([[True, False, False, False]])
    weak = np.array([[True, True, False, False]])
    masks = plot.gap_masks(values, hidden, weak=weak)
    assert masks["hidden"].tolist() == [[True, False, False, False]]
    assert masks["weak"].tolist() == [[False, True, False, False]]
    assert masks["no_value"].tolist() == [[False, False, True, False]]
    from matplotlib.figure import Figure
    ax = Figure().add_subplot()
    handles = plot.draw_gaps(ax, masks, 0.0, np.arange(4.0), np.array([0.0]),
                             (0.0, 3.0, 0.0, 0.0), (0.5, 0.5))
    assert [h.get_label() for h in handles] == [
        "no line of sight: a satellite below 0° elevation",
        "no value: signal below the threshold", "no value: degenerate geometry"]


def test_every_frame_draws_a_signal_too_weak_as_the_maps_do(tmp_path):
    # The in-sight nodes without a value east of the degenerate band are too weak at every
    # epoch: drawn in the too-weak gap's colour (dotted), not as "no value".
    gs = _window()
    weak = np.zeros(gs.values.shape[1:], dtype=bool)
    weak[:, 20:] = True
    gs.values[:, :, 20:] = np.nan
    seen = []

    def too_weak(k):
        seen.append(k)
        return weak
    assert animate.animate_series(gs, tmp_path / "w.gif", "test", too_weak=too_weak) == 3
    assert sorted(seen) == [0, 1, 2]
    colour = next(g.colour for g in plot.GAPS if g.key == "too_weak")
    gif = Image.open(tmp_path / "w.gif")
    for k in range(gif.n_frames):
        gif.seek(k)
        rgb = np.asarray(gif.convert("RGB"))
        assert 0.12 < _share(rgb, colour, tol=4.0) < 0.35, k
        assert 0.03 < _share(rgb, plot.NO_VALUE_COLOUR, tol=4.0) < 0.15, k
        assert 0.12 < _share(rgb, plot.HIDDEN_COLOUR) < 0.35, k
    # Without the signal's reason the same nodes are "no value".
    animate.animate_series(gs, tmp_path / "plain.gif", "test")
    rgb = np.asarray(Image.open(tmp_path / "plain.gif").convert("RGB"))
    assert _share(rgb, colour, tol=4.0) < 0.01 and _share(rgb, plot.NO_VALUE_COLOUR) > 0.2


def test_a_series_driven_by_its_signal_takes_each_epochs_too_weak_nodes():
    # The frames of leo-signal-pass take, at each epoch, the nodes the single map at that
    # instant draws as too weak (those in sight: out of sight is drawn first).
    import quorvane as qv
    from quorvane.cli import series as series_cli
    scn = qv.load_scenario("leo-signal-pass")
    gs = scn.gdop_series(step=2.0, epochs=scn.time.utc[::45])
    at = series_cli._too_weak(scn, gs)
    assert series_cli._too_weak(qv.load_scenario("geo-dtfo-day"), gs) is None
    some = 0
    for k in range(len(gs)):
        frozen = scn.at(gs.time[k:k + 1])
        whole = plot.too_weak_at(frozen, gs.lon, gs.lat)
        np.testing.assert_array_equal(at(k), whole & gs.visible[k])
        some += int(at(k).sum())
    assert some > 0


def test_a_long_title_is_broken_into_lines_that_fit_the_frame():
    font = animate._font(100.0)
    text = ("LEO trio at 1000 km over the Balkans, a -11 dBW L-band emitter, sigmas from the "
            "signal  ·  satellites: sat1, sat2, sat3 (◆ sub-points)")
    lines = animate._fit(text, font, 500.0)
    assert len(lines) > 1
    assert all(font.getlength(line) <= 500.0 for line in lines)
    assert " ".join(lines) == text  # every word kept, in order, the spacing too
    assert animate._fit("short", font, 500.0) == ["short"]


def _palette_frames(n: int, size=(600, 500), same=()):
    """n palette pictures of one palette, each a moving block on a gradient; frame k in
    `same` repeats frame k - 1."""
    rng = np.random.default_rng(3)
    palette = [int(c) for c in rng.integers(0, 256, 768)]
    base = (np.add.outer(np.arange(size[1]), np.arange(size[0])) // 7 % 200).astype(np.uint8)
    out = []
    for k in range(n):
        if k in same:
            out.append(out[-1].copy())
            continue
        a = base.copy()
        a[40 + 9 * k:90 + 9 * k, 30 + 13 * k:120 + 13 * k] = 220 + k % 30
        a[5, k] = 255  # a change far from the block: the box spans both
        im = Image.fromarray(a, "P")
        im.putpalette(palette)
        out.append(im)
    return out


def test_the_gif_is_the_very_file_pillow_writes(tmp_path):
    # Frames that all change, repeats (left out, the frame before lasting longer), one
    # distinct frame and pictures too small for the fast path: the same bytes every time.
    from concurrent.futures import ThreadPoolExecutor
    cases = [("changing", _palette_frames(6)),
             ("repeats", _palette_frames(7, same=(1, 2, 5))),
             ("one frame", _palette_frames(4, same=(1, 2, 3))),
             ("small", _palette_frames(3, size=(300, 200)))]
    with ThreadPoolExecutor(3) as pool:
        for name, frames in cases:
            for comment in (b"", "Earth orientation: IERS".encode()):
                pillow, ours = tmp_path / f"{name}-pillow.gif", tmp_path / f"{name}-ours.gif"
                frames[0].save(pillow, format="GIF", save_all=True, append_images=frames[1:],
                               duration=200, loop=0, comment=comment)
                animate.write_gif(ours, frames, 200, 0, comment, pool)
                assert ours.read_bytes() == pillow.read_bytes(), name
    # The repeats merged as Pillow merges them: 7 pictures, 4 frames, the durations summed.
    gif = Image.open(tmp_path / "repeats-ours.gif")
    durations = []
    for k in range(gif.n_frames):
        gif.seek(k)
        durations.append(gif.info["duration"])
    assert durations == [600, 200, 400, 200]


def _old_box(drawer, values, hidden, weak):
    """A frame's box coloured colour by colour, as the frames were once made: the scale's
    colour of each node, then no value, too weak (dotted), out of sight (striped), then the
    layer over the map."""
    from matplotlib.colors import to_rgb as rgb_of

    def rgb(c):
        return np.round(np.array(rgb_of(c)) * 255.0).astype(np.uint8)
    rows, cols = drawer.rows, drawer.cols
    v = values.take(rows, axis=0).take(cols, axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        good = v > 0
        t = (np.log(np.where(good, v * drawer.scale, 1.0).astype(np.float32))
             - drawer.log_lo) / drawer.log_span
    n = drawer.lut.shape[0]
    img = drawer.lut[np.clip((t * n).astype(np.intp), 0, n - 1)]
    img[~good] = rgb(plot.NO_VALUE_COLOUR)
    if weak is not None:
        w = weak.take(rows, axis=0).take(cols, axis=1)
        img[w] = rgb(next(g.colour for g in plot.GAPS if g.key == "too_weak"))
        img[w & drawer.dots] = 0
    if hidden is not None:
        h = hidden.take(rows, axis=0).take(cols, axis=1)
        img[h] = rgb(plot.HIDDEN_COLOUR)
        img[h & drawer.stripe] = 0
    flat = img.reshape(-1, 3)
    at = drawer.over_at
    flat[at] = np.round(flat[at] * drawer.over_keep + drawer.over_rgb).astype(np.uint8)
    return img


def test_a_frames_box_is_coloured_as_colour_by_colour(tmp_path, monkeypatch):
    # Codes per node then colours, for a map with fewer nodes than the box has pixels and
    # for one with more: the pixels of the colour-by-colour drawing, gaps in their order
    # (out of sight over too weak over no value), the layer over the map mixed in.
    drawers = []
    init = animate._Frames.__init__

    def keep(self, *a, **k):
        init(self, *a, **k)
        drawers.append(self)
    monkeypatch.setattr(animate._Frames, "__init__", keep)
    rng = np.random.default_rng(5)
    for shape in ((21, 31), (801, 1201)):
        gs = _window(2)
        lat = np.linspace(30.0, 50.0, shape[0])
        lon = np.linspace(0.0, 30.0, shape[1])
        values = rng.lognormal(8.0, 1.5, (2,) + shape)
        values[:, : shape[0] // 3] = np.nan
        values[:, :, shape[1] // 2:shape[1] // 2 + 3] = 0.0
        visible = np.ones(values.shape, dtype=bool)
        visible[:, :, : shape[1] // 4] = False
        weak = np.zeros(shape, dtype=bool)
        weak[shape[0] // 4:, shape[1] // 5:shape[1] // 2] = True
        gs = GdopSeries(configuration="DTFO", time=gs.time, lat=lat, lon=lon, values=values,
                        states=gs.states, satellites=gs.satellites, inputs=gs.inputs,
                        visible=visible, elevation_mask_deg=0.0)
        animate.animate_series(gs, tmp_path / "b.gif", "test", too_weak=lambda k: weak)
        d = drawers[-1]
        assert (values[0].size < d.rows.size * d.cols.size) == (shape == (21, 31))
        for w in (weak, None):
            got = d.box(values[1], ~visible[1], w).view(np.uint8).reshape(d.rows.size,
                                                                          d.cols.size, 4)
            np.testing.assert_array_equal(got[..., :3], _old_box(d, values[1], ~visible[1], w))
            assert (got[..., 3] == 255).all()
