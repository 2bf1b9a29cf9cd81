#!/usr/bin/env bash
# velmora_kb as a whole program: start to report line (empty database and one
# of 10,000 articles), resident memory when idle, and requests per second of
# an authorised list against /ping over keep-alive (wrk); start to report line
# with 1,000,000 stored vectors of 768 dimensions (3 GB of database on disk),
# whose in-memory copy loads behind the report, against the empty start.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kb="$here/build/release/bin/velmora_kb"
runs="${RUNS:-21}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Median milliseconds from exec to the report line, over $runs starts.
start_median() {
  local home="$1" times=()
  for _ in $(seq "$runs"); do
    local t0 t1 pid
    t0=$(date +%s%N)
    coproc KB { HOME="$home" exec "$kb" 2>/dev/null; }
    pid=$KB_PID
    read -r _line <&"${KB[0]}"
    t1=$(date +%s%N)
    kill -TERM "$pid"; wait "$pid" || true
    times+=($(( (t1 - t0) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]/1000}'
}

empty="$work/empty"; mkdir -p "$empty"
empty_ms=$(start_median "$empty")
echo "start to report line, empty database: $empty_ms ms (median of $runs)"

full="$work/full"; mkdir -p "$full"
HOME="$full" "$kb" >/dev/null 2>&1 & pid=$!; sleep 1; kill -TERM $pid; wait $pid || true
sqlite3 "$full/.Velmora/kb.db" <<'SQL'
INSERT INTO knowledge_bases (id, name) VALUES ('kb_bench', 'bench');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO articles (id, knowledge_base_id, title, content, word_count, content_hash, status)
SELECT 'art_' || i, 'kb_bench', 'title ' || i, printf('%.2000c', 'x'), 2000, hex(randomblob(16)), 'done' FROM n;
SQL
echo "start to report line, 10,000 articles: $(start_median "$full") ms (median of $runs)"

vectors="$work/vectors"; mkdir -p "$vectors"
HOME="$vectors" "$kb" >/dev/null 2>&1 & pid=$!; sleep 1; kill -TERM $pid; wait $pid || true
sqlite3 "$vectors/.Velmora/kb.db" <<SQL
.load $here/build/sqlite-vec/vec0
DROP TABLE vec_chunks;
CREATE VIRTUAL TABLE vec_chunks USING vec0(chunk_id TEXT PRIMARY KEY, embedding float[768]);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
INSERT INTO vec_chunks (chunk_id, embedding) SELECT 'chk_' || i, zeroblob(3072) FROM n;
SQL
vectors_ms=$(start_median "$vectors")
echo "start to report line, 1,000,000 vectors: $vectors_ms ms (median of $runs)," \
  "$(awk -v a="$vectors_ms" -v b="$empty_ms" 'BEGIN {printf "%.2f", a / b}')x the empty start"
rm -rf "$vectors"

coproc KB { HOME="$full" exec "$kb" 2>/dev/null; }
pid=$KB_PID
read -r line <&"${KB[0]}"
port=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["port"])' "$line")
token=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["auth"])' "$line")
sleep 2
echo "idle resident memory: $(awk '/VmRSS/ {print $2 " kB"}' /proc/$pid/status)"
if command -v wrk >/dev/null; then
  for path in /ping /api/v1/knowledge-bases; do
    rps=$(wrk -t2 -c16 -d5s -H "Authorization: $token" "http://127.0.0.1:$port$path" | awk '/Requests\/sec/ {print $2}')
    echo "requests per second, GET $path: $rps"
  done
fi
kill -TERM "$pid"; wait "$pid" || true
