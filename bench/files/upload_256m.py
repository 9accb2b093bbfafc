#!/usr/bin/python3
"""Throughput and memory of an upload by path: one 256 MiB file through
POST /api/files/upload-by-path of a signed-in daemon, and the same file sent by `curl -T` to the
same fake object store with the same signed headers. Prints both rates in MiB/s and their ratio
(the daemon reads the file twice: once for the digests, once for the transfer), the rise of the
daemon's VmHWM during its upload against curl's ru_maxrss, and whether the bytes the store got
match the MD5 that the grant request announced.

Run it inside a private network namespace (fixed ports), on the bench build:

    cmake --preset bench && cmake --build --preset bench
    unshare --net --pid --fork --mount-proc sh -c 'ip link set lo up && \\
        TAVIK_BIN=build/bench/tavik /usr/bin/python3 bench/files/upload_256m.py [MIB]'
"""

import base64
import email.utils
import hashlib
import hmac
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "e2e" / "helpers"))

from conftest import Daemon, call_json  # noqa: E402
from fakes.fake_cloud import FakeAccount  # noqa: E402
from fakes.fake_object_store import FakeObjectStore, string_to_sign, signature  # noqa: E402
import write_fallback_secret as fallback  # noqa: E402


def vm_hwm_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def phase_times(output: str) -> dict[str, float]:
    """When the daemon logged the end of the digests and the end of the transfer (epoch seconds)."""
    import datetime
    marks = {"digested": "files: begin upload", "stored": "oss put_object ok"}
    out = {}
    for line in output.splitlines():
        for name, text in marks.items():
            if text in line and name not in out:
                stamp = line.split()[0]
                out[name] = datetime.datetime.fromisoformat(stamp[:26] + stamp[29:]).timestamp()
    return out


def make_file(path: Path, mib: int) -> None:
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))


def curl_put(store: FakeObjectStore, path: Path, key: str) -> tuple[float, int]:
    """Seconds and ru_maxrss (KiB) of one `curl -T` with the daemon's headers."""
    date = email.utils.formatdate(usegmt=True)
    headers = {"content-type": "application/octet-stream", "date": date, "x-oss-security-token": store.security_token}
    auth = f"OSS {store.access_key_id}:{signature(store.access_key_secret, string_to_sign('PUT', headers, 'bkt', key))}"
    args = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*", "-T", str(path),
            "-H", "Expect:", "-H", f"Content-Type: {headers['content-type']}", "-H", f"Date: {date}",
            "-H", f"x-oss-security-token: {store.security_token}", "-H", f"Authorization: {auth}",
            f"http://bkt.localhost:{store.port}/{key}"]
    start = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    code = proc.stdout.read().decode() if proc.stdout else ""
    if status != 0 or code != "200":
        raise RuntimeError(f"curl failed: exit {status}, HTTP {code}")
    return seconds, usage.ru_maxrss


def main() -> int:
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    with tempfile.TemporaryDirectory() as tmp, FakeAccount() as account, FakeObjectStore() as store:
        home = Path(tmp) / "home"
        home.mkdir()
        fallback.write(home / ".tavik" / "secrets", "auth_token", "bench-token")
        data = Path(tmp) / "big.bin"
        make_file(data, mib)
        account.grant(endpoint=store.endpoint, credentials=store.grant_credentials(), oss_key="bench/daemon.bin")
        account.confirmed(1)
        d = Daemon(home, ["start", "--port", "0"]).wait_ready()
        try:
            before = vm_hwm_kib(d.pid)
            start = time.monotonic()
            wall_start = time.time()
            status, body = call_json(d, "POST", "/api/files/upload-by-path", {"path": str(data)}, timeout=900)
            daemon_s = time.monotonic() - start
            rise = vm_hwm_kib(d.pid) - before
            phases = phase_times(d.output())
        finally:
            d.stop()
        if status != 200:
            print(f"upload failed: {status} {body}")
            return 1
        announced = json.loads(account.requests_to(FakeAccount.UPLOAD_TOKEN_PATH)[0].body)["md5"]
        stored = store.objects[("bkt", "bench/daemon.bin")]
        curl_s, curl_rss = curl_put(store, data, "bench/curl.bin")
    rate_daemon, rate_curl = mib / daemon_s, mib / curl_s
    print(f"file: {mib} MiB")
    print(f"daemon upload-by-path: {daemon_s:.2f} s, {rate_daemon:.1f} MiB/s (digests and transfer)")
    print(f"curl -T:               {curl_s:.2f} s, {rate_curl:.1f} MiB/s")
    print(f"ratio daemon / curl:   {rate_daemon / rate_curl:.2f}")
    if {"digested", "stored"} <= phases.keys():
        print(f"daemon phases:         digests {phases['digested'] - wall_start:.2f} s, "
              f"grant and transfer {phases['stored'] - phases['digested']:.2f} s")
    print(f"daemon VmHWM rise:     {rise / 1024:.1f} MiB; curl ru_maxrss: {curl_rss / 1024:.1f} MiB")
    print(f"stored MD5 {'matches' if stored == announced else 'DIFFERS from'} the announced MD5 ({announced})")
    return 0 if stored == announced else 1


if __name__ == "__main__":
    sys.exit(main())
