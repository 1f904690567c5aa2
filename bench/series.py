"""A 96-epoch series of a 1000 x 1000 map, split into its parts: the orbits (element sets to
Earth-fixed states), the maps (one library call per epoch), the statistics per node, and the
writing (animation, statistics maps, tables). Run:

    PYTHONPATH=python QUORVANE_LIBRARY=build/src/libquorvane.so /usr/bin/python3 bench/series.py
"""
import sys
import tempfile
import time
from pathlib import Path



sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from quorvane import animate, cli, load_scenario, timescale  # noqa: E402

# 80 degrees at 0.08 degrees: 1001 x 1001 nodes.
STEP = 0.08


def clock(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    scn = load_scenario("geo-dtfo-day")
    utc = timescale.window("2026-12-23T00:00:00Z", "2026-12-23T23:45:00Z", 900)  # 96 epochs
    parts = {}
    # Orbits: fresh epochs, so the frame rotations are computed too.
    parts["orbits"], states = clock(lambda: scn.states(scn.epochs_at(utc)))
    kw = scn.map_kwargs(step=STEP)
    for r in scn.config.satellites:
        kw.pop(r.keyword)
    from quorvane import timeline
    parts["maps"], gs = clock(lambda: timeline.gdop_series(scn.configuration, utc, states, **kw))
    # The maps' own library time: the same calls without the series around them.
    from quorvane import api
    one = {**kw, "sat1": states[0, 0], "sat2": states[0, 1]}
    bare, _ = clock(lambda: [api.gdop_map(scn.configuration, **one) for _ in range(len(utc))])
    parts["statistics"], stats = clock(lambda: gs.statistics(5000.0))

    out = Path(tempfile.mkdtemp(prefix="quorvane-bench-series-"))
    writing = {}
    writing["animation (GIF, 96 frames)"], _ = clock(
        lambda: animate.animate_series(gs, out / "s.gif", scn.title, scn.targets, scn.names()))
    writing["statistics table (CSV)"], _ = clock(
        lambda: cli.write_statistics_csv(gs, stats, out / "s.csv"))

    def maps():
        for key in ("min", "median", "p95", "max"):
            result = cli.MapOutput(scn, cli.series.statistic_map(gs, stats[key]), False)
            for name, fmt in cli.MAP_FORMATS.items():
                fmt.write(result, out / f"s-{key}{fmt.suffixes[0]}")
    writing["4 statistics maps (PNG, CSV, ASCII grid)"], _ = clock(maps)
    parts["writing"] = sum(writing.values())

    rows, cols = gs.values.shape[1:]
    total = sum(parts.values())
    print(f"series of {len(utc)} epochs, {rows} x {cols} nodes, DTFO, one thread")
    for k, v in parts.items():
        print(f"  {k:<12} {v:8.3f} s  {100 * v / total:5.1f} %")
    for k, v in writing.items():
        print(f"    {k:<40} {v:8.3f} s")
    compute = parts["orbits"] + parts["maps"] + parts["statistics"]
    print(f"  computing (orbits + maps + statistics) {compute:.3f} s: maps "
          f"{100 * parts['maps'] / compute:.1f} %, orbits {100 * parts['orbits'] / compute:.2f} %")
    print(f"  the maps' library calls alone {bare:.3f} s: the series around them adds "
          f"{parts['maps'] - bare:+.3f} s")
    print(f"  per node and epoch: maps {parts['maps'] / (len(utc) * rows * cols) * 1e9:.1f} ns, "
          f"statistics {parts['statistics'] / (len(utc) * rows * cols) * 1e9:.1f} ns")
    for f in out.iterdir():
        f.unlink()
    out.rmdir()



if __name__ == "__main__":
    main()
