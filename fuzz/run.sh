#!/usr/bin/env bash
# Runs the push stream fuzz target of a clang build for a bounded time, on
# the seed corpus. Builds nothing: configure with the clang preset and build
# the target first (cmake --build --preset clang --target push_stream_fuzz).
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

target="$build/fuzz/push_stream_fuzz"
if [ ! -x "$target" ]; then
  echo "$target is missing: build it with the clang preset" >&2
  exit 2
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
"$target" \
  -max_total_time="$seconds" \
  -timeout=10 \
  -rss_limit_mb=2048 \
  -print_final_stats=1 \
  -dict="$here/push_stream.dict" \
  -artifact_prefix="$build/fuzz/" \
  "$scratch" "$here/corpus/push_stream"
