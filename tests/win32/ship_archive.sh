#!/usr/bin/env bash
# What a host-tool developer gets: the archive cpack makes of the Windows
# build (the ship layout of `cmake --install`), checked for its layout, and
# a host program built against its headers and its import libraries for
# Microsoft's linker with Debian's clang-cl and lld-link, run under wine
# beside the archive's DLLs.
#   ship_archive.sh BUILD_DIR SOURCE_DIR x64|x86
# Runs in a private network namespace, with the wine of the calling
# environment (WINEPREFIX, a wineserver running).
set -euo pipefail
build=$1 src=$2 machine=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/vrl-ship.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
tool() {  # the first of the names found
  local n
  for n in "$@"; do command -v "$n" >/dev/null && { echo "$n"; return 0; }; done
  fail "none of $* is installed"
}
clang_cl=$(tool clang-cl clang-cl-14)
lld_link=$(tool lld-link lld-link-14)
dlltool=$(tool llvm-dlltool llvm-dlltool-14)

echo "--- the archive"
cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
zip=$(ls "$work"/pkg/VRLKESHCtrl-*-win*.zip)
echo "$(basename "$zip")"
/usr/bin/python3 -m zipfile -e "$zip" "$work/unpacked"
top=$(ls -d "$work"/unpacked/*/)
top=${top%/}
(cd "$top" && find . -type f | sort) >"$work/files"
for dll in LibVRLKESHCtrl libvrlcommon PyxNthmi LibQENCommon libvrlsimmisc; do
  mingw=lib${dll#lib}.dll.a  # what -l<name without "lib"> finds
  for f in "bin/$dll.dll" "lib/$dll.lib" "lib/$dll.def" "lib/$mingw"; do
    grep -qx "./$f" "$work/files" || fail "no $f in the archive"
  done
  # The shipped .def names what the DLL exports, undecorated.
  if grep -q '@' "$top/lib/$dll.def"; then fail "lib/$dll.def has decorated names"; fi
done
for h in VRLKESHCtrl.h VRLKESHCtrl_codes.def vrlcommon.h PyxNthmi.h QENCommon.h vrlsimmisc.h; do
  grep -qx "./include/$h" "$work/files" || fail "no include/$h in the archive"
done
grep -qx './README.txt' "$work/files" || fail "no README.txt"
extra=$(grep -vE '^\./(bin/[^/]+\.dll|lib/[^/]+\.(lib|def|dll\.a)|include/[^/]+|README\.txt)$' "$work/files" || true)
[ -z "$extra" ] || fail "more in the archive than the layout: $extra"

echo "--- a host program of the Microsoft kind ($machine)"
if [ "$machine" = x86 ]; then
  target=i686-pc-windows-msvc dlltool_machine=i386
  kernel32="GetStdHandle@4 WriteFile@20 ExitProcess@4"
else
  target=x86_64-pc-windows-msvc dlltool_machine=i386:x86-64
  kernel32="GetStdHandle WriteFile ExitProcess"
fi
# The system's functions it calls, as an import library of their own (no
# Windows SDK on this machine).
{ echo "LIBRARY KERNEL32.dll"; echo "EXPORTS"; printf '  %s\n' $kernel32; } >"$work/kernel32.def"
"$dlltool" -m "$dlltool_machine" -k -d "$work/kernel32.def" -l "$work/kernel32.lib"
# Options in their dash form, and "--" before the source: a Linux path
# begins with "/" as the slash options do.
"$clang_cl" --target="$target" -nologo -c -O2 -GS- -Zl -W4 -WX -Xclang -ffreestanding \
  -I"$top/include" -Fo"$work/host.obj" -- "$src/tests/win32/msvc_host.c"
"$lld_link" -nologo -subsystem:console -entry:HostMain -nodefaultlib -out:"$top/bin/msvc_host.exe" \
  "$work/host.obj" "$top"/lib/*.lib "$work/kernel32.lib"
got=$(cd "$top/bin" && VRL_LOG_DIR=$work/log wine msvc_host.exe | tr -d '\r' || true)
[ "$got" = ok ] || fail "msvc_host.exe: $got"
echo ok
