#!/bin/sh
# Builds the Debian package, unpacks it into a scratch root (dpkg -x) and tries
# it there: its layout and control data, the front command, a program run from
# the unpacked tree (showctl on a control file under a mapped DOS drive), the
# manual pages behind --help, and the service unit. A package that passes is
# left in the build directory.
#
# Usage: packaging/test_package.sh [--build-dir DIR] [--lintian] [--install-lintian]
#                                  [--install-test] [--keep]
#   --build-dir DIR    package an existing build directory; without it, build-pkg/ is
#                      configured and built the way Debian builds packages (Release,
#                      prefix /usr, dpkg-buildflags hardening flags, no tests)
#   --lintian          run lintian on the package too (its error tags fail the test, and
#                      so does a missing lintian)
#   --install-lintian  install lintian with apt-get first if it is missing (implies --lintian)
#   --install-test     then install the package for real with dpkg -i, upgrade it to a
#                      rebuilt higher version, remove and purge it, checking what is left
#                      after each step. Root on a throw-away machine only: it changes
#                      the system (and removes an installed quillpost package)
#   --keep             keep the scratch directory and print where it is
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=
lintian=no
install_lintian=no
install_test=no
keep=no
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build=$2; shift 2 ;;
    --lintian) lintian=yes; shift ;;
    --install-lintian) lintian=yes; install_lintian=yes; shift ;;
    --install-test) install_test=yes; shift ;;
    --keep) keep=yes; shift ;;
    -h | --help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test_package.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ $install_test = yes ] && [ "$(id -u)" != 0 ]; then
  echo "test_package.sh: --install-test installs the package: run it as root" >&2
  exit 2
fi
for tool in cmake cpack dpkg-deb; do
  command -v $tool >/dev/null || { echo "test_package.sh: $tool is missing" >&2; exit 77; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qp-pkg-XXXXXX")
if [ $keep = yes ]; then
  trap 'echo "scratch directory: $scratch"' EXIT
else
  trap 'rm -rf "$scratch"' EXIT
fi

failures=0
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1" >&2; failures=$((failures + 1)); }
check() { # check NAME COMMAND...: passes when the command succeeds
  name=$1; shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}
has() { grep -q -e "$2" "$1"; }      # has FILE PATTERN
lacks() { ! grep -q -e "$2" "$1"; }  # lacks FILE PATTERN

# 1. The build.
if [ -z "$build" ]; then
  build=$src/build-pkg
  if command -v dpkg-buildflags >/dev/null; then
    DEB_BUILD_MAINT_OPTIONS=hardening=+all
    export DEB_BUILD_MAINT_OPTIONS
    CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
    export CFLAGS CXXFLAGS LDFLAGS
  fi
  generator=
  command -v ninja >/dev/null && generator="-G Ninja"
  # shellcheck disable=SC2086
  cmake -S "$src" -B "$build" $generator -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  cmake --build "$build" -j"$(nproc 2>/dev/null | awk '{print ($1 > 8) ? 8 : $1}')" >/dev/null
fi
[ -f "$build/CPackConfig.cmake" ] || { echo "test_package.sh: $build is not a configured build" >&2; exit 2; }

# 2. The package.
(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2; echo "FAIL cpack" >&2; exit 1; }
deb=$(ls "$scratch"/out/quillpost_*.deb)
echo "package: $(basename "$deb")"
version=$(dpkg-deb -f "$deb" Version)

dpkg-deb -f "$deb" >"$scratch/control"
check "control: package, section, maintainer" \
  sh -c "grep -qx 'Package: quillpost' '$scratch/control' && grep -qx 'Section: comm' '$scratch/control' &&
         grep -q '^Maintainer: Quillpost developers <' '$scratch/control'"
check "control: depends on adduser" has "$scratch/control" '^Depends:.*adduser'
if command -v dpkg-shlibdeps >/dev/null; then
  check "control: shared library dependencies" has "$scratch/control" '^Depends:.*libc6'
fi

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$scratch/files"
missing=
for f in /usr/bin/quillpost \
  /usr/libexec/quillpost/axlecall /usr/libexec/quillpost/update /usr/libexec/quillpost/peekpost \
  /usr/libexec/quillpost/queryctl /usr/libexec/quillpost/showctl /usr/libexec/quillpost/install \
  /usr/libexec/quillpost/prunedup /usr/libexec/quillpost/crccheck \
  /usr/libexec/quillpost/qpmodem /usr/libexec/quillpost/qpnode \
  /usr/libexec/quillpost/qpline /usr/libexec/quillpost/formctl /usr/libexec/quillpost/crcgen \
  /usr/share/man/man1/quillpost-formctl.1.gz /usr/share/man/man1/quillpost-crcgen.1.gz \
  /usr/share/man/man1/quillpost-qpline.1.gz \
  /usr/share/doc/quillpost/examples/events/hub_event.sh \
  /usr/share/man/man1/quillpost.1.gz /usr/share/man/man1/quillpost-axlecall.1.gz \
  /usr/share/man/man1/quillpost-update.1.gz /usr/share/man/man1/quillpost-peekpost.1.gz \
  /usr/share/man/man1/quillpost-queryctl.1.gz /usr/share/man/man1/quillpost-showctl.1.gz \
  /usr/share/man/man1/quillpost-install.1.gz /usr/share/man/man1/quillpost-prunedup.1.gz \
  /usr/share/man/man1/quillpost-qpnode.1.gz /usr/share/man/man1/quillpost-crccheck.1.gz \
  /usr/share/man/man8/qpmodem.8.gz /usr/libexec/quillpost/qpsysop \
  /usr/share/man/man5/netmail.cnf.5.gz /usr/share/man/man5/netmail.sys.5.gz \
  /usr/share/man/man5/quillpost-files.5.gz /usr/share/man/man5/qpmodem-hub.conf.5.gz \
  /etc/logrotate.d/quillpost \
  /lib/systemd/system/qpmodem@.service /etc/quillpost/qpmodem-hub.conf \
  /usr/share/doc/quillpost/copyright /usr/share/doc/quillpost/changelog.gz \
  /usr/share/doc/quillpost/guide.md; do
  grep -qx "$f" "$scratch/files" || missing="$missing $f"
done
check "layout: every program, page, unit and document${missing:+ (missing:$missing)}" [ -z "$missing" ]
check "layout: only the front command on PATH" \
  sh -c "! grep '^/usr/s\{0,1\}bin/.' '$scratch/files' | grep -vqx /usr/bin/quillpost"

mkdir "$scratch/control.d"
dpkg-deb -e "$deb" "$scratch/control.d"
check "conffiles: the example line" has "$scratch/control.d/conffiles" '^/etc/quillpost/qpmodem-hub.conf$'
check "conffiles: the logrotate file" has "$scratch/control.d/conffiles" '^/etc/logrotate.d/quillpost$'
check "postinst: creates the system user quillpost" \
  sh -c "grep -q 'adduser --system' '$scratch/control.d/postinst' && sh -n '$scratch/control.d/postinst'"

# 3. Unpacked into a scratch root.
root=$scratch/root
dpkg -x "$deb" "$root"
unit=$root/lib/systemd/system/qpmodem@.service
check "unit: runs the installed qpmodem" has "$unit" '^ExecStart=/usr/libexec/quillpost/qpmodem --listen'
check "unit: one settings file per line" has "$unit" '^EnvironmentFile=/etc/quillpost/qpmodem-%i.conf$'
check "unit: unprivileged user, group-only line socket" \
  sh -c "grep -qx 'User=quillpost' '$unit' && grep -qx 'Group=quillpost' '$unit' && grep -qx 'UMask=0007' '$unit'"
if command -v systemd-analyze >/dev/null; then
  # The unit as systemd reads it, its program taken from the scratch root.
  mkdir "$scratch/units"
  sed "s|/usr/libexec/quillpost/|$root/usr/libexec/quillpost/|" "$unit" >"$scratch/units/qpmodem@.service"
  if systemd-analyze verify --man=no "$scratch/units/qpmodem@hub.service" >"$scratch/verify" 2>&1 &&
    [ ! -s "$scratch/verify" ]; then
    pass "unit: systemd-analyze verify"
  else
    cat "$scratch/verify" >&2
    fail "unit: systemd-analyze verify"
  fi
  score=$(systemd-analyze security --offline=true --root="$root" qpmodem@hub.service 2>/dev/null |
    sed -n 's/.*Overall exposure level for .*: *//p')
  [ -n "$score" ] && echo "note unit exposure level (systemd-analyze security): $score"
fi

if command -v logrotate >/dev/null; then
  check "logrotate: the file parses" sh -c "logrotate -d '$root/etc/logrotate.d/quillpost' >'$scratch/logrotate' 2>&1"
fi

q=$root/usr/bin/quillpost
check "front: --version is the package version" sh -c "[ \"\$('$q' --version)\" = 'quillpost $version' ]"
"$q" --help >"$scratch/help" 2>&1 && rc=0 || rc=$?
check "front: --help lists the programs" sh -c "[ $rc = 0 ] &&
  for p in axlecall update peekpost queryctl showctl install prunedup formctl crcgen crccheck \
           qpnode qpline qpmodem; do
    grep -q \"^  \$p \" '$scratch/help' || exit 1; done"

# A control record (500 bytes) on the DOS drive C:, as a BBS in an emulator keeps it.
mkdir -p "$root/srv/qp" "$scratch/work"
sysfile=$root/srv/qp/netmail.sys
{
  printf '\007TESTHUB'; head -c 1 /dev/zero     # SystemId
  printf '\006NODE42'; head -c 9 /dev/zero      # ConnectId
  head -c 9 /dev/zero                           # SerialNum
  printf '\373\004H\140\011'                    # StartCall 1275, SystemType, ConnectBps 2400
  head -c 21 /dev/zero                          # PhoneNum
  printf '\006SECRET'; head -c 74 /dev/zero     # Password
  head -c 9 /dev/zero                           # flags, RemoteVers
  printf '\001Z\000\000\003ZIP\000\000\374\004' # Protocol, Archive, Function 0, StartRun 1276
  head -c 338 /dev/zero                         # MsgsOut, MsgsIn, reserved
} >"$sysfile"
check "fixture: a 500-byte NETMAIL.SYS" [ "$(wc -c <"$sysfile")" -eq 500 ]

(cd "$scratch/work" && env QP_DRIVE_C="$root/srv" SYSTEM='C:\QP\NETMAIL.SYS' "$q" showctl) \
  >"$scratch/showctl" 2>&1 && rc=0 || rc=$?
check "showctl: exit code 0" [ $rc = 0 ]
check "showctl: names the control file" has "$scratch/showctl" '^Dump of C:\\QP\\NETMAIL.SYS:'
check "showctl: shows the fields" sh -c "grep -qx '  System Id: TESTHUB' '$scratch/showctl' &&
  grep -qx ' Connect Id: NODE42' '$scratch/showctl' && grep -qx ' Start Call: 1275' '$scratch/showctl' &&
  grep -qx 'Connect BPS: 2400' '$scratch/showctl' && grep -qx '   Protocol: Z' '$scratch/showctl'"
check "showctl: never shows the password" lacks "$scratch/showctl" SECRET
check "showctl: plain output when piped" lacks "$scratch/showctl" "$(printf '\033')"

(cd "$root/srv/qp" && "$q" QUERYCTL /p) >"$scratch/queryctl" 2>&1 && rc=0 || rc=$?
check "queryctl: protocol Z is exit code 26" [ $rc = 26 ]
check "queryctl: shows the protocol" has "$scratch/queryctl" 'Protocol Selected: Z \[26\]'

(cd "$scratch/work" && env SYSTEM="$sysfile" "$q" showctl --help) >"$scratch/page" 2>&1 && rc=0 || rc=$?
check "showctl --help: shows the manual page" sh -c "[ $rc = 0 ] && grep -q 'quillpost-showctl' '$scratch/page'"
check "showctl --help: does not run showctl" lacks "$scratch/page" TESTHUB

printf 'records' >"$scratch/work/CRC.DAT"
(cd "$scratch/work" && "$q" prunedup /?) >"$scratch/page" 2>&1 && rc=0 || rc=$?
check "prunedup /?: shows the page, leaves the database alone" sh -c "[ $rc = 0 ] &&
  grep -q 'NumberToKeep' '$scratch/page' && [ \"\$(cat '$scratch/work/CRC.DAT')\" = records ] &&
  [ ! -e '$scratch/work/CRC.BAK' ]"
"$q" help qpmodem >"$scratch/page" 2>&1 && rc=0 || rc=$?
check "help qpmodem: the section 8 page" sh -c "[ $rc = 0 ] && grep -q 'qpmodem@' '$scratch/page'"

# 4. lintian.
if [ $lintian = yes ]; then
  if ! command -v lintian >/dev/null && [ $install_lintian = yes ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq lintian >/dev/null
  fi
  if command -v lintian >/dev/null; then
    lintian --display-level '>=pedantic' --tag-display-limit 0 "$deb" >"$scratch/lintian" 2>&1 &&
      rc=0 || rc=$?
    grep -v 'running with root privileges' "$scratch/lintian" >"$scratch/lintian.tags" || true
    if [ -s "$scratch/lintian.tags" ]; then
      echo "lintian findings:"
      sed 's/^/  /' "$scratch/lintian.tags"
    else
      echo "note lintian: no findings"
    fi
    check "lintian: no errors" [ $rc = 0 ]
  else
    fail "lintian: not installed (use --install-lintian)"
  fi
fi

# 5. Installed for real: install, upgrade, remove, purge.
if [ $install_test = yes ]; then
  # What "systemctl enable qpmodem@hub" makes; made by hand where systemd does not run.
  wants=/etc/systemd/system/multi-user.target.wants
  enable_line() {
    if [ -d /run/systemd/system ]; then
      systemctl enable qpmodem@hub >/dev/null 2>&1
    else
      mkdir -p $wants && ln -sf /lib/systemd/system/qpmodem@.service $wants/qpmodem@hub.service
    fi
  }
  installed_version() { dpkg-query -W -f '${Version}' quillpost 2>/dev/null; }
  dpkg -P quillpost >/dev/null 2>&1 || true

  dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "install: dpkg -i"; }
  check "install: version $version installed" [ "$(installed_version)" = "$version" ]
  check "install: front command on PATH" sh -c "[ \"\$(quillpost --version)\" = 'quillpost $version' ]"
  check "install: every program in /usr/libexec/quillpost" sh -c '
    for p in axlecall update peekpost queryctl showctl install prunedup formctl crcgen crccheck \
             qpmodem qpnode qpline; do [ -x /usr/libexec/quillpost/$p ] || exit 1; done'
  check "install: system user and group quillpost" sh -c 'getent passwd quillpost >/dev/null && getent group quillpost >/dev/null'
  mkdir -p "$scratch/qp"
  (cd "$scratch/qp" && quillpost formctl HUB1 && quillpost showctl) >"$scratch/installed" 2>&1 || true
  check "install: formctl makes NETMAIL.SYS that showctl reads" has "$scratch/installed" '^  System Id: HUB1$'
  enable_line
  echo "# changed by the sysop" >>/etc/quillpost/qpmodem-hub.conf

  # The upgrade: the same build packaged with a higher version.
  higher=$version+test1
  (cd "$build" && cpack -G DEB -B "$scratch/up" -D CPACK_PACKAGE_VERSION="$higher" >"$scratch/cpack-up.log" 2>&1) ||
    { cat "$scratch/cpack-up.log" >&2; fail "upgrade: cpack $higher"; }
  up=$(ls "$scratch"/up/quillpost_*.deb 2>/dev/null | head -n 1)
  DEBIAN_FRONTEND=noninteractive dpkg -i --force-confold "$up" >"$scratch/dpkg-up.log" 2>&1 ||
    { cat "$scratch/dpkg-up.log" >&2; fail "upgrade: dpkg -i"; }
  check "upgrade: version $higher installed" [ "$(installed_version)" = "$higher" ]
  check "upgrade: the sysop's line settings kept" has /etc/quillpost/qpmodem-hub.conf '^# changed by the sysop$'
  check "upgrade: the enabled line stays enabled" [ -L $wants/qpmodem@hub.service ]

  dpkg -r quillpost >"$scratch/dpkg-r.log" 2>&1 || { cat "$scratch/dpkg-r.log" >&2; fail "remove: dpkg -r"; }
  check "remove: programs and front command gone" sh -c '[ ! -e /usr/bin/quillpost ] && [ ! -e /usr/libexec/quillpost/axlecall ]'
  check "remove: the line settings kept" [ -f /etc/quillpost/qpmodem-hub.conf ]
  check "remove: the package is config-files" sh -c "dpkg-query -W -f '\${Status}' quillpost | grep -q config-files"

  dpkg -P quillpost >"$scratch/dpkg-p.log" 2>&1 || { cat "$scratch/dpkg-p.log" >&2; fail "purge: dpkg -P"; }
  check "purge: the package is gone" sh -c '! dpkg-query -W quillpost >/dev/null 2>&1'
  check "purge: /etc/quillpost gone" [ ! -e /etc/quillpost ]
  check "purge: /var/lib/quillpost gone" [ ! -e /var/lib/quillpost ]
  check "purge: no qpmodem@ link left" sh -c "! ls /etc/systemd/system/*.wants/qpmodem@* >/dev/null 2>&1"
  check "purge: nothing of the package left in /usr" sh -c \
    '[ ! -e /usr/libexec/quillpost ] && [ ! -e /usr/share/doc/quillpost ] && [ ! -e /lib/systemd/system/qpmodem@.service ]'
fi

if [ $failures -gt 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
cp "$deb" "$build/"
echo "package checks passed: $build/$(basename "$deb")"
