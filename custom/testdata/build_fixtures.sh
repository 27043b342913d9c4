#!/bin/sh
# Builds the PE fixture DLLs of the custom-program tests from src/ with the
# mingw-w64 cross tools (Debian: gcc-mingw-w64-x86-64, gcc-mingw-w64-i686,
# binutils-mingw-w64-*). The built DLLs are committed, so the tests need no
# cross compiler; run this only after changing a source.
#
#   <rc>64.dll  x86-64 (PE32+)    <rc>32.dll  i686 (PE32)
#   norsrc64.dll / norsrc32.dll   no resource section at all
#
# The link is kept small and reproducible: no C runtime, stripped, no time
# stamp in the headers.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$here/src
out=$here/dll
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$out"

build() {  # arch-prefix bits entry rc-name-or-empty output
  prefix=$1 bits=$2 entry=$3 rc=$4 dll=$5
  objs=""
  if [ -n "$rc" ]; then
    "$prefix-windres" -c 65001 "$src/$rc.rc" -O coff -o "$tmp/$rc$bits.o"
    objs="$tmp/$rc$bits.o"
  fi
  # shellcheck disable=SC2086
  "$prefix-gcc" -shared -nostdlib -s -Os -Wl,--entry,"$entry" -Wl,--no-insert-timestamp \
    -o "$out/$dll" "$src/prog.c" $objs
  echo "built $dll"
}

for rc in basic long dbcs partial english strings; do
  build x86_64-w64-mingw32 64 DllEntry "$rc" "${rc}64.dll"
  build i686-w64-mingw32 32 _DllEntry@12 "$rc" "${rc}32.dll"
done
build x86_64-w64-mingw32 64 DllEntry "" norsrc64.dll
build i686-w64-mingw32 32 _DllEntry@12 "" norsrc32.dll
