"""`quorvane ellipse`: error ellipses at a scenario's targets or at a point,
printed with their error budget and written as PNG and GeoJSON."""
from __future__ import annotations

import argparse
import dataclasses
import math
from dataclasses import dataclass, field
from pathlib import Path

from .. import checks
from .. import signal as qs
from ..api import ellipse_of_call
from ..budget import error_budget
from ..call import ELLIPSE_ARGUMENTS, ModelCall, model_call
from ..features import ellipse_note, ellipse_shape
from ..formats.names import OutputNames
from ..products import save_png
from ..scenario import Place, Scenario, load_scenario
from .arguments import SCENARIO_HELP, mask_arguments, output_argument, with_mask
from .command import Command
from .files import write_files
from .instant import at_instant, state_earth_orientation

__all__ = ["EllipseJob", "check_ellipses", "run_ellipse", "COMMAND"]


@dataclass(frozen=True)
class EllipseJob:
    scenario: Scenario
    targets: tuple[Place, ...]
    probability: float | None
    # The model and its line of sight as the library will take them, checked once for
    # every target.
    call: ModelCall | None = field(default=None, repr=False, compare=False)


def targets_of(scn, at=None, names=None):
    if at is not None:
        lon = checks.wrap_lon(checks.finite_number("--at LON", at[0], "degrees"))
        return [Place(f"{lon:g}E {at[1]:g}N", lon, float(at[1]))]
    ts = scn.targets
    if names:
        known = {t.name: t for t in ts}
        missing = [n for n in names if n not in known]
        if missing:
            raise ValueError(f"no target named {', '.join(missing)} in {scn.name}; targets: "
                             f"{', '.join(known) or 'none'}")
        ts = [known[n] for n in names]
    if not ts:
        raise ValueError(f"scenario {scn.name} has no [[target]]; give one with --at LON LAT")
    return ts


def check_ellipses(scn: Scenario, at=None, names=None, probability=None) -> EllipseJob:
    """An ellipse job whose arguments are all checked."""
    targets = targets_of(scn, at, names)
    for t in targets:
        checks.geo(t.name, t.point)
    if probability is not None:
        probability = checks.probability(probability)
    p = scn.probability if probability is None else probability
    c = model_call(scn.config, {**scn.common_kwargs(), "target": targets[0].point,
                                "probability": p}, f"{scn.name}: the ellipses",
                   *ELLIPSE_ARGUMENTS)
    return EllipseJob(scn, tuple(targets), probability, c)


def run_ellipse(job: EllipseJob, names: OutputNames) -> list[Path]:
    """Compute a checked ellipse job: print its table, write its files into the run's
    folder."""
    from .. import plot
    from ..formats.geojson import write_geojson
    scn, targets, probability = job.scenario, list(job.targets), job.probability
    state_earth_orientation(scn)
    shapes, written = [], []
    pngs = [names.path(".png", scn.name, "ellipse", t.name) for t in targets]
    gj = names.path("-ellipses.geojson", scn.name)
    print(f"{scn.name}: {scn.configuration} error ellipses, {scn.sigma_text()}")
    sigmas = scn.config.sigmas
    budget = error_budget(scn.configuration, lon=[t.lon for t in targets],
                          lat=[t.lat for t in targets], **scn.common_kwargs())
    # A constellation's sources are its own (measurements, sensors): a line
    # of shares under each target instead of a column each.
    own_sources = not sigmas
    p = scn.probability if probability is None else probability
    ellipses = [ellipse_of_call(job.call, t.point, p) for t in targets]
    circles = any(math.isfinite(e.cep50) for e in ellipses)
    circ_head = f" {'CEP50':>10} {'R95':>10}" if circles else ""
    print(" " * (2 + 16 + 10 + 9 + 7 + 13 + 13 + 9 + len(circ_head) + 4) + "share of the variance"
          if not own_sources else "  (below each target: each error source's share of the variance)")
    print(f"  {'target':<16} {'lon':>9} {'lat':>8} {'P':>6} {'semi-major':>12} "
          f"{'semi-minor':>12} {'azimuth':>8}{circ_head} "
          + "".join(f"{s.short:>9}" for s in sigmas))
    notes = []
    # A constellation driven by its signal: each difference's SNRs, sigma and
    # margin under its target, and a too-weak target said so.
    c = scn.constellation_now() if scn.constellation is not None else None
    signal = c.description if c is not None and c.signal is not None else None
    for i, (t, e) in enumerate(zip(targets, ellipses)):
        note = ellipse_note(e, t.name)
        if note:
            notes.append(note)
        parts = "".join(f"{budget.share[s.keyword][i] * 100:8.1f}%" for s in sigmas)
        circ = f" {e.cep50:8.1f} m {e.r95:8.1f} m" if circles else ""
        weak = qs.signal_points(signal, t.lon, t.lat).reason(()) if signal is not None else None
        if not e.visible:
            why = ("the measurements left in sight do not fix the position"
                   if e.lost_measurements
                   else f"a satellite below the {e.elevation_mask_deg:g}° elevation mask")
            print(f"  {t.name:<16} {t.lon:9.3f} {t.lat:8.3f} {e.probability:6.3g}   out of sight "
                  f"({why})")
        elif weak is not None:
            print(f"  {t.name:<16} {t.lon:9.3f} {t.lat:8.3f} {e.probability:6.3g}   no bound "
                  f"({weak})")
        else:
            print(f"  {t.name:<16} {t.lon:9.3f} {t.lat:8.3f} {e.probability:6.3g} "
                  f"{e.semi_major:10.1f} m {e.semi_minor:10.1f} m {e.azimuth:7.1f}°{circ} "
                  f"{parts}")
        if own_sources and weak is None:
            print("    " + ", ".join(f"{s} {budget.share[s][i] * 100:.1f}%"
                                     for s in budget.sources))
        if e.lost_measurements:
            below = ", ".join(f"{k} at {el:.1f}°" for k, el in e.below_mask.items())
            print(f"    lost (below the {e.elevation_mask_deg:g}° elevation mask: {below}): "
                  f"{', '.join(e.lost_measurements)}")
        if signal is not None and e.visible:
            for line in qs.target_lines(signal, t.lon, t.lat):
                print(f"    {line}")
        fig = plot.plot_ellipse(e, name=t.name, title=f"{scn.title} — {scn.sigma_text()}")
        p = pngs[i]
        write_files([p], lambda: save_png(fig, p))
        written.append(p)
        shape = ellipse_shape(e, t.name)
        if weak is not None and e.visible:
            # Too weak: the file's feature says why it has no ring.
            shape = dataclasses.replace(shape, note=f"no ellipse at {t.name}: {weak}")
            notes.append(shape.note)
        shapes.append(shape)
    print("  (semi-axes of the ellipse holding the emitter with probability P; azimuth of its "
          "major axis, degrees clockwise from North" + ("; CEP50 and R95: radii of the circles "
          "holding it with probability 0.5 and 0.95)" if circles else ")"))
    for note in notes:
        print(f"{scn.name}: {note}")
    meta = {"configuration": scn.configuration, "title": scn.title, "scenario": scn.name}
    write_files([gj], lambda: write_geojson(gj, (), meta, ellipses=shapes))
    written.append(gj)
    return written


def ellipse_arguments(e: argparse.ArgumentParser) -> None:
    e.add_argument("scenario", help=SCENARIO_HELP)
    output_argument(e)
    e.add_argument("--target", action="append", metavar="NAME",
                   help="only this target of the scenario (repeatable)")
    e.add_argument("--at", type=float, nargs=2, metavar=("LON", "LAT"),
                   help="an ellipse at this point instead (degrees, longitude first)")
    e.add_argument("--probability", type=float,
                   help="probability inside the ellipse, in [0, 1) (default: the scenario's; "
                        "0.3935 is the one-sigma ellipse)")
    e.add_argument("--time", metavar="UTC",
                   help="the instant, ISO 8601 with Z (default: the scenario's first epoch)")


    mask_arguments(e)


def prepare_ellipse(args) -> EllipseJob:
    scn = with_mask(at_instant(load_scenario(args.scenario, check_sight=False), args.time),
                     args)
    return check_ellipses(scn, args.at, args.target, args.probability)


COMMAND = Command(
    "ellipse", "error ellipses: PNG per target, GeoJSON, semi-axes",
    "Error ellipses at the scenario's targets (or at --at): one PNG per target, one "
    "GeoJSON file with a polygon per target, and the semi-axes and orientation "
    "printed.", ellipse_arguments, prepare_ellipse, run_ellipse)
