"""The command line: GDOP maps and error ellipses from scenario files.

One module per subcommand (``map``, ``ellipse``, ``series``, ``demo``,
``scenarios``, ``serve``), each a ``Command``: its argparse arguments, a
``prepare`` step that loads and checks everything and has no side effect,
and an ``execute`` step that computes and writes. ``entry.main`` runs
prepare, then makes the output folder, then execute, so a bad argument never
leaves an empty folder behind. A map's file formats are the entries of
``quorvane.products.MAP_FORMATS``, each written by its module of :mod:`.formats`;
one ``OutputNames`` per run names every file, and a map's memory (in prepare)
and disk space (before computing) are checked against its estimate
(``space``, over :mod:`quorvane.footprint`). Every failure ends as one line
``quorvane: error: ...`` on stderr naming what and where, with exit status 1
(2 for a usage error, 130 for Ctrl-C); every file is written whole or not at
all (formats.atomic).
"""
from ..features import ellipse_note
from ..formats.csv import write_statistics_csv, write_target_csv
from ..products import DEFAULT_FORMATS, MAP_FORMATS, MapFormat, MapOutput
from .command import EXIT_ERROR, EXIT_INTERRUPTED, EXIT_USAGE, Command, CommandError
from .entry import COMMANDS, main, version_line
from .files import output_folder, write_files
from .map import check_map, no_answer
from .series import check_series, run_series

__all__ = ["main", "Command", "COMMANDS", "MapFormat", "MapOutput", "MAP_FORMATS",
           "DEFAULT_FORMATS", "CommandError", "output_folder", "write_files", "version_line",
           "check_map", "check_series", "run_series", "write_statistics_csv",
           "write_target_csv", "ellipse_note", "no_answer", "EXIT_ERROR", "EXIT_USAGE",
           "EXIT_INTERRUPTED"]
