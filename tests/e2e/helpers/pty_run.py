"""Runs a program with standard input and standard error on a pseudo-terminal, and standard output
on a pipe or on the same terminal: what a user at a terminal sees, byte for byte. The terminal is
set -onlcr so bytes arrive as written (no LF -> CR LF), and given a window size. Reads wait for a
pattern or a deadline, never for a fixed time."""

from __future__ import annotations

import fcntl
import os
import pty
import select
import struct
import subprocess
import termios
import time
from typing import Optional, Sequence


class PtyRun:
    def __init__(self, argv: Sequence[str], env: dict[str, str], cwd: Optional[str] = None,
                 stdout_on_pty: bool = False, stdin_devnull: bool = False, rows: int = 40, cols: int = 120):
        master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.ONLCR  # oflag: bytes as written
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.master = master
        self.pty_bytes = b""
        self.out_bytes = b""
        stdin = subprocess.DEVNULL if stdin_devnull else slave
        stdout = slave if stdout_on_pty else subprocess.PIPE

        def child_setup() -> None:
            os.setsid()
            fcntl.ioctl(0 if not stdin_devnull else 2, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(list(argv), env=env, cwd=cwd, stdin=stdin, stdout=stdout, stderr=slave,
                                     preexec_fn=child_setup, close_fds=True)
        os.close(slave)
        self.out = self.proc.stdout

    def _pump(self, timeout: float) -> bool:
        fds = [self.master] + ([self.out] if self.out is not None and not self.out.closed else [])
        ready, _, _ = select.select(fds, [], [], timeout)
        got = False
        for fd in ready:
            try:
                data = os.read(fd if isinstance(fd, int) else fd.fileno(), 65536)
            except OSError:
                data = b""
            if fd is self.master:
                self.pty_bytes += data
            else:
                self.out_bytes += data
                if not data:
                    self.out.close()
            got = got or bool(data)
        return got

    def expect(self, pattern: bytes, timeout: float = 20, on_stdout: bool = False) -> None:
        """Reads until `pattern` has arrived on the terminal (or on the stdout pipe)."""
        deadline = time.monotonic() + timeout
        while pattern not in (self.out_bytes if on_stdout else self.pty_bytes):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{pattern!r} not seen; terminal: {self.pty_bytes!r}; stdout: {self.out_bytes!r}")
            self._pump(min(left, 0.1))

    def send(self, data: bytes, gap: float = 0.0) -> None:
        """Types `data`; with a gap, one byte at a time that far apart."""
        if not gap:
            os.write(self.master, data)
            return
        for b in data:
            os.write(self.master, bytes([b]))
            time.sleep(gap)

    def wait(self, timeout: float = 30) -> int:
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            self._pump(0.05)
        if self.proc.poll() is None:
            self.proc.kill()
            raise AssertionError(f"still running; terminal: {self.pty_bytes!r}")
        while self._pump(0.05):
            pass
        os.close(self.master)
        return self.proc.returncode
