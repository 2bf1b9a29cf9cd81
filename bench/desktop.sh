#!/usr/bin/env bash
# The desktop shell against a bare GTK + WebKitGTK window, under Xvfb:
#  - cold start to the page's DOMContentLoaded, median of RUNS starts each,
#    and the median time from exec to each start-up point the program traces
#    (VELMORA_TRACE_STARTUP: process entered, display opened, page requested,
#    set-up hook, services launched, page requests served, ...);
#  - proportional set size (PSS) of the whole process tree (shell, its web
#    processes and both services; the bare window and its web processes)
#    after IDLE seconds, both running side by side, and its split by process
#    (with the shell's thread count), and the same counted within the two
#    trees alone (independent of the other programs of the machine);
#  - with --long, a sample each minute up to 10 idle minutes and the slope
#    of each tree (least squares, MB per 10 minutes), counted within the two
#    trees alone where the page frames can be read.
# The shell runs in a throwaway home with the backend stand-in, which its
# tree counts (the bare tree has nothing in its place). Both sides choose how
# their pages paint by the same rule: on the CPU when every GL device of the
# machine is a software rasterizer (as under Xvfb on a machine without a GPU).
# Usage: bench/desktop.sh [--long] ; RUNS (5), IDLE (20), BIN (build/release/bin).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${BIN:-$here/build/release/bin}"
runs="${RUNS:-5}"
idle="${IDLE:-20}"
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

# Xvfb writes its display number, one line, into a plain file: no pipe for
# the cleanup's wait to hang on.
Xvfb -displayfd 3 -screen 0 1280x860x24 -nolisten tcp 3> "$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ "$(wc -l < "$work/display")" -ge 1 ] && break; sleep 0.05; done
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

# Ends a program started by `start` (not a child of this script, so `wait`
# cannot see it) and waits until it and its descendants are gone.
stop() {
  local tree
  tree="$(tree_pids "$1")"
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 200); do
    local alive=0
    for p in $tree; do [ -e /proc/"$p" ] && alive=1; done
    [ "$alive" = 0 ] && return 0
    sleep 0.05
  done
  for p in $tree; do kill -KILL "$p" 2>/dev/null || true; done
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
  stop "$pid"
  [ -n "$t1" ] || { echo "desktop.sh: no DOMContentLoaded from $prog" >&2; return 1; }
  # Every traced point, as "<order> <ms from exec> <point>", for the split.
  awk -v t0="$t0" '/^\[startup\] / {ms=$NF; $NF=""; $1=""; sub(/^ /, ""); sub(/ $/, ""); print NR, ms - t0, $0}' \
    "$log" >> "$work/points-$(basename "$prog")"
  echo $((t1 - t0))
}

# The median of each traced point over the runs, in the order of the points.
points() {
  local f="$work/points-$1"
  [ -s "$f" ] || return 0
  awk '{o=$1; ms=$2; $1=$2=""; sub(/^  /, ""); if (!($0 in first) || o < first[$0]) first[$0]=o; v[$0]=v[$0] " " ms}
       END {for (k in v) print first[k] "\t" k "\t" v[k]}' "$f" |
    sort -n | while IFS=$'\t' read -r _ point values; do
      printf '    %-32s %5d ms\n' "$point" "$(printf '%s\n' $values | median)"
    done
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

# A process and all its descendants, one pid a line.
tree_pids() {
  local frontier=("$1") next
  echo "$1"
  while [ ${#frontier[@]} -gt 0 ]; do
    next=()
    for p in "${frontier[@]}"; do
      for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do next+=("$c"); echo "$c"; done
    done
    frontier=("${next[@]}")
  done
}

pss_of() { awk '/^Pss:/ {print $2}' /proc/"$1"/smaps_rollup 2>/dev/null || true; }

# Sum of Pss (kB) over a process and all its descendants.
tree_pss() {
  local sum=0 v
  for p in $(tree_pids "$1"); do
    v="$(pss_of "$p")"
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

# Pss of each process of a tree by program name (web processes, services),
# and the threads of its root.
split() {
  local root="$1" p v name threads
  threads="$(awk '/^Threads:/ {print $2}' /proc/"$root"/status 2>/dev/null || echo 0)"
  for p in $(tree_pids "$root"); do
    v="$(pss_of "$p")"
    name="$(cat /proc/"$p"/comm 2>/dev/null || echo gone)"
    [ "$p" = "$root" ] && name="$name (root, $threads threads)"
    echo "${v:-0} $name"
  done | awk '{v=$1; $1=""; sub(/^ /, ""); kb[$0]+=v; n[$0]++}
              END {for (k in kb) printf "    %-44s %7.1f MB%s\n", k, kb[k]/1024, (n[k] > 1 ? " (" n[k] " processes)" : "")}' |
    sort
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
echo "  shell start-up points, median ms from exec:"; points velmora
echo "  bare start-up points, median ms from exec:"; points bare_webview

h_shell="$(new_home)"; h_bare="$(new_home)"
shell_pid="$(start "$bin/velmora" "$h_shell" "$h_shell/stderr.log")"; pids+=("$shell_pid")
bare_pid="$(start "$bin/bare_webview" "$h_bare" "$h_bare/stderr.log")"; pids+=("$bare_pid")
# The same figures with a page shared only among the processes of the two
# trees (bin/tree_pss): other programs of the machine that map the same
# libraries (other builds, other copies of the services) no longer lower
# them, so a busy machine reads as a quiet one. Nothing without the
# privilege to read page frames.
within_trees() {
  local s_pids b_pids out
  s_pids="$(tree_pids "$shell_pid" | tr '\n' ' ')"; b_pids="$(tree_pids "$bare_pid" | tr '\n' ' ')"
  [ -x "$bin/tree_pss" ] || return 0
  # shellcheck disable=SC2086  # one pid a word
  out="$("$bin/tree_pss" $s_pids $b_pids 2>/dev/null)" || return 0
  for p in $s_pids $b_pids; do
    echo "$p $(cat /proc/"$p"/comm 2>/dev/null || echo gone)"
  done | awk -v shell="$s_pids" -v out="$out" '
    BEGIN {
      n = split(shell, sp, " "); for (i = 1; i <= n; i++) in_shell[sp[i]] = 1
      m = split(out, lines, "\n"); for (i = 1; i <= m; i++) {split(lines[i], f, " "); kb[f[1]] = f[2]}
    }
    {side = ($1 in in_shell) ? "shell" : "bare"; t[side] += kb[$1]; by[side " " $2] += kb[$1]}
    END {
      printf "0 within the two trees alone: shell tree %d MB, bare tree %d MB, difference %d MB, ratio %.2f\n",
        t["shell"] / 1024, t["bare"] / 1024, (t["shell"] - t["bare"]) / 1024, t["shell"] / t["bare"]
      for (k in by) printf "1   %-46s %7.1f MB\n", k, by[k] / 1024
    }' | sort | sed 's/^[01] /  /'
}
# Both trees' totals in kB ("<shell> <bare>") for the slope: within the two
# trees alone when bin/tree_pss can read the page frames (the other programs
# of the machine starting and ending would otherwise move the slope), else
# plain PSS.
totals() {
  local s_pids b_pids out
  s_pids="$(tree_pids "$shell_pid" | tr '\n' ' ')"; b_pids="$(tree_pids "$bare_pid" | tr '\n' ' ')"
  # shellcheck disable=SC2086  # one pid a word
  if [ -x "$bin/tree_pss" ] && out="$("$bin/tree_pss" $s_pids $b_pids 2>/dev/null)"; then
    echo "$out" | awk -v shell="$s_pids" '
      BEGIN {n = split(shell, sp, " "); for (i = 1; i <= n; i++) in_shell[sp[i]] = 1}
      {if ($1 in in_shell) s += $2; else b += $2}
      END {printf "%d %d\n", s, b}'
  else
    echo "$(tree_pss "$shell_pid") $(tree_pss "$bare_pid")"
  fi
}
report() {
  local s b
  s="$(tree_pss "$shell_pid")"; b="$(tree_pss "$bare_pid")"
  echo "idle PSS after $1: shell tree $((s / 1024)) MB, bare tree $((b / 1024)) MB," \
    "difference $(((s - b) / 1024)) MB, ratio $(awk "BEGIN {printf \"%.2f\", $s / $b}")"
  echo "  shell tree by process:"; split "$shell_pid"
  echo "  bare tree by process:"; split "$bare_pid"
  within_trees
}
sleep "$idle"
report "${idle} s"
if [ "$long" = 1 ]; then
  # One sample a minute from the first report to 10 idle minutes.
  samples=("$idle $(totals)")
  for t in $(seq 60 60 600); do
    [ "$t" -le "$idle" ] && continue
    sleep $((t - ${samples[-1]%% *}))
    samples+=("$t $(totals)")
  done
  report "600 s"
  printf '%s\n' "${samples[@]}" | awk '
    {t[NR]=$1; s[NR]=$2; b[NR]=$3; mt+=$1; ms+=$2; mb+=$3}
    END {
      mt/=NR; ms/=NR; mb/=NR
      for (i = 1; i <= NR; i++) {d=t[i]-mt; vt+=d*d; cs+=d*(s[i]-ms); cb+=d*(b[i]-mb)}
      printf "idle slope over %d samples to 600 s: shell tree %+.2f MB per 10 min (%+.1f MB in all),", NR, cs/vt*600/1024, (s[NR]-s[1])/1024
      printf " bare tree %+.2f MB per 10 min (%+.1f MB in all)\n", cb/vt*600/1024, (b[NR]-b[1])/1024
    }'
fi
stop "$shell_pid"
stop "$bare_pid"
