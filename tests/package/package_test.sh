#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package as a user gets it. Builds it with scripts/package (without the tests), then:
#   - the build without tests looked for none of the test packages, and links none of the libraries
#     the program opens at run time;
#   - lintian reports no error and no warning;
#   - the desktop entry and the AppStream metadata it installs pass their validators, the icon
#     and the versions they name are there, and the metadata names the licence the copyright file does;
#   - in a clean Debian root made from the archive (mmdebstrap), apt installs it with what it
#     depends on, and the installed `hibarune --version` runs there, with every library that the
#     program, its Qt window plugin and its dlopen calls need.
# With HIBARUNE_PACKAGE_CLEAN_BUILD=1 it also builds the program without tests in a second clean root
# that holds only the build's own dependencies (about ten minutes more, so not by default).
# Needs the network (Debian's mirror) and root or unprivileged user namespaces for mmdebstrap.
set -euo pipefail
src=$(cd "${1:?usage: package_test.sh SOURCE_DIR}" && pwd)
cd "$src"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

scripts/package --no-deps >"$work/package.log" 2>&1 || { cat "$work/package.log" >&2; echo "FAIL: scripts/package" >&2; exit 1; }
deb=$(grep -E '^build/hibarune_.*\.deb$' "$work/package.log" | tail -n 1)
[ -n "$deb" ] && [ -f "$deb" ] || { cat "$work/package.log" >&2; echo "FAIL: no package in build/" >&2; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
[ "$deb" = "build/hibarune_${version}_$(dpkg --print-architecture).deb" ] || fail "package file name $deb"
echo "package: $deb"

# --- A build without tests needs none of the test packages. -----------------------------------------
trace=build-package/configure-trace.json
lookups=$(grep -E '"cmd":"(find_package|pkg_check_modules)"' "$trace" | grep -F "\"file\":\"$src/" |
          grep -oE '"args":\[[^]]*\]' || true)
[ -n "$lookups" ] || fail "the configure trace shows no package look-ups at all"
for test_only in GTest GMock benchmark X11 vorbisfile sm ice; do
  grep -qF "\"$test_only\"" <<<"$lookups" && fail "a build without tests looks for $test_only"
done
# The codec libraries and libpulse are opened at run time; linking one would make it a hard
# dependency of the program, and the test-only ones must not be linked at all.
needed=$(readelf -d build-package/app/hibarune | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
grep -q '^libQt6Widgets' <<<"$needed" || fail "readelf shows no libQt6Widgets among: $needed"
for lib in libogg libvorbis libvorbisenc libvorbisfile libpulse libX11 libSM libICE libgtest libbenchmark; do
  grep -q "^$lib\.so" <<<"$needed" && fail "the program links $lib"
done

# --- Lintian: errors and warnings fail; what it says for information is shown. ---------------------
lintian --display-info --pedantic "$deb" >"$work/lintian.txt" 2>&1 || true
grep -E '^[IPX]: ' "$work/lintian.txt" || true
if grep -E '^[EW]: ' "$work/lintian.txt"; then fail "lintian reports errors or warnings"; fi

# --- What it installs for the desktop. -------------------------------------------------------------
dpkg-deb -x "$deb" "$work/files"
id=org.hibarune.Hibarune
desktop=$work/files/usr/share/applications/$id.desktop
metainfo=$work/files/usr/share/metainfo/$id.metainfo.xml
desktop-file-validate "$desktop" || fail "desktop-file-validate $id.desktop"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $id.metainfo.xml"
grep -qx "Icon=$id" "$desktop" || fail "the desktop entry names another icon"
grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "the metadata launches another entry"
for icon in scalable/apps/$id.svg 48x48/apps/$id.png 256x256/apps/$id.png; do
  [ -s "$work/files/usr/share/icons/hicolor/$icon" ] || fail "no icon hicolor/$icon"
done
newest_release=$(grep -oE '<release version="[^"]+"' "$metainfo" | head -n 1 | cut -d'"' -f2)
[ "$newest_release" = "$version" ] || fail "newest release in the metadata is $newest_release, the package is $version"
# The program's licence, said twice: in the copyright file (Debian's short name, GPL-3+) and in the
# metadata (SPDX's, GPL-3.0-or-later). Lintian compares them only in a source package.
copyright=$work/files/usr/share/doc/hibarune/copyright
dep5_license=$(awk '/^Files: \*$/ { files = 1 } files && /^License:/ { print $2; exit }' "$copyright")
project_license=$(sed -n 's:.*<project_license>\(.*\)</project_license>.*:\1:p' "$metainfo")
normal_license() { sed -e 's/-or-later$/+/' -e 's/\.0//g' <<<"$1"; }
[ -n "$dep5_license" ] && [ "$(normal_license "$dep5_license")" = "$(normal_license "$project_license")" ] ||
  fail "the copyright file says '$dep5_license' for the program, the metadata '$project_license'"
zcat "$work/files/usr/share/doc/hibarune/changelog.gz" | head -n 1 | grep -qF "hibarune ($version)" ||
  fail "the changelog does not start with version $version"
zcat "$work/files/usr/share/man/man1/hibarune.1.gz" | grep -q '^\.TH HIBARUNE 1 .*"Hibarune '"$version"'"' ||
  fail "the manual page does not carry version $version"

# --- A clean Debian root with the package and what it depends on. ---------------------------------
. /etc/os-release
cat >"$work/check-installed.sh" <<'CHECK'
set -u
status=0
said=$(hibarune --version) || { echo "hibarune --version failed"; status=1; }
[ "$said" = "hibarune $1" ] || { echo "hibarune --version said '$said', expected 'hibarune $1'"; status=1; }
for file in /usr/bin/hibarune /usr/lib/*/qt6/plugins/platforms/libqxcb.so; do
  [ -e "$file" ] || { echo "missing: $file"; status=1; continue; }
  if ldd "$file" | grep 'not found'; then echo "unresolved libraries of $file"; status=1; fi
done
for lib in libogg.so.0 libvorbis.so.0 libvorbisenc.so.2 libpulse.so.0; do
  ldconfig -p | grep -qF "$lib (" || { echo "missing: $lib, which the program opens at run time"; status=1; }
done
exit $status
CHECK
chmod 644 "$work/check-installed.sh"
# The package's library versions come from this machine, which may have the point and security
# updates already: the clean root gets them too.
mirror=http://deb.debian.org/debian
if ! mmdebstrap --variant=apt --format=null --quiet \
      --include="$src/$deb" --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
      --customize-hook="copy-in $work/check-installed.sh /tmp" \
      --customize-hook="chroot \"\$1\" sh /tmp/check-installed.sh $version" \
      "$VERSION_CODENAME" /dev/null \
      "deb $mirror $VERSION_CODENAME main" "deb $mirror $VERSION_CODENAME-updates main" \
      "deb http://deb.debian.org/debian-security $VERSION_CODENAME-security main" >"$work/mmdebstrap.log" 2>&1; then
  cat "$work/mmdebstrap.log" >&2
  fail "installing into a clean $VERSION_CODENAME root, or running it there"
else
  echo "clean $VERSION_CODENAME root: installed, 'hibarune --version' says 'hibarune $version'"
fi

# --- On request: the build without tests where the test packages never were. ------------------------
if [ "${HIBARUNE_PACKAGE_CLEAN_BUILD:-0}" = 1 ]; then
  tar --exclude-vcs --exclude='./build*' -cf "$work/source.tar" -C "$src" .
  cat >"$work/build-clean.sh" <<'BUILD'
set -eu
for p in libgtest-dev libgmock-dev libbenchmark-dev libsm-dev libice-dev vorbis-tools; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "the clean root has the test package $p"; exit 1
  fi
done
mkdir /tmp/source && tar -xf /tmp/source.tar -C /tmp/source && cd /tmp/source
cmake -S . -B /tmp/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHIBARUNE_BUILD_TESTS=OFF
cmake --build /tmp/build -j2
DESTDIR=/tmp/installed cmake --install /tmp/build --prefix /usr
[ "$(/tmp/installed/usr/bin/hibarune --version)" = "hibarune $1" ]
BUILD
  chmod 644 "$work/source.tar" "$work/build-clean.sh"
  if mmdebstrap --variant=apt --format=null --quiet \
        --include=build-essential,cmake,ninja-build,pkg-config,qt6-base-dev,libxcb1-dev,libpulse-dev,libvorbis-dev,libogg-dev \
        --customize-hook="copy-in $work/source.tar $work/build-clean.sh /tmp" \
        --customize-hook="chroot \"\$1\" sh /tmp/build-clean.sh $version" \
        "$VERSION_CODENAME" /dev/null \
        "deb $mirror $VERSION_CODENAME main" "deb $mirror $VERSION_CODENAME-updates main" \
        "deb http://deb.debian.org/debian-security $VERSION_CODENAME-security main" >"$work/build-clean.log" 2>&1; then
    echo "clean $VERSION_CODENAME root with only the build's dependencies: built, installed and ran without tests"
  else
    tail -n 60 "$work/build-clean.log" >&2
    fail "building without tests in a clean $VERSION_CODENAME root"
  fi
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "package: all checks passed"
