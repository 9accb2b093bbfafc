"""The desktop update feed on https://127.0.0.1:18938: the release manifest at
GET /desktop/latest.json and packages at GET /pkg/<name>, every request recorded.

    tls = make_tls(tmp)                          # a CA and a certificate for IP 127.0.0.1
    with FakeDesktopUpdate(tls) as feed:
        pkg = build_package(fake_tavik_path)     # a .tar.gz of Tavik and bin/tavik
        feed.package("Tavik-0.1.5.tar.gz", pkg)
        feed.release("0.1.5", "Tavik-0.1.5.tar.gz", sign_bytes(pkg, "Tavik-0.1.5.tar.gz", key))

The shell trusts the CA through SSL_CERT_FILE. Packages are made with `tarfile`: `Tavik` is a
shell script that writes $HOME/relaunched, and `bin/tavik` the given recording stand-in.
"""

from __future__ import annotations

import asyncio
import datetime
import io
import ipaddress
import json
import ssl
import tarfile
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from aiohttp import web

from fakes.fake_download import make_keypair, sign_bytes  # noqa: F401 - re-exported for the tests
from fakes.fake_server import FakeServer, Recorded

PORT = 18938
PLATFORM = "x86_64-unknown-linux-gnu"
RELAUNCH_SCRIPT = b'#!/bin/sh\necho "$@" > "$HOME/relaunched"\n'


@dataclass
class Tls:
    ca_file: Path
    context: ssl.SSLContext


def make_tls(directory: Path) -> Tls:
    """A self-made CA and a server certificate for IP 127.0.0.1 that it signs."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Tavik test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=30))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    directory.mkdir(parents=True, exist_ok=True)
    ca_file = directory / "ca.pem"
    ca_file.write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    cert_file = directory / "server.pem"
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file = directory / "server.key"
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert_file, key_file)
    return Tls(ca_file, context)


def build_package(cli: Path, tavik_script: bytes = RELAUNCH_SCRIPT, padding: int = 0) -> bytes:
    """A .tar.gz of an install folder: `Tavik` (the script), `bin/tavik` (a copy of `cli`) and, with
    `padding`, that many random bytes in `filler` to make it large."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        def add(name: str, data: bytes, mode: int = 0o755) -> None:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            tar.addfile(info, io.BytesIO(data))
        folder = tarfile.TarInfo("bin")
        folder.type = tarfile.DIRTYPE
        folder.mode = 0o755
        tar.addfile(folder)
        add("Tavik", tavik_script)
        add("bin/tavik", cli.read_bytes())
        if padding:
            import os
            add("filler", os.urandom(padding), 0o644)
    return out.getvalue()


class FakeDesktopUpdate(FakeServer):
    def __init__(self, tls: Tls) -> None:
        super().__init__(port=PORT, ssl_context=tls.context)
        self._packages: dict[str, tuple[bytes, str]] = {}

    def manifest(self, body: str | bytes, status: int = 200) -> None:
        """The manifest served as it is (malformed bodies and error statuses too)."""
        self.script("GET", "/desktop/latest.json", status=status, body=body,
                    headers={"Content-Type": "application/json"})

    def release(self, version: str, package: Optional[str] = None, signature: bytes | str = b"",
                platform: str = PLATFORM, url: Optional[str] = None) -> None:
        """A well-formed manifest of `version` whose one platform entry names /pkg/<package>."""
        if isinstance(signature, bytes):
            signature = signature.decode()
        address = url or f"{self.base_url}/pkg/{package or 'none'}"
        self.manifest(json.dumps({"version": version, "notes": "notes", "pub_date": "2026-12-01T00:00:00Z",
                                  "platforms": {platform: {"url": address, "signature": signature}}}))

    def package(self, name: str, data: bytes, mode: str = "length") -> None:
        """Serves `data` at /pkg/<name>: "length" (with Content-Length), "chunked", "slow" (chunked,
        a pause between pieces) or "404"."""
        self._packages[name] = (data, mode)
        self.add_handler("GET", f"/pkg/{name}", self._serve_package)

    def package_requests(self) -> list[Recorded]:
        with self._lock:
            return [r for r in self.requests if r.path.startswith("/pkg/")]

    async def _serve_package(self, request: web.Request, rec: Recorded) -> web.StreamResponse:
        data, mode = self._packages[request.path[len("/pkg/"):]]
        if mode == "404":
            return web.Response(status=404, text="no such package")
        if mode == "length":
            return web.Response(body=data, headers={"Content-Type": "application/octet-stream"})
        resp = web.StreamResponse(headers={"Content-Type": "application/octet-stream"})
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        step = 16 * 1024
        for at in range(0, len(data), step):
            if mode == "slow":
                await asyncio.sleep(0.05)
            await resp.write(data[at:at + step])
        await resp.write_eof()
        return resp
