#!/usr/bin/env bash
# Builds the Debian package in a build directory of its own and checks it:
# the install tree, the package's fields and contents, the manual page and
# the example service unit; as root it also installs the package with
# dpkg -i and runs the installed program. Needs no running systemd.
#   scripts/package-check.sh [--keep] [BUILD_DIR]   (default: build-pkg)
# --keep leaves the package installed; otherwise a package this check
# installed is purged again at the end.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd)

keep=false
dir=build-pkg
for arg in "$@"; do
  case "$arg" in
    --keep) keep=true ;;
    -*) echo "usage: $0 [--keep] [BUILD_DIR]" >&2; exit 2 ;;
    *) dir=$arg ;;
  esac
done

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step() { printf '\n== %s\n' "$*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

# The files the install must produce, relative to the prefix.
expected_files() {
  echo bin/tickwork
  echo share/man/man1/tickwork.1.gz
  echo share/doc/tickwork/jobs.example.json
  echo share/doc/tickwork/examples/tickwork.service
  for script in examples/scripts/*.lua; do
    echo "share/doc/tickwork/$script"
  done
}

step "Build in $dir"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTICKWORK_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$jobs" >/dev/null
version=$("$dir/tickwork" --version | tail -n 1)
[ "$version" = "tickwork 1.0.0" ] || fail "built binary says '$version'"
echo "$version"

step "Manual page"
if ! command -v groff >/dev/null; then
  fail "groff is missing (Debian package groff-base)"
fi
warnings=$(groff -man -Tutf8 -ww -z man/tickwork.1 2>&1)
[ -z "$warnings" ] || fail "groff warns about man/tickwork.1:"$'\n'"$warnings"
gzip -dc "$dir/man/tickwork.1.gz" | cmp -s - man/tickwork.1 ||
  fail "$dir/man/tickwork.1.gz is not the compressed man/tickwork.1"
echo "groff -man -Tutf8 -ww: no warnings"

step "Install tree (cmake --install --prefix)"
cmake --install "$dir" --prefix "$work/prefix" >/dev/null
(cd "$work/prefix" && find . -type f -printf '%P\n' | sort) >"$work/installed"
expected_files | sort >"$work/expected"
diff -u "$work/expected" "$work/installed" ||
  fail "the install tree differs from the expected files"
[ -x "$work/prefix/bin/tickwork" ] || fail "bin/tickwork is not executable"
# The example jobs name their scripts relative to the working directory;
# from the doc directory (or a copy of it) every one of them must be there.
docdir=$work/prefix/share/doc/tickwork
grep -o '"script": *"[^"]*"' "$docdir/jobs.example.json" |
  sed 's/.*"\([^"]*\)"$/\1/' | while read -r script; do
    [ -f "$docdir/$script" ] ||
      fail "jobs.example.json names $script, which is not installed"
  done
cat "$work/installed"

step "Debian package (cpack -G DEB)"
rm -f "$dir"/tickwork_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/tickwork_*.deb)
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tickwork ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = 1.0.0 ] || fail "Version is '$(field Version)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer field"
[ -n "$(field Description)" ] || fail "no Description field"
depends=$(field Depends)
for lib in libc6 libstdc++6; do
  [[ "$depends" == *"$lib "* ]] || fail "Depends lacks $lib: $depends"
done
# Lua shows up in Depends exactly when the binary links it.
if readelf -d "$dir/tickwork" | grep -q 'NEEDED.*liblua5\.4'; then
  [[ "$depends" == *"liblua5.4-0 "* ]] || fail "Depends lacks liblua5.4-0"
else
  echo "note: the binary does not link liblua5.4 yet, so Depends has no liblua5.4-0"
fi
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./usr/||' |
  sort >"$work/packaged"
diff -u "$work/expected" "$work/packaged" ||
  fail "the package contents differ from the expected files"

# systemd-analyze verify loads the unit offline; it needs the ExecStart
# binary and, unless told otherwise, the manual page it points to.
verify_unit() {  # verify_unit UNIT_FILE [systemd-analyze options...]
  local unit=$1
  shift
  local out
  if ! out=$(systemd-analyze verify "$@" "$unit" 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify $unit:"$'\n'"$out"
  fi
  echo "systemd-analyze verify${*:+ $*} $unit: no complaints"
}

if [ "$(id -u)" -ne 0 ]; then
  step "Service unit"
  if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/unit"
    sed "s|/usr/bin/tickwork|$(cd "$dir" && pwd)/tickwork|" \
      examples/tickwork.service >"$work/unit/tickwork.service"
    verify_unit "$work/unit/tickwork.service" --man=no
  else
    echo "systemd-analyze not found; unit not verified"
  fi
  step "Not root: dpkg -i and the installed binary are not checked"
  echo "package check passed (without installing)"
  exit 0
fi

step "dpkg -i"
installed_before=false
dpkg-query -W -f='${Status}' tickwork 2>/dev/null | grep -q 'install ok installed' &&
  installed_before=true
dpkg -i "$deb"
dpkg-query -W -f='${Package} ${Version} ${Status}\n' tickwork
cleanup_package() {
  if ! $keep && ! $installed_before; then
    step "dpkg --purge tickwork"
    dpkg --purge tickwork >/dev/null
    echo "removed"
  fi
}
trap 'cleanup_package; rm -rf "$work"' EXIT

step "Installed program"
[ "$(command -v tickwork)" = /usr/bin/tickwork ] ||
  fail "tickwork on PATH is '$(command -v tickwork)', not /usr/bin/tickwork"
/usr/bin/tickwork --version
[ "$(/usr/bin/tickwork --version | tail -n 1)" = "tickwork 1.0.0" ] ||
  fail "installed binary gives the wrong version"
/usr/bin/tickwork --help >/dev/null || fail "tickwork --help failed"
missing=$(ldd /usr/bin/tickwork | grep 'not found' || true)
[ -z "$missing" ] || fail "unresolved libraries: $missing"
page=$(man -w tickwork) || fail "man -w does not find tickwork(1)"
echo "man -w tickwork: $page"
[ "$page" = /usr/share/man/man1/tickwork.1.gz ] || fail "unexpected page $page"

step "Service unit"
if command -v systemd-analyze >/dev/null; then
  verify_unit /usr/share/doc/tickwork/examples/tickwork.service
else
  echo "systemd-analyze not found; unit not verified"
fi

echo
echo "package check passed"
