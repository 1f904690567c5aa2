"""The planner in the browser: a FastAPI application over the package and
its static page (Leaflet, shipped here; nothing is loaded from elsewhere).

    quorvane serve [SCENARIO] [--port 8765] [--host 127.0.0.1]
"""
from .launch import main

__all__ = ["main", "create_app"]


def create_app(*args, **kwargs):
    """The FastAPI application (see :func:`quorvane.server.app.create_app`)."""
    from .app import create_app as _create
    return _create(*args, **kwargs)
