"""The planner's downloads are the command line's files for the same scenario, byte for
byte: the map, the ellipses (out of sight ones marked so, with their note) and the places."""
import json
import zipfile

import pytest
from fastapi.testclient import TestClient

import quorvane as qv
from quorvane.cli import main
from quorvane.server import app as server_app
from quorvane.server import documents, downloads
from conftest import ROOT

TOKEN = "test-token"
FORMATS = downloads.PLANNER_MAP_FORMATS
# A target on the far side of the Earth from every satellite of these scenarios.
FAR_SIDE = '\n[[target]]\nname = "Wellington"\nlon_deg = 174.78\nlat_deg = -41.29\n'


@pytest.fixture(scope="module")
def client():
    app = server_app.create_app(token=TOKEN)
    with TestClient(app, base_url="http://127.0.0.1", raise_server_exceptions=False) as c:
        assert c.get(f"/login?token={TOKEN}").status_code == 200
        yield c


def _scenario_file(folder, name):
    """A built-in scenario with one more target, out of sight, as a file of its own."""
    text = (ROOT / "python" / "quorvane" / "scenarios" / f"{name}.toml").read_text()
    path = folder / f"{name}.toml"
    path.write_text(text + FAR_SIDE)
    return path


def _same_file(fmt, planner: bytes, cli: bytes):
    if fmt == "kmz":  # a zip: the members, not their time stamps
        with zipfile.ZipFile(_bytes_io(planner)) as a, zipfile.ZipFile(_bytes_io(cli)) as b:
            assert a.namelist() == b.namelist()
            for n in a.namelist():
                assert a.read(n) == b.read(n), n
    else:
        assert planner == cli


def _bytes_io(data):
    import io
    return io.BytesIO(data)


@pytest.mark.parametrize("name", ["geo-dtfo-europe", "geo-constellation-europe"])
def test_the_planners_downloads_are_the_command_lines_files(client, tmp_path, capsys, name):
    path = _scenario_file(tmp_path, name)
    _, document = documents.file_document(str(path))
    planner = {}
    for fmt in FORMATS:
        r = client.post(f"/api/download/{fmt}", json={"scenario": document})
        assert r.status_code == 200, r.text
        planner[fmt] = r.content
    # The command line with the isolines the planner drew (round values across its map).
    levels = downloads.isoline_levels(qv.load_scenario(str(path)).gdop_map().values)
    out = tmp_path / "out"
    assert main(["map", str(path), "--formats", ",".join(FORMATS), "--isolines",
                 ",".join(repr(x) for x in levels), "-o", str(out)]) == 0, \
        capsys.readouterr().err
    for fmt in FORMATS:
        _same_file(fmt, planner[fmt], (out / f"{name}.{fmt}").read_bytes())
    # What the planner's files said before they were the command line's: the target
    # out of sight is marked so, with the reason, and every target is a place.
    features = json.loads(planner["geojson"])["features"]
    far = next(f["properties"] for f in features
               if f["properties"]["kind"] == "ellipse" and f["properties"]["name"] == "Wellington")
    assert far["visible"] is False and "out of sight" in far["note"]
    places = {f["properties"]["name"] for f in features if f["properties"]["kind"] == "target"}
    assert places == {t.name for t in qv.load_scenario(str(path)).targets}


@pytest.mark.parametrize("product", ["output-snr", "sigma-2"])
def test_a_signal_maps_downloads_are_the_files_map_signal_writes(client, tmp_path, capsys,
                                                                 product):
    name = "geo-signal-europe"
    document = documents.builtin_documents()[name]
    signal_formats = [f.id for f in downloads.FORMATS.values() if f.signal_maps]
    assert signal_formats == ["png", "tif"]
    out = tmp_path / "out"
    assert main(["map", name, "--step", "2", "--signal", "--formats", "png,tif",
                 "-o", str(out)]) == 0, capsys.readouterr().err
    for fmt in signal_formats:
        r = client.post(f"/api/download/{fmt}", json={"scenario": document, "step_deg": 2.0,
                                                      "product": product})
        assert r.status_code == 200, r.text
        assert r.headers["content-disposition"].endswith(f'{name}-{product}.{fmt}"')
        assert r.content == (out / f"{name}-{product}.{fmt}").read_bytes()
    # The formats whose legends are GDOP's take no signal map.
    r = client.post("/api/download/geojson", json={"scenario": document, "product": product})
    assert r.status_code == 422
    assert r.json()["detail"][0]["loc"] == ["body", "product"]
