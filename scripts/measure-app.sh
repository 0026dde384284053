#!/usr/bin/env bash
# Figures of the desktop window, under a private X server: the time from exec to the main
# window shown (mapped, as the X server reports it), then the idle CPU and resident memory of the window registered with a
# sipp registrar on 127.0.0.1 and no call.
# Usage: scripts/measure-app.sh [BUILD-DIR [IDLE-SECONDS [RUNS]]]
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
build="$(realpath "${1:-build}")"
idle="${2:-60}"
runs="${3:-5}"
if [ -z "${TALVO_MEASURE_INSIDE_X:-}" ]; then
  cmake --build "$build" -j2 --target talvo
  TALVO_MEASURE_INSIDE_X=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$build" "$idle" "$runs"
fi

work="$(mktemp -d)"
cleanup() {
  [ -n "${talvo_pid:-}" ] && kill "$talvo_pid" 2>/dev/null || true
  [ -n "${sipp_pid:-}" ] && kill "$sipp_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/home"

free_ports() {
  python3 -c '
import socket
s=[socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(3)]
for x in s: x.bind(("127.0.0.1", 0))
print(" ".join(str(x.getsockname()[1]) for x in s))'
}

now_ns() { date +%s%N; }

# Start-up: exec to the window viewable, several runs.
echo "start-up (exec to main window shown):"
for run in $(seq "$runs"); do
  read -r port _ _ < <(free_ports)
  rm -rf "$work/start"; mkdir -p "$work/start"
  printf '[SIP]\nLocalPort=%s\n' "$port" > "$work/start/Talvo.ini"
  read -r ms talvo_pid < <(python3 scripts/wait-window-mapped.py "$build/app/talvo" --config-dir "$work/start")
  echo "  run $run: $ms ms"
  kill -TERM "$talvo_pid"; while kill -0 "$talvo_pid" 2>/dev/null; do sleep 0.05; done; talvo_pid=""
done

# Idle: registered, no call.
read -r port sip_port media_port < <(free_ports)
mkdir -p "$work/idle"
printf '[SIP]\nLocalPort=%s\n[ACCOUNT]\nServer=127.0.0.1:%s\nUser=alice\nPassword=secret\n' \
  "$port" "$sip_port" > "$work/idle/Talvo.ini"
(cd "$work" && exec sipp -sf "$repo/tests/interop/sipp/registrar.xml" -i 127.0.0.1 -mi 127.0.0.1 \
  -p "$sip_port" -mp "$media_port" -m 1 -nostdin -timeout 20s >/dev/null 2>&1) &
sipp_pid=$!
sleep 0.5
"$build/app/talvo" --config-dir "$work/idle" >/dev/null 2>&1 &
talvo_pid=$!
if wait "$sipp_pid"; then echo "registered with the sipp registrar"; else echo "the registrar scenario failed"; fi
sipp_pid=""
sleep 3
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$talvo_pid/stat"; }
c0=$(cpu); t0=$(now_ns)
sleep "$idle"
c1=$(cpu); t1=$(now_ns)
awk -v c="$((c1 - c0))" -v hz="$ticks" -v ns="$((t1 - t0))" \
  'BEGIN { printf "idle CPU over %.0f s: %.3f %% of one core\n", ns / 1e9, 100 * (c / hz) / (ns / 1e9) }'
grep -E "VmRSS|VmHWM" "/proc/$talvo_pid/status" | sed 's/^/idle /'
echo "threads: $(ls /proc/$talvo_pid/task | wc -l)"
