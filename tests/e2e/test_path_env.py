"""`tavik config add-to-path`, `clear-path` and `get-path`: the program's folder in the block of
~/.profile (user) or /etc/profile.d/tavik.sh (system), as a login shell sees it."""

from __future__ import annotations

import os
import re
import shutil
import stat
import subprocess
import time
from pathlib import Path

import pytest

from program_copy import (can_act_as_nobody, install_copy, login_shell, nobody_prefix, run_exe,
                          world_reachable_dir)

HINT = "  Open a new terminal to take effect; the current session needs manual source / shell restart.\n"
BEGIN, END = "# >>> tavik PATH >>>", "# <<< tavik PATH <<<"


def block(value: str) -> str:
    quoted = "'" + value.replace("'", "'\\''") + "'"
    return f'{BEGIN}\nexport PATH="${{PATH:+$PATH:}}"{quoted}\n{END}\n'


@pytest.fixture
def prog(tmp_path):
    """(the program's folder, the program, HOME, TMPDIR) of one test."""
    home = tmp_path / "home"
    home.mkdir()
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    exe = install_copy(tmp_path / "opt" / "bin")
    return exe.parent, exe, home, tmpdir


def run(prog, *args, **kw):
    d, exe, home, tmpdir = prog
    return run_exe(exe, home, "config", *args, tmpdir=tmpdir, **kw)


def backups(home: Path) -> list[Path]:
    return sorted((home / ".tavik").glob("path.backup.*.txt"))


def test_add_dry_run_then_real_run(prog):
    d, exe, home, _ = prog
    r = run(prog, "add-to-path", "--dry-run")
    assert r.returncode == 0, r.stderr
    assert r.stderr.endswith(f"→ target dir: {d} [user]\n"), r.stderr
    assert r.stdout == f"+ append: {d}\n· dry-run done; nothing was written.\n"
    assert not (home / ".profile").exists() and backups(home) == []

    hour_before = time.strftime("%Y%m%d-%H", time.gmtime())
    r = run(prog, "add-to-path", env={"TZ": "XYZ-14"})  # a local time far from UTC
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"+ append: {d}\n✓ PATH updated (user)\n{HINT}"
    assert (home / ".profile").read_text() == block(str(d))
    assert login_shell(home, "command -v tavik").stdout == f"{exe}\n"
    [b] = backups(home)
    assert re.fullmatch(r"path\.backup\.\d{8}-\d{6}\.txt", b.name) and b.read_text() == ""
    # UTC, not local time (the hour read before and after the run, in case it turned meanwhile).
    assert b.name[len("path.backup."):][:11] in {hour_before, time.strftime("%Y%m%d-%H", time.gmtime())}


def test_existing_profile_keeps_its_bytes_mode_and_link(prog, tmp_path):
    d, _, home, _ = prog
    real = tmp_path / "dotfiles" / "profile"
    real.parent.mkdir()
    before = "# mine\numask 022\nno newline at end"
    real.write_text(before)
    os.chmod(real, 0o640)
    (home / ".profile").symlink_to(real)
    assert run(prog, "add-to-path").returncode == 0
    assert (home / ".profile").is_symlink()
    assert real.read_text() == before + "\n" + block(str(d))
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    # The block is replaced in place; what follows it stays.
    real.write_text("# top\n" + block("/old/Tavik") + "# bottom\n")
    assert run(prog, "add-to-path").returncode == 0
    assert real.read_text() == "# top\n" + block(str(d)) + "# bottom\n"


@pytest.mark.parametrize("value,lines,after", [
    # A rerun: nothing to report, yet written and backed up.
    ("{d}", [], "{d}"),
    ("/old/Tavik", ["⇄ migrate: /old/Tavik → {d}", "+ append: {d}"], "{d}"),
    (" /opt/x ::/old/Tavik:{d}", ["⇄ migrate: /old/Tavik → {d}", "⇄ migrate: {d} → {d}"], "/opt/x:{d}"),
])
def test_rerun_and_migration(prog, value, lines, after):
    d, _, home, _ = prog
    (home / ".profile").write_text(block(value.format(d=d)))
    r = run(prog, "add-to-path")
    assert r.returncode == 0, r.stderr
    want = "".join(l.format(d=d) + "\n" for l in lines) + f"✓ PATH updated (user)\n{HINT}"
    assert r.stdout == want
    assert (home / ".profile").read_text() == block(after.format(d=d))
    [b] = backups(home)
    assert b.read_text() == value.format(d=d)


def test_clear_path_and_listing(prog):
    d, _, home, _ = prog
    (home / ".profile").write_text("export A=1\n" + block(f"/usr/local/sbin:/old/tavik:{d}"))
    r = run(prog, "get-path")
    want = (f"current tavik directory: {d}\nuser PATH tavik entries: /old/tavik, {d}\n"
            "system PATH: no tavik entries found\n")
    assert (r.returncode, r.stdout) == (0, want)
    assert run(prog, "get-path", "--system").stdout == want

    r = run(prog, "clear-path")
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"− remove: /old/tavik\n− remove: {d}\n✓ PATH updated (user)\n{HINT}"
    assert (home / ".profile").read_text() == "export A=1\n" + block("/usr/local/sbin")

    r = run(prog, "clear-path")
    assert (r.returncode, r.stdout) == (0, "· PATH already up to date.\n")
    assert len(backups(home)) == 1
    assert run(prog, "get-path").stdout.splitlines()[1] == "user PATH: no tavik entries found"

    # Removing the last entry takes the block out.
    (home / ".profile").write_text("export A=1\n" + block(str(d)))
    assert run(prog, "add-to-path", "--remove").returncode == 0
    assert (home / ".profile").read_text() == "export A=1\n"


def test_only_the_three_newest_backups_remain(prog):
    d, _, home, _ = prog
    data = home / ".tavik"
    data.mkdir(mode=0o700)
    # "path.backup.txt" counts too: its name begins "path.backup." and ends ".txt".
    names = ["path.backup.txt", "path.backup.20200101-000000.txt", "path.backup.x.txt",
             "path.backup.20200103-000000.txt", "path.backup.20200104-000000.txt", "path.backup.20200105-000000.txt"]
    for age, name in enumerate(names):
        (data / name).write_text("old")
        t = time.time() - 1000 * (len(names) - age)  # the last named is the newest
        os.utime(data / name, (t, t))
    (data / "keep.txt").write_text("not a backup")
    assert run(prog, "add-to-path").returncode == 0
    left = sorted(p.name for p in backups(home))
    new = [n for n in left if n not in names]
    assert len(left) == 3 and len(new) == 1
    assert set(left) - set(new) == {"path.backup.20200104-000000.txt", "path.backup.20200105-000000.txt"}
    assert not (data / "path.backup.txt").exists()
    assert (data / "keep.txt").exists()


def test_bash_login_file_gets_a_warning(prog):
    d, _, home, _ = prog
    (home / ".bash_profile").write_text("# nothing\n")
    r = run(prog, "add-to-path")
    assert r.returncode == 0
    assert f"[warn] {home}/.bash_profile exists" in r.stderr


def test_hostile_names(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    odd = install_copy(tmp_path / "it's $(touch pwned)")
    r = run_exe(odd, home, "config", "add-to-path", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    found = login_shell(home, "command -v tavik", cwd=tmp_path)
    assert found.stdout == f"{odd}\n"
    assert not list(tmp_path.rglob("pwned")) and not (home / "pwned").exists()

    colon = install_copy(tmp_path / "a:b")
    home2 = tmp_path / "home2"
    home2.mkdir()
    r = run_exe(colon, home2, "config", "add-to-path")
    assert r.returncode == 1
    assert r.stderr.endswith(f"Error: cannot put {colon.parent} on PATH: it contains ':' or a line break\n")
    assert not (home2 / ".profile").exists() and not list((home2 / ".tavik").glob("path.backup.*"))


@pytest.mark.parametrize("profile", [
    f"{BEGIN}\nexport PATH=\"$PATH:/x\"\n{END}\n",      # a line we did not write
    f"{BEGIN}\nexport PATH=\"${{PATH:+$PATH:}}\"'/x'\n",  # never closed
    f"{END}\n",                                          # an end without a beginning
])
def test_a_hand_broken_block_is_left_alone(prog, profile):
    _, _, home, _ = prog
    (home / ".profile").write_text(profile)
    r = run(prog, "add-to-path")
    assert r.returncode == 1
    assert r.stderr.endswith(f"Error: unexpected Path value type: unreadable tavik block in {home}/.profile\n"), r.stderr
    assert (home / ".profile").read_text() == profile
    assert not list((home / ".tavik").glob("path.backup.*"))


@pytest.mark.skipif(not can_act_as_nobody(), reason="needs root to act as uid 65534")
def test_system_scope_refused_without_root(tmp_path):
    base = world_reachable_dir(Path("/tmp"), f"tavik-path-{os.getpid()}-{time.monotonic_ns()}")
    try:
        exe = install_copy(base / "bin")
        home = base / "home"
        home.mkdir()
        os.chown(home, 65534, 65534)
        before = sorted(os.listdir("/etc/profile.d"))
        r = run_exe(exe, home, "config", "add-to-path", "--system", as_nobody=True)
        assert r.returncode == 1
        assert r.stdout == f"+ append: {exe.parent}\n"
        assert r.stderr.endswith(f"→ target dir: {exe.parent} [system]\nError: writing system PATH requires admin "
                                 "privileges; please re-run as administrator (Permission denied (os error 13))\n"), r.stderr
        assert len(list((home / ".tavik").glob("path.backup.*.txt"))) == 1
        assert sorted(os.listdir("/etc/profile.d")) == before
    finally:
        shutil.rmtree(base, ignore_errors=True)


def _private_mount_works() -> bool:
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "--mount", "sh", "-c", "mount -t tmpfs tmpfs /etc/profile.d"],
                           capture_output=True, timeout=30)
    return probe.returncode == 0


@pytest.mark.skipif(not _private_mount_works(), reason="needs root and a private mount namespace")
def test_system_scope_as_root_under_a_private_mount(prog):
    d, exe, home, tmpdir = prog
    (home / ".profile").write_text(block("/home/u/bin"))
    script = f"""
set -e
mount -t tmpfs tmpfs /etc/profile.d
HOME='{home}' TMPDIR='{tmpdir}' TAVIK_LOG=tavik=warn no_proxy='*' '{exe}' config add-to-path --system
stat -c '%a' /etc/profile.d/tavik.sh
cat /etc/profile.d/tavik.sh
env -i HOME='{home}' bash -lc 'command -v tavik'
HOME='{home}' TAVIK_LOG=tavik=warn '{exe}' config clear-path --system >/dev/null
test ! -e /etc/profile.d/tavik.sh && echo removed
"""
    r = subprocess.run(["unshare", "--mount", "sh", "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    assert f"✓ PATH updated (system)\n{HINT}644\n{block(str(d))}{exe}\n" in out, out
    assert out.endswith("removed\n")
    # The backup holds the user's value, and the user's file is untouched.
    assert {b.read_text() for b in backups(home)} == {"/home/u/bin"}
    assert (home / ".profile").read_text() == block("/home/u/bin")
