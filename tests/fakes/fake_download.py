"""The download site of the dev profile (port 18933): GET /cli/latest answers a scripted version
text, and each version's archive and signature lie under /cli/<version>/. Every request is
recorded (see FakeServer).

    with FakeDownload() as site:
        site.latest("0.10.0\\n")
        zip_bytes = make_zip(exe_zip_layout("top"))
        site.publish("0.10.0", zip_bytes, sign_bytes(zip_bytes, name, secret_key))

Archives are built with `zipfile`; signatures are made by Debian's `minisign` (`-S`, `-S -l`).
"""

from __future__ import annotations

import io
import os
import subprocess
import tempfile
import zipfile
from pathlib import Path
from typing import Optional

from fakes.fake_server import FakeServer

PORT = 18933
TRIPLE = "aarch64-unknown-linux-gnu" if os.uname().machine in ("aarch64", "arm64") else "x86_64-unknown-linux-gnu"


def archive_name(version: str) -> str:
    return f"tavik-{version}-{TRIPLE}.zip"


def archive_path(version: str) -> str:
    return f"/cli/{version}/{archive_name(version)}"


def new_program(version: str) -> bytes:
    """The `tavik` an update archive carries: a script that prints its version."""
    return f"#!/bin/sh\necho 'tavik {version}'\n".encode()


def make_zip(files: dict[str, bytes]) -> bytes:
    """A zip of `files` (name → content); every entry is marked executable."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            info = zipfile.ZipInfo(name)
            info.external_attr = 0o100755 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buf.getvalue()


def exe_zip_layout(where: str, version: str = "0.10.0") -> dict[str, bytes]:
    """Where the program lies in an archive: "top", "folder" (one level), "deep" (two), "missing"."""
    exe = new_program(version)
    readme = b"release notes\n"
    return {
        "top": {"tavik": exe, "README": readme},
        "folder": {f"tavik-{version}/tavik": exe, f"tavik-{version}/README": readme},
        "deep": {"a/b/tavik": exe, "README": readme},
        "missing": {"README": readme},
    }[where]


def make_keypair(directory: Path) -> tuple[Path, Path]:
    """A fresh minisign key pair without a password: (secret key, public key)."""
    sec, pub = directory / "other.key", directory / "other.pub"
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", str(pub), "-s", str(sec)], check=True,
                   stdin=subprocess.DEVNULL, capture_output=True)
    return sec, pub


def sign_bytes(data: bytes, name: str, secret_key: Path, legacy: bool = False,
               trusted_comment: Optional[str] = None) -> bytes:
    """The .minisig text of `data` saved as `name`, as `minisign -S` writes it (its trusted comment
    names the file); `legacy` is the old whole-file form (`-l`)."""
    with tempfile.TemporaryDirectory() as d:
        f = Path(d) / name
        f.write_bytes(data)
        cmd = ["minisign", "-S", "-s", str(secret_key), "-m", str(f)]
        if legacy:
            cmd.append("-l")
        if trusted_comment is not None:
            cmd += ["-t", trusted_comment]
        subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, capture_output=True)
        return (Path(d) / (name + ".minisig")).read_bytes()


class FakeDownload(FakeServer):
    def __init__(self) -> None:
        super().__init__(port=PORT)

    def latest(self, body: str = "", status: int = 200, delay: float = 0.0) -> None:
        self.script("GET", "/cli/latest", status=status, body=body, delay=delay)

    def publish(self, version: str, archive: Optional[bytes], signature: Optional[bytes]) -> None:
        """Serves the archive and its signature of `version`; None leaves one unscripted (404)."""
        path = archive_path(version)
        if archive is not None:
            self.script("GET", path, body=archive, headers={"Content-Type": "application/zip"})
        if signature is not None:
            self.script("GET", path + ".minisig", body=signature)
