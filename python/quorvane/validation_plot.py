"""Pictures of a Monte Carlo validation: the maps of the validity ratio, of the
trials that failed or found another solution, and of the bias; and per target
the trials' solutions over the bound's ellipse, the empirical ellipse beside
it (matplotlib, drawn off-screen)."""
from __future__ import annotations

import math

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.colors import LogNorm, Normalize, TwoSlopeNorm
from matplotlib.figure import Figure

from . import plot

__all__ = ["MAPS", "plot_validation_map", "plot_trials", "ellipse_ring", "failures"]

# The maps: variable -> (title, colour bar label, colour map).
MAPS = {
    "ratio": ("validity ratio: RMS error of the solved trials / the bound's",
              "ratio (1: the ellipse holds; log scale)", "RdBu_r"),
    "failures": ("trials that failed or converged to another solution",
                 "fraction of the trials", "magma_r"),
    "bias": ("horizontal bias of the solved trials", "bias (m)", "viridis"),
}


def failures(ds) -> np.ndarray:
    """The fraction of trials not counted: failed plus ambiguous."""
    return np.asarray(ds["failed_fraction"]) + np.asarray(ds["ambiguous_fraction"])


def _values(ds, variable: str) -> np.ndarray:
    return failures(ds) if variable == "failures" else np.asarray(ds[variable], dtype=float)


def _norm(variable: str, v: np.ndarray):
    finite = v[np.isfinite(v)]
    if variable == "ratio":
        # Symmetric about 1 in the logarithm: 1/4 and 4 equally far.
        span = 4.0
        if finite.size:
            span = min(100.0, max(2.0, float(np.nanmax(np.maximum(finite, 1.0 / np.maximum(
                finite, 1e-300))))))
        return LogNorm(1.0 / span, span)
    if variable == "failures":
        return Normalize(0.0, 1.0)
    hi = float(np.nanpercentile(finite, 98)) if finite.size else 1.0
    return Normalize(0.0, hi if hi > 0 else 1.0)


def plot_validation_map(ds, variable: str, scenario=None) -> Figure:
    """One of MAPS over the map's nodes, with shorelines and the targets."""
    title, label, cmap = MAPS[variable]
    lat, lon = np.asarray(ds["lat"]), np.asarray(ds["lon"])
    v = _values(ds, variable)
    span_lon = float(np.ptp(lon)) if lon.size > 1 else 1.0
    span_lat = float(np.ptp(lat)) if lat.size > 1 else 1.0
    aspect = 1.0 / max(math.cos(math.radians(float(np.mean(lat)))), 0.05)
    fig = Figure(figsize=(9.0, max(4.0, min(9.0, 9.0 * span_lat * aspect / max(span_lon, 1e-9)
                                                + 1.0))), dpi=110)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot(1, 1, 1)
    norm = _norm(variable, v)
    shown = np.where(v > 0, v, np.nan) if variable == "ratio" else v
    mesh = ax.pcolormesh(lon, lat, shown, cmap=cmap, norm=norm, shading="nearest")
    cbar = fig.colorbar(mesh, ax=ax, shrink=0.85)
    cbar.set_label(label)
    if variable == "ratio":
        ticks = [t for t in (0.01, 0.02, 0.05, 0.1, 0.25, 0.5, 1.0, 2.0, 4.0, 10.0, 20.0, 50.0,
                             100.0) if norm.vmin <= t <= norm.vmax]
        cbar.set_ticks(ticks)
        cbar.set_ticklabels([f"{t:g}" for t in ticks])
        cbar.minorticks_off()
    extent = (lon.min() - 0.5, lon.max() + 0.5, lat.min() - 0.5, lat.max() + 0.5)
    for x, y in plot.coastlines():
        if x.size and x.max() >= extent[0] and x.min() <= extent[1] and \
                y.max() >= extent[2] and y.min() <= extent[3]:
            ax.plot(x, y, color="#444444", lw=0.5)
    if scenario is not None:
        for t in scenario.targets:
            ax.plot(t.lon, t.lat, "k+", ms=9, mew=1.4)
            ax.annotate(t.name, (t.lon, t.lat), xytext=(4, 3), textcoords="offset points",
                        fontsize=8)
    ax.set_xlim(lon.min() - 0.5 * (lon[1] - lon[0] if lon.size > 1 else 1.0),
                lon.max() + 0.5 * (lon[1] - lon[0] if lon.size > 1 else 1.0))
    ax.set_ylim(lat.min() - 0.5 * (lat[1] - lat[0] if lat.size > 1 else 1.0),
                lat.max() + 0.5 * (lat[1] - lat[0] if lat.size > 1 else 1.0))
    ax.set_aspect(aspect)
    ax.set_xlabel("longitude (°)")
    ax.set_ylabel("latitude (°)")
    head = f"{ds.attrs.get('configuration', '')} {title}"
    if scenario is not None:
        head = f"{scenario.title}\n{head}"
    ax.set_title(head, fontsize=10)
    start = (f"prior {float(ds.attrs['prior_m']) / 1000:g} km" if "prior_m" in ds.attrs
             else "fixed start")
    trials = int(ds.attrs.get("trials", 0))
    precision = (f"; the ratio's sampling error is about {100 / math.sqrt(2 * trials):.0f} %"
                 if trials and variable == "ratio" else "")
    partial = ""
    if "measurements_used" in ds:
        used = np.asarray(ds["measurements_used"])
        lost = used < int(used.max(initial=0)) if scenario is None else \
            used < len(scenario.constellation.measurements)
        if lost.any():
            partial = (f"\n{np.count_nonzero(lost) / used.size * 100:.0f} % of the nodes lost "
                       "a measurement through a satellite out of sight and were tried on "
                       "the others")
    ax.text(0.0, -0.09, f"{trials} trials per node, seed {ds.attrs.get('seed')}, "
            f"{start}, ambiguity beyond {ds.attrs.get('ambiguity_sigmas'):g} bound sigmas"
            f"{precision}{partial}", transform=ax.transAxes, fontsize=8, color="#333333",
            va="top")
    fig.tight_layout()
    return fig


def ellipse_ring(east_var: float, north_var: float, cov: float, probability: float,
                 n: int = 361) -> tuple[np.ndarray, np.ndarray]:
    """The ellipse of a 2-D Gaussian holding it with ``probability``: east and
    north offsets (m)."""
    C = np.array([[east_var, cov], [cov, north_var]], dtype=float)
    if not np.isfinite(C).all():
        return np.full(n, np.nan), np.full(n, np.nan)
    w, V = np.linalg.eigh(C)
    k = math.sqrt(-2.0 * math.log(1.0 - probability))
    t = np.linspace(0.0, 2.0 * math.pi, n)
    xy = V @ (np.sqrt(np.maximum(w, 0.0))[:, None] * np.vstack([np.cos(t), np.sin(t)]))
    return k * xy[0], k * xy[1]


def plot_trials(pts, k: int, probability: float = 0.95, title: str | None = None) -> Figure:
    """Target k of a monte_carlo_points Dataset: its trials' errors (east,
    north) over the bound's ellipse and the trials' own, side by side with
    the two ellipses alone on one scale."""
    name = str(pts["target"].values[k])
    sol = np.asarray(pts["solution"][k])
    e, n = sol[:, 0], sol[:, 1]
    ok = np.isfinite(e) & np.isfinite(n)
    g = {v: float(pts[v][k]) for v in ("bound_east_variance", "bound_north_variance",
                                       "bound_east_north_covariance", "east_variance",
                                       "north_variance", "east_north_covariance", "bias_east",
                                       "bias_north", "ratio", "failed_fraction",
                                       "ambiguous_fraction", "cep50", "kept")}
    bx, by = ellipse_ring(g["bound_east_variance"], g["bound_north_variance"],
                          g["bound_east_north_covariance"], probability)
    ex, ey = ellipse_ring(g["east_variance"], g["north_variance"],
                          g["east_north_covariance"], probability)
    ex, ey = ex + g["bias_east"], ey + g["bias_north"]
    scale = np.nanmax(np.abs(np.concatenate([bx, by, ex, ey]))) if np.isfinite(bx).any() else (
        np.nanmax(np.abs(np.concatenate([e[ok], n[ok]]))) if ok.any() else 1.0)
    if not np.isfinite(scale) or scale <= 0:
        scale = 1.0
    unit, f = ("km", 1e-3) if scale >= 5e3 else ("m", 1.0)
    lim = 1.6 * scale * f
    fig = Figure(figsize=(12.0, 6.0), dpi=110)
    FigureCanvasAgg(fig)
    ax, ax2 = fig.add_subplot(1, 2, 1), fig.add_subplot(1, 2, 2)
    inside = ok & (np.abs(e * f) <= lim) & (np.abs(n * f) <= lim)
    pct = f"{probability * 100:g} %"
    ax.plot(e[inside] * f, n[inside] * f, ".", ms=2.5, color="#1f77b4", alpha=0.5,
            label=f"trials' solutions ({int(inside.sum())} in view)")
    ax.plot(bx * f, by * f, color="#d62728", lw=2.0, label=f"bound's {pct} ellipse")
    ax.plot(ex * f, ey * f, color="black", lw=1.6, ls="--",
            label=f"trials' {pct} ellipse (about their mean)")
    ax.plot(0, 0, "k+", ms=12, mew=1.5)
    ax.set_xlim(-lim, lim)
    ax.set_ylim(-lim, lim)
    ax.set_aspect("equal")
    ax.set_xlabel(f"east error ({unit})")
    ax.set_ylabel(f"north error ({unit})")
    ax.legend(loc="upper right", fontsize=8, framealpha=0.9)
    ax.set_title(f"{name}: {ok.sum()} solved of {sol.shape[0]} trials", fontsize=10)
    lost = str(pts["lost_measurements"].values[k]) if "lost_measurements" in pts else ""
    if "in_sight" in pts and not bool(pts["in_sight"][k]):
        why = ("the measurements left in sight\ndo not fix the position" if lost
               else "a satellite below the elevation mask")
        ax.text(0.5, 0.5, f"out of sight: {why},\nno value here", transform=ax.transAxes,
                ha="center")
    elif lost:
        ax.text(0.02, 0.02, f"lost: {lost} ({pts['below_mask'].values[k]})",
                transform=ax.transAxes, fontsize=8, color="#8c2d04")
    # Beside it, the same in the bound's own sigmas (its principal axes, each
    # divided by its sigma): the bound's ellipse is a circle, and where the
    # trials' ellipse leaves it, in any direction, shows however flat P is.
    C = np.array([[g["bound_east_variance"], g["bound_east_north_covariance"]],
                  [g["bound_east_north_covariance"], g["bound_north_variance"]]])
    kappa = math.sqrt(-2.0 * math.log(1.0 - probability))
    if np.isfinite(C).all() and np.linalg.eigvalsh(C)[0] > 0:
        w, V = np.linalg.eigh(C)
        W = (V / np.sqrt(w)).T  # rows: principal axes over their sigma

        def white(x, y):
            z = W @ np.vstack([x, y])
            return z[1], z[0]  # major axis across

        wx, wy = white(e[ok], n[ok])
        far = np.hypot(wx, wy) <= 3.0 * kappa
        ax2.plot(wx[far], wy[far], ".", ms=2.5, color="#1f77b4", alpha=0.5)
        for (x, y), style in (((bx, by), dict(color="#d62728", lw=2.0)),
                              ((ex, ey), dict(color="black", lw=1.6, ls="--"))):
            ax2.plot(*white(x, y), **style)
        ax2.plot(0, 0, "k+", ms=12, mew=1.5)
        ax2.set_xlim(-2.2 * kappa, 2.2 * kappa)
        ax2.set_ylim(-2.2 * kappa, 2.2 * kappa)
    ax2.set_aspect("equal")
    ax2.set_xlabel("along the bound's major axis (its sigmas)")
    ax2.set_ylabel("along its minor axis (its sigmas)")
    ax2.set_title("in the bound's sigmas: the bound is the circle", fontsize=10)
    for a in (ax, ax2):
        a.grid(True, alpha=0.3)
    away = int((ok & ~inside).sum())
    text = (f"validity ratio {g['ratio']:.3g}\n"
            f"failed {g['failed_fraction'] * 100:.1f} %, ambiguous "
            f"{g['ambiguous_fraction'] * 100:.1f} %\n"
            f"bias ({g['bias_east'] * f:.3g}, {g['bias_north'] * f:.3g}) {unit}\n"
            f"CEP50 of the trials {g['cep50'] * f:.3g} {unit}"
            + (f"\n{away} solutions beyond the view" if away else ""))
    ax2.text(0.03, 0.97, text, transform=ax2.transAxes, va="top", fontsize=9,
             bbox={"facecolor": "white", "alpha": 0.85, "edgecolor": "#999999"})
    if title:
        fig.suptitle(title, fontsize=10)
    fig.tight_layout(rect=(0.0, 0.0, 1.0, 0.95) if title else None)
    return fig
