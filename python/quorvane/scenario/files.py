"""Reading a scenario: TOML text or a file, the built-in scenarios, and the
client documents that may name no file."""
from __future__ import annotations

import os
import tomllib
from importlib import resources
from pathlib import Path

from .. import configurations
from ..configurations import SENSORS
from .common import read_probability, read_region, read_sight, read_targets, read_time
from .constellation import read_constellation
from .model import Scenario
from .named import read_named
from .table import Origin, Table

__all__ = ["parse_scenario", "load_scenario", "builtin_scenarios", "builtin_path"]



def parse_scenario(text: str, source: str = "<scenario>",
                   base_dir: str | os.PathLike | None = None,
                   check_sight: bool = True, files: bool = True) -> Scenario:
    """A Scenario from TOML text; ValueError says which key is wrong. Paths in
    the file (element sets, ephemerides, the Earth orientation file) are taken
    from base_dir; ``files=False`` refuses every key that names a file, in
    every table, before anything is opened (a document from a client).

    ``check_sight=False`` leaves the reference's line of sight unchecked,
    for a caller that changes the mask first (then calls
    ``Scenario.check_line_of_sight``)."""
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise ValueError(f"{source}: not valid TOML: {e}") from None
    origin = Origin(source, Path(base_dir) if base_dir is not None else None, files)
    top = Table(data, "the top level", origin)
    try:
        record = configurations.configuration(str(top.get("configuration")).upper())
    except ValueError as e:
        raise ValueError(f"{source}: {e}") from None
    name = str(top.get("name", Path(source).stem))
    title = str(top.get("title", name))
    region, step = read_region(top)
    when = read_time(top)
    # A description's tables, or the tables of the configuration's own arguments.
    read = read_constellation if record.record(SENSORS) is not None else read_named
    fields, finish = read(top, record, when is not None)
    # A named configuration under shared noise is computed as its constellation.
    configuration = fields.pop("configuration", record.tag)
    reading = fields.pop("reading", None)
    if reading is not None:
        title = f"{title} ({reading})"
    probability = read_probability(top)
    mask = read_sight(top)
    targets = read_targets(top)
    top.done()
    s = Scenario(name=name, title=title, configuration=configuration, region=region, step=step,
                 targets=targets, probability=probability, source=source, time=when,
                 elevation_mask_deg=mask, **fields)
    if when is not None:
        s.epochs  # an epoch outside the Earth orientation file: now, not at the first map
        try:
            s.states(warn=False)  # an epoch outside an ephemeris, a decay; the warnings
            # wait for a command that uses these epochs
        except ValueError as e:
            raise ValueError(e if str(e).startswith(f"{source}: ") else f"{source}: {e}") from None
    try:
        # The whole at the first epoch (a description's sensors there): every fault
        # now, not at the first map.
        finish(s)
    except ValueError as e:
        raise ValueError(e if str(e).startswith(origin.prefix) else f"{source}: {e}") from None
    if check_sight:
        s.check_line_of_sight()
    return s


def builtin_scenarios() -> list[str]:
    """Names of the scenarios shipped with the package."""
    folder = resources.files("quorvane") / "scenarios"
    return sorted(p.name[:-5] for p in folder.iterdir() if p.name.endswith(".toml"))


def builtin_path(name: str):
    return resources.files("quorvane") / "scenarios" / f"{name}.toml"


def load_scenario(name_or_path: str | Path, check_sight: bool = True) -> Scenario:
    """A scenario from a .toml file, or a built-in one by name (``check_sight``
    as for :func:`parse_scenario`)."""
    p = Path(name_or_path)
    if p.suffix == ".toml" or p.exists():
        if not p.is_file():
            raise ValueError(f"scenario file {str(p)!r} does not exist")
        return parse_scenario(p.read_text(encoding="utf-8"), str(p), p.parent, check_sight)
    names = builtin_scenarios()
    if str(name_or_path) not in names:
        raise ValueError(f"no scenario file or built-in scenario named {str(name_or_path)!r}; "
                         f"built-in: {', '.join(names)}")
    path = builtin_path(str(name_or_path))
    return parse_scenario(path.read_text(encoding="utf-8"), f"{name_or_path}.toml",
                          Path(str(path)).parent, check_sight)
