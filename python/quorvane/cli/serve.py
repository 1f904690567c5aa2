"""`quorvane serve`: the planner in the browser, a server with its own parser
(:mod:`quorvane.server.launch`) that stays up until stopped."""
from __future__ import annotations

__all__ = ["HELP", "serve"]

HELP = "the planner in the browser (quorvane serve --help)"


def serve(argv: list[str]) -> int:
    from ..server import main
    return main(argv)
