"""GET /api/models/list against the fake cloud: the variable fallback, the signed-in cloud call
with its headers, a repeated query answered from the cache and the fallback on a failed call.
(When a cached page expires is the cache's own unit test, on a clock of its own.)"""

from __future__ import annotations

import hashlib
import json
from pathlib import Path

import pytest

from conftest import get_text as get, store_token, wait_for
from own_headers import own_headers

MODEL_PATH = "/kelm/tavik/scope/model/name/list"
DEVICE_HEADERS = ["Client-Type", "Device-Id", "Device-Model", "Device-Brand", "Device-Arch", "Device-Memory",
                  "Device-Screen", "Device-Fingerprint", "App-Build", "Net-Type", "Net-Carrier", "Timezone",
                  "Locale", "Session-Id"]


def machine_id() -> str:
    for name in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        try:
            text = Path(name).read_text().strip()
        except OSError:
            continue
        if text:
            return text
    pytest.skip("no machine id on this host")


def page_of(*models: dict, **kw) -> dict:
    return {"content": list(models), "totalElements": kw.get("total", len(models)), "totalPages": kw.get("pages", 1),
            "number": kw.get("number", 1), "size": kw.get("size", 30), "last": True, "first": True}


def entry(name: str) -> dict:
    return {"free": False, "id": name, "inputModalities": [], "label": name, "outputModalities": []}


def test_fallback_pages_from_the_variable(tavik_bin, home, daemons):
    d = daemons(home, "start", "--port", "0", env={"TAVIK_AVAILABLE_MODELS": "a, b,,c "})
    status, body = get(d, "/api/models/list?size=2")
    assert status == 200
    assert body == json.dumps({"last": False, "models": [entry("a"), entry("b")], "page": 1, "size": 2,
                               "source": "fallback", "total": 3, "totalPages": 2}, separators=(",", ":"))
    assert json.loads(get(d, "/api/models/list?size=2&page=2")[1]) == {
        "last": True, "models": [entry("c")], "page": 2, "size": 2, "source": "fallback", "total": 3,
        "totalPages": 2}
    assert json.loads(get(d, "/api/models/list?size=2&page=3")[1])["models"] == []
    assert "seed model client not initialized (not logged in), using env fallback" in d.output()


def test_fallback_without_the_variable(tavik_bin, home, daemons):
    d = daemons(home, "start", "--port", "0")
    assert json.loads(get(d, "/api/models/list")[1]) == {
        "last": True, "models": [], "page": 1, "size": 30, "source": "fallback", "total": 0, "totalPages": 1}


def wait_signed_in(d, cloud) -> None:
    """The session comes up in the background right after start; poll until it reaches the fake."""
    def reached() -> bool:
        get(d, "/api/models/list?page=9")
        return bool(cloud.requests_to(MODEL_PATH))
    try:
        wait_for(reached, what="the daemon calling the cloud")
    except AssertionError as e:
        raise AssertionError(f"{e}:\n{d.output()}") from None
    cloud.clear()


def test_signed_in_call_headers_and_cache(tavik_bin, home, daemons, cloud):
    store_token(home, "tok-123")
    cloud.reply("GET", MODEL_PATH, data=page_of({"model": "gpt-x", "name": "", "free": True,
                                                 "inputModalities": ["TEXT"]}, number=0, pages=0, size=200))
    d = daemons(home, "start", "--port", "0", env={"TAVIK_CLIENT_TYPE": "desktop"})
    wait_signed_in(d, cloud)

    status, body = get(d, "/api/models/list?q=%20GPT%20&size=500&page=0")
    assert status == 200
    assert json.loads(body) == {"last": True, "models": [{"free": True, "id": "gpt-x", "inputModalities": ["TEXT"],
                                                          "label": "gpt-x", "outputModalities": []}],
                                "page": 1, "size": 200, "source": "seed", "total": 1, "totalPages": 0}
    [req] = cloud.requests_to(MODEL_PATH)
    assert req.method == "GET" and req.query == "model=GPT&page=1&size=200"
    assert own_headers(req) == ["Authorization", "Language", "App", *DEVICE_HEADERS]
    assert req.header("Authorization") == "Bearer tok-123"
    assert req.header("App") == "kelm"
    assert req.header("Language")
    assert req.header("Client-Type") == "DESKTOP"
    expected_id = hashlib.sha256(b"tavik/device-id/v1\0" + machine_id().encode()).hexdigest()
    assert req.header("Device-Id") == expected_id
    assert len(req.header("Session-Id")) == 36

    # Within 60 s the same query is answered from the cache; another query is not.
    get(d, "/api/models/list?q=%20GPT%20&size=500&page=0")
    get(d, "/api/models/list?q=GPT&size=200")
    assert len(cloud.requests_to(MODEL_PATH)) == 1


@pytest.mark.parametrize("reply, warning", [
    ({"success": False, "errorCode": "E1"}, 'seed API error: code=Some("E1") msg=None'),
    ({"success": True, "data": {"content": [{"model": "m"}]}}, "missing field `name`"),
    ([], "invalid length 0, expected struct Resp with 6 elements"),
    (None, "status=Some(500)"),
])
def test_failed_cloud_call_falls_back(tavik_bin, home, daemons, cloud, reply, warning):
    store_token(home, "tok")
    cloud.reply("GET", MODEL_PATH, data=page_of())
    d = daemons(home, "start", "--port", "0", env={"TAVIK_AVAILABLE_MODELS": "env-model"})
    wait_signed_in(d, cloud)
    if reply is None:
        cloud.script("GET", MODEL_PATH, status=500, body="upstream down")
    else:
        cloud.reply_raw_json("GET", MODEL_PATH, reply)
    body = json.loads(get(d, "/api/models/list?q=env")[1])
    assert body["source"] == "fallback" and [m["id"] for m in body["models"]] == ["env-model"]
    lines = [l for l in d.output().splitlines() if "seed model list failed, falling back to env" in l]
    assert lines and "WARN" in lines[-1] and warning in lines[-1], d.output()


# A peer's size is not the size of a log line: a 100 MB error reply is quoted by its head.
def test_a_huge_cloud_reply_makes_no_huge_log_line(tavik_bin, home, daemons, cloud):
    store_token(home, "tok")
    cloud.reply("GET", MODEL_PATH, data=page_of())
    d = daemons(home, "start", "--port", "0", env={"TAVIK_AVAILABLE_MODELS": "env-model"})
    wait_signed_in(d, cloud)
    cloud.script("GET", MODEL_PATH, status=500, body="x" * (100 << 20))
    body = json.loads(get(d, "/api/models/list?q=env")[1])
    assert body["source"] == "fallback"
    [warning] = [l for l in d.output().splitlines() if "seed model list failed, falling back to env" in l]
    assert "… (104857600 bytes)" in warning and len(warning) < 4096, warning[:300]
    logs = "".join(p.read_text() for p in (home / ".tavik" / "logs").glob("tavik.*.log"))
    assert max(len(l) for l in (d.output() + logs).splitlines()) < 64 * 1024
