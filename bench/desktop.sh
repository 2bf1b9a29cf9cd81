#!/usr/bin/env bash
# The desktop shell against a bare GTK + WebKitGTK window, under Xvfb:
#  - cold start to the page's DOMContentLoaded, median of RUNS starts each;
#  - proportional set size (PSS) of the whole process tree (shell, its web
#    processes and both services; the bare window and its web processes)
#    after IDLE seconds, both running side by side; with --long also after
#    10 minutes, to see growth.
# The shell runs in a throwaway home with the backend stand-in.
# Usage: bench/desktop.sh [--long] ; RUNS (5), IDLE (60), BIN (build/release/bin).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${BIN:-$here/build/release/bin}"
runs="${RUNS:-5}"
idle="${IDLE:-60}"
long=0
[ "${1:-}" = "--long" ] && long=1
for p in velmora velmora_kb fake_backend bare_webview; do
  [ -x "$bin/$p" ] || { echo "desktop.sh: $bin/$p missing (build the release preset)" >&2; exit 1; }
done
command -v Xvfb >/dev/null || { echo "desktop.sh: Xvfb missing" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3> >(cat > "$work/display")
Xvfb -displayfd 3 -screen 0 1280x860x24 -nolisten tcp 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY

new_home() {
  local h
  h="$(mktemp -d "$work/home-XXXXXX")"
  mkdir -p "$h/.Velmora/bin" "$h/.run"
  chmod 700 "$h/.run"
  cp "$bin/fake_backend" "$h/.Velmora/bin/velmora_server-x86_64-unknown-linux-gnu"
  printf '{"velmora_server":"99.0.0"}' > "$h/.Velmora/bin/versions.json"
  echo "$h"
}

# Starts a program in its own home, logging standard error; prints its pid.
start() {
  local prog="$1" h="$2" log="$3"
  HOME="$h" XDG_DATA_HOME="$h/.local/share" XDG_CONFIG_HOME="$h/.config" XDG_CACHE_HOME="$h/.cache" \
    XDG_RUNTIME_DIR="$h/.run" VELMORA_TRACE_STARTUP=1 "$prog" > /dev/null 2> "$log" &
  echo $!
}

# Milliseconds from exec to DOMContentLoaded.
cold_start() {
  local prog="$1" h log t0 pid t1=""
  h="$(new_home)"
  log="$h/stderr.log"
  t0="$(date +%s%3N)"
  pid="$(start "$prog" "$h" "$log")"
  for _ in $(seq 600); do
    t1="$(sed -n 's/^\[startup\] main DOMContentLoaded \([0-9]*\)$/\1/p' "$log" | head -n1)"
    [ -n "$t1" ] && break
    sleep 0.01
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$t1" ] || { echo "desktop.sh: no DOMContentLoaded from $prog" >&2; return 1; }
  echo $((t1 - t0))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

# Sum of Pss (kB) over a process and all its descendants.
tree_pss() {
  local root="$1" all=("$1") frontier=("$1") next
  while [ ${#frontier[@]} -gt 0 ]; do
    next=()
    for p in "${frontier[@]}"; do
      for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do next+=("$c"); all+=("$c"); done
    done
    frontier=("${next[@]}")
  done
  local sum=0 v
  for p in "${all[@]}"; do
    v="$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)"
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

echo "cold start to DOMContentLoaded, $runs runs each (ms):"
shell_times=(); bare_times=()
for _ in $(seq "$runs"); do
  shell_times+=("$(cold_start "$bin/velmora")")
  bare_times+=("$(cold_start "$bin/bare_webview")")
done
ms_shell="$(printf '%s\n' "${shell_times[@]}" | median)"
ms_bare="$(printf '%s\n' "${bare_times[@]}" | median)"
echo "  shell: ${shell_times[*]}  median $ms_shell"
echo "  bare:  ${bare_times[*]}  median $ms_bare"
echo "  difference $((ms_shell - ms_bare)) ms, ratio $(awk "BEGIN {printf \"%.2f\", $ms_shell / $ms_bare}")"

h_shell="$(new_home)"; h_bare="$(new_home)"
shell_pid="$(start "$bin/velmora" "$h_shell" "$h_shell/stderr.log")"; pids+=("$shell_pid")
bare_pid="$(start "$bin/bare_webview" "$h_bare" "$h_bare/stderr.log")"; pids+=("$bare_pid")
report() {
  local s b
  s="$(tree_pss "$shell_pid")"; b="$(tree_pss "$bare_pid")"
  echo "idle PSS after $1: shell tree $((s / 1024)) MB, bare tree $((b / 1024)) MB," \
    "difference $(((s - b) / 1024)) MB, ratio $(awk "BEGIN {printf \"%.2f\", $s / $b}")"
}
sleep "$idle"
report "${idle} s"
if [ "$long" = 1 ]; then
  sleep $((600 - idle))
  report "600 s"
fi
kill -TERM "$shell_pid" "$bare_pid" 2>/dev/null || true
