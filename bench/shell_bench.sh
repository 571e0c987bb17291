#!/bin/sh
# Benchmarks of the ostrel3 shell's own overheads. Run by hand:
#   bench/shell_bench.sh [path/to/ostrel3]
# Prints, for each measurement, the figure and its target:
#   start-up: start, run "SELECT 1" on ":memory:", exit            (target < 5 ms wall)
#   insert script: 1,000,000 single-row INSERTs between BEGIN and COMMIT on standard input
#                                                                  (target >= 300,000 statements/s)
#   rendering: 1,000,000 rows of three columns written to a file  (targets >= 3,000,000 rows/s
#              in list mode, >= 1,500,000 rows/s in column mode), once from a recursive
#              common table expression and once as "SELECT * FROM t" on a file database
#              of 1,000,000 rows (integer, integer, short text)
# The peak resident memory of the insert run is shown when GNU time is installed; it should
# not grow with the number of statements.
set -u
BIN=${1:-/work/build-shell/ostrel3}
N=${BENCH_ROWS:-1000000}
STARTS=${BENCH_STARTS:-200}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK"   # no init file, no history

now() { date +%s.%N; }
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { d = b - a; if (d <= 0) d = 1e-9; printf "%.0f", n / d }'; }

# Start-up.
t0=$(now)
i=0
while [ $i -lt "$STARTS" ]; do
  "$BIN" -batch :memory: "SELECT 1" >/dev/null
  i=$((i + 1))
done
t1=$(now)
awk -v n="$STARTS" -v a="$t0" -v b="$t1" \
  'BEGIN { printf "start-up: %.2f ms per run (target < 5 ms)\n", (b - a) * 1000 / n }'

# Insert script.
awk -v n="$N" 'BEGIN {
  print "CREATE TABLE t(a INTEGER, b TEXT, c REAL);"
  print "BEGIN;"
  for (i = 1; i <= n; i++) printf "INSERT INTO t VALUES(%d,'"'"'row %d'"'"',%d.5);\n", i, i, i
  print "COMMIT;"
}' >"$WORK/insert.sql"
rm -f "$WORK/bench.db"
t0=$(now)
if [ -x /usr/bin/time ]; then
  /usr/bin/time -f "insert script: peak resident memory %M KiB" "$BIN" -batch "$WORK/bench.db" \
    <"$WORK/insert.sql" >/dev/null
else
  "$BIN" -batch "$WORK/bench.db" <"$WORK/insert.sql" >/dev/null
fi
t1=$(now)
echo "insert script: $(rate "$N" "$t0" "$t1") statements/s (target >= 300000)"

# Rendering.
Q="WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT $N) SELECT x, x*2, 'row ' || x FROM c;"
for mode in list column; do
  t0=$(now)
  "$BIN" -batch -$mode :memory: "$Q" >"$WORK/out.txt"
  t1=$(now)
  lines=$(wc -l <"$WORK/out.txt")
  if [ "$mode" = list ]; then target=3000000; else target=1500000; fi
  echo "rendering ($mode): $(rate "$N" "$t0" "$t1") rows/s, $lines lines (target >= $target)"
done

# Rendering from a stored table: the same rows without the recursive query's own cost.
rm -f "$WORK/render.db"
"$BIN" -batch "$WORK/render.db" "CREATE TABLE t(a INTEGER, b INTEGER, c TEXT);
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT $N)
INSERT INTO t SELECT x, x*2, 'row ' || x FROM c;" >/dev/null
for mode in list column; do
  t0=$(now)
  "$BIN" -batch -$mode "$WORK/render.db" "SELECT * FROM t;" >"$WORK/out.txt"
  t1=$(now)
  lines=$(wc -l <"$WORK/out.txt")
  if [ "$mode" = list ]; then target=3000000; else target=1500000; fi
  echo "rendering table ($mode): $(rate "$N" "$t0" "$t1") rows/s, $lines lines (target >= $target)"
done
