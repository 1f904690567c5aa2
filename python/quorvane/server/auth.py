"""Who may use the planner: the Host names it answers and the token it asks for.

A token is drawn at start and printed in the URL `quorvane serve` shows; the
first visit of that URL (``/login?token=...``) exchanges it for a cookie
(HttpOnly, SameSite=Strict), so the page's own requests carry it and a page on
another origin cannot. Scripts may send ``Authorization: Bearer TOKEN``
instead. Every route but ``/login`` needs one of the two. Without a token
(``--no-token``, loopback only) the planner is open to every local user.

The Host check keeps a page elsewhere from reaching the server through a
DNS name that rebinds to it: a loopback server answers loopback addresses
(in any form) and ``localhost`` only; a server bound beyond this machine
also answers any address literal and this machine's own names.
"""
from __future__ import annotations

import hashlib
import hmac
import html
import ipaddress
import secrets
import socket
from typing import Optional
from urllib.parse import parse_qs

TOKEN_BYTES = 24  # 192 bits: secrets.token_urlsafe gives 32 characters
LOGIN_PATH = "/login"


def new_token() -> str:
    return secrets.token_urlsafe(TOKEN_BYTES)


def is_loopback(host: str) -> bool:
    """A host name or address (brackets allowed) that only this machine reaches."""
    name = host.strip("[]").lower()
    if name == "localhost" or name.endswith(".localhost"):
        return True
    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False


def host_name(header: str) -> Optional[str]:
    """The host of a Host header without its port ('[::1]:8765' -> '::1'); None if
    malformed."""
    header = header.strip()
    if header.startswith("["):
        end = header.find("]")
        if end < 0:
            return None
        name, rest = header[1:end], header[end + 1:]
        try:
            ipaddress.IPv6Address(name)
        except ValueError:
            return None
    else:
        if header.count(":") > 1:  # an IPv6 address comes in brackets
            return None
        name, sep, port = header.partition(":")
        rest = sep + port
    if rest and not (rest.startswith(":") and rest[1:].isdigit() and len(rest) <= 6):
        return None
    return name.lower() if name else None


class Hosts:
    """The Host names a server bound to ``bind`` answers."""

    def __init__(self, bind: str):
        self.loopback = is_loopback(bind)
        self.names = {"localhost"}
        if not self.loopback:
            for name in (socket.gethostname(), socket.getfqdn()):
                if name:
                    self.names.add(name.lower())

    def allows(self, header: Optional[str]) -> bool:
        name = host_name(header) if header is not None else None
        if name is None:
            return False
        if name in self.names or name.endswith(".localhost"):
            return True
        try:
            address = ipaddress.ip_address(name)
        except ValueError:
            return False
        # An address literal cannot rebind; beyond loopback any of ours is fine.
        return address.is_loopback or not self.loopback


class Access:
    """The token (None: no token asked for) and the cookie that carries it."""

    def __init__(self, token: Optional[str]):
        if token is not None and not token:
            raise ValueError("the token must not be empty")
        self.token = token
        # The cookie holds a value derived from the token, not the token itself.
        self._cookie_value = (None if token is None else
                              hmac.new(token.encode(), b"quorvane planner session",
                                       hashlib.sha256).hexdigest())

    @property
    def required(self) -> bool:
        return self.token is not None

    @staticmethod
    def cookie_name(port) -> str:
        # Browsers share cookies between the ports of one host: one name a port.
        return f"quorvane-planner-{port}"

    def _token_matches(self, given: str) -> bool:
        return hmac.compare_digest(given.encode(), self.token.encode())

    def granted(self, headers: dict, port) -> bool:
        """Whether a request with these headers (lower-case bytes keys) may go on."""
        if self.token is None:
            return True
        auth = headers.get(b"authorization", b"").decode("latin-1")
        scheme, _, given = auth.partition(" ")
        if scheme.lower() == "bearer" and self._token_matches(given.strip()):
            return True
        want = self.cookie_name(port)
        for cookie in headers.get(b"cookie", b"").decode("latin-1").split(";"):
            name, _, value = cookie.strip().partition("=")
            if name == want and hmac.compare_digest(value.encode(),
                                                    self._cookie_value.encode()):
                return True
        return False

    def login(self, query_string: bytes, port) -> tuple[int, list, bytes]:
        """The login page's answer: (status, headers, body). The right token sets the
        cookie and sends the browser to the planner."""
        query = parse_qs(query_string.decode("latin-1"))
        given = query.get("token", [None])[0]
        if self.token is None:
            return 303, [(b"location", b"/")], b""
        if given is not None and self._token_matches(given):
            cookie = (f"{self.cookie_name(port)}={self._cookie_value}; Path=/; HttpOnly; "
                      f"SameSite=Strict")
            return 303, [(b"location", b"/"), (b"set-cookie", cookie.encode()),
                         (b"cache-control", b"no-store")], b""
        message = "That token is not this planner's." if given is not None else ""
        return (401 if given is not None else 200,
                [(b"content-type", b"text/html; charset=utf-8"), (b"cache-control", b"no-store")],
                login_page(message).encode())


def login_page(message: str = "") -> str:
    note = f'<p class="error">{html.escape(message)}</p>' if message else ""
    return f"""<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>quorvane planner: sign in</title>
<link rel="icon" href="data:,">
<style>body {{ font: 15px system-ui, sans-serif; margin: 4em auto; max-width: 34em; }}
input {{ font: inherit; width: 22em; }} .error {{ color: #b00020; }}</style></head>
<body>
<h1>quorvane planner</h1>
<p>This planner asks for its token. Open the URL <code>quorvane serve</code> printed
when it started, or paste the token here.</p>
{note}
<form method="get" action="{LOGIN_PATH}">
<input name="token" type="password" autocomplete="off" aria-label="token" autofocus>
<button type="submit">Open the planner</button>
</form>
</body>
</html>
"""
