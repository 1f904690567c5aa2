"""Connections held to time and number, so slow or idle clients cannot lock the server up.

uvicorn times out idle keep-alive connections only after a response: a
client that opens a connection and sends nothing, or half a request, holds
it forever. Here a request's head and body must arrive within
``REQUEST_SECONDS`` of its first byte (or of the connection, for the first
request), heads are capped at ``HEAD_BYTES``, and past ``MAX_CONNECTIONS``
the connections that have waited longest without a request being answered
on them (idle, or half-sent) are closed to make room for the new one.
"""
from __future__ import annotations

import time

import h11
from uvicorn.protocols.http.h11_impl import H11Protocol

REQUEST_SECONDS = 10.0
HEAD_BYTES = 16 * 1024
MAX_CONNECTIONS = 256
KEEP_ALIVE_SECONDS = 5


class Connection(H11Protocol):
    """uvicorn's h11 protocol with a deadline for each request's arrival."""

    request_seconds = REQUEST_SECONDS
    max_connections = MAX_CONNECTIONS

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.conn = h11.Connection(h11.SERVER, max_incomplete_event_size=HEAD_BYTES)
        self._deadline = None
        self._since = time.monotonic()

    def _arm(self) -> None:
        self._since = time.monotonic()
        self._deadline = self.loop.call_later(self.request_seconds, self._too_slow)

    def _disarm(self) -> None:
        if self._deadline is not None:
            self._deadline.cancel()
            self._deadline = None

    def _too_slow(self) -> None:
        self._deadline = None
        if self.conn.their_state is not h11.DONE and not self.transport.is_closing():
            self.transport.close()

    def _answering(self) -> bool:
        return self.conn.their_state is h11.DONE or (
            self.cycle is not None and not self.cycle.response_complete)

    def _shed(self) -> None:
        """Room for a new connection: the longest-waiting ones that are not being
        answered are closed."""
        excess = len(self.connections) - self.max_connections
        if excess <= 0:
            return
        idle = sorted((c for c in self.connections
                       if c is not self and isinstance(c, Connection) and not c._answering()
                       and not c.transport.is_closing()), key=lambda c: c._since)
        for c in idle[:excess]:
            c.transport.close()

    def connection_made(self, transport):
        super().connection_made(transport)
        self._arm()
        self._shed()

    def data_received(self, data):
        super().data_received(data)
        if self.transport.is_closing() or self.conn.their_state is h11.DONE:
            self._disarm()
        elif self._deadline is None:
            self._arm()

    def on_response_complete(self):
        self._disarm()
        self._since = time.monotonic()
        super().on_response_complete()

    def connection_lost(self, exc):
        self._disarm()
        super().connection_lost(exc)
