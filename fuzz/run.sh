#!/usr/bin/env bash
# Runs the fuzz targets of a clang build for a bounded time each, on their
# seed corpora: the push stream reader for <seconds>, and the update
# manifest reader and the minisign readers for half of that each. Builds the
# targets first (the clang preset must be configured:
# cmake --preset clang).
#
# Usage: fuzz/run.sh <build-dir> <seconds>
#
# New inputs go to a scratch corpus that is removed afterwards, so the seeds
# in the tree stay as they are; an input that fails is kept in
# <build-dir>/fuzz/ and the script fails.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <build-dir> <seconds>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=$2
half=$(( (seconds + 1) / 2 ))

cmake --build "$build" --target push_stream_fuzz update_manifest_fuzz update_signature_fuzz \
  >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# fuzz_one <target> <seconds> <corpus> [extra libFuzzer options...]
fuzz_one() {
  local name=$1 time=$2 corpus=$3
  shift 3
  local target="$build/fuzz/$name"
  if [ ! -x "$target" ]; then
    echo "$target is missing: build it with the clang preset" >&2
    exit 2
  fi
  mkdir -p "$scratch/$name"
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$target" \
    -max_total_time="$time" \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/" \
    "$@" \
    "$scratch/$name" "$here/corpus/$corpus"
}

fuzz_one push_stream_fuzz "$seconds" push_stream -dict="$here/push_stream.dict"
fuzz_one update_manifest_fuzz "$half" update_manifest -dict="$here/update_manifest.dict"
fuzz_one update_signature_fuzz "$half" update_signature
