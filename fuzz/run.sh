#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 30)
# on its corpus in fuzz/corpus/TARGET: the line reader, and the inert text
# that a terminal is shown of received payloads. New inputs that a run finds
# go to a scratch folder, so the corpus in the repository stays as it is; a
# failing input is left in the build folder as crash-*.
# The clang and the job count are those of .ci/common.sh, by hand as in CI.
#   fuzz/run.sh [SECONDS]
set -euo pipefail
source "$(dirname "$0")/../.ci/common.sh"

seconds=${1:-30}
build=${UDP_CLIENT_FUZZ_BUILD:-build-fuzz}
compiler=${UDP_CLIENT_FUZZ_CXX:-clang++-$clang_version}

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
cmake --build "$build" -j "$jobs"

found=$(mktemp -d)
trap 'rm -rf "$found"' EXIT
# The targets run side by side, each a single process on a core of its own
# where the machine has two, so each fuzzes for the whole time as if alone;
# each one's output is shown whole once both have ended.
targets=(line_reader inert_text)
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$found/$target"
  "$build/${target}_fuzz" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$build/" "$found/$target" "fuzz/corpus/$target" >"$found/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  echo "--- ${targets[$i]}_fuzz"
  cat "$found/${targets[$i]}.log"
  [ "$status" -eq 0 ] || { echo "${targets[$i]}_fuzz: finding above (status $status)" >&2; failed=1; }
done
exit "$failed"
