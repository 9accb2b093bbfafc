"""`tavik update`: the version check against the fake download site, then the signed archive
downloaded, verified, unpacked and put in place of a copy of the program."""

from __future__ import annotations

import json
import os
import shutil
import stat
import time
from pathlib import Path

import pytest

from conftest import tavik_path
from fakes.fake_download import (FakeDownload, archive_name, archive_path, exe_zip_layout, make_keypair, make_zip,
                                 new_program, sign_bytes)
from program_copy import can_act_as_nobody, install_copy, run_exe, same_content, world_reachable_dir

NEW = "0.10.0"
URL = f"http://127.0.0.1:18933{archive_path(NEW)}"
PROGRESS = (f"Updating 0.2.0 → {NEW}...\n"
            f"Downloading v{NEW} from {URL}...\n")
SUCCESS = f"✓ Updated to v{NEW}. Restart the current session to use the new version.\n"


def signing_key() -> Path:
    """The dev build's secret update key, made beside the build at configure time."""
    env = os.environ.get("TAVIK_TEST_UPDATE_KEY")
    key = Path(env) if env else tavik_path().parent / "update-signing" / "minisign.key"
    if not key.exists():
        pytest.fail(f"update signing key not found at {key} (set TAVIK_TEST_UPDATE_KEY)")
    return key


@pytest.fixture
def site():
    with FakeDownload() as fake:
        yield fake


@pytest.fixture
def prog(tmp_path):
    """(the program, HOME, TMPDIR)."""
    home = tmp_path / "home"
    home.mkdir()
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    return install_copy(tmp_path / "bin"), home, tmpdir


def update(prog, *args, **kw):
    exe, home, tmpdir = prog
    return run_exe(exe, home, "update", *args, tmpdir=tmpdir, **kw)


def publish_signed(site, layout="top", **sign_kw):
    data = make_zip(exe_zip_layout(layout, NEW))
    site.publish(NEW, data, sign_bytes(data, archive_name(NEW), signing_key(), **sign_kw))
    return data


def assert_untouched(prog):
    exe, _, tmpdir = prog
    assert same_content(exe, tavik_path())
    assert not exe.with_name("tavik.old").exists()
    assert list(tmpdir.iterdir()) == []


@pytest.mark.parametrize("body,args,out", [
    ("0.2.0\n", [], "Already up to date (v0.2.0)\n"),
    ("0.1.9", [], "Already up to date (v0.2.0)\n"),
    ("0.1.9", ["--check"], "Already up to date (v0.2.0)\n"),
    ("0.10.0", ["--check"], "New version available: 0.10.0 (current: 0.2.0)\n"),
])
def test_version_check(site, prog, body, args, out):
    site.latest(body)
    r = update(prog, *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, out, "")
    assert [q.path for q in site.requests] == ["/cli/latest"]
    assert site.requests[0].header("User-Agent") is None
    assert not (prog[1] / ".tavik" / "update-cache.json").exists()


@pytest.mark.parametrize("body,status,cause", [
    ("2", 200, "invalid latest version format: 2"),
    ("1.0/x", 200, "invalid latest version format: 1.0/x"),
    ("0.3.0\x1b[2J", 200, "invalid latest version format: 0.3.0\\u{1b}[2J"),
    ("", 404, "failed to fetch latest version: HTTP 404 Not Found"),
])
def test_version_check_failures(site, prog, body, status, cause):
    site.latest(body, status=status)
    r = update(prog)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == f"Error: failed to fetch latest version from CDN\n\nCaused by:\n    {cause}\n"


@pytest.mark.parametrize("layout", ["top", "folder"])
def test_install(site, prog, layout):
    exe, home, tmpdir = prog
    site.latest(NEW)
    publish_signed(site, layout)
    r = update(prog)
    assert r.returncode == 0, r.stderr
    assert r.stdout == PROGRESS + "Extracting archive...\n" + SUCCESS
    assert exe.read_bytes() == new_program(NEW)
    assert stat.S_IMODE(exe.stat().st_mode) == 0o755
    assert same_content(exe.with_name("tavik.old"), tavik_path())
    cache = (home / ".tavik" / "update-cache.json").read_text()
    assert cache.startswith(f'{{"latest_version":"{NEW}","checked_at":')
    assert abs(json.loads(cache)["checked_at"] - time.time()) < 60
    assert list(tmpdir.iterdir()) == []
    assert [q.path for q in site.requests] == ["/cli/latest", archive_path(NEW), archive_path(NEW) + ".minisig"]


@pytest.mark.parametrize("layout,lines,error", [
    ("deep", "Extracting archive...\n",
     "Error: tavik binary not found in archive\n\nCaused by:\n    tavik binary not found in extracted archive\n"),
    ("missing", "Extracting archive...\n",
     "Error: tavik binary not found in archive\n\nCaused by:\n    tavik binary not found in extracted archive\n"),
    (None, "", f"Error: download failed: HTTP 404 Not Found for {URL}\n"),
])
def test_archive_problems(site, prog, layout, lines, error):
    site.latest(NEW)
    if layout:
        publish_signed(site, layout)
    # What an update killed half way left is swept by this one (assert_untouched: nothing left).
    left = prog[2] / "tavik-update-Ab12Cd"
    (left / "unpacked").mkdir(parents=True)
    (left / "tavik-0.10.0.zip").write_bytes(b"partial")
    r = update(prog)
    assert r.returncode == 1
    assert r.stdout == PROGRESS + lines
    assert r.stderr == error
    assert_untouched(prog)


def _other_key_signature(data, tmp):
    sec, _ = make_keypair(tmp)
    return sign_bytes(data, archive_name(NEW), sec)


@pytest.mark.parametrize("case,cause", [
    ("other key", "signed by another key"),
    ("changed archive", "signature does not match the archive"),
    ("legacy", "unsupported signature algorithm"),
    ("other file", f"trusted comment does not name {archive_name(NEW)}"),
    ("garbage", "malformed signature file"),
])
def test_signature_refusals(site, prog, tmp_path, case, cause):
    data = make_zip(exe_zip_layout("top", NEW))
    name = archive_name(NEW)
    if case == "other key":
        sig = _other_key_signature(data, tmp_path)
    elif case == "changed archive":
        sig = sign_bytes(data, name, signing_key())
        data = make_zip({**exe_zip_layout("top", NEW), "extra": b"added after signing"})
    elif case == "legacy":
        sig = sign_bytes(data, name, signing_key(), legacy=True)
    elif case == "other file":
        # An older release's signature: its trusted comment names that archive.
        sig = sign_bytes(data, archive_name("0.9.0"), signing_key())
    else:
        sig = b"untrusted comment: x\nnot base64\n"
    site.latest(NEW)
    site.publish(NEW, data, sig)
    r = update(prog)
    assert r.returncode == 1
    assert r.stdout == PROGRESS
    assert r.stderr == f"Error: update signature check failed for {URL}\n\nCaused by:\n    {cause}\n"
    assert_untouched(prog)


def test_missing_signature(site, prog):
    site.latest(NEW)
    site.publish(NEW, make_zip(exe_zip_layout("top", NEW)), None)
    r = update(prog)
    assert r.returncode == 1
    assert r.stdout == PROGRESS
    assert r.stderr == f"Error: download failed: HTTP 404 Not Found for {URL}.minisig\n"
    assert_untouched(prog)


@pytest.mark.skipif(not can_act_as_nobody(), reason="needs root to act as uid 65534")
@pytest.mark.parametrize("folder_owner", [0, 65534])
def test_a_program_of_another_owner(site, folder_owner):
    """As uid 65534, with the program file root's: in root's folder the update is refused; in the
    user's own folder it goes through, the previous program kept as a copy (no hard link may be
    made to another user's file)."""
    # Not named like an update's own scratch folder, which a daemon starting meanwhile would sweep.
    base = world_reachable_dir(Path("/tmp"), f"tavik-test-owner-{os.getpid()}-{time.monotonic_ns()}")
    try:
        exe = install_copy(base / "bin")
        os.chown(exe.parent, folder_owner, folder_owner)
        home, tmpdir = base / "home", base / "tmp"
        for d in (home, tmpdir):
            d.mkdir()
            os.chown(d, 65534, 65534)
        site.latest(NEW)
        publish_signed(site)
        r = run_exe(exe, home, "update", tmpdir=tmpdir, as_nobody=True)
        if folder_owner == 0:
            # Root's folder is the system's: its package manager updates it, nothing is fetched.
            assert r.returncode == 1
            assert r.stdout == ""
            assert r.stderr == (f"Error: This install ({exe}) belongs to the system: update it with its package "
                                "manager (apt). `tavik update` changes nothing here.\n")
            assert same_content(exe, tavik_path()) and not exe.with_name("tavik.old").exists()
        else:
            assert r.returncode == 0, r.stderr
            assert exe.read_bytes() == new_program(NEW)
            assert same_content(exe.with_name("tavik.old"), tavik_path())
        assert list(tmpdir.iterdir()) == []
    finally:
        shutil.rmtree(base, ignore_errors=True)
