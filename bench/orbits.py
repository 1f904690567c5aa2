"""Propagation over a window: skyfield array time against one call per epoch, and a day at
60 s for three satellites through quorvane.orbits. Run: /usr/bin/python3 bench/orbits.py"""
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from quorvane import orbits, timescale  # noqa: E402

ELEMENTS = Path(__file__).resolve().parents[1] / "python" / "quorvane" / "scenarios" / "elements"


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    from skyfield.api import EarthSatellite
    from skyfield.framelib import itrs
    eo = timescale.earth_orientation(None)
    utc = timescale.window("2026-12-23T00:00:00Z", "2026-12-24T00:00:00Z", 60)
    n = len(utc)
    _, l1, l2 = orbits.read_tle_file(ELEMENTS / "leo-2dfo-trio-pass.tle")[0]
    sat = EarthSatellite(l1, l2, ts=eo.ts)

    def array_time():
        t = eo.epochs(utc).time
        sat.at(t).frame_xyz_and_velocity(itrs)

    few = utc[:200]

    def one_call_each():
        for u in few:
            sat.at(eo.epochs([u]).time[0]).frame_xyz_and_velocity(itrs)

    a = best(array_time) / n
    b = best(one_call_each, 2) / len(few)
    print(f"skyfield, one satellite, ITRS state: array time {a * 1e6:7.1f} us/epoch, "
          f"one call per epoch {b * 1e6:7.1f} us/epoch ({b / a:.1f}x)")

    trio = [orbits.TleSource.from_file(ELEMENTS / "leo-2dfo-trio-pass.tle", name)
            for name in ("QV-LEO-1", "QV-LEO-2", "QV-LEO-3")]
    import warnings
    warnings.simplefilter("ignore", orbits.StaleElementsWarning)

    def day_three():
        ep = eo.epochs(utc)
        for s in trio:
            s.states(ep)

    def day_three_shared_only_orbits():
        for s in trio:
            s.states(ep_warm)

    ep_warm = eo.epochs(utc)
    day_three_shared_only_orbits()
    d = best(day_three)
    e = best(day_three_shared_only_orbits)
    print(f"quorvane.orbits, a day at 60 s ({n} epochs), 3 satellites, states with the "
          f"differenced velocity: {d * 1e3:7.1f} ms "
          f"({d / (3 * n) * 1e6:.1f} us/epoch/satellite; rotations included)")
    print(f"  of which propagation with the window's rotations already computed: "
          f"{e * 1e3:7.1f} ms ({e / (3 * n) * 1e6:.1f} us/epoch/satellite)")


if __name__ == "__main__":
    main()
