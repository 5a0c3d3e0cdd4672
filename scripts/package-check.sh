#!/usr/bin/env bash
# Builds the Debian package in a build directory of its own and checks it:
# the install tree, the package's fields, contents and conffile, lintian,
# the manual page and the service unit; as root it also installs the
# package with dpkg -i and runs the installed program. Needs no running
# systemd.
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

# The version lives in project() alone; everything here is checked against it.
want=$(sed -n 's/^project(tickwork VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$want" ] || fail "no version in CMakeLists.txt's project()"

# The files the install must produce, relative to the root of the system.
expected_files() {
  echo etc/tickwork/jobs.json
  echo usr/bin/tickwork
  echo usr/lib/systemd/system/tickwork.service
  echo usr/lib/sysusers.d/tickwork.conf
  echo usr/share/man/man1/tickwork.1.gz
  echo usr/share/doc/tickwork/changelog.gz
  echo usr/share/doc/tickwork/copyright
  echo usr/share/doc/tickwork/jobs.example.json
  for script in examples/scripts/*.lua; do
    echo "usr/share/doc/tickwork/$script"
  done
}

step "Build in $dir"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
  -DTICKWORK_DPKG_BUILDFLAGS=ON >/dev/null
cmake --build "$dir" -j "$jobs" >/dev/null
# Built as Debian builds packages: dpkg-buildflags' hardening.
for flag in -D_FORTIFY_SOURCE= -fstack-protector-strong -Werror=format-security; do
  grep -q -- "$flag" "$dir/compile_commands.json" ||
    fail "the build lacks dpkg-buildflags' $flag"
done
readelf -d "$dir/tickwork" | grep -q 'BIND_NOW' ||
  fail "the binary is not linked with -z now"
readelf -lW "$dir/tickwork" | grep -q 'GNU_RELRO' ||
  fail "the binary is not linked with -z relro"
echo "built with dpkg-buildflags (fortify, stack protector, relro, bindnow)"
version=$("$dir/tickwork" --version | tail -n 1)
[ "$version" = "tickwork $want" ] || fail "built binary says '$version'"
echo "$version"

step "Manual page and changelog"
if ! command -v groff >/dev/null; then
  fail "groff is missing (Debian package groff-base)"
fi
page=$dir/man/tickwork.1
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns about $page:"$'\n'"$warnings"
! grep -n '@[A-Z_]*@' "$page" || fail "$page has unfilled placeholders"
grep -q "^\.TH TICKWORK 1 [0-9-]* \"tickwork $want\"" "$page" ||
  fail "the page's title line lacks the version $want: $(grep '^\.TH' "$page")"
gzip -dc "$page.gz" | cmp -s - "$page" ||
  fail "$page.gz is not the compressed $page"
echo "groff -man -Tutf8 -ww: no warnings; $(grep '^\.TH' "$page")"
if command -v dpkg-parsechangelog >/dev/null; then
  [ "$(dpkg-parsechangelog -l "$dir/changelog/changelog" -S Version)" = "$want" ] ||
    fail "the changelog's version is not $want"
fi
gzip -dc "$dir/changelog/changelog.gz" | cmp -s - "$dir/changelog/changelog" ||
  fail "changelog.gz is not the compressed changelog"
head -n 3 "$dir/changelog/changelog"

step "Install tree (DESTDIR=... cmake --install)"
DESTDIR="$work/root" cmake --install "$dir" >/dev/null
(cd "$work/root" && find . -type f -printf '%P\n' | sort) >"$work/installed"
expected_files | sort >"$work/expected"
diff -u "$work/expected" "$work/installed" ||
  fail "the install tree differs from the expected files"
[ -x "$work/root/usr/bin/tickwork" ] || fail "usr/bin/tickwork is not executable"
cmp -s "$work/root/usr/lib/systemd/system/tickwork.service" \
  examples/tickwork.service || fail "the unit is not examples/tickwork.service"
grep -q '^ExecStart=/usr/bin/tickwork --config /etc/tickwork/jobs.json ' \
  examples/tickwork.service || fail "the unit does not read /etc/tickwork/jobs.json"
# The example jobs name their scripts relative to the working directory;
# from the doc directory (or a copy of it) every one of them must be there.
docdir=$work/root/usr/share/doc/tickwork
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
[ "$(field Version)" = "$want" ] || fail "Version is '$(field Version)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer field"
[ -n "$(field Description)" ] || fail "no Description field"
depends=$(field Depends)
for lib in libc6 libstdc++6; do
  [[ "$depends" == *"$lib "* ]] || fail "Depends lacks $lib: $depends"
done
# SQLite, libpq, libmicrohttpd and libsystemd are opened at run time, by
# the modes that use them; the first and the last are needed all the same,
# the other two are recommended.
for lib in libsqlite3 libpq libmicrohttpd libsystemd; do
  ! readelf -d "$dir/tickwork" | grep -q "NEEDED.*$lib" ||
    fail "the binary links $lib"
done
for package in 'libsqlite3-0 (>= ' 'libsystemd0'; do
  [[ "$depends" == *"$package"* ]] || fail "Depends lacks $package: $depends"
done
[[ "$depends" != *libpq* && "$depends" != *libmicrohttpd* ]] ||
  fail "Depends names libpq or libmicrohttpd: $depends"
recommends=$(field Recommends)
[[ "$recommends" == "libpq5, libmicrohttpd12 (>= "* ]] ||
  fail "Recommends is '$recommends', not libpq5 and libmicrohttpd12"
# Lua shows up in Depends exactly when the binary links it.
if readelf -d "$dir/tickwork" | grep -q 'NEEDED.*liblua5\.4'; then
  [[ "$depends" == *"liblua5.4-0 "* ]] || fail "Depends lacks liblua5.4-0"
else
  echo "note: the binary does not link liblua5.4 yet, so Depends has no liblua5.4-0"
fi
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' |
  sort >"$work/packaged"
diff -u "$work/expected" "$work/packaged" ||
  fail "the package contents differ from the expected files"
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/tickwork/jobs.json ] ||
  fail "conffiles is not /etc/tickwork/jobs.json: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script is missing or not executable"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done
# The service is the administrator's to enable and start.
! grep -nE '^[^#]*(systemctl.* enable|deb-systemd-helper +enable|deb-systemd-invoke +(start|restart))' \
  "$work/control/postinst" ||
  fail "postinst enables or starts the service"
grep -q '^RestartPreventExitStatus=1$' examples/tickwork.service ||
  fail "the unit restarts a jobs file that does not load (status 1)"

step "lintian"
if command -v lintian >/dev/null; then
  # Every tag is printed; errors and warnings fail the check.
  lintian --info --display-info --fail-on error,warning "$deb" ||
    fail "lintian reports errors or warnings"
  echo "lintian: no errors, no warnings"
else
  echo "lintian not found; package not linted"
fi

step "Copyright file"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/tickwork/copyright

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
      "$work/root/usr/lib/systemd/system/tickwork.service" \
      >"$work/unit/tickwork.service"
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
user_before=false
getent passwd tickwork >/dev/null && user_before=true
dpkg -i "$deb"
dpkg-query -W -f='${Package} ${Version} ${Status}\n' tickwork
cleanup_package() {
  if ! $keep && ! $installed_before; then
    step "dpkg -r tickwork, then dpkg -P tickwork"
    dpkg -r tickwork >/dev/null
    [ -f /etc/tickwork/jobs.json ] || fail "dpkg -r removed the conffile"
    dpkg -P tickwork >/dev/null
    [ ! -e /etc/tickwork/jobs.json ] || fail "dpkg -P left /etc/tickwork/jobs.json"
    # Packages leave their system users behind; this check made one only
    # to try the package, so it takes it away again.
    if ! $user_before && getent passwd tickwork >/dev/null; then
      userdel tickwork
    fi
    echo "removed and purged"
  fi
}
trap 'cleanup_package; rm -rf "$work"' EXIT

step "Installed program"
[ "$(command -v tickwork)" = /usr/bin/tickwork ] ||
  fail "tickwork on PATH is '$(command -v tickwork)', not /usr/bin/tickwork"
/usr/bin/tickwork --version
[ "$(/usr/bin/tickwork --version | tail -n 1)" = "tickwork $want" ] ||
  fail "installed binary gives the wrong version"
/usr/bin/tickwork --help >/dev/null || fail "tickwork --help failed"
missing=$(ldd /usr/bin/tickwork | grep 'not found' || true)
[ -z "$missing" ] || fail "unresolved libraries: $missing"
page=$(man -w tickwork) || fail "man -w does not find tickwork(1)"
echo "man -w tickwork: $page"
[ "$page" = /usr/share/man/man1/tickwork.1.gz ] || fail "unexpected page $page"

step "The service's files"
dpkg-query -W -f='${Conffiles}\n' tickwork | grep -q '^ /etc/tickwork/jobs.json ' ||
  fail "/etc/tickwork/jobs.json is not a conffile of the installed package"
validated=$(/usr/bin/tickwork --no-color -c /etc/tickwork/jobs.json -l '' --validate)
[[ "$validated" == *"Configuration is valid: 0 job(s)"* ]] ||
  fail "/etc/tickwork/jobs.json does not validate as an empty jobs file"
echo "/etc/tickwork/jobs.json: a conffile with no jobs"
if command -v systemd-sysusers >/dev/null; then
  getent passwd tickwork >/dev/null || fail "postinst made no tickwork user"
  echo "user: $(getent passwd tickwork)"
else
  echo "systemd-sysusers not found; the tickwork user is made at boot"
fi
for wants in /etc/systemd/system/*.wants/tickwork.service; do
  [ ! -e "$wants" ] || fail "the install enabled the unit: $wants"
done
echo "tickwork.service: installed, not enabled"
# The unit's own command line on a jobs file that does not load: status 1,
# which RestartPreventExitStatus= keeps systemd from retrying, and no log
# file beside the journal.
read -r -a exec_start <<<"$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/system/tickwork.service)"
mkdir "$work/broken"
echo '{"jobs": [' >"$work/broken/jobs.json"
broken_status=0
(cd "$work/broken" && timeout 20 "${exec_start[@]}" --no-color \
  --config jobs.json --ledger ledger.db >/dev/null 2>&1) || broken_status=$?
[ "$broken_status" -eq 1 ] ||
  fail "the unit's command on a broken jobs file exits $broken_status, not 1"
[ -z "$(find "$work/broken" -name '*.log*')" ] ||
  fail "the unit's command writes a log file: $(find "$work/broken" -name '*.log*')"
echo "the unit's command: status 1 on a jobs file that does not load, no log file"
if command -v systemd-analyze >/dev/null; then
  verify_unit /usr/lib/systemd/system/tickwork.service
else
  echo "systemd-analyze not found; unit not verified"
fi

echo
echo "package check passed"
