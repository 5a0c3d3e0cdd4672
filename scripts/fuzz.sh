#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-16, ASan + UBSan) in build-fuzz/ and
# runs every fuzz/<name>_fuzz.cpp target on its seeds in fuzz/corpus/<name>/.
#   scripts/fuzz.sh ci                 each target for a fixed number of runs
#   scripts/fuzz.sh long SECONDS [T…]  each target (or the named ones) for
#                                      SECONDS, all at once, one core each
# New inputs go to build-fuzz/corpus/<target>/, crashes and timeouts to
# build-fuzz/artifacts/<target>/ (TICKWORK_FUZZ_OUT names another directory);
# the seeds in the repository stay as they are. Needs clang-16 and
# libclang-rt-16-dev.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd)
out=${TICKWORK_FUZZ_OUT:-$root/build-fuzz}
ci_runs=${TICKWORK_FUZZ_RUNS:-20000}

build() {
  if ! command -v clang++-16 >/dev/null; then
    echo "fuzz.sh needs clang-16 and libclang-rt-16-dev" >&2
    exit 1
  fi
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$out" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTICKWORK_FUZZ=ON -DTICKWORK_WERROR=ON \
    -DBUILD_TESTING=OFF -DTICKWORK_SANITIZE=ON >/dev/null
  cmake --build "$out" -j "${TICKWORK_FUZZ_BUILD_JOBS:-8}"
}

targets() {
  local source
  for source in "$root"/fuzz/*_fuzz.cpp; do
    basename "$source" .cpp
  done
}

# run TARGET LIBFUZZER-OPTIONS...
run() {
  local target=$1
  shift
  local seeds=$root/fuzz/corpus/${target%_fuzz}
  local corpus=$out/corpus/$target
  local artifacts=$out/artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  local dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  local dict=()
  [ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
  # Exceptions, leaks and UB are findings; a slow input is one as well.
  "$out/$target" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" "$@" "${dirs[@]}"
}

command=${1:-ci}
case "$command" in
  ci)
    build
    for target in $(targets); do
      echo "== $target: $ci_runs runs"
      if ! run "$target" -runs="$ci_runs" >"$out/$target.log" 2>&1; then
        tail -n 40 "$out/$target.log"
        echo "$target failed: $out/$target.log" >&2
        exit 1
      fi
      tail -n 12 "$out/$target.log"
    done
    ;;
  long)
    seconds=${2:?usage: $0 long SECONDS [TARGET...]}
    shift 2
    build
    selected=("$@")
    [ ${#selected[@]} -eq 0 ] && mapfile -t selected < <(targets)
    pids=()
    for target in "${selected[@]}"; do
      echo "== $target: $seconds s, log in $out/$target.log"
      run "$target" -max_total_time="$seconds" >"$out/$target.log" 2>&1 &
      pids+=($!)
    done
    failed=0
    for i in "${!pids[@]}"; do
      if ! wait "${pids[$i]}"; then
        echo "${selected[$i]} found something: $out/${selected[$i]}.log" >&2
        failed=1
      fi
      tail -n 12 "$out/${selected[$i]}.log"
    done
    exit "$failed"
    ;;
  *)
    echo "usage: $0 ci | long SECONDS [TARGET...]" >&2
    exit 2
    ;;
esac
