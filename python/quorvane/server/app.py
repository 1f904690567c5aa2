"""The planner's web application: the page and a JSON API under /api/.

Routes are thin: a validated request in, one call into compute/, a response
out. Every failure reaches the client as a short JSON error; tracebacks go
to the server's log only. No CORS: the page and the API share one origin; every route but the
login asks for the token (auth.py).
"""
from __future__ import annotations

import enum
import json
import logging
import time
from importlib import resources
from typing import Any, Optional

from fastapi import FastAPI, HTTPException, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import FileResponse, JSONResponse, Response
from fastapi.staticfiles import StaticFiles

import quorvane as qv

from . import auth, compute, documents, render
from .downloads import FORMATS, filename
from .models import (MAX_BODY_BYTES, MAX_EPOCHS, MAX_GRID_POINTS, MAX_POINTS,
                     CovarianceRequest, CovarianceResponse, DownloadFormat, DownloadRequest, EllipseRequest,
                     EllipseResponse, ErrorMessage, MapRequest, MapResponse, ScenarioDoc,
                     ScenarioInfo, ScenarioList, TomlUpload)

log = logging.getLogger("quorvane.server")

STATIC = resources.files(__package__) / "static"

# The page's own origin only; Leaflet positions its panes with inline styles.
_HEADERS = [
    (b"content-security-policy",
     b"default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
     b"script-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
     b"frame-ancestors 'none'"),
    (b"x-content-type-options", b"nosniff"),
    (b"referrer-policy", b"no-referrer"),
]

_DESCRIPTION = f"""\
GDOP maps, error ellipses and covariances of a scenario, for the planner page.

Every route but /login asks for the planner's token: the cookie that
/login?token=TOKEN sets (the URL `quorvane serve` prints), or the header
`Authorization: Bearer TOKEN`. Request bodies are JSON (415 otherwise).

A scenario travels as its document: the tables and keys of its TOML file.
Limits: at most {MAX_GRID_POINTS} grid points per map (422 beyond), at most
{MAX_POINTS} points per covariance request, request bodies of at most
{MAX_BODY_BYTES} bytes (413 beyond), time windows of fewer than {MAX_EPOCHS}
epochs. A scenario with a [time] window is computed at `time_utc` (ISO 8601
ending in Z, within the window; by default its first epoch). Validation
errors are 422 with the field's location; other failures are a short JSON
error.
"""


def _refusal(status: int, detail: str, extra: tuple = ()) -> tuple[int, list, bytes]:
    text = json.dumps({"detail": detail}).encode()
    return status, [(b"content-type", b"application/json"),
                    (b"content-length", str(len(text)).encode()), *extra], text


class _Guard:
    """Every request passes here first: the Host it names, its token, a JSON body
    of at most ``max_body`` bytes; the security headers go on every response."""

    def __init__(self, app, max_body: int, hosts: auth.Hosts, access: auth.Access):
        self.app, self.max_body, self.hosts, self.access = app, max_body, hosts, access

    def _check(self, scope) -> Optional[tuple[int, list, bytes]]:
        """A refusal, or None when the request may go on to the routes."""
        headers = dict(scope.get("headers", []))
        host = headers.get(b"host")
        if not self.hosts.allows(None if host is None else host.decode("latin-1")):
            return _refusal(400, "this server does not answer that Host name")
        port = (scope.get("server") or ("", 0))[1]
        if scope["path"] == auth.LOGIN_PATH and scope["method"] in ("GET", "HEAD"):
            return self.access.login(scope.get("query_string", b""), port)
        if not self.access.granted(headers, port):
            if scope["path"] == "/" and scope["method"] in ("GET", "HEAD"):
                return 303, [(b"location", auth.LOGIN_PATH.encode())], b""
            return _refusal(401, "this planner asks for its token: open the URL "
                                 "`quorvane serve` printed", ((b"www-authenticate", b"Bearer"),))
        origin = headers.get(b"origin")
        if origin is not None and origin not in (b"http://" + host, b"https://" + host):
            return _refusal(403, "requests from another origin are refused")
        if scope["method"] in ("POST", "PUT", "PATCH"):
            media = headers.get(b"content-type", b"").split(b";")[0].strip().lower()
            if media != b"application/json":
                return _refusal(415, "request bodies must be JSON (content-type: "
                                     "application/json)")
            declared = headers.get(b"content-length")
            if declared is not None:
                try:
                    too_big = int(declared) > self.max_body
                except ValueError:
                    too_big = True
                if too_big:
                    return self._too_big()
        return None

    def _too_big(self):
        return _refusal(413, f"request body larger than {self.max_body} bytes")

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return

        async def send_with_headers(message):
            if message["type"] == "http.response.start":
                message = dict(message)
                message["headers"] = list(message.get("headers", [])) + _HEADERS
            await send(message)

        refusal = self._check(scope)
        if refusal is not None:
            await self._answer(send_with_headers, *refusal)
            return
        # Read the body here (it is small by the cap), so a chunked body
        # without a length is held to the cap too.
        chunks, size = [], 0
        if scope.get("method") in ("POST", "PUT", "PATCH"):
            more = True
            while more:
                message = await receive()
                if message["type"] != "http.request":
                    return
                chunk = message.get("body", b"")
                size += len(chunk)
                if size > self.max_body:
                    await self._answer(send_with_headers, *self._too_big())
                    return
                chunks.append(chunk)
                more = message.get("more_body", False)
        body = b"".join(chunks)
        replayed = False

        async def replay():
            nonlocal replayed
            if not replayed:
                replayed = True
                return {"type": "http.request", "body": body, "more_body": False}
            return await receive()

        await self.app(scope, replay, send_with_headers)

    @staticmethod
    async def _answer(send, status: int, headers: list, body: bytes):
        await send({"type": "http.response.start", "status": status, "headers": headers})
        await send({"type": "http.response.body", "body": body})


# The download route's path parameter: one of the registered formats.
FormatId = enum.Enum("FormatId", {k: k for k in FORMATS}, type=str)


def _json(content: Any, status: int = 200, headers: Optional[dict] = None) -> Response:
    """JSON without FastAPI's re-encoding walk: maps carry long coordinate lists."""
    return Response(json.dumps(content, allow_nan=False, separators=(",", ":")),
                    status_code=status, media_type="application/json", headers=headers)


def _document(doc: ScenarioDoc) -> dict:
    return doc.dict(exclude_none=True)


def create_app(initial: Optional[tuple[str, dict]] = None, *, token: Optional[str],
               host: str = "127.0.0.1") -> FastAPI:
    """The application; ``initial`` is the scenario the page opens with (name,
    document), ``token`` the one every route but the login asks for (None: no token,
    for a loopback ``host`` only), ``host`` the address it is bound to."""
    if token is None and not auth.is_loopback(host):
        raise ValueError(f"a planner listening on {host} (beyond this machine) needs its token")
    app = FastAPI(title="quorvane planner", version=qv.__version__, description=_DESCRIPTION,
                  docs_url=None, redoc_url=None, openapi_url="/openapi.json")
    app.add_middleware(_Guard, max_body=MAX_BODY_BYTES, hosts=auth.Hosts(host),
                       access=auth.Access(token))

    # Scenarios are looked up by name in this fixed table: no path from a client.
    known = documents.builtin_documents()
    if initial is not None:
        known[initial[0]] = initial[1]
    start = initial[0] if initial is not None else next(iter(known))

    errors = {422: {"description": "Invalid request; the field is named",
                    "model": ErrorMessage}}

    @app.exception_handler(RequestValidationError)
    async def _invalid(request: Request, exc: RequestValidationError):
        return JSONResponse({"detail": exc.errors()}, status_code=422)

    @app.exception_handler(compute.FieldError)
    async def _field(request: Request, exc: compute.FieldError):
        return JSONResponse({"detail": [{"loc": list(exc.loc), "msg": exc.msg,
                                         "type": "value_error"}]}, status_code=exc.status)

    @app.exception_handler(ValueError)
    async def _value(request: Request, exc: ValueError):
        # The package's argument checks: a scenario that does not hold together.
        return JSONResponse({"detail": [{"loc": ["body", "scenario"], "msg": str(exc),
                                         "type": "value_error"}]}, status_code=422)

    @app.exception_handler(MemoryError)
    async def _memory(request: Request, exc: MemoryError):
        log.warning("out of memory for %s", request.url.path)
        return JSONResponse({"detail": "not enough memory for this request; use a larger "
                                       "step or a smaller region"}, status_code=503)

    @app.exception_handler(Exception)
    async def _internal(request: Request, exc: Exception):
        log.error("%s %s failed", request.method, request.url.path, exc_info=exc)
        return JSONResponse({"detail": "internal error; the server's log has the details"},
                            status_code=500)

    @app.get("/", include_in_schema=False)
    def page():
        return FileResponse(str(STATIC / "index.html"), media_type="text/html")

    app.mount("/static", StaticFiles(directory=str(STATIC)), name="static")

    @app.get("/api/scenarios", response_model=ScenarioList, tags=["scenarios"])
    def list_scenarios():
        """The scenarios the page can open, and the one it opens with."""
        out = []
        for name, doc in known.items():
            out.append({"name": name, "title": str(doc.get("title", name)),
                        "configuration": str(doc.get("configuration", "")).upper()})
        return {"scenarios": out, "initial": start}

    # Documents leave out the keys they do not have, as their files do.
    @app.get("/api/scenarios/{name}", response_model=ScenarioInfo, tags=["scenarios"],
             response_model_exclude_none=True, responses={404: {"model": ErrorMessage}})
    def get_scenario(name: str):
        """A scenario's document, its editable fields and time window."""
        if name not in known:
            raise HTTPException(404, f"no scenario named {name!r}")
        return compute.info(known[name])

    @app.post("/api/scenarios/parse", response_model=ScenarioInfo, tags=["scenarios"],
              response_model_exclude_none=True, responses=errors)
    def parse_scenario(req: TomlUpload):
        """A scenario file's text, read with the same checks as a file on disk."""
        try:
            document, _ = documents.from_toml(req.toml, req.filename or "uploaded.toml")
            document = _document(ScenarioDoc.parse_obj(document))
        except ValueError as e:
            raise compute.FieldError(("body", "toml"), str(e)) from None
        return compute.info(document)

    @app.post("/api/map", response_model=MapResponse, tags=["maps"], responses=errors)
    def gdop_map(req: MapRequest):
        """The GDOP map as an overlay PNG with its colour bar, isolines and layers."""
        t0 = time.perf_counter()
        document = _document(req.scenario)
        scn = compute.scenario_of(document, req.time_utc)
        body = compute.map_response(scn, req.region, req.step_deg, req.nodes,
                                    req.colour_range_m, compute.moving(document))
        ms = (time.perf_counter() - t0) * 1e3
        return _json(body, headers={"server-timing": f"map;dur={ms:.1f}"})

    @app.post("/api/ellipse", response_model=EllipseResponse, tags=["ellipses"],
              responses=errors)
    def error_ellipse(req: EllipseRequest):
        """The error ellipse at a point: semi-axes, azimuth, CEP50, R95, error budget."""
        scn = compute.scenario_of(_document(req.scenario), req.time_utc)
        return _json(compute.ellipse_response(scn, req.lon, req.lat, req.probability,
                                              req.view_span_deg))

    @app.post("/api/covariance", response_model=CovarianceResponse, tags=["ellipses"],
              responses=errors)
    def covariance(req: CovarianceRequest):
        """The 3x3 ECEF position covariance (m²) at points; null where singular."""
        scn = compute.scenario_of(_document(req.scenario), req.time_utc)
        return _json(compute.covariance_response(scn, req.points))

    @app.get("/api/coastlines", tags=["maps"])
    def coastlines():
        """The GSHHS crude shoreline as GeoJSON (empty without the offline data)."""
        return Response(render.coastlines_geojson(), media_type="application/geo+json",
                        headers={"cache-control": "max-age=86400"})

    @app.get("/api/downloads", response_model=list[DownloadFormat], tags=["downloads"])
    def download_formats():
        """The formats /api/download/{format} writes."""
        return [{"id": f.id, "label": f.label, "media_type": f.media_type, "suffix": f.suffix}
                for f in FORMATS.values()]

    @app.post("/api/download/{fmt}", tags=["downloads"], responses=errors,
              response_class=Response)
    def download(fmt: FormatId, req: DownloadRequest):
        """The scenario or its map as a file."""
        f = FORMATS[fmt.value]
        document = _document(req.scenario)
        scn = compute.scenario_of(document, req.time_utc)
        data = f.write(scn, document, req)
        stem = scn.name
        if req.time_utc is not None and f.id != "toml":  # a map at one instant of a window
            stem += "-" + scn.time.utc[0].astype("datetime64[s]").item().strftime("%Y%m%dT%H%M%SZ")
        name = filename(stem, f)
        return Response(data, media_type=f.media_type,
                        headers={"content-disposition": f'attachment; filename="{name}"'})

    return app
