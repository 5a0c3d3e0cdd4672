#!/usr/bin/env bash
# Sets up a Debian machine for tickwork, builds it, and starts it or tests it.
#   scripts/dev.sh start      build, then run the scheduler on the example jobs
#   scripts/dev.sh test       build, then run the whole test suite
#   scripts/dev.sh sanitize   the same test suite built with ASan and UBSan
#   scripts/dev.sh build      set up and build only
#   scripts/dev.sh setup      install the missing Debian packages only
# Our builds treat warnings as errors (TICKWORK_WERROR=ON).
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd)

packages=(g++ cmake make pkg-config liblua5.4-dev nlohmann-json3-dev
          libgtest-dev libgmock-dev libbenchmark-dev tzdata lua5.4 faketime
          clang-format libuv1-dev libsqlite3-dev libcctz-dev libsystemd-dev
          libpq-dev postgresql-15 sqlite3 libmicrohttpd-dev chromium
          prometheus)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
}

# At most 8 jobs: development machines are shared.
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

build() {  # build DIR [cmake options...]
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTICKWORK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() {  # run_tests DIR
  ctest --test-dir "$1" --output-on-failure -j "$jobs"
}

command=${1:-start}
install_missing
case "$command" in
  start)
    build build
    exec ./build/tickwork -c jobs.example.json
    ;;
  test)
    build build
    run_tests build
    ;;
  sanitize)
    build build-sanitize -DTICKWORK_SANITIZE=ON
    run_tests build-sanitize
    ;;
  build)
    build build
    ;;
  setup)
    ;;
  *)
    echo "usage: $0 [start|test|sanitize|build|setup]" >&2
    exit 2
    ;;
esac
