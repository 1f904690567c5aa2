"""What a subcommand is, and how the command line speaks: one-line errors and notes."""
from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

from ..formats.names import OutputNames

__all__ = ["Command", "CommandError", "EXIT_ERROR", "EXIT_USAGE", "EXIT_INTERRUPTED",
           "one_line", "say", "error"]

EXIT_ERROR, EXIT_USAGE, EXIT_INTERRUPTED = 1, 2, 130


class CommandError(Exception):
    """A failure the command reports in one line, its message naming what and where."""


@dataclass(frozen=True)
class Command:
    """A subcommand: ``prepare(args)`` loads and checks, writing nothing; the
    output folder (``-o``) is made only then, when ``writes``; ``execute(job,
    names)`` computes and writes, every file named by the run's one
    ``OutputNames`` on that folder, and returns the files to list as written."""
    name: str
    help: str
    description: str
    arguments: Callable[[argparse.ArgumentParser], None]
    prepare: Callable[[argparse.Namespace], Any]
    execute: Callable[[Any, OutputNames | None], list[Path]]
    writes: bool = True


def one_line(text: str) -> str:
    """A message of several lines as one: '; ' between lines, a space after a colon."""
    out = ""
    for line in (s.strip() for s in text.splitlines()):
        if line:
            out += ("" if not out else " " if out.endswith(":") else "; ") + line
    return out


def say(msg: str) -> None:
    """A progress note on stderr (stdout carries the results)."""
    print(msg, file=sys.stderr, flush=True)


def error(message: str) -> None:
    print(f"quorvane: error: {one_line(message)}", file=sys.stderr, flush=True)
