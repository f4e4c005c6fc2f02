#!/usr/bin/env bash
# Cross-builds the 32-bit Pivrelle.dll with mingw-w64, checks with objdump that it is a 32-bit PE
# DLL exporting only GetHeadTransform (ordinal 1) and importing only system libraries, then loads
# it under wine with the loader check program.
#   Pivrelle/build-dll.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${TMPDIR:-/tmp}/pivrelle-dll}
mkdir -p "$build"
build=$(cd "$build" && pwd)

fail() { echo "build-dll: $*" >&2; exit 1; }

cmake -S "$here/win" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-i686.cmake" >/dev/null
cmake --build "$build"
dll=$build/Pivrelle.dll
check=$build/pivrelle_loader_check.exe
[ -f "$dll" ] || fail "no $dll"
[ -f "$check" ] || fail "no $check"

objdump=$(command -v i686-w64-mingw32-objdump || command -v objdump) || fail "no objdump"
headers=$("$objdump" -p "$dll")

# 32-bit PE DLL.
grep -q 'file format pei-i386' <<<"$headers" || fail "not a pei-i386 file"
grep -Eq '^Magic[[:space:]]+010b' <<<"$headers" || fail "not PE32"
sed -n '/^Characteristics/,/^$/p' <<<"$headers" | grep -Eq '^[[:space:]]+DLL$' || fail "not flagged as a DLL"

# Exactly one export, GetHeadTransform at ordinal 1: ordinal base 1, one address-table entry, one
# name, and that name points at address-table index 0 (= ordinal 1).
field() { sed -nE "s|^[[:space:]]*$1[[:space:]]+([0-9a-fA-F]+).*|\\1|p" <<<"$headers" | head -1; }
is_one() { [[ "$1" =~ ^0*1$ ]]; }
is_one "$(field 'Ordinal Base')" || fail "ordinal base is not 1"
is_one "$(field 'Export Address Table')" || fail "not exactly one exported address"
is_one "$(field '\[Name Pointer/Ordinal\] Table')" || fail "not exactly one exported name"
names=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed '1d;/^$/d')
grep -Eqx '[[:space:]]*\[ *0\][[:space:]]+GetHeadTransform' <<<"$names" || \
  fail "GetHeadTransform is not the export at ordinal 1: $names"
sed -n '/^Export Address Table -- Ordinal Base/,/^$/p' <<<"$headers" | \
  grep -Eq '\[ *0\] \+base\[ *1\]' || fail "address-table entry 0 is not ordinal 1"

# Imports on the allow-list only.
imports=$(sed -nE 's/^[[:space:]]*DLL Name: (.*)$/\1/p' <<<"$headers")
[ -n "$imports" ] || fail "no imports found"
while read -r name; do
  lower=${name,,}
  case "$lower" in
    kernel32.dll|msvcrt.dll|api-ms-win-core-winrt-l1-*.dll|api-ms-win-core-winrt-string-l1-*.dll) ;;
    *) fail "import not on the allow-list: $name" ;;
  esac
done <<<"$imports"
echo "build-dll: $dll: PE32 DLL, export GetHeadTransform @1, imports:" $imports

# Under wine: a private prefix, no display, bounded in time.
command -v wine >/dev/null || fail "wine is not installed (wine, wine32:i386)"
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/pivrelle-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="
export HOME=${HOME:-$WINEPREFIX}
# wine's server directory goes under TMPDIR: keep it inside the prefix so it goes with it.
mkdir -p "$WINEPREFIX/tmp"
export TMPDIR=$WINEPREFIX/tmp
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
timeout 240 wineboot -i </dev/null >/dev/null 2>&1 || fail "wineboot failed or timed out"
cd "$build"
timeout 120 wine "$check" Pivrelle.dll </dev/null || fail "loader check failed (rc $?)"
echo "build-dll: loader check passed"
