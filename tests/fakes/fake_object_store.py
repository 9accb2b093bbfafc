"""The object store of uploads on its fixed loopback port (18936), checking requests as a real
store does: the V1 header signature over the received Content-Type, Date, `x-oss-*` headers and
"/<bucket>/<URL-decoded key>", the granted security token, a Date within 15 minutes, no
Content-MD5, and a Content-Length equal to the bytes received. A failed check answers 403 with an
XML body that quotes the string to sign, as stores do.

    with FakeObjectStore() as store:
        store.script(Attempt(status=503), Attempt())     # per PUT, in order; then plain 200s
        ... upload ...
        put = store.attempts[0]                          # host, raw_path, headers, size, md5, at
        store.objects[("bkt", "u/1/a.txt")]              # MD5 of what was stored

Bodies are read as a stream and never kept: the journal holds their size and MD5 only. The
bucket comes from the Host header, "<bucket>.localhost:<port>" (libcurl resolves every
*.localhost name to loopback by itself, so grants name "http://localhost:<port>").
"""

from __future__ import annotations

import asyncio
import base64
import hashlib
import hmac
import time
import urllib.parse
from dataclasses import dataclass, field
from email.utils import parsedate_to_datetime
from typing import Optional

from aiohttp import web

from fakes.fake_server import FakeServer

OBJECT_STORE_PORT = 18936

ACCESS_KEY_ID = "STS.fake-id"
ACCESS_KEY_SECRET = "fake-secret-Zq8"
SECURITY_TOKEN = "fake-sts-token-Kp3"


@dataclass
class Attempt:
    """How the store treats one PUT."""
    status: int = 200               # replied when the request passes the checks
    body: str = ""                  # the reply body for a scripted non-200 status
    drop: bool = False              # the connection closed after the body, before a reply
    close_after: Optional[int] = None  # the connection closed once this many bytes arrived
    stall: float = 0.0              # seconds of silence before the reply
    throttle: float = 0.0           # seconds of pause after each piece read


@dataclass
class Put:
    host: str
    raw_path: str
    headers: list[tuple[str, str]]
    size: int
    md5: str
    at: float                       # time.monotonic() when the head arrived
    status: Optional[int] = None    # None: no reply was sent
    complete: bool = True           # False: cut off before the declared length

    def header(self, name: str) -> Optional[str]:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


def string_to_sign(method: str, headers: dict[str, str], bucket: str, key: str) -> str:
    oss = sorted((k.lower(), v) for k, v in headers.items() if k.lower().startswith("x-oss-"))
    canonical = "".join(f"{k}:{v}\n" for k, v in oss)
    return (f"{method}\n{headers.get('content-md5', '')}\n{headers.get('content-type', '')}\n"
            f"{headers.get('date', '')}\n{canonical}/{bucket}/{key}")


def signature(secret: str, to_sign: str) -> str:
    return base64.b64encode(hmac.new(secret.encode(), to_sign.encode(), hashlib.sha1).digest()).decode()


def _error_xml(code: str, message: str, to_sign: str = "") -> str:
    extra = f"<StringToSign>{to_sign}</StringToSign>" if to_sign else ""
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code><Message>{message}</Message>'
            f"{extra}<RequestId>fake-1</RequestId></Error>")


class FakeObjectStore(FakeServer):
    def __init__(self, port: int = OBJECT_STORE_PORT, access_key_id: str = ACCESS_KEY_ID,
                 access_key_secret: str = ACCESS_KEY_SECRET, security_token: str = SECURITY_TOKEN):
        super().__init__(port=port)
        self.access_key_id = access_key_id
        self.access_key_secret = access_key_secret
        self.security_token = security_token
        self.attempts: list[Put] = []
        self.objects: dict[tuple[str, str], str] = {}
        self._script: list[Attempt] = []

    @property
    def endpoint(self) -> str:
        return f"http://localhost:{self.port}"

    def grant_credentials(self) -> dict:
        return {"accessKeyId": self.access_key_id, "accessKeySecret": self.access_key_secret,
                "securityToken": self.security_token}

    def script(self, *attempts: Attempt) -> None:
        with self._lock:
            self._script = list(attempts)

    def _next(self) -> Attempt:
        with self._lock:
            return self._script.pop(0) if self._script else Attempt()

    def _check(self, request: web.Request, headers: dict[str, str], bucket: str, key: str,
               size: int) -> Optional[tuple[str, str, str]]:
        """Why the request is refused (code, message, string to sign), or None."""
        to_sign = string_to_sign(request.method, headers, bucket, key)
        if "content-md5" in headers:
            return "InvalidDigest", "Content-MD5 is not expected", ""
        if headers.get("content-length") != str(size) or request.headers.get("Transfer-Encoding"):
            return "IncompleteBody", "Content-Length does not match the body", ""
        try:
            sent = parsedate_to_datetime(headers.get("date", "")).timestamp()
        except (TypeError, ValueError):
            return "AccessDenied", "bad Date", ""
        if abs(sent - time.time()) > 15 * 60:
            return "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.", ""
        if headers.get("x-oss-security-token") != self.security_token:
            return "InvalidSecurityToken", "The security token you provided is invalid.", to_sign
        want = f"OSS {self.access_key_id}:{signature(self.access_key_secret, to_sign)}"
        if headers.get("authorization") != want:
            return "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.", to_sign
        return None

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        arrived = time.monotonic()
        host = request.headers.get("Host", "")
        bucket = host.split(":")[0].removesuffix(".localhost") if ".localhost" in host else ""
        raw_path = request.raw_path.split("?")[0]
        key = urllib.parse.unquote(raw_path.lstrip("/"))
        behaviour = self._next()
        digest = hashlib.md5()
        size = 0
        declared = request.content_length
        put = Put(host, request.raw_path, [(k, v) for k, v in request.headers.items()], 0, "", arrived)
        with self._lock:
            self.attempts.append(put)
        assert request.transport is not None
        try:
            async for piece in request.content.iter_chunked(65536):
                digest.update(piece)
                size += len(piece)
                put.size, put.md5 = size, digest.hexdigest()
                if behaviour.close_after is not None and size >= behaviour.close_after:
                    put.complete = False
                    request.transport.close()
                    return web.Response(status=500)
                if behaviour.throttle:
                    await asyncio.sleep(behaviour.throttle)
        except (ConnectionError, asyncio.CancelledError):
            put.complete = False
            raise
        put.size, put.md5 = size, digest.hexdigest()
        put.complete = declared is None or declared == size
        if behaviour.drop:
            request.transport.close()
            return web.Response(status=500)
        if behaviour.stall:
            await asyncio.sleep(behaviour.stall)
        headers = {k.lower(): v for k, v in request.headers.items()}
        refusal = None if request.method == "PUT" else ("MethodNotAllowed", "only PUT", "")
        refusal = refusal or self._check(request, headers, bucket, key, size)
        if refusal is not None:
            put.status = 403
            return web.Response(status=403, text=_error_xml(*refusal), content_type="application/xml")
        put.status = behaviour.status
        if behaviour.status != 200:
            return web.Response(status=behaviour.status, text=behaviour.body or _error_xml("InternalError", "scripted"),
                                content_type="application/xml")
        with self._lock:
            self.objects[(bucket, key)] = put.md5
        return web.Response(status=200, headers={"ETag": f'"{put.md5.upper()}"'})
