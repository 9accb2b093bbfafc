"""The local API core against a real daemon: routing, extraction rejections, status, configuration,
language, MCP servers and the debug traffic log."""

import http.client
import json
import re
import time

import pytest

from conftest import request as call


def post_json(daemon, path, body, method="POST", content_type="application/json", headers=None):
    hdrs = {"Content-Type": content_type, **(headers or {})}
    return call(daemon, method, path, body, hdrs)


def test_routing(home, daemons):
    d = daemons(home)
    status, headers, body = call(d, "PUT", "/api/config")
    assert status == 405 and body == b""
    assert set(headers["allow"].replace(" ", "").split(",")) == {"GET", "HEAD", "POST"}
    for path in ("/api/status/", "/API/status", "/api/nope", "/api/py-app/get/"):
        status, _, body = call(d, "GET", path)
        assert (status, body) == (404, b""), path
    status, headers, body = call(d, "HEAD", "/api/status")
    assert status == 200 and body == b"" and headers["content-type"] == "application/json"
    status, headers, body = call(d, "GET", "/api/py-app/list")
    assert status == 200 and headers["content-type"] == "application/json"
    assert json.loads(body) == {"entries": [], "success": True}


K422 = "Failed to deserialize the JSON body into the target type: "
K400 = "Failed to parse the request body as JSON: "


@pytest.mark.parametrize("body,content_type,status,text", [
    ('{"token":null}', "application/json", 422,
     K422 + "token: invalid type: null, expected a string at line 1 column 13"),
    ("{}", "application/json", 422, K422 + "missing field `token` at line 1 column 2"),
    ('{"token":"a"} x', "application/json", 400, K400 + "trailing characters at line 1 column 15"),
    ('{"token":"a"}', "text/plain", 415, "Expected request with `Content-Type: application/json`"),
])
def test_json_body_rejections(home, daemons, body, content_type, status, text):
    d = daemons(home)
    got, headers, reply = post_json(d, "/api/auth/token", body, content_type=content_type)
    assert (got, reply.decode()) == (status, text)
    assert headers["content-type"] == "text/plain; charset=utf-8"


def test_syntax_errors_between_values_carry_no_path(home, daemons):
    # A key or index leads the text only when that member's own value failed to read.
    cases = [
        ("/api/auth/token", '{"token" "a"}', "expected `:` at line 1 column 10"),
        ("/api/auth/token", '{"token"', "EOF while parsing an object at line 1 column 8"),
        ("/api/auth/token", "[", "EOF while parsing a list at line 1 column 1"),
        ("/api/config", '{"token" "a"}', "expected `:` at line 1 column 10"),
        ("/api/config", '{"token"', "EOF while parsing an object at line 1 column 8"),
        ("/api/config", "[", "EOF while parsing a list at line 1 column 1"),
        ("/api/config", "[1,]", "trailing comma at line 1 column 4"),
        ("/api/config", "[1 2]", "expected `,` or `]` at line 1 column 4"),
        ("/api/config", '{"lang":[1 2]}', "lang: expected `,` or `]` at line 1 column 12"),
    ]
    d = daemons(home)
    for path, body, text in cases:
        status, headers, reply = post_json(d, path, body)
        assert (status, reply.decode()) == (400, K400 + text), (path, body)
        assert headers["content-type"] == "text/plain; charset=utf-8"


def test_body_limit(home, daemons):
    d = daemons(home)
    exact = '"' + "a" * (2_097_152 - 2) + '"'
    status, _, _ = post_json(d, "/api/auth/token", exact)
    assert status == 422  # read whole, then refused as the wrong type
    # As curl does for large bodies: headers first, the body only after "100 Continue".
    conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=30)
    conn.putrequest("POST", "/api/auth/token")
    conn.putheader("Content-Type", "application/json")
    conn.putheader("Content-Length", str(len(exact) + 1))
    conn.putheader("Expect", "100-continue")
    conn.endheaders()
    r = conn.getresponse()
    assert (r.status, r.read()) == (413, b"Failed to buffer the request body: length limit exceeded")
    conn.close()
    # The daemon still answers afterwards.
    assert call(d, "GET", "/api/status")[0] == 200


@pytest.mark.parametrize("query,text", [
    ("page=abc", "page: invalid digit found in string"),
    ("free=1", "free: provided string was not `true` or `false`"),
    ("size=", "size: cannot parse integer from empty string"),
    ("page=1&page=2", "duplicate field `page`"),
])
def test_query_rejections(home, daemons, query, text):
    d = daemons(home)
    status, headers, body = call(d, "GET", "/api/models/list?" + query)
    assert (status, body.decode()) == (400, "Failed to deserialize query string: " + text)
    assert headers["content-type"] == "text/plain; charset=utf-8"


def test_status(home, daemons):
    d = daemons(home)
    status, headers, body = call(d, "GET", "/api/status?ignored=1")
    assert status == 200 and headers["content-type"] == "application/json"
    text = body.decode()
    reply = json.loads(text)
    assert list(reply) == ["build_profile", "connections", "device_id", "status", "uptime_secs", "version"]
    assert reply["connections"] == {"seed_ws": False}
    assert reply["status"] == "running" and reply["version"] == "0.2.0"
    assert reply["build_profile"] == "dev"
    assert isinstance(reply["uptime_secs"], int) and 0 <= reply["uptime_secs"] < 60
    assert " " not in text


def test_config_and_language(home, daemons):
    d = daemons(home)
    status, _, body = post_json(d, "/api/config", '{"lorva":null,"seed":{},"default_model":"m1"}')
    assert status == 200
    assert body == (b'{"ignored":["seed","lorva"],"message":"Configuration updated","note":"Server URLs (seed/lorva) '
                    b'are pinned to build profile and cannot be modified at runtime","success":true}')
    toml = (home / ".tavik" / "config.toml").read_text()
    assert 'default_model = "m1"' in toml
    assert "[seed]" not in toml and "[lorva]" not in toml
    assert "Rejected attempt to override pinned server URLs via /api/config" in d.output()

    cfg = json.loads(call(d, "GET", "/api/config")[2])
    assert list(cfg) == ["approval", "build_profile", "default_model", "device_id", "lang", "lorva", "seed"]
    assert cfg["default_model"] == "m1" and cfg["device_id"] is None
    assert list(cfg["approval"]) == ["default_level", "timeout_secs"]
    assert list(cfg["seed"]) == ["connect_timeout_secs", "request_timeout_secs", "rest_url", "ws_url"]
    assert cfg["seed"]["rest_url"].startswith("http://127.0.0.1")

    status, _, body = post_json(d, "/api/config/lang", '{"lang":" ZH-Hant "}', method="PUT")
    assert (status, body) == (200, b'{"lang":"zh","success":true}')
    assert call(d, "GET", "/api/config/lang")[2] == b'{"default":"en","lang":"zh","persisted":"zh","supported":["en","zh"]}'
    for bad in ('{"lang":"   "}', '{"lang":5}', '{}', '"zh"'):
        assert post_json(d, "/api/config/lang", bad, method="PUT")[2] == b'{"message":"missing \'lang\' field","success":false}'
    assert post_json(d, "/api/config", '{"approval":{"timeout_secs":-5,"default_level":"ask"}}')[0] == 200
    cfg = json.loads(call(d, "GET", "/api/config")[2])
    assert cfg["approval"]["default_level"] == "ask" and cfg["approval"]["timeout_secs"] >= 0

    # A save that fails still answers 200, reports the failure and keeps the change in memory.
    path = home / ".tavik" / "config.toml"
    path.unlink()
    path.mkdir()
    (path / "keep").write_text("x")
    status, _, body = post_json(d, "/api/config", '{"default_model":"m2"}')
    reply = json.loads(body)
    assert status == 200 and reply["success"] is False
    assert list(reply) == ["message", "success"] and reply["message"].startswith("Failed to save config: ")
    assert json.loads(call(d, "GET", "/api/config")[2])["default_model"] == "m2"


def test_mcp_servers(home, daemons):
    d = daemons(home)
    assert call(d, "GET", "/api/mcp/servers")[2] == b'{"servers":[]}'
    body = '{"name":"fs","command":"npx","args":["a",1,"b"],"env":{"K":"v","N":2}}'
    assert post_json(d, "/api/mcp/servers", body)[2] == b'{"server":{"name":"fs","status":"disconnected"},"success":true}'
    post_json(d, "/api/mcp/servers", '{"name":"fs","command":"other"}')
    assert post_json(d, "/api/mcp/servers", '{}')[2] == b'{"server":{"name":"","status":"disconnected"},"success":true}'
    servers = json.loads(call(d, "GET", "/api/mcp/servers")[2])["servers"]
    assert sorted(servers, key=lambda s: s["name"]) == [
        {"name": "", "status": "Disconnected", "tools_count": 0},
        {"name": "fs", "status": "Disconnected", "tools_count": 0},
    ]
    assert "Adding MCP server" in d.output()
    d.stop()
    d2 = daemons(home)
    assert call(d2, "GET", "/api/mcp/servers")[2] == b'{"servers":[]}'


def test_debug_traffic_log(home, daemons):
    d = daemons(home, "--log-level", "debug", "start", "--port", "0", env={"TAVIK_HTTP_LOG_MAX_BYTES": "100"})
    d.wait_ready()
    post_json(d, "/api/auth/token", '{"token":"sekrit-value"}',
              headers={"Authorization": "Bearer tok-123", "X-Zeta": "z", "A-First": "a"})
    long_body = '{"pad":"' + "p" * (250 - 10) + '"}'
    assert len(long_body) == 250
    post_json(d, "/api/mcp/servers", long_body)
    time.sleep(0.3)
    out = re.sub(r"\x1b\[[0-9;]*m", "", d.output())
    assert "sekrit-value" not in out and "tok-123" not in out
    line = next(l for l in out.splitlines() if "inbound request" in l and "/api/auth/token" in l)
    headers = re.search(r"headers=\{([^}]*)\}", line).group(1)
    names = [h.split("=")[0] for h in headers.split(", ")]
    assert names == sorted(names) and "authorization=***" in headers
    assert '"token":"***"' in line
    assert "inbound=local-http method=POST uri=/api/auth/token" in line
    assert any("inbound response" in l and "uri=/api/auth/token status=200 OK" in l for l in out.splitlines())
    line = next(l for l in out.splitlines() if "inbound request" in l and "/api/mcp/servers" in l)
    assert ("body=" + long_body[:100] + "...truncated(150 bytes)") in line


def test_query_secrets_never_reach_the_trace_log(home, daemons):
    d = daemons(home, "--log-level", "trace", "start", "--port", "0")
    assert call(d, "GET", "/api/status?token=QSECRET&x=1")[0] == 200
    call(d, "GET", "/api/auth/me?code=QCODE7")
    d.stop()
    out = re.sub(r"\x1b\[[0-9;]*m", "", d.output())
    assert "uri=/api/status?token=***&x=1 status=200 OK" in out
    assert "uri=/api/auth/me?code=***" in out
    logs = "".join(p.read_text(errors="replace") for p in (home / ".tavik" / "logs").glob("*"))
    assert logs
    for secret in ("QSECRET", "QCODE7"):
        assert secret not in out and secret not in logs
