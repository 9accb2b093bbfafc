"""The installed layout: `cmake --install` of the build into a prefix (the programs in a folder of
their own with links on PATH, the application menu's entry, the icon files), the installed shell
under Xvfb, and the Debian package of the build, inspected without installing it."""

import configparser
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import build_dir
from test_shell import step
from test_windows import net_wm_icon_rgba

ENTRY = "share/applications/example.tavik.desktop.desktop"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]


def cmake_install(prefix: Path) -> Path:
    subprocess.run(["cmake", "--install", str(build_dir()), "--prefix", str(prefix)], check=True,
                   capture_output=True, timeout=600)
    return prefix


def entry(prefix: Path) -> configparser.SectionProxy:
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read(prefix / ENTRY, encoding="utf-8")
    return parser["Desktop Entry"]


def rgba(png: Path) -> bytes:
    return subprocess.run(["convert", str(png), "-depth", "8", "rgba:-"], check=True, capture_output=True,
                          timeout=30).stdout


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    # A space in the path: the entry's Exec must quote it.
    return cmake_install(tmp_path_factory.mktemp("install") / "my prefix")


def test_prefix_install_layout_entry_and_icons(prefix):
    assert os.readlink(prefix / "bin" / "tavik") == "../lib/tavik/bin/tavik"
    assert os.readlink(prefix / "bin" / "Tavik") == "../lib/tavik/Tavik"
    version = subprocess.run([str(prefix / "bin" / "tavik"), "--version"], capture_output=True, text=True,
                             timeout=60, env={"HOME": str(prefix.parent), "PATH": "/usr/bin:/bin"})
    assert version.returncode == 0 and version.stdout.startswith("tavik ")

    checked = subprocess.run(["desktop-file-validate", str(prefix / ENTRY)], capture_output=True, text=True)
    assert (checked.returncode, checked.stdout, checked.stderr) == (0, "", "")
    e = entry(prefix)
    assert e["Name"] == "Tavik"
    assert e["Exec"] == f'"{prefix}/bin/Tavik" %u'
    assert e["StartupWMClass"] == "Tavik"
    assert e["Icon"] == "tavik"

    for size in ICON_SIZES:
        png = prefix / "share" / "icons" / "hicolor" / f"{size}x{size}" / "apps" / "tavik.png"
        ident = subprocess.run(["identify", "-format", "%m %w %h", str(png)], capture_output=True, text=True,
                               check=True, timeout=30).stdout
        assert ident == f"PNG {size} {size}"


def test_installed_shell_starts_the_installed_daemon(desk, prefix):
    # No `tavik` on PATH: the shell finds bin/tavik beside its own file behind the link.
    shell = desk.start(program=prefix / "bin" / "Tavik", env={"PATH": "/usr/bin:/bin"})
    deadline = time.monotonic() + 30
    while not (desk.lock() and desk.lock().get("port")):
        assert shell.poll() is None and time.monotonic() < deadline, desk.stderr_text()
        time.sleep(0.1)
    daemon = desk.lock()["pid"]
    assert os.readlink(f"/proc/{daemon}/exe") == str(prefix / "lib" / "tavik" / "bin" / "tavik")

    desk.serve_plans()  # the real daemon has no plan for the test page
    step(desk, 0, ["frontend_ready"])
    window = desk.wait_windows(1)[0]
    wm_class = subprocess.run(["xprop", "-id", window, "WM_CLASS"], env=desk.env, capture_output=True,
                              text=True, timeout=10).stdout
    assert re.findall(r'"([^"]*)"', wm_class)[-1] == entry(prefix)["StartupWMClass"]
    # The icon files are drawn as the window's own icon.
    assert net_wm_icon_rgba(desk, window) == rgba(prefix / "share/icons/hicolor/32x32/apps/tavik.png")


@pytest.fixture(scope="module")
def package(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("package")
    made = subprocess.run(["cpack", "-G", "DEB", "--config", str(build_dir() / "CPackConfig.cmake"), "-B", str(out)],
                          capture_output=True, text=True, timeout=900)
    assert made.returncode == 0, made.stdout + made.stderr
    debs = list(out.glob("tavik_*.deb"))
    assert len(debs) == 1
    return debs[0]


def sanitized_build() -> bool:
    cache = (build_dir() / "CMakeCache.txt").read_text(encoding="utf-8")
    return re.search(r"^TAVIK_SANITIZE:\w+=\S", cache, re.M) is not None


def test_debian_package_passes_lintian_and_documents_itself(package, tmp_path):
    # The test build links at a fixed address for its sanitizers (README); a release build has
    # no excuse, so that tag is allowed for the sanitized build alone.
    allowed = {"hardening-no-pie"} if sanitized_build() else set()
    checked = subprocess.run(["lintian", "--pedantic", "--no-tag-display-limit", str(package)], capture_output=True,
                             text=True, timeout=900)
    findings = [line for line in checked.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert [f for f in findings if f.split()[2] not in allowed] == [], checked.stdout + checked.stderr

    fields = {name: subprocess.run(["dpkg-deb", "-f", str(package), name], capture_output=True, text=True,
                                   check=True).stdout for name in ["Depends", "Recommends", "Description"]}
    names = [d.strip().split()[0] for d in fields["Depends"].replace("|", ",").split(",") if d.strip()]
    assert len(names) == len(set(names)), fields["Depends"]
    assert "fonts-noto-cjk" in fields["Recommends"]
    assert not fields["Description"].lower().startswith("tavik")

    unpacked = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(package), str(unpacked)], check=True, timeout=120)
    doc = unpacked / "usr/share/doc/tavik"
    copyright_text = (doc / "copyright").read_text(encoding="utf-8")
    for part in ["ICU", "libsodium", "fmt", "libstdc++"]:
        assert part in copyright_text
    assert subprocess.run(["gzip", "-t", str(doc / "changelog.gz")]).returncode == 0
    # Each man page is its program's own --help: the page names the commands.
    for page, words in [("tavik.1.gz", ["start", "login", "update"]), ("Tavik.1.gz", ["--version", "--help"])]:
        shown = subprocess.run(["man", "-l", str(unpacked / "usr/share/man/man1" / page)], capture_output=True,
                               text=True, timeout=60, env={"PATH": "/usr/bin:/bin", "MANWIDTH": "100",
                                                           "LANG": "C.UTF-8"})
        assert shown.returncode == 0, shown.stderr
        for word in words:
            assert word in shown.stdout.replace("\u2010", "-"), page


def test_prefix_install_strips_and_makes_folders_0755(tmp_path):
    prefix = tmp_path / "p"
    subprocess.run(["sh", "-c", 'umask 000 && exec cmake --install "$0" --prefix "$1" --strip', str(build_dir()),
                    str(prefix)], check=True, capture_output=True, timeout=600)
    for folder in [prefix, *[p for p in prefix.rglob("*") if p.is_dir() and not p.is_symlink()]]:
        assert folder.stat().st_mode & 0o7777 == 0o755, folder
    program = prefix / "lib/tavik/bin/tavik"
    symbols = subprocess.run(["readelf", "-S", str(program)], capture_output=True, text=True, check=True).stdout
    assert ".debug_info" not in symbols and ".symtab" not in symbols


def test_debian_package_layout_and_dependencies(package):
    debs = [package]
    listing = subprocess.run(["dpkg-deb", "-c", str(debs[0])], capture_output=True, text=True, check=True).stdout
    paths = {line.split()[5]: line for line in listing.splitlines()}
    for path in ["./usr/lib/tavik/Tavik", "./usr/lib/tavik/bin/tavik", f"./usr/{ENTRY}",
                 *[f"./usr/share/icons/hicolor/{s}x{s}/apps/tavik.png" for s in ICON_SIZES]]:
        assert path in paths, listing
    assert paths["./usr/bin/tavik"].endswith("-> ../lib/tavik/bin/tavik")
    assert paths["./usr/bin/Tavik"].endswith("-> ../lib/tavik/Tavik")

    depends = subprocess.run(["dpkg-deb", "-f", str(debs[0]), "Depends"], capture_output=True, text=True,
                             check=True).stdout
    names = {d.strip().split()[0] for d in depends.replace("|", ",").split(",") if d.strip()}
    # Opened on first use, so no linker records them.
    assert {"libcurl4", "libsecret-1-0", "libarchive13", "xdg-utils"} <= names
    assert any(re.fullmatch(r"libicu\d+", n) for n in names)
    # Every library the two programs link (what they need in turn, their own packages depend on).
    for program in ["tavik", "Tavik"]:
        binary = build_dir() / program
        dynamic = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True, check=True).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
        ldd = subprocess.run(["ldd", str(binary)], capture_output=True, text=True, check=True).stdout
        found = dict(re.findall(r"^\s*(\S+) => (/\S+)", ldd, re.M))
        # ldd names the dynamic loader by its path alone, and it may be among the needed libraries
        # (mold records it where GNU ld left it out).
        found.update({os.path.basename(p): p for p in re.findall(r"^\s*(/\S+) \(0x", ldd, re.M)})
        assert needed and set(needed) <= set(found), ldd
        for soname in needed:
            owner = subprocess.run(["dpkg", "-S", os.path.realpath(found[soname])], capture_output=True, text=True)
            if owner.returncode != 0:
                owner = subprocess.run(["dpkg", "-S", found[soname]], capture_output=True, text=True)
            package = owner.stdout.split(":", 1)[0]
            assert package in names, f"{soname} ({package}) not in Depends: {depends}"
