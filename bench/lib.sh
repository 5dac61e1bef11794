# Pieces shared by bench/minimize and bench/compress; sourced, with root set to the tree.

# The Sectrail to measure: $SECTRAIL_BENCH_TOOL, or a Release build of this tree in build-bench.
bench_tool() {
  if [ -n "${SECTRAIL_BENCH_TOOL:-}" ]; then
    echo "$SECTRAIL_BENCH_TOOL"
    return
  fi
  cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$root/build-bench" -j8 --target Sectrail >/dev/null
  echo "$root/build-bench/Sectrail"
}

# Seconds that the function $1 takes, to the millisecond; its output goes to the file $2, and
# is shown when it fails.
seconds() {
  local t0=$EPOCHREALTIME
  "$1" > "$2" 2>&1 || { echo "failed: $1 (see $2)" >&2; cat "$2" >&2; return 1; }
  local t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}

# The median of the numbers on stdin, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The machine, in one line.
machine() {
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg)"
}
