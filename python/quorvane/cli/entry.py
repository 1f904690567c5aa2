"""The entry point: the argparse parser over ``COMMANDS``, ``main``, and every
failure as one line ``quorvane: error: ...`` with its exit status."""
from __future__ import annotations

import argparse
import os
import sys
import warnings
from pathlib import Path

from .. import _native, configurations
from .._native import LibraryNotFoundError
from ..about import version_line
from ..formats.names import OutputNames
from . import demo, design, ellipse, scenarios, serve, series, validate
from .map import COMMAND as MAP_COMMAND
from .command import (EXIT_ERROR, EXIT_INTERRUPTED, EXIT_USAGE, Command, CommandError,
                      error, one_line)
from .files import Interrupted, output_folder, reason
from .instant import STATED, one_line_warnings

__all__ = ["main", "COMMANDS", "version_line"]

COMMANDS: dict[str, Command] = {c.name: c for c in (
    MAP_COMMAND, ellipse.COMMAND, series.COMMAND, validate.COMMAND, design.COMMAND, demo.COMMAND,
    scenarios.COMMAND)}

_DESCRIPTION = """\
quorvane: how accurately can a radio emitter on the Earth be located from
time and frequency differences measured through satellites?

A scenario (a TOML file, or one of the built-in ones) names a configuration,
the satellites, stations, error standard deviations, a region and targets:

{configurations}

Commands:
{commands}
"""

_EPILOG = """\
examples:
  python3 -m quorvane demo -o out
  python3 -m quorvane scenarios
  python3 -m quorvane scenarios geo-2x1d-europe > mine.toml   # edit, then:
  python3 -m quorvane map mine.toml -o out --step 0.1
  python3 -m quorvane map mine.toml -o out --formats png,tif,kmz,geojson --isolines 500,1000
  python3 -m quorvane ellipse geo-2x1d-europe --at 2.0 45.0 --probability 0.5
  python3 -m quorvane map geo-dtfo-day --time 2026-12-23T06:00:00Z -o out
  python3 -m quorvane series leo-2dfo-pass -o out
  python3 -m quorvane validate geo-2x1d-europe -o out --trials 200 --step 2
  python3 -m quorvane design geo-design-europe -o out

GDOP is sqrt(trace P) of the 3x3 position-error covariance P, in metres:
the root-mean-square position error of a located emitter.
"""


class _VersionAction(argparse.Action):
    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0,
                         help="print the package's and the library's versions and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        print(version_line())
        parser.exit(0)


def _parser() -> argparse.ArgumentParser:
    width = max(len(c) for c in configurations.CONFIGURATIONS) + 2
    described = "\n".join(f"  {c.tag:<{width}}{c.summary}" for c in configurations.ALL)
    width = max(len(c) for c in COMMANDS) + 2
    commands = "\n".join(f"  {c.name:<{width}}{c.help}" for c in COMMANDS.values())
    commands += f"\n  {'serve':<{width}}{serve.HELP}"
    p = argparse.ArgumentParser(
        prog="quorvane", epilog=_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter,
        description=_DESCRIPTION.format(configurations=described, commands=commands))
    p.add_argument("--version", action=_VersionAction)
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    for c in COMMANDS.values():
        c.arguments(sub.add_parser(c.name, help=c.help, description=c.description))
    return p


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["serve"]:
        # A server, not a job that writes files: it has its own parser and
        # stays up until stopped.
        return serve.serve(argv[1:])
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help()
        return EXIT_USAGE
    STATED.clear()
    with warnings.catch_warnings():
        warnings.showwarning = one_line_warnings  # the filters stay as they are
        return _main(args)


def _main(args) -> int:
    try:
        command = COMMANDS[args.command]
        job = command.prepare(args)
        writes = command.writes and getattr(job, "writes_files", True)
        out = output_folder(Path(args.output)) if writes else None
        for f in command.execute(job, OutputNames(out) if out is not None else None):
            print(f"wrote {f}")
        return 0
    except KeyboardInterrupt as e:
        where = f" while writing {e.path}; the partial file is removed" \
            if isinstance(e, Interrupted) else ""
        error(f"interrupted{where}")
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of stdout has gone (e.g. `| head`): nothing left to tell it.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_ERROR
    except (CommandError, ValueError, MemoryError, LibraryNotFoundError) as e:
        error(str(e))
        return EXIT_ERROR
    except OSError as e:
        where = f" {e.filename}" if e.filename else ""
        error(f"cannot access{where}: {reason(e)}")
        return EXIT_ERROR
    except Exception as e:  # a fault of quorvane itself: still one line
        if os.environ.get("QUORVANE_TRACEBACK"):
            raise
        error(f"internal error ({type(e).__name__}: {e}); QUORVANE_TRACEBACK=1 shows where")
        return EXIT_ERROR
