"""`tavik app generate` through the real daemon and the fake app store: what the turn body
carries, how the streamed reply is shown and how the command ends."""

from __future__ import annotations

import subprocess

import pytest

from conftest import EN, base_env, sign_in, tavik_en as tavik, tavik_path
from fakes.fake_app_store import FakeAppStore
from fakes.fake_cloud import Pause

WORLD = "世".encode()

pytestmark = pytest.mark.usefixtures("fresh_update_check")


@pytest.fixture
def store(store) -> FakeAppStore:
    store.add_app("echo", content="print(1)\n", id="5")
    return store


@pytest.fixture
def daemon(tavik_bin, home, daemons, cloud, account, store):
    return sign_in(daemons(home, "start", "--port", "0"), cloud, account, "tok-cli")


def test_generate_stream_and_body(home, daemon, store):
    store.turn("message", [b'event: PENDING\ndata: {}\n\n', b'event: STREAMING\ndata: {"text":"Hel"}\n\n',
                           b'event: STREAMING\ndata: {"text":"lo ' + WORLD[:1], Pause(0.1),
                           WORLD[1:] + '界"}\n\n'.encode(), b'event: COMPLETED\ndata: {"versionId":42}\n\n'])
    # Bytes, so that the carriage returns stay as written.
    r = subprocess.run([str(tavik_path()), "app", "generate", "5", "--prompt", "  do it  "], env=base_env(home, EN),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == "-> starting AI code generation (mode=auto)…\nHello 世界\n✓ generation completed\n"
    err = r.stderr.decode()
    assert "\r\x1b[2K📡 Processing..." in err and err.endswith("\r\x1b[2K")
    assert store.turn_bodies("message") == [{"appId": "5", "content": "do it", "currentContent": "print(1)\n",
                                             "editMode": "AUTO", "reasoningEffort": "MEDIUM"}]


def test_generate_parameters_and_endings(home, daemon, store):
    store.turn("message", [b'event: COMPLETED\ndata: {}\n\n'])
    r = tavik(home, "app", "generate", "5", "--prompt", "p", "--mode", "patch", "--effort", "high",
              "--temperature", "0.7", "--tool", "a", "--tool", "b", "--model", "")
    assert (r.returncode, r.stdout.splitlines()[0]) == (0, "-> starting AI code generation (mode=patch)…")
    body = store.turn_bodies("message")[-1]
    assert (body["editMode"], body["reasoningEffort"], body["temperature"], body["tools"]) == (
        "PATCH", "HIGH", 0.699999988079071, ["a", "b"])
    assert "model" not in body

    store.turn("message", [b'event: FAILED\ndata: {"message":"quota"}\n\n'])
    r = tavik(home, "app", "generate", "5", "--prompt", "p")
    assert (r.returncode, r.stderr.splitlines()[-1]) == (1, "[gen] failed: quota")

    store.turn("message", [b'event: STREAMING\ndata: {"text":"part"}\n\n', b'event: CANCELLED\ndata: {}\n\n'])
    r = tavik(home, "app", "generate", "5", "--prompt", "p")
    assert (r.returncode, r.stdout) == (0, "-> starting AI code generation (mode=auto)…\npart\n"
                                           "[gen] cancelled by user\n")

    store.turn("message", ["busy"], status=429, headers={"Content-Type": "text/plain"})
    r = tavik(home, "app", "generate", "5", "--prompt", "p")
    assert (r.returncode, r.stderr.splitlines()[-1]) == (1, "[gen] failed: HTTP 429 Too Many Requests: busy")
