"""`quorvane design`: which satellites, reference sites and ground receivers to choose. A
design document's candidates searched for the best objective over its area and window,
written as a ranked table, the best designs' maps on one colour scale, the score against
rank, and the best design as a scenario file that map, series and serve take."""
from __future__ import annotations

import argparse
import math
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .. import checks, design, engines
from ..formats.names import OutputNames
from ..scenario.design import DesignScenario, grid_nodes, load_design, read_design
from .arguments import output_argument
from .command import Command, CommandError, say
from .files import write_files
from .map import EngineErrors

__all__ = ["DesignJob", "COMMAND", "check_design", "run_design"]

# How many designs the text table lists, and how many maps are drawn.
TABLE_ROWS = 10
MAPS = 3


@dataclass(frozen=True)
class DesignJob:
    doc: DesignScenario
    method: str
    workers: int | None
    scheduler: str | None
    maps: int


def check_design(doc: DesignScenario, method: str | None = None, workers=None,
                 scheduler=None, maps: int = MAPS) -> DesignJob:
    method = method or doc.method
    if method not in ("auto", "exhaustive", "exchange"):
        raise ValueError(f"--method takes auto, exhaustive or exchange, got {method!r}")
    if method == "exhaustive" and doc.problem.combinations() > 10 * design.EXHAUSTIVE_LIMIT:
        raise ValueError(f"{doc.name}: {doc.problem.combinations()} combinations are too many "
                         f"to search exhaustively (at most {10 * design.EXHAUSTIVE_LIMIT} on "
                         f"request); use --method exchange")
    checks.workers(workers)
    if scheduler is not None:
        scheduler = engines.scheduler_address(scheduler)
    return DesignJob(doc, method, workers, scheduler, maps)


def _names(r: design.Result, d: design.Design) -> str:
    n = r.names(d)
    parts = [" ".join(n["satellites"])]
    if n["references"]:
        parts.append("ref " + " ".join(n["references"]))
    if n["receivers"]:
        parts.append("rx " + " ".join(n["receivers"]))
    return "; ".join(parts)


def _write_csv(r: design.Result, path: Path) -> None:
    from ..formats.atomic import atomic_open
    obj = r.problem.objective
    ranked = r.ranked
    with atomic_open(path, "w", encoding="utf-8", newline="") as f:
        f.write(f"rank,{obj.statistic}_{obj.quantity}{'' if obj.statistic == 'coverage' else '_m'}"
                f",gap_to_next,satellites,references,receivers\n")
        for k, (d, s) in enumerate(ranked):
            nxt = ranked[k + 1][1] if k + 1 < len(ranked) else math.nan
            gap = nxt - s if math.isfinite(nxt) and math.isfinite(s) else math.nan
            n = r.names(d)
            f.write(f"{k + 1},{obj.value(s):.17g},{abs(gap):.17g},"
                    + ",".join('"' + ";".join(n[g]) + '"' for g in design.GROUPS) + "\n")


def _plot_scores(r: design.Result, path: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from ..products import save_png
    obj = r.problem.objective
    vals = np.array([obj.value(s) for _, s in r.ranked])
    fig, ax = plt.subplots(figsize=(8, 4.5), dpi=100)
    finite = np.isfinite(vals)
    ax.plot(np.flatnonzero(finite) + 1, vals[finite], ".-", color="#1b9e77")
    blind = np.count_nonzero(~finite)
    ax.set_xlabel("rank")
    ax.set_ylabel(obj.label)
    if obj.statistic != "coverage" and finite.any():
        ax.set_yscale("log")
    ax.set_title(f"{len(vals)} designs evaluated ({r.method} search)"
                 + (f"; {blind} leave part of the area without a value" if blind else ""))
    ax.grid(True, alpha=0.3)
    save_png(fig, path)
    plt.close(fig)


def _plot_best(job: DesignJob, r: design.Result, path: Path) -> None:
    """The best designs' per-node statistic over the window on one colour scale."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import LogNorm
    from ..products import save_png
    doc, p = job.doc, job.doc.problem
    lat, lon = grid_nodes(doc.region, doc.step)
    rows, cols = lat.size, lon.size
    LON, LAT = np.meshgrid(lon, lat)
    whole = design.Problem(p.candidates, p.choose, p.pattern,
                           design.Objective("max", p.objective.quantity), LON.ravel(),
                           LAT.ravel(), p.elevation_mask_deg, p.epochs, p.fixed)
    best = r.ranked[:job.maps]
    q = 50.0 if p.objective.statistic == "median" else 100.0 \
        if p.objective.statistic == "max" else 95.0
    grids = []
    for d, _ in best:
        v = whole.values(d)
        v = np.where(np.isfinite(v), v, np.inf)
        g = np.percentile(v, q, axis=0, method="higher").reshape(rows, cols)
        grids.append(np.where(np.isfinite(g), g, np.nan))
    finite = np.concatenate([g[np.isfinite(g) & (g > 0)] for g in grids])
    fig, axes = plt.subplots(1, len(best), figsize=(5.2 * len(best), 4.6), dpi=100,
                             squeeze=False)
    norm = (LogNorm(vmin=float(finite.min()), vmax=float(np.percentile(finite, 99)))
            if finite.size else None)
    stat = {50.0: "median", 95.0: "p95", 100.0: "max"}[q]
    area = np.zeros(rows * cols, dtype=bool)
    pts = set(zip(p.lon.tolist(), p.lat.tolist()))
    for k, (x, y) in enumerate(zip(LON.ravel().tolist(), LAT.ravel().tolist())):
        area[k] = (x, y) in pts
    im = None
    for ax, (d, sc), g in zip(axes[0], best, grids):
        ax.set_facecolor("#d9d9d9")
        im = ax.pcolormesh(lon, lat, g, norm=norm, cmap="viridis_r", shading="nearest")
        if not area.all():
            ax.contour(lon, lat, area.reshape(rows, cols).astype(float), levels=[0.5],
                       colors="white", linewidths=1.2)
        ax.set_title(f"#{best.index((d, sc)) + 1}: {p.objective.value(sc):.4g}"
                     f"{'' if p.objective.statistic == 'coverage' else ' m'}\n{_names(r, d)}",
                     fontsize=9)
        ax.set_xlabel("longitude (deg)")
        ax.set_aspect(1.0 / max(math.cos(math.radians(float(np.mean(lat)))), 0.2))
    axes[0][0].set_ylabel("latitude (deg)")
    if im is not None:
        fig.colorbar(im, ax=axes[0].tolist(), shrink=0.85,
                     label=f"{stat} {p.objective.quantity} over the window (m); grey: no value")
    fig.suptitle(f"{doc.title}: the best {len(best)} designs on one colour scale", fontsize=11)
    save_png(fig, path)
    plt.close(fig)


def _write_best(doc: DesignScenario, d: design.Design, path: Path) -> None:
    import tomli_w
    from ..formats.atomic import atomic_open
    text = (f"# The best design of {doc.name} ({doc.source}), written by quorvane design.\n"
            + tomli_w.dumps(doc.best_scenario(d)))
    with atomic_open(path, "w", encoding="utf-8") as f:
        f.write(text)


def run_design(job: DesignJob, names: OutputNames) -> list[Path]:
    doc, p = job.doc, job.doc.problem
    paths = {k: names.path(suffix, doc.name, part) for k, (suffix, part) in {
        "csv": (".csv", "designs"), "scores": (".png", "design-scores"),
        "maps": (".png", "design-maps"), "best": (".toml", "best")}.items()}
    n = p.combinations()
    method = job.method if job.method != "auto" else (
        "exhaustive" if n <= design.EXHAUSTIVE_LIMIT else "exchange")
    limit = (f"every one of the {n} combinations" if method == "exhaustive" else
             f"single-swap exchange from the first design, at most {design.EXCHANGE_ROUNDS} "
             f"rounds, among {n} combinations (more than {design.EXHAUSTIVE_LIMIT}: a local "
             f"optimum)")
    print(f"{doc.name}: choose {p.choose.satellites} of {p.candidates.count('satellites')} "
          f"satellites, {p.choose.references} of {p.candidates.count('references')} reference "
          f"sites, {p.choose.receivers} of {p.candidates.count('receivers')} ground receivers; "
          f"objective {p.objective.label} over {p.lon.size} nodes x {p.epochs} epochs; "
          f"{method}: {limit}")
    done = [0]
    last = [time.perf_counter()]

    def progress(k: int) -> None:
        done[0] += k
        now = time.perf_counter()
        if now - last[0] > 2.0:
            last[0] = now
            say(f"{doc.name}: {done[0]} designs evaluated")
    t0 = time.perf_counter()
    with EngineErrors(), engines.engine(job.scheduler) as client:
        runner = design.Runner(job.workers, client)
        r = design.search(p, method, runner, progress)
    dt = time.perf_counter() - t0
    ranked = r.ranked
    if not math.isfinite(ranked[0][1]):
        raise CommandError(f"{doc.name}: no design gives a value at every node of the area "
                           f"at every epoch (satellites out of sight, or geometries that "
                           f"cannot fix the emitter); no files written")
    say(f"{doc.name}: {len(r.scores)} designs in {dt:.2f} s "
        f"({len(r.scores) / dt:.1f} per second)")
    obj = p.objective
    unit = "" if obj.statistic == "coverage" else " m"
    print(f"  {'rank':>4}  {obj.label:>24}  design")
    for k, (d, s) in enumerate(ranked[:TABLE_ROWS]):
        print(f"  {k + 1:>4}  {obj.value(s):>22.6g}{unit}  {_names(r, d)}")
    if len(ranked) > 1 and math.isfinite(ranked[1][1]):
        a, b = obj.value(ranked[0][1]), obj.value(ranked[1][1])
        rel = abs(b - a) / abs(b) * 100.0 if b else math.nan
        print(f"  the best is {abs(b - a):.4g}{unit} ({rel:.1f} %) better than the runner-up")
    written = []
    write_files([paths["csv"]], lambda: _write_csv(r, paths["csv"]))
    write_files([paths["scores"]], lambda: _plot_scores(r, paths["scores"]))
    write_files([paths["maps"]], lambda: _plot_best(job, r, paths["maps"]))
    write_files([paths["best"]], lambda: _write_best(doc, ranked[0][0], paths["best"]))
    written += [paths["csv"], paths["scores"], paths["maps"], paths["best"]]
    return written


def design_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("scenario", help="a design document (.toml, configuration = \"design\") "
                                    "or a built-in one (geo-design-europe)")
    output_argument(p)
    p.add_argument("--method", choices=("auto", "exhaustive", "exchange"),
                   help=f"auto: exhaustive up to {design.EXHAUSTIVE_LIMIT} combinations, else "
                        f"exchange (default: the document's [design] method, else auto)")
    p.add_argument("--maps", type=int, default=MAPS,
                   help="how many of the best designs to draw (default: %(default)s)")
    p.add_argument("--workers", type=int,
                   help="threads evaluating designs (default: one for designs of under "
                        f"{design.THREAD_NODE_EPOCHS} node-epochs, whose Python part holds "
                        "the interpreter, else every core)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="a dask scheduler: one task per design on its workers")


def builtin_designs() -> list[str]:
    """Names of the design documents shipped with the package."""
    from importlib import resources
    folder = resources.files("quorvane") / "scenarios" / "designs"
    return sorted(p.name[:-5] for p in folder.iterdir() if p.name.endswith(".toml"))


def _load(name: str) -> DesignScenario:
    from importlib import resources
    path = Path(name)
    if path.suffix == ".toml" or path.exists():
        return load_design(path)
    if name not in builtin_designs():
        raise ValueError(f"no design file or built-in design named {name!r}; built-in: "
                         f"{', '.join(builtin_designs())}")
    src = resources.files("quorvane") / "scenarios" / "designs" / f"{name}.toml"
    return read_design(src.read_text(encoding="utf-8"), f"{name}.toml", Path(str(src)).parent)


def _prepare(args) -> DesignJob:
    if args.maps < 1:
        raise ValueError(f"--maps must be >= 1, got {args.maps}")
    return check_design(_load(args.scenario), args.method, args.workers, args.scheduler,
                        args.maps)


COMMAND = Command(
    name="design",
    help="choose satellites, reference sites and receivers from candidates",
    description=__doc__.split("\n\n")[0],
    arguments=design_arguments, prepare=_prepare, execute=run_design)
