#!/usr/bin/python3
"""The desktop updater's install against public tools, in the same run:

1. `install_update` of a 50 MB package from the fake feed on https://127.0.0.1:18938 (manifest,
   download, signature check, unpacking beside the install folder, the swap; the relaunch stubbed),
   built as build/<build>/bench_desktop_install, against `curl -so` of the manifest and the package +
   `minisign -Vm` + `tar xzf` + two `mv` of the same files (hyperfine, the folder reset before each
   run), as a ratio of medians.
2. While the package downloads, the lateness of a 10 ms timer (p99), against the same timer with
   nothing running. The shell's install runs on its task pool, so its main loop only shares the CPU.

Usage: bench/update/desktop_install.py [build folder] [runs]   (default: build/bench; 10 runs)
The build must be of the dev profile (its feed is the fake's port, its key in update-signing/).
Runs itself inside private network and PID namespaces (loopback up) when it can."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "desktop"))
sys.path.insert(0, str(ROOT / "tests"))
from launch import private  # noqa: E402
from fakes.fake_desktop_update import FakeDesktopUpdate, build_package, make_tls, sign_bytes  # noqa: E402

PKG = "Tavik-0.1.5.tar.gz"
SIZE = 50 * 1024 * 1024


def main() -> None:
    private()
    build = (Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "bench").resolve()
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    program = build / "bench_desktop_install"
    key = build / "update-signing" / "minisign.key"
    for need in (program, key, build / "tavik"):
        if not need.exists():
            sys.exit(f"{need} is missing: cmake --preset bench && cmake --build --preset bench")
    work = Path(tempfile.mkdtemp(prefix="tavik-bench-"))
    try:
        tls = make_tls(work / "tls")
        package = build_package(build / "tavik", padding=SIZE)
        signature = sign_bytes(package, PKG, key)
        base = work / "base"
        (base / "bin").mkdir(parents=True)
        (base / "Tavik").write_text("#!/bin/sh\n")
        (base / "Tavik").chmod(0o755)
        shutil.copy(build / "tavik", base / "bin" / "tavik")
        (work / "home").mkdir()
        (work / "pkg.minisig").write_bytes(signature)
        env = {**os.environ, "SSL_CERT_FILE": str(tls.ca_file), "HOME": str(work / "home"), "no_proxy": "*"}
        with FakeDesktopUpdate(tls) as feed:
            feed.release("0.1.5", PKG, signature)
            feed.package(PKG, package)
            app = work / "run" / "app"
            reset = f"rm -rf {work}/run && mkdir {work}/run && cp -a {base} {app}"
            ca = tls.ca_file
            tools = (f"cd {work}/run && curl -s --cacert {ca} -o latest.json {feed.base_url}/desktop/latest.json && "
                     f"curl -s --cacert {ca} -o {PKG} {feed.base_url}/pkg/{PKG} && "
                     f"minisign -Vqm {PKG} -x {work}/pkg.minisig -p {build}/update-signing/minisign.pub && "
                     f"mkdir app.new && tar xzf {PKG} -C app.new && mv app app.old && mv app.new app")
            out = work / "hyperfine.json"
            subprocess.run(["hyperfine", "--shell=sh", "--runs", str(runs), "--prepare", reset,
                            "--export-json", str(out), "-n", "install_update", f"{program} {app}",
                            "-n", "curl + minisign + tar + mv", tools], env=env, check=True)
            results = {r["command"]: r for r in json.loads(out.read_text())["results"]}
            ours, theirs = results["install_update"]["median"], results["curl + minisign + tar + mv"]["median"]
            print(f"install_update of {SIZE // (1024 * 1024)} MB: median {ours * 1000:.0f} ms; public tools "
                  f"{theirs * 1000:.0f} ms; ratio {ours / theirs:.2f}")
            subprocess.run(["sh", "-c", reset], check=True)
            subprocess.run([str(program), str(app), "latency"], env=env, check=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
