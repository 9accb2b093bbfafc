"""A program in a real terminal emulator: a tmux server of its own per test (`-L <unique>`), one
window of 100x30 kept after the program ends (remain-on-exit), keys typed with send-keys, pastes
with or without the bracketed-paste markers, the screen read with capture-pane, the raw bytes the
program wrote recorded with pipe-pane, and the way the program ended. Waits look for a pattern up
to a deadline, never for a fixed time.

    with Tmux(argv, env) as t:
        t.wait_screen("> ")
        t.paste("a\\nb", bracketed=True)
        t.keys("Enter")
        t.wait_dead()
        t.dead_signal(), t.raw_bytes()
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time
import uuid
from pathlib import Path
from typing import Optional, Sequence


class Tmux:
    def __init__(self, argv: Sequence[str], env: dict[str, str], cwd: Optional[str] = None,
                 width: int = 100, height: int = 30):
        self.socket = f"tavik-e2e-{uuid.uuid4().hex[:12]}"
        self.dir = Path(tempfile.mkdtemp(prefix="tmux-e2e-"))
        self.raw_path = self.dir / "raw"
        self.env = dict(env)
        self.env.setdefault("TERM", "xterm-256color")
        go = self.dir / "go"
        command = " ".join(shlex.quote(a) for a in argv)
        # The program starts only once the pane is kept after exit and its bytes are recorded.
        self._tmux("-f", "/dev/null", "new-session", "-d", "-x", str(width), "-y", str(height), "-s", "t",
                   "-c", cwd or os.getcwd(),
                   f"while [ ! -e {shlex.quote(str(go))} ]; do sleep 0.02; done; exec {command}")
        self._tmux("set-option", "-t", "t", "remain-on-exit", "on")
        self._tmux("pipe-pane", "-o", "-t", "t", f"cat >> {shlex.quote(str(self.raw_path))}")
        self._pid = int(self.format("#{pane_pid}"))
        go.touch()

    # ---- plumbing ----

    def _tmux(self, *args: str, check: bool = True) -> str:
        r = subprocess.run(["tmux", "-L", self.socket, *args], env=self.env, capture_output=True, timeout=30,
                           stdin=subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise AssertionError(f"tmux {' '.join(args)}: {r.stderr.decode(errors='replace')}")
        return r.stdout.decode(errors="replace")

    def close(self) -> None:
        self._tmux("kill-server", check=False)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self) -> "Tmux":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # ---- input ----

    def keys(self, *keys: str, literal: bool = False) -> None:
        """send-keys: key names ("Enter", "C-c", "C-d"), or text typed as is with `literal`."""
        self._tmux("send-keys", "-t", "t", *(["-l"] if literal else []), *keys)

    def type(self, text: str) -> None:
        self.keys(text, literal=True)

    def paste(self, text: str, bracketed: bool) -> None:
        """A paste of `text`: with the markers (tmux adds them when the program turned the mode on)
        or without, as a terminal without the mode pastes."""
        self._tmux("set-buffer", "-b", "p", "--", text)
        self._tmux("paste-buffer", "-d", "-b", "p", "-t", "t", *(["-p"] if bracketed else []))

    def pid(self) -> int:
        return int(self.format("#{pane_pid}"))

    # ---- output ----

    def format(self, fmt: str) -> str:
        return self._tmux("display-message", "-p", "-t", "t", fmt).rstrip("\n")

    def screen(self, styled: bool = False, history: bool = False) -> str:
        """The visible screen; with `history`, the lines scrolled off it too."""
        return self._tmux("capture-pane", "-p", "-t", "t", *(["-e"] if styled else []),
                          *(["-S", "-"] if history else []))

    def raw_bytes(self) -> bytes:
        return self.raw_path.read_bytes() if self.raw_path.exists() else b""

    def wait_screen(self, pattern: str, timeout: float = 20, regex: bool = False) -> str:
        deadline = time.monotonic() + timeout
        while True:
            s = self.screen()
            if (re.search(pattern, s) if regex else pattern in s):
                return s
            if time.monotonic() > deadline:
                raise AssertionError(f"{pattern!r} not on screen:\n{s}")
            time.sleep(0.05)

    def wait_raw(self, pattern: bytes, timeout: float = 20, count: int = 1) -> bytes:
        deadline = time.monotonic() + timeout
        while True:
            raw = self.raw_bytes()
            if raw.count(pattern) >= count:
                return raw
            if time.monotonic() > deadline:
                raise AssertionError(f"{pattern!r} x{count} not written: {raw[-2000:]!r}")
            time.sleep(0.05)

    def _kernel_exit(self) -> Optional[int]:
        """The program's wait status while it is a zombie not yet reaped by tmux (the last field
        of /proc/<pid>/stat); tmux at times closes the pane long before it reaps."""
        try:
            fields = Path(f"/proc/{self._pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            return None
        return int(fields[-1]) if fields and fields[0] == "Z" else None

    def dead(self) -> bool:
        if self.format("#{pane_dead}") != "1":
            return False
        return self.format("#{pane_dead_status}#{pane_dead_signal}") != "" or self._kernel_exit() is not None

    def wait_dead(self, timeout: float = 30) -> None:
        deadline = time.monotonic() + timeout
        while not self.dead():
            if time.monotonic() > deadline:
                raise AssertionError(f"still running:\n{self.screen()}")
            time.sleep(0.05)

    def dead_signal(self) -> str:
        told = self.format("#{pane_dead_signal}")
        code = self._kernel_exit()
        return told or (str(code & 0x7F) if code is not None and code & 0x7F else "")

    def dead_status(self) -> str:
        told = self.format("#{pane_dead_status}")
        code = self._kernel_exit()
        return told or (str(code >> 8) if code is not None and not code & 0x7F else "")
