"""`quorvane serve`: the planner on a local port."""
from __future__ import annotations

import argparse
import ipaddress
import logging
import socket
import sys

from .._native import LibraryNotFoundError


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="quorvane serve",
        description="The planner in the browser: a GDOP map that follows the stations and "
                    "satellites as they are dragged, error ellipses where you click. "
                    "Listens on 127.0.0.1 (this machine only) unless --host says otherwise.")
    p.add_argument("scenario", nargs="?",
                   help="scenario the page opens with: a .toml file or a built-in name "
                        "(default: the first built-in)")
    p.add_argument("--port", type=int, default=8765,
                   help="TCP port (default: 8765; 0 picks a free one)")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default: 127.0.0.1); any other address makes "
                        "the planner reachable from other machines, without authentication")
    return p


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def _listen(host: str, port: int) -> socket.socket:
    infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    family, _, _, _, address = infos[0]
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind(address)
        sock.listen(128)
    except OSError:
        sock.close()
        raise
    sock.set_inheritable(True)
    return sock


def _servable(name: str, document: dict) -> None:
    """ValueError in one line when the page could not send this document back."""
    from pydantic import ValidationError

    from .models import ScenarioDoc
    try:
        ScenarioDoc.parse_obj(document)
    except ValidationError as e:
        first = e.errors()[0]
        where = ".".join(str(p) for p in first["loc"])
        raise ValueError(f"{name}: {where}: {first['msg']} (the planner's limit)") from None


def main(argv=None) -> int:
    args = _parser().parse_args(argv)
    try:
        if not 0 <= args.port <= 65535:
            raise ValueError(f"--port must lie in [0, 65535], got {args.port}")
        import uvicorn

        from . import documents
        from .app import LOOPBACK_HOSTS, create_app
        initial = documents.file_document(args.scenario) if args.scenario else None
        if initial is not None:
            _servable(*initial)
        loopback = _is_loopback(args.host)
        app = create_app(initial, allowed_hosts=list(LOOPBACK_HOSTS) if loopback else None)
        try:
            sock = _listen(args.host, args.port)
        except OSError as e:
            raise ValueError(f"cannot listen on {args.host}:{args.port}: "
                             f"{e.strerror or e}") from None
    except (ValueError, LibraryNotFoundError) as e:
        print(f"quorvane: error: {e}", file=sys.stderr)
        return 1
    host, port = sock.getsockname()[:2]
    shown = f"[{host}]" if ":" in host else host
    if not loopback:
        print(f"quorvane serve: listening on {args.host} (not only this machine): anyone who "
              f"can reach port {port} can use the planner", flush=True)
    print(f"quorvane serve: http://{shown}:{port}/ (Ctrl-C to stop)", flush=True)
    logging.basicConfig(level=logging.WARNING, format="quorvane serve: %(levelname)s %(message)s")
    config = uvicorn.Config(app, log_level="warning", access_log=False)
    server = uvicorn.Server(config)
    try:
        server.run(sockets=[sock])
    finally:
        sock.close()
    return 0
