"""The IP-geolocation service of the terminal's geolocation tool, over HTTPS on 127.0.0.1:18937
(the dev build default `[geolocation] host`). Its certificate is made when the fake starts (SAN
127.0.0.1) and written to a file for SSL_CERT_FILE.

    with FakeGeolocation(tmp_path) as geo:
        env["SSL_CERT_FILE"] = str(geo.ca_file)
        geo.reply({"ip": "192.0.2.1", "latitude": 1.5, ...})    # the JSON of GET /json/
        geo.reply(status=500) / geo.reply(body="<html>") / geo.reply({...}, delay=3)
"""

from __future__ import annotations

import datetime
import ipaddress
import json
import ssl
from pathlib import Path
from typing import Any, Optional

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from fakes.fake_server import FakeServer

GEOLOCATION_PORT = 18937


def _self_signed(folder: Path) -> tuple[Path, Path]:
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
            .sign(key, hashes.SHA256()))
    cert_file, key_file = folder / "geo-cert.pem", folder / "geo-key.pem"
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_file, key_file


class FakeGeolocation(FakeServer):
    def __init__(self, folder: Path, port: int = GEOLOCATION_PORT):
        self.ca_file, key_file = _self_signed(folder)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(self.ca_file, key_file)
        super().__init__(port=port, ssl_context=context)

    def reply(self, payload: Any = None, status: int = 200, body: Optional[str] = None, delay: float = 0.0) -> None:
        text = body if body is not None else json.dumps(payload)
        self.script("GET", "/json/", status=status, body=text, headers={"Content-Type": "application/json"},
                    delay=delay)
