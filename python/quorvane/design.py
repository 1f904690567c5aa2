"""Design search: which satellites, reference sites and ground receivers to choose from a
catalogue of candidates, for the best accuracy over an area and a window of time.

A design takes k of the candidate satellites, k of the candidate reference sites and k of the
candidate ground receivers (each group's k is given; k may be 0 for the last two). A pattern
turns a design into a constellation: its sensors, its measurements and their sigmas. Its score
is a statistic of the map over the area's nodes and the window's epochs:

=============  ===============================================================================
objective      score (lower is better for all but coverage)
=============  ===============================================================================
``median``     median over nodes and epochs of the quantity
``p95``        95th percentile
``max``        maximum
``coverage``   fraction of node-epochs whose quantity is at or below ``threshold_m``
               (higher is better; the search ranks by its negative)
=============  ===============================================================================

The quantity is ``gdop`` (sqrt(trace P), the one-sigma radius in metres) or ``cep50`` (the
radius of the circle holding the horizontal error with probability 0.5). A node-epoch without a
value (out of sight under the elevation mask, or a geometry the design cannot fix) counts as
infinite for the statistics and as not covered, so a design that leaves part of the area blind
ranks below one that sees it all.

Search. ``exhaustive`` evaluates every combination; it is chosen automatically while the
number of combinations is at most `EXHAUSTIVE_LIMIT`. Otherwise ``exchange``: from the
lexicographically first design, every design that swaps one chosen candidate of one group for
one unchosen candidate of that group is evaluated (one batch, in parallel), the best improving
swap is taken, and this repeats until no swap improves or `EXCHANGE_ROUNDS` rounds have passed.
It finds a design no single swap improves (a local optimum; with k = 1 in every group it is the
optimum, since every design is one swap from any other), after at most
rounds × Σ k (n − k) evaluations. Ties are broken by the designs' candidate indices, so the
answer is the same for any engine, worker count or order of completion. Every evaluated
design's score is kept.
"""
from __future__ import annotations

import itertools
import math
from dataclasses import dataclass, field
from typing import Any, Callable, Sequence

import numpy as np

from . import constellation as qc

EXHAUSTIVE_LIMIT = 2000
EXCHANGE_ROUNDS = 50
OBJECTIVES = ("median", "p95", "max", "coverage")
QUANTITIES = ("gdop", "cep50")
GROUPS = ("satellites", "references", "receivers")


@dataclass(frozen=True)
class Design:
    """Chosen candidate indices per group (sorted tuples)."""
    satellites: tuple[int, ...]
    references: tuple[int, ...] = ()
    receivers: tuple[int, ...] = ()

    @property
    def key(self) -> tuple:
        return (self.satellites, self.references, self.receivers)

    def swapped(self, group: str, old: int, new: int) -> "Design":
        chosen = tuple(sorted(new if i == old else i for i in getattr(self, group)))
        return Design(**{**{g: getattr(self, g) for g in GROUPS}, group: chosen})


@dataclass(frozen=True)
class Choose:
    """How many candidates of each group a design takes."""
    satellites: int
    references: int = 0
    receivers: int = 0


@dataclass(frozen=True)
class Fixed:
    """Candidates every design takes (indices per group), counted in its Choose."""
    satellites: tuple[int, ...] = ()
    references: tuple[int, ...] = ()
    receivers: tuple[int, ...] = ()


@dataclass(frozen=True)
class Candidates:
    """The catalogue: satellites as (name, states) with states an (epochs, 6) array of ECEF
    m and m/s over the window; reference emitters; ground receivers."""
    satellites: tuple[tuple[str, np.ndarray], ...]
    references: tuple[qc.Reference, ...] = ()
    receivers: tuple[qc.Sensor, ...] = ()

    def count(self, group: str) -> int:
        return len(getattr(self, group))


@dataclass(frozen=True)
class Pattern:
    """How a design becomes measurements: time and/or frequency differences between the
    first chosen satellite and each other chosen satellite (and each chosen ground receiver,
    time only), calibrated on the first chosen reference when there is one."""
    tdoa: bool = True
    fdoa: bool = True
    sigma_time_s: float = 50e-9
    sigma_freq_hz: float = 0.01
    carrier_hz: float = 14.25e9
    sigma_pos_m: float = 0.0
    sigma_vel_m_s: float = 0.0
    noise: str = qc.INDEPENDENT

    def constellation(self, cand: Candidates, d: Design, epoch: int) -> qc.Constellation:
        sats = [cand.satellites[i] for i in d.satellites]
        sensors = [qc.satellite(name, tuple(float(x) for x in states[epoch]), self.sigma_pos_m,
                                self.sigma_vel_m_s) for name, states in sats]
        receivers = [cand.receivers[i] for i in d.receivers]
        sensors += receivers
        refs = [cand.references[i] for i in d.references]
        ref = refs[0].name if refs else None
        first = sats[0][0]
        meas = []
        for name, _ in sats[1:]:
            if self.tdoa:
                meas.append(qc.tdoa(first, name, self.sigma_time_s, ref))
            if self.fdoa:
                meas.append(qc.fdoa(first, name, self.sigma_freq_hz, self.carrier_hz, ref))
        for r in receivers:
            meas.append(qc.tdoa(first, r.name, self.sigma_time_s))
        return qc.Constellation(sensors, meas, refs, self.noise)


@dataclass(frozen=True)
class Objective:
    statistic: str = "p95"
    quantity: str = "gdop"
    threshold_m: float | None = None
    probability_note: str = field(default="", compare=False)

    def __post_init__(self):
        if self.statistic not in OBJECTIVES:
            raise ValueError(f"objective must be one of {', '.join(OBJECTIVES)}, "
                             f"got {self.statistic!r}")
        if self.quantity not in QUANTITIES:
            raise ValueError(f"quantity must be one of {', '.join(QUANTITIES)}, "
                             f"got {self.quantity!r}")
        if self.statistic == "coverage" and (self.threshold_m is None
                                             or not self.threshold_m > 0):
            raise ValueError("the coverage objective needs threshold_m > 0 (metres)")

    def score(self, values: np.ndarray) -> float:
        """The ranking score of node-epoch values (NaN where there is no value): lower is
        better; coverage is returned negated."""
        v = np.where(np.isfinite(values), values, np.inf).ravel()
        if self.statistic == "coverage":
            return -float(np.count_nonzero(v <= self.threshold_m)) / v.size
        if self.statistic == "max":
            return float(v.max())
        q = 50.0 if self.statistic == "median" else 95.0
        return float(np.percentile(v, q, method="higher"))

    def value(self, score: float) -> float:
        """The score in the objective's own terms (coverage as a fraction)."""
        return -score if self.statistic == "coverage" else score

    @property
    def label(self) -> str:
        if self.statistic == "coverage":
            return f"coverage ({self.quantity} <= {self.threshold_m:g} m)"
        return f"{self.statistic} {self.quantity} (m)"


@dataclass(frozen=True)
class Problem:
    """A whole search: candidates, how many of each, the pattern, the objective, the area's
    nodes (lon, lat arrays in degrees) and the elevation mask (degrees, or None)."""
    candidates: Candidates
    choose: Choose
    pattern: Pattern
    objective: Objective
    lon: np.ndarray
    lat: np.ndarray
    elevation_mask_deg: float | None = 0.0
    epochs: int = 1
    fixed: Fixed = Fixed()

    def __post_init__(self):
        for g in GROUPS:
            k, n = self.count(g), self.candidates.count(g)
            if k < 0 or k > n:
                raise ValueError(f"cannot choose {k} {g} from {n} candidates")
            if len(getattr(self.fixed, g)) > k:
                raise ValueError(f"{len(getattr(self.fixed, g))} fixed {g}, but a design "
                                 f"takes {k}")
        if self.count("satellites") < 2:
            raise ValueError("a design needs at least 2 satellites")

    def count(self, group: str) -> int:
        return getattr(self.choose, group)

    def free(self, group: str) -> list[int]:
        """The candidates of a group a design may take or leave."""
        fixed = getattr(self.fixed, group)
        return [i for i in range(self.candidates.count(group)) if i not in fixed]

    def choices(self, group: str) -> list[tuple[int, ...]]:
        """Every way to fill a group: its fixed candidates and free ones, sorted."""
        fixed = getattr(self.fixed, group)
        return [tuple(sorted(fixed + c)) for c in
                itertools.combinations(self.free(group), self.count(group) - len(fixed))]

    def combinations(self) -> int:
        return math.prod(math.comb(len(self.free(g)), self.count(g) - len(getattr(self.fixed, g)))
                         for g in GROUPS)

    def values(self, d: Design) -> np.ndarray:
        """The quantity at every node and epoch of the window: (epochs, nodes), NaN where
        there is no value."""
        from . import api
        out = np.empty((self.epochs, self.lon.size))
        for e in range(self.epochs):
            c = self.pattern.constellation(self.candidates, d, e)
            try:
                P = api.covariance("constellation", lon=self.lon, lat=self.lat, description=c,
                                   elevation_mask_deg=self.elevation_mask_deg).reshape(-1, 3, 3)
            except ValueError as err:
                if getattr(err, "table", None) is None:
                    raise
                # A reference that cannot see a chosen satellite: no design at all.
                out[:] = np.nan
                return out
            if self.objective.quantity == "gdop":
                out[e] = np.sqrt((P[:, 0, 0] + P[:, 1, 1]) + P[:, 2, 2])
            else:
                out[e] = [api.ellipse_parameters(p, (lo, la), 0.5)["cep50"]
                          if np.all(np.isfinite(p)) else np.nan
                          for p, lo, la in zip(P, self.lon.ravel(), self.lat.ravel())]
        return out

    def score(self, d: Design) -> float:
        return self.objective.score(self.values(d))


def _score_many(problem: Problem, designs: Sequence[Design]) -> list[float]:
    return [problem.score(d) for d in designs]


# Node-epochs per design below which threads do not pay: the library's part of a design is
# then shorter than its Python part, which holds the interpreter's lock.
THREAD_NODE_EPOCHS = 50_000
# Tasks per dask worker a batch is split into (a task of one small design costs more to
# schedule than to compute).
TASKS_PER_WORKER = 4


class Runner:
    """Scores a batch of designs in order: on this process's threads (``workers``; None
    picks one thread for small designs, every core for large ones), or on a dask client
    (the batch in a few tasks per worker). Scores depend only on the design, so any runner
    gives the same."""

    def __init__(self, workers: int | None = None, client=None):
        self.workers, self.client = workers, client

    def __call__(self, problem: Problem, designs: Sequence[Design],
                 progress: Callable[[int], None] | None = None) -> list[float]:
        designs = list(designs)
        if self.client is not None:
            n = max(1, len(self.client.scheduler_info().get("workers", {})))
            size = max(1, math.ceil(len(designs) / (n * TASKS_PER_WORKER)))
            chunks = [designs[k:k + size] for k in range(0, len(designs), size)]
            futures = self.client.map(_score_many, [problem] * len(chunks), chunks, pure=False)
            out = []
            for f, chunk in zip(futures, chunks):
                out += f.result()
                if progress:
                    progress(len(chunk))
            return out
        workers = self.workers
        if workers is None:
            from . import checks
            workers = (1 if problem.lon.size * problem.epochs < THREAD_NODE_EPOCHS
                       else checks.workers(None))
        if workers == 1 or len(designs) == 1:
            out = []
            for d in designs:
                out.append(problem.score(d))
                if progress:
                    progress(1)
            return out
        from concurrent.futures import ThreadPoolExecutor
        with ThreadPoolExecutor(workers) as pool:
            out = []
            for s in pool.map(lambda d: problem.score(d), designs):
                out.append(s)
                if progress:
                    progress(1)
            return out


@dataclass
class Result:
    """Every evaluated design's score, ranked best first (ties by candidate indices), and
    how the search went."""
    problem: Problem
    method: str
    scores: dict[Design, float]
    rounds: int = 0

    @property
    def ranked(self) -> list[tuple[Design, float]]:
        return sorted(self.scores.items(), key=lambda kv: (kv[1], kv[0].key))

    @property
    def best(self) -> tuple[Design, float]:
        return self.ranked[0]

    def names(self, d: Design) -> dict[str, list[str]]:
        c = self.problem.candidates
        return {"satellites": [c.satellites[i][0] for i in d.satellites],
                "references": [c.references[i].name for i in d.references],
                "receivers": [c.receivers[i].name for i in d.receivers]}


def _ordered(scores: dict[Design, float], designs: Sequence[Design]) -> tuple[Design, float]:
    return min(((d, scores[d]) for d in designs), key=lambda kv: (kv[1], kv[0].key))


def search(problem: Problem, method: str = "auto", runner: Runner | None = None,
           progress: Callable[[int], None] | None = None) -> Result:
    """The best design of `problem`: ``exhaustive``, ``exchange`` or ``auto`` (exhaustive up
    to `EXHAUSTIVE_LIMIT` combinations)."""
    runner = runner or Runner()
    if method == "auto":
        method = "exhaustive" if problem.combinations() <= EXHAUSTIVE_LIMIT else "exchange"
    if method not in ("exhaustive", "exchange"):
        raise ValueError(f"search method must be auto, exhaustive or exchange, got {method!r}")
    groups = {g: problem.choices(g) for g in GROUPS}
    scores: dict[Design, float] = {}
    if method == "exhaustive":
        designs = [Design(*combo) for combo in itertools.product(*(groups[g] for g in GROUPS))]
        scores.update(zip(designs, runner(problem, designs, progress)))
        return Result(problem, method, scores)
    current = Design(*(groups[g][0] for g in GROUPS))
    scores[current] = runner(problem, [current], progress)[0]
    rounds = 0
    while rounds < EXCHANGE_ROUNDS:
        rounds += 1
        every = [current] + [current.swapped(g, o, n) for g in GROUPS
                             for o in getattr(current, g) if o not in getattr(problem.fixed, g)
                             for n in problem.free(g) if n not in getattr(current, g)]
        fresh = list(dict.fromkeys(n for n in every if n not in scores))
        if fresh:
            scores.update(zip(fresh, runner(problem, fresh, progress)))
        best = _ordered(scores, every)
        if best[0] == current:
            break
        current = best[0]
    return Result(problem, method, scores, rounds)
