"""`quorvane serve`: the planner on a local port."""
from __future__ import annotations

import argparse
import html
import logging
import os
import socket
import sys
import tempfile
from urllib.parse import quote

from .._native import LibraryNotFoundError


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="quorvane serve",
        description="The planner in the browser: a GDOP map that follows the stations and "
                    "satellites as they are dragged, error ellipses where you click. "
                    "Listens on 127.0.0.1 (this machine only) unless --host says otherwise, "
                    "and asks for the token in the URL it prints (the first visit of that URL "
                    "leaves a cookie in the browser).")
    p.add_argument("scenario", nargs="?",
                   help="scenario the page opens with: a .toml file or a built-in name "
                        "(default: the first built-in)")
    p.add_argument("--port", type=int, default=8765,
                   help="TCP port (default: 8765; 0 picks a free one)")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default: 127.0.0.1); an address beyond "
                        "loopback makes the planner reachable from other machines, and then "
                        "the token is always asked for")
    p.add_argument("--token", metavar="TOKEN",
                   help="the token the planner asks for (default: QUORVANE_TOKEN if set, "
                        "else a random one, shown in the printed URL); other users can read "
                        "a command line, so prefer QUORVANE_TOKEN")
    p.add_argument("--no-token", action="store_true",
                   help="ask for no token: any user of this machine can then use the "
                        "planner and read its scenario; for a single-user machine, loopback "
                        "only")
    p.add_argument("--open", action="store_true",
                   help="open the planner in the web browser (signed in)")
    return p


def _token(args) -> str | None:
    from .auth import is_loopback, new_token
    if args.no_token:
        if args.token is not None:
            raise ValueError("give --token or --no-token, not both")
        if not is_loopback(args.host):
            raise ValueError(f"--no-token: a planner listening on {args.host} is reachable "
                             f"from other machines and always asks for its token")
        return None
    token = args.token if args.token is not None else os.environ.get("QUORVANE_TOKEN")
    if token is not None and not token.strip():
        raise ValueError("--token: the token must not be empty")
    return token.strip() if token is not None else new_token()


def _open_browser(url: str) -> None:
    """The browser opens a private file that forwards to the URL: the token stays off
    the browser's command line, which other users can read."""
    import atexit
    import webbrowser
    fd, path = tempfile.mkstemp(prefix="quorvane-planner-", suffix=".html")
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(f'<!DOCTYPE html><meta charset="utf-8"><meta http-equiv="refresh" '
                f'content="0;url={html.escape(url)}"><title>quorvane planner</title>')
    atexit.register(lambda: os.path.exists(path) and os.unlink(path))
    webbrowser.open("file://" + path)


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
        from .app import create_app
        from .auth import is_loopback
        token = _token(args)
        initial = documents.file_document(args.scenario) if args.scenario else None
        if initial is not None:
            _servable(*initial)
        loopback = is_loopback(args.host)
        app = create_app(initial, token=token, host=args.host)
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
        print(f"quorvane serve: listening on {args.host} (not only this machine): the planner "
              f"asks every visitor for its token; the connection is not encrypted", flush=True)
    elif token is None:
        print("quorvane serve: no token (--no-token): any user of this machine can use the "
              "planner", flush=True)
    url = f"http://{shown}:{port}/" + ("" if token is None else f"login?token={quote(token, safe='')}")
    print(f"quorvane serve: {url} (Ctrl-C to stop)", flush=True)
    if args.open:
        _open_browser(url)
    logging.basicConfig(level=logging.WARNING, format="quorvane serve: %(levelname)s %(message)s")
    from .connections import KEEP_ALIVE_SECONDS, Connection
    config = uvicorn.Config(app, log_level="warning", access_log=False, http=Connection,
                            timeout_keep_alive=KEEP_ALIVE_SECONDS)
    server = uvicorn.Server(config)
    try:
        server.run(sockets=[sock])
    finally:
        sock.close()
    return 0
