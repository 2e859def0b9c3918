#!/usr/bin/env bash
# Builds the fuzz targets of a clang build and runs each for <seconds> on its
# seed corpus (the clang preset must be configured: cmake --preset clang).
# Every folder in fuzz/corpus/ is a target's seeds: fuzz/corpus/<name> belongs
# to the target <name>_fuzz, and fuzz/<name>.dict, when there is one, is its
# dictionary.
#
# Usage: fuzz/run.sh <build-dir> <seconds>
#
# libFuzzer's progress lines go to <build-dir>/fuzz/logs/<target>.log; only
# each target's final statistics are printed. A target that fails prints the
# failing input (its path, and its bytes in base64 when it is small) and the
# report with the stack; the input stays in <build-dir>/fuzz/artifacts/. The
# other targets still run, and the script fails at the end.
#
# New inputs go to a scratch corpus that is removed afterwards, so the seeds
# in the tree stay as they are.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <build-dir> <seconds>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=$2

# Quiet unless the build fails.
if ! built=$(cmake --build "$build" --target fuzz 2>&1); then
  echo "$built" >&2
  exit 1
fi

logs="$build/fuzz/logs"
artifacts="$build/fuzz/artifacts"
mkdir -p "$logs" "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The value of libFuzzer's final statistic <name> in log <file>.
final_stat() {
  sed -n "s/^stat::$1: *//p" "$2" | tail -n 1
}

# Prints what a failed run left: the input and the report.
report_failure() {
  local name=$1 log=$2
  echo "FAILED: $name; the whole output is in $log"
  local input
  input=$(sed -n "s/.*Test unit written to //p" "$log" | tail -n 1)
  if [ -n "$input" ] && [ -f "$input" ]; then
    local size
    size=$(wc -c <"$input" | tr -d ' ')
    echo "input: $input ($size bytes)"
    if [ "$size" -le 4096 ]; then
      echo "input (base64): $(base64 -w 0 "$input")"
    fi
    echo "reproduce: $build/fuzz/$name $input"
  fi
  # The report: from the sanitizer's or libFuzzer's first error line (or a
  # failed check's line) to its summary.
  sed -n '/^check failed: \|runtime error: \|^==[0-9]*==\(ERROR\|WARNING\)\|^ERROR: libFuzzer/,/^SUMMARY: /p' \
    "$log"
}

failed=()
for corpus in "$here"/corpus/*/; do
  corpus=${corpus%/}
  base=$(basename "$corpus")
  name="${base}_fuzz"
  target="$build/fuzz/$name"
  if [ ! -x "$target" ]; then
    echo "$target is missing: fuzz/corpus/$base has no target in fuzz/CMakeLists.txt" >&2
    exit 2
  fi
  options=()
  if [ -f "$here/$base.dict" ]; then
    options+=("-dict=$here/$base.dict")
  fi
  log="$logs/$name.log"
  mkdir -p "$scratch/$name"
  status=0
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$target" \
    -max_total_time="$seconds" \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" \
    "${options[@]}" \
    "$scratch/$name" "$corpus" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 runs in \2 s/p' "$log")
  [ -n "$runs" ] || runs="$(final_stat number_of_executed_units "$log") runs"
  echo "$name: $runs, $(final_stat average_exec_per_sec "$log") per s," \
    "$(final_stat new_units_added "$log") new inputs, peak RSS $(final_stat peak_rss_mb "$log") MB"
  if [ "$status" -ne 0 ]; then
    report_failure "$name" "$log"
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
