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
from types import SimpleNamespace
from typing import Any, Optional

from fastapi import FastAPI, HTTPException, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import FileResponse, JSONResponse, Response
from pydantic import ValidationError
from fastapi.staticfiles import StaticFiles

import quorvane as qv

from .. import footprint, geodesy
from . import auth, compute, documents, render, work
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


class FileErrors(Exception):
    """A file's tables that the planner's document does not take: one message per
    error, each naming its place in the file as the scenario reader does."""

    def __init__(self, source: str, errors: list[dict]):
        super().__init__(source)
        self.source, self.errors = source, errors

    @staticmethod
    def where(loc) -> str:
        """('satellite', 0, 'name') -> 'satellite 1.name'; ('region', 'step_deg') ->
        '[region] step_deg'."""
        head, *rest = [str(p) for p in loc] or ["the file"]
        if rest and rest[0].isdigit():
            head, rest = f"{head} {int(rest[0]) + 1}", rest[1:]
            return ".".join([head, *rest])
        return f"[{head}] {'.'.join(rest)}" if rest else head

    def detail(self) -> list[dict]:
        return [{"loc": ["body", "toml"], "type": e.get("type", "value_error"),
                 "msg": f"{self.source}: {self.where(e['loc'])}: {e['msg']}"}
                for e in self.errors]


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


# The ellipsoid the package's sub-points are on (the page moves satellites on it).
EARTH = {"a_m": geodesy.EARTH_A, "e2": geodesy.EARTH_E2}

# A map response holds the map, its north-up copy and mask, the overlay's
# indices and its PNG and the JSON text: about 4.6 maps of 8 bytes a node at
# 10^6 nodes, 6.2 at 2.5 x 10^5 (tracemalloc), so 6 and a fixed part.
MAP_RESPONSE_MAPS = 6
SMALL_JOB_BYTES = 16 << 20
# A signal-driven map's own: where it is too weak and the signal map shown (about
# 2 maps), besides a block of bounds; a named configuration has at most 4 differences.
SIGNAL_RESPONSE_MAPS = 2
MAX_NAMED_DIFFERENCES = 4

# The download route's path parameter: one of the registered formats.
FormatId = enum.Enum("FormatId", {k: k for k in FORMATS}, type=str)


def _json(content: Any, status: int = 200, headers: Optional[dict] = None) -> Response:
    """JSON without FastAPI's re-encoding walk: maps carry long coordinate lists."""
    return Response(json.dumps(content, allow_nan=False, separators=(",", ":")),
                    status_code=status, media_type="application/json", headers=headers)


def _document(doc: ScenarioDoc) -> dict:
    return doc.dict(exclude_none=True)


def create_app(initial: Optional[tuple[str, dict]] = None, *, token: Optional[str],
               host: str = "127.0.0.1", limits: Optional[work.Limits] = None) -> FastAPI:
    """The application; ``initial`` is the scenario the page opens with (name,
    document), ``token`` the one every route but the login asks for (None: no token,
    for a loopback ``host`` only), ``host`` the address it is bound to, ``limits``
    the pool's (by default from this machine's cores and memory)."""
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

    pool = work.Pool(limits)
    app.state.pool = pool
    app.add_event_handler("shutdown", pool.shutdown)

    errors = {422: {"description": "Invalid request; the field is named",
                    "model": ErrorMessage}}
    busy = {**errors, 503: {"description": "Busy: try again after Retry-After seconds",
                            "model": ErrorMessage},
            409: {"description": "Dropped for a newer request of the same page",
                  "model": ErrorMessage}}

    @app.exception_handler(FileErrors)
    async def _file_errors(request: Request, exc: FileErrors):
        return JSONResponse({"detail": exc.detail()}, status_code=422)

    @app.exception_handler(work.Busy)
    async def _busy(request: Request, exc: work.Busy):
        return JSONResponse({"detail": str(exc)}, status_code=503,
                            headers={"retry-after": str(exc.retry_after)})

    @app.exception_handler(work.Superseded)
    async def _superseded(request: Request, exc: work.Superseded):
        return JSONResponse({"detail": str(exc)}, status_code=409)

    @app.exception_handler(work.TimeUp)
    async def _time_up(request: Request, exc: work.TimeUp):
        return JSONResponse({"detail": str(exc)}, status_code=503)

    @app.exception_handler(work.TooLarge)
    async def _too_large(request: Request, exc: work.TooLarge):
        return JSONResponse({"detail": str(exc)}, status_code=422)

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

    def cost_of(req, formats=()) -> int:
        """The memory a request's map needs (estimated before anything is computed);
        a 422 naming the field that sets its grid when it is more than one request
        gets."""
        r = req.scenario.region
        own = SimpleNamespace(region=(r.lat_min_deg, r.lat_max_deg, r.lon_min_deg,
                                      r.lon_max_deg), step=r.step_deg)
        reg, step = compute.grid(own, req.region, req.step_deg, req.nodes)
        rows, cols = compute.grid_shape(reg, step)
        need = (footprint.memory_needed(rows, cols, list(formats)) if formats else
                MAP_RESPONSE_MAPS * 8 * rows * cols) + SMALL_JOB_BYTES
        product = getattr(req, "product", None) not in (None, compute.GDOP["id"])
        if (not formats or product) and documents.driven_by_signal(_document(req.scenario)):
            # The signal's pass: its maps, and the blocks of every difference's bounds.
            m = len(req.scenario.measurement or ()) or MAX_NAMED_DIFFERENCES
            need += (SIGNAL_RESPONSE_MAPS * 8 * rows * cols + compute.SIGNAL_THREADS
                     * 3 * 32 * max(compute.SIGNAL_BLOCK_BOUNDS, cols * m))
        if need > pool.limits.memory_bytes:
            loc = (("body", "step_deg") if req.step_deg is not None else
                   ("body", "nodes") if req.nodes is not None else
                   ("body", "scenario", "region", "step_deg"))
            too = work.TooLarge(need, pool.limits.memory_bytes)
            raise compute.FieldError(loc, f"a grid of {rows} x {cols} points {too}; use a "
                                          f"larger step or a smaller region")
        return need

    def run(request: Request, fn, cost: int = SMALL_JOB_BYTES, kind: Optional[str] = None):
        """fn() in the pool; a page's ``x-planner-channel`` names its requests of one
        kind, so a newer map drops an older one still waiting."""
        channel = request.headers.get("x-planner-channel")
        if channel is not None and kind is not None and len(channel) <= 100:
            channel = f"{channel}/{kind}"
        else:
            channel = None

        async def gone():
            while (await request.receive())["type"] != "http.disconnect":
                pass
        return pool.run(fn, cost=cost, channel=channel, gone=gone)

    @app.get("/api/scenarios", response_model=ScenarioList, tags=["scenarios"])
    async def list_scenarios():
        """The scenarios the page can open, and the one it opens with."""
        out = []
        for name, doc in known.items():
            out.append({"name": name, "title": str(doc.get("title", name)),
                        "configuration": documents.tag(doc)})
        return {"scenarios": out, "initial": start, "earth": EARTH}

    # Documents leave out the keys they do not have, as their files do.
    @app.get("/api/scenarios/{name}", response_model=ScenarioInfo, tags=["scenarios"],
             response_model_exclude_none=True, responses={404: {"model": ErrorMessage}})
    async def get_scenario(name: str, request: Request):
        """A scenario's document, its editable fields and time window."""
        if name not in known:
            raise HTTPException(404, f"no scenario named {name!r}")
        return await run(request, lambda: compute.info(known[name]))

    @app.post("/api/scenarios/parse", response_model=ScenarioInfo, tags=["scenarios"],
              response_model_exclude_none=True, responses=errors)
    async def parse_scenario(req: TomlUpload, request: Request):
        """A scenario file's text, read with the same checks as a file on disk."""
        def parse():
            source = req.filename or "uploaded.toml"
            try:
                document, _ = documents.from_toml(req.toml, source)
                document = _document(ScenarioDoc.parse_obj(document))
            except ValidationError as e:
                raise FileErrors(source, e.errors()) from None
            except ValueError as e:
                raise compute.FieldError(("body", "toml"), str(e)) from None
            return compute.info(document)
        return await run(request, parse)

    @app.post("/api/map", response_model=MapResponse, tags=["maps"], responses=busy)
    async def gdop_map(req: MapRequest, request: Request):
        """The GDOP map as an overlay PNG with its colour bar, isolines and layers."""
        def draw():
            t0 = time.perf_counter()
            document = _document(req.scenario)
            scn = compute.scenario_of(document, req.time_utc)
            body = compute.map_response(scn, req.region, req.step_deg, req.nodes,
                                        req.colour_range_m, compute.moving(document),
                                        req.product)
            body["warnings"] = documents.signal_slips(document)
            ms = (time.perf_counter() - t0) * 1e3
            return _json(body, headers={"server-timing": f"map;dur={ms:.1f}"})
        return await run(request, draw, cost_of(req), kind="map")

    @app.post("/api/ellipse", response_model=EllipseResponse, tags=["ellipses"],
              responses=busy)
    async def error_ellipse(req: EllipseRequest, request: Request):
        """The error ellipse at a point: semi-axes, azimuth, CEP50, R95, error budget."""
        def ellipse():
            scn = compute.scenario_of(_document(req.scenario), req.time_utc)
            return _json(compute.ellipse_response(scn, req.lon, req.lat, req.probability,
                                                  req.view_span_deg))
        return await run(request, ellipse, kind="ellipse")

    @app.post("/api/covariance", response_model=CovarianceResponse, tags=["ellipses"],
              responses=busy)
    async def covariance(req: CovarianceRequest, request: Request):
        """The 3x3 ECEF position covariance (m²) at points; null where singular."""
        def cov():
            scn = compute.scenario_of(_document(req.scenario), req.time_utc)
            return _json(compute.covariance_response(scn, req.points))
        return await run(request, cov)

    @app.get("/api/coastlines", tags=["maps"])
    def coastlines():
        """The GSHHS crude shoreline as GeoJSON (empty without the offline data)."""
        return Response(render.coastlines_geojson(), media_type="application/geo+json",
                        headers={"cache-control": "max-age=86400"})

    @app.get("/api/downloads", response_model=list[DownloadFormat], tags=["downloads"])
    async def download_formats():
        """The formats /api/download/{format} writes."""
        return [{"id": f.id, "label": f.label, "media_type": f.media_type, "suffix": f.suffix,
                 "signal_maps": f.signal_maps} for f in FORMATS.values()]

    @app.post("/api/download/{fmt}", tags=["downloads"], responses=busy,
              response_class=Response)
    async def download(fmt: FormatId, req: DownloadRequest, request: Request):
        """The scenario or its map as a file."""
        f = FORMATS[fmt.value]

        def write():
            document = _document(req.scenario)
            scn = compute.scenario_of(document, req.time_utc)
            data = f.write(scn, document, req)
            stem = scn.name
            if req.product not in (None, compute.GDOP["id"]) and f.id != "toml":
                stem += "-" + req.product  # as `quorvane map --signal` names it
            if req.time_utc is not None and f.id != "toml":  # a map at one instant of a window
                stem += "-" + scn.time.utc[0].astype("datetime64[s]").item().strftime(
                    "%Y%m%dT%H%M%SZ")
            name = filename(stem, f)
            return Response(data, media_type=f.media_type,
                            headers={"content-disposition": f'attachment; filename="{name}"'})
        cost = SMALL_JOB_BYTES if f.id == "toml" else cost_of(req, [f.id])
        return await run(request, write, cost)

    return app
