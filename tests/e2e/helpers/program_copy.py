"""A `tavik` of its own for tests that change the program's folder or file (PATH registration,
self-update): the built program linked (or copied) into a folder of the test, run with a private
HOME and TMPDIR, as root or as the unprivileged uid 65534."""

from __future__ import annotations

import filecmp
import os
import shutil
import subprocess
from pathlib import Path
from typing import Optional

from conftest import base_env, tavik_path

NOBODY = 65534


def install_copy(folder: Path) -> Path:
    """`folder`/tavik, the built program; a hard link where the file system allows (the program
    is never written in place: an update renames a new file over it)."""
    folder.mkdir(parents=True, exist_ok=True)
    exe = folder / "tavik"
    try:
        os.link(tavik_path(), exe)
    except OSError:
        shutil.copy2(tavik_path(), exe)
    return exe


def same_content(a: Path, b: Path) -> bool:
    """Whether two files hold the same bytes, without reading the test build's program (about
    500 MB) into memory: the same file, or equal in chunks."""
    return os.path.samefile(a, b) or filecmp.cmp(a, b, shallow=False)


def world_reachable_dir(parent: Path, name: str) -> Path:
    """A folder that uid 65534 can reach: every folder above it gets the search bit."""
    d = parent / name
    d.mkdir(parents=True, exist_ok=True)
    p = d
    while p != p.parent:
        os.chmod(p, os.stat(p).st_mode | 0o011)  # search bit for group and others only
        p = p.parent
    return d


def nobody_prefix() -> list[str]:
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


def can_act_as_nobody() -> bool:
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


def run_exe(exe: Path, home: Path, *args: str, tmpdir: Optional[Path] = None, as_nobody: bool = False,
            env: Optional[dict[str, str]] = None, cwd: Optional[Path] = None,
            timeout: float = 60) -> subprocess.CompletedProcess:
    # The dev build logs at debug level on standard output; these tests read the command's lines.
    extra = {"TAVIK_LOG": "tavik=warn", **(env or {})}
    if tmpdir is not None:
        extra["TMPDIR"] = str(tmpdir)
    cmd = [str(exe), *args]
    if as_nobody:
        cmd = nobody_prefix() + cmd
    return subprocess.run(cmd, env=base_env(home, extra), capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, cwd=cwd)


def login_shell(home: Path, script: str, cwd: Optional[Path] = None) -> subprocess.CompletedProcess:
    """`script` in a fresh bash login shell of `home`, with nothing of this environment."""
    return subprocess.run(["env", "-i", f"HOME={home}", "bash", "-lc", script], capture_output=True, text=True,
                          timeout=30, cwd=cwd)
