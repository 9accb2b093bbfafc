#!/usr/bin/env bash
# Runs the retrieve benchmark with no session bus, with a bus that has no Secret Service, and
# with an unlocked gnome-keyring. Usage: bench/secret/run.sh [path/to/bench_secret_retrieve_bench]
set -euo pipefail
bench=${1:-build/bench/bench/bench_secret_retrieve_bench}
work=$(mktemp -d /tmp/tavik-secret-bench-run.XXXXXX)
trap 'rm -rf "$work"' EXIT
args=(--benchmark_min_time=0.5 --benchmark_counters_tabular=true)
clean_env=(env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home-nobus")

echo "== no session bus"
mkdir -p "$work/home-nobus"
"${clean_env[@]}" "$bench" "${args[@]}" 2>/dev/null

echo "== session bus without a Secret Service"
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
coproc BUS { exec dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=1 2>/dev/null; }
read -r address <&"${BUS[0]}"
mkdir -p "$work/home-bare"
env -u DISPLAY HOME="$work/home-bare" DBUS_SESSION_BUS_ADDRESS="$address" "$bench" "${args[@]}" 2>/dev/null
kill "$BUS_PID"
wait "$BUS_PID" 2>/dev/null || true

echo "== gnome-keyring"
mkdir -p "$work/home-gk/.local/share/keyrings"
env -u DISPLAY HOME="$work/home-gk" dbus-run-session -- sh -c '
  echo -n bench-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  gnome-keyring-daemon --start --components=secrets >/dev/null
  exec "$0" "$@"' "$bench" "${args[@]}" 2>/dev/null
