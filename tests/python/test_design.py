"""Design search: the exhaustive answer checked against the library's own maps, the exchange
search against it, blind candidates never chosen, the same answer on every engine."""
import math

import numpy as np
import pytest

import quorvane as qv
from quorvane import constellation as qc
from quorvane import design
from conftest import ROOT, local_cluster

GEO = 42164172.0


def _geo(lon_deg, v=(0.0, 0.0, 2.5)):
    lam = math.radians(lon_deg)
    return np.array([[GEO * math.cos(lam), GEO * math.sin(lam), 0.0, *v]])


LON, LAT = np.meshgrid(np.linspace(-5.0, 25.0, 4), np.linspace(35.0, 55.0, 3))
PATTERN = design.Pattern(sigma_time_s=50e-9, sigma_freq_hz=0.01, carrier_hz=14.25e9,
                         sigma_pos_m=100.0, sigma_vel_m_s=1e-3)


def _problem(sats, choose, refs=(), objective=design.Objective("p95")):
    cand = design.Candidates(tuple(sats), tuple(refs))
    return design.Problem(cand, choose, PATTERN, objective, LON.ravel(), LAT.ravel())


CATALOGUE = [(f"S{k}", _geo(lon, (0.0, 0.1 * k, 2.0 + 0.3 * k)))
             for k, lon in enumerate([-30.0, 0.0, 9.0, 13.0, 19.5, 60.0])]


def test_exhaustive_ranking_equals_an_independent_evaluation():
    p = _problem(CATALOGUE, design.Choose(3))
    r = design.search(p, "exhaustive")
    assert len(r.scores) == math.comb(6, 3)
    want = {}
    for combo in __import__("itertools").combinations(range(6), 3):
        names = [CATALOGUE[i][0] for i in combo]
        sensors = [qc.satellite(n, CATALOGUE[i][1][0], 100.0, 1e-3) for n, i in zip(names, combo)]
        meas = []
        for n in names[1:]:
            meas += [qc.tdoa(names[0], n, 50e-9), qc.fdoa(names[0], n, 0.01, 14.25e9)]
        c = qc.Constellation(sensors, meas)
        P = qv.covariance("constellation", lon=LON.ravel(), lat=LAT.ravel(), description=c)
        g = np.sqrt((P[:, 0, 0] + P[:, 1, 1]) + P[:, 2, 2])
        g = np.where(np.isfinite(g), g, np.inf)
        want[combo] = np.percentile(g, 95, method="higher")
    best = min(want, key=lambda k: (want[k], k))
    assert r.best[0].satellites == best
    for d, s in r.scores.items():
        assert s == want[d.satellites]


def test_a_satellite_never_in_sight_of_the_area_is_never_chosen():
    blind = ("BLIND", _geo(-150.0))   # over the Pacific: below Europe's horizon
    p = _problem(CATALOGUE[:4] + [blind], design.Choose(3))
    r = design.search(p, "exhaustive")
    assert "BLIND" not in r.names(r.best[0])["satellites"]
    # Its measurements are lost at every node, the others' kept: a design with
    # it scores as the difference pair of its two others alone.
    sats = CATALOGUE[:4] + [blind]
    for d, s in r.scores.items():
        if 4 in d.satellites:
            a, b = (sats[i] for i in d.satellites[:2])
            c = qc.Constellation([qc.satellite(n, st[0], 100.0, 1e-3) for n, st in (a, b)],
                                 [qc.tdoa(a[0], b[0], 50e-9), qc.fdoa(a[0], b[0], 0.01, 14.25e9)])
            P = qv.covariance("constellation", lon=LON.ravel(), lat=LAT.ravel(), description=c)
            g = np.sqrt((P[:, 0, 0] + P[:, 1, 1]) + P[:, 2, 2])
            assert s == np.percentile(np.where(np.isfinite(g), g, np.inf), 95, method="higher")


def test_exchange_equals_exhaustive_where_one_swap_reaches_every_design():
    """Two satellites fixed, one reference site of five: every design is one swap away."""
    refs = [qc.Reference(f"R{k}", lon, lat, 0.0, 14.0e9)
            for k, (lon, lat) in enumerate([(12.5, 41.9), (-3.7, 40.4), (2.35, 48.85),
                                            (18.0, 59.3), (-9.1, 38.7)])]
    p = _problem(CATALOGUE[2:4], design.Choose(2, 1), refs)
    ex = design.search(p, "exhaustive")
    ch = design.search(p, "exchange")
    assert ch.best == ex.best
    assert ch.rounds >= 1


@pytest.mark.parametrize("objective", [design.Objective("median", "cep50"),
                                       design.Objective("coverage", threshold_m=20000.0)])
def test_the_same_answer_on_every_engine(objective, worker_environment, tmp_path):
    distributed = pytest.importorskip("distributed")
    p = _problem(CATALOGUE, design.Choose(3), objective=objective)
    one = design.search(p, "exchange", design.Runner(1))
    threads = design.search(p, "exchange", design.Runner(4))
    with local_cluster(tmp_path) as cluster, \
            distributed.Client(cluster, set_as_default=False) as client:
        dask = design.search(p, "exchange", design.Runner(client=client))
    assert one.ranked == threads.ranked == dask.ranked


def test_refusals_name_what_is_wrong():
    with pytest.raises(ValueError, match="cannot choose 7 satellites from 6"):
        _problem(CATALOGUE, design.Choose(7))
    with pytest.raises(ValueError, match="coverage objective needs threshold_m"):
        design.Objective("coverage")


def test_the_command_ranks_the_catalogue_and_writes_a_scenario_map_takes(tmp_path, capsys):
    """The built-in catalogue searched exhaustively; the best design, written as a scenario,
    reads back and gives the reported score from its own maps at every epoch."""
    import csv
    from quorvane.cli.entry import main
    from quorvane.scenario import load_scenario
    assert main(["design", "geo-design-europe", "-o", str(tmp_path), "--workers", "2"]) == 0
    out = capsys.readouterr().out
    assert "exhaustive: every one of the 1456 combinations" in out
    rows = list(csv.DictReader(open(tmp_path / "geo-design-europe-designs.csv")))
    assert len(rows) == 1456 and rows[0]["rank"] == "1"
    scores = [float(r["p95_gdop_m"]) for r in rows]
    finite = [s for s in scores if math.isfinite(s)]
    assert finite == sorted(finite)
    for png in ("design-scores", "design-maps"):
        assert (tmp_path / f"geo-design-europe-{png}.png").stat().st_size > 10_000
    best = load_scenario(tmp_path / "geo-design-europe-best.toml")
    assert [s.name for s in best.constellation.sensors] == rows[0]["satellites"].split(";")
    assert [r.name for r in best.constellation.references] == rows[0]["references"].split(";")
    # The objective from the written scenario's own library calls over the area and window.
    lat = np.arange(36.0, 60.0 + 1e-9, 4.0)
    lon = np.arange(-10.0, 30.0 + 1e-9, 4.0)
    LON, LAT = np.meshgrid(lon, lat)
    g = []
    for utc in best.epochs.utc:
        s = best.at(utc)
        P = qv.covariance("constellation", lon=LON.ravel(), lat=LAT.ravel(),
                          **{k: v for k, v in s.common_kwargs().items()})
        g.append(np.sqrt((P[:, 0, 0] + P[:, 1, 1]) + P[:, 2, 2]))
    assert np.percentile(np.concatenate(g), 95, method="higher") == pytest.approx(scores[0],
                                                                                 rel=1e-12)
    assert main(["map", str(tmp_path / "geo-design-europe-best.toml"), "-o",
                 str(tmp_path / "map")]) == 0


def test_design_documents_name_their_faults(tmp_path):
    from quorvane.scenario.design import read_design
    base = (ROOT / "python/quorvane/scenarios/designs/geo-design-europe.toml").read_text()
    folder = ROOT / "python/quorvane/scenarios/designs"
    for edit, message in [
            (("satellites = 3", "satellites = 15"), "cannot choose 15 satellites from 14"),
            (('objective = "p95"', 'objective = "best"'), "objective must be one of"),
            (('name_glob = "QV-CAT-*"', 'name_glob = "NONE-*"'), "matches no element set"),
            (('pattern = "tdoa+fdoa"', 'patern = "tdoa"'), "did you mean pattern"),
    ]:
        with pytest.raises(ValueError, match=message):
            read_design(base.replace(*edit), "d.toml", folder)


def test_an_area_of_interest_limits_the_nodes_scored(tmp_path):
    """A GeoJSON polygon over Iberia: only the region's nodes inside it are scored."""
    import json
    from quorvane.scenario.design import read_design
    folder = ROOT / "python/quorvane/scenarios/designs"
    base = (folder / "geo-design-europe.toml").read_text()
    poly = {"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {},
            "geometry": {"type": "Polygon", "coordinates": [[[-10.5, 35.5], [3.5, 35.5],
                                                             [3.5, 44.5], [-10.5, 44.5],
                                                             [-10.5, 35.5]]]}}]}
    (tmp_path / "iberia.geojson").write_text(json.dumps(poly))
    catalogue = folder.parent / "elements" / "geo-catalogue.tle"
    text = base.replace('"../elements/geo-catalogue.tle"', json.dumps(str(catalogue))).replace(
        "[design]\n", '[design]\narea_geojson = "iberia.geojson"\n')
    doc = read_design(text, "d.toml", tmp_path)
    lon, lat = doc.problem.lon, doc.problem.lat
    assert lon.size == 12   # -10, -6, -2, 2 by 36, 40, 44
    assert lon.min() == -10.0 and lon.max() == 2.0 and lat.min() == 36.0 and lat.max() == 44.0
