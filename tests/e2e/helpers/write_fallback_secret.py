#!/usr/bin/python3
"""Writes (and reads) Tavik's encrypted fallback secret files, independently of the program.

File `<dir>/<key>.enc`: 12-byte random nonce, then AES-256-GCM ciphertext of the secret's UTF-8
bytes with the 16-byte tag appended (no associated data). Key: SHA-256 of the 16-byte context
text followed by the machine id's UTF-8 bytes. Machine id: /etc/machine-id, else
/var/lib/dbus/machine-id (trailing white space dropped, empty counts as missing), else
"<host>-<user>" from HOSTNAME / COMPUTERNAME / "unknown-host" and USER / USERNAME / "unknown-user".

    write_fallback_secret.py DIR KEY SECRET [--machine-id ID] [--context TEXT]
"""

import argparse
import hashlib
import os
import sys
from pathlib import Path

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

DEFAULT_CONTEXT = "tavik-secrets-v1"
ID_FILES = ("/etc/machine-id", "/var/lib/dbus/machine-id")


def machine_id(id_files=ID_FILES) -> str:
    for name in id_files:
        try:
            text = Path(name).read_bytes().decode("utf-8").rstrip(" \t\r\n\0")
        except (OSError, UnicodeDecodeError):
            continue
        if text:
            return text
    host = os.environ.get("HOSTNAME", os.environ.get("COMPUTERNAME", "unknown-host"))
    user = os.environ.get("USER", os.environ.get("USERNAME", "unknown-user"))
    return f"{host}-{user}"


def fallback_key(mid: str | None = None, context: str = DEFAULT_CONTEXT) -> bytes:
    ctx = context.encode("ascii")
    assert len(ctx) == 16, "the context text is 16 ASCII bytes"
    return hashlib.sha256(ctx + (machine_id() if mid is None else mid).encode("utf-8")).digest()


def encrypt(secret: str, mid: str | None = None, context: str = DEFAULT_CONTEXT) -> bytes:
    nonce = os.urandom(12)
    return nonce + AESGCM(fallback_key(mid, context)).encrypt(nonce, secret.encode("utf-8"), None)


def decrypt(data: bytes, mid: str | None = None, context: str = DEFAULT_CONTEXT) -> str:
    return AESGCM(fallback_key(mid, context)).decrypt(data[:12], data[12:], None).decode("utf-8")


def write(directory: Path, key: str, secret: str, mid: str | None = None, context: str = DEFAULT_CONTEXT) -> Path:
    directory.mkdir(parents=True, exist_ok=True, mode=0o700)
    path = directory / f"{key}.enc"
    path.write_bytes(encrypt(secret, mid, context))
    return path


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir", type=Path)
    parser.add_argument("key")
    parser.add_argument("secret")
    parser.add_argument("--machine-id")
    parser.add_argument("--context", default=DEFAULT_CONTEXT)
    args = parser.parse_args()
    print(write(args.dir, args.key, args.secret, args.machine_id, args.context))
    return 0


if __name__ == "__main__":
    sys.exit(main())
