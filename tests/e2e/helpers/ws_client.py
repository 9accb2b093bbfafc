"""A small blocking WebSocket client for the tests of the daemon's /ws: the handshake with any
headers, masked text, binary, ping and close frames, and plain reads of whole frames. Written out
here rather than taken from a library so that a test controls every byte and the socket itself
(its receive buffer, when it stops reading)."""

from __future__ import annotations

import base64
import json
import os
import socket
import struct
from typing import Optional

TEXT, BINARY, CLOSE, PING, PONG = 0x1, 0x2, 0x8, 0x9, 0xA


def handshake_request(port: int, headers: Optional[dict[str, Optional[str]]] = None, method: str = "GET") -> bytes:
    """An opening handshake; a header given as None is left out."""
    base = {"Host": f"127.0.0.1:{port}", "Upgrade": "websocket", "Connection": "Upgrade",
            "Sec-WebSocket-Key": base64.b64encode(os.urandom(16)).decode(), "Sec-WebSocket-Version": "13"}
    base.update(headers or {})
    lines = [f"{method} /ws HTTP/1.1"] + [f"{k}: {v}" for k, v in base.items() if v is not None]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_head(sock: socket.socket) -> tuple[bytes, bytes]:
    """The reply's head and whatever followed it."""
    data = b""
    while b"\r\n\r\n" not in data:
        part = sock.recv(65536)
        if not part:
            break
        data += part
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


class WsClient:
    def __init__(self, port: int, headers: Optional[dict[str, Optional[str]]] = None,
                 rcvbuf: Optional[int] = None, timeout: float = 15):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(handshake_request(port, headers))
        head, rest = read_head(self.sock)
        self._buf, self._pos = bytearray(rest), 0
        self.recv_size = 262144  # what one read takes from the socket at most
        self.head = head.decode("latin-1")
        self.status = int(self.head.split(" ", 2)[1])
        if self.status != 101:
            raise AssertionError(f"handshake refused: {self.head}")

    def header(self, name: str) -> Optional[str]:
        for line in self.head.split("\r\n")[1:]:
            k, _, v = line.partition(":")
            if k.strip().lower() == name.lower():
                return v.strip()
        return None

    # ---- writing ----
    def send_frame(self, opcode: int, payload: bytes, fin: bool = True) -> None:
        mask = os.urandom(4)
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def send_text(self, text: str) -> None:
        self.send_frame(TEXT, text.encode())

    def send_json(self, value) -> None:
        self.send_text(json.dumps(value))

    def close(self, code: Optional[int] = 1000) -> None:
        self.send_frame(CLOSE, b"" if code is None else struct.pack("!H", code))

    # ---- reading ----
    def _read(self, n: int) -> bytes:
        # An offset into one growing buffer: a burst of frames costs no copy per frame.
        while len(self._buf) - self._pos < n:
            if self._pos > (1 << 20):
                del self._buf[:self._pos]
                self._pos = 0
            part = self.sock.recv(self.recv_size)
            if not part:
                raise EOFError("connection closed")
            self._buf += part
        out = bytes(self._buf[self._pos:self._pos + n])
        self._pos += n
        return out

    def recv_frame(self) -> tuple[int, bytes]:
        b0, b1 = self._read(2)
        if b1 & 0x80:
            raise AssertionError("the server masked a frame")
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._read(8))[0]
        return b0 & 0x0F, self._read(n)

    def recv_json(self) -> dict:
        """The next text frame as JSON (control frames in between are skipped)."""
        while True:
            op, payload = self.recv_frame()
            if op == TEXT:
                return json.loads(payload)
            if op == CLOSE:
                raise EOFError(f"closed by the server: {payload!r}")

    def no_frame_within(self, seconds: float) -> bool:
        """True when nothing arrives for `seconds`."""
        if len(self._buf) > self._pos:
            return False
        self.sock.settimeout(seconds)
        try:
            part = self.sock.recv(65536)
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(15)
        self._buf += part
        return False

    def shutdown(self) -> None:
        self.sock.close()

    def __enter__(self) -> "WsClient":
        return self

    def __exit__(self, *exc) -> None:
        self.shutdown()
