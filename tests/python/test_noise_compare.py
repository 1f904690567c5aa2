"""`quorvane map --compare-noise`: the two readings of a named scenario are
its constellation under each noise model (the shared one bit for bit the
scenario that says so), DTFO's are the same, and the picture is written."""
import numpy as np
import pytest

import quorvane as qv
from quorvane.cli import main, noise_compare
from quorvane.scenario import builtin_path, parse_scenario
from conftest import assert_bit_equal


@pytest.mark.parametrize("name", ["leo-2dfo-trio", "geo-2x1d-europe", "geo-dtfo-europe"])
def test_the_readings_are_the_scenarios_under_each_noise(name):
    text = builtin_path(name).read_text(encoding="utf-8")
    scn = qv.load_scenario(name)
    maps = noise_compare.readings(scn, step=4.0)
    named = scn.gdop_map(step=4.0)
    assert np.allclose(maps["independent"].values, named.values, rtol=1e-12, atol=0,
                       equal_nan=True)
    shared = parse_scenario(text + '\n[noise]\ncorrelation = "shared"\n', f"{name}.toml")
    assert_bit_equal(maps["shared"].values, shared.gdop_map(step=4.0).values)
    change = maps["shared"].values / maps["independent"].values
    if name == "geo-dtfo-europe":
        # A time and a frequency difference share no channel.
        assert np.allclose(change[np.isfinite(change)], 1.0, rtol=1e-12)
    else:
        assert np.nanmax(np.abs(change - 1.0)) > 0.01


def test_the_command_writes_the_picture(tmp_path, capsys):
    assert main(["map", "leo-2dfo-trio", "--step", "4", "--compare-noise", "--formats", "png",
                 "-o", str(tmp_path)]) == 0
    assert (tmp_path / "leo-2dfo-trio-noise.png").is_file()
    assert "under shared noise (median change" in capsys.readouterr().out
    assert main(["map", "leo-2dfo-trio", "--compare-noise", "--formats", "tif",
                 "-o", str(tmp_path / "t")]) == 1
    assert "--compare-noise writes NAME-noise.png" in capsys.readouterr().err
