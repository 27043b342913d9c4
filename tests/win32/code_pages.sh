#!/usr/bin/env bash
# File names in code page 932 under wine with the system's code page 932 and
# 1252: cp_names.exe finds, describes and installs a custom program whose
# folder and name have 0x5C as a second byte; the copies must land under
# the names the bytes stand for (checked here in UTF-8, as the file system
# has them).
#   code_pages.sh CP_NAMES_EXE DLL
# The two locales are compiled into the test's own folder (LOCPATH), so the
# machine needs none installed.
set -euo pipefail
exe=$1 dll=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vrl-codepages.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
mkdir -p "$work/locale"
for l in ja_JP en_US; do
  localedef -i "$l" -f UTF-8 "$work/locale/$l.UTF-8" 2>"$work/localedef.err" ||
    { cat "$work/localedef.err"; fail "localedef $l"; }
done
src=$work/base/表
mkdir -p "$src/Release" "$src/資料"
cp "$dll" "$src/Release/ソフト.dll"
echo note >"$src/資料/説明.txt"
size=$(stat -c %s "$dll")
for run in "ja_JP.UTF-8 932" "en_US.UTF-8 1252"; do
  set -- $run
  rm -rf "$work/base/dest"
  mkdir "$work/base/dest"
  got=$(LOCPATH=$work/locale LC_ALL=$1 wine "$exe" "Z:$work/base" "$size" "$2" | tr -d '\r' || true)
  [ "$got" = ok ] || fail "code page $2: $got"
  for f in Release/ソフト.dll 資料/説明.txt; do
    [ -f "$work/base/dest/ソフト/$f" ] || {
      (cd "$work/base/dest" && find . | sed 's/^/  /'); fail "code page $2: no dest/ソフト/$f"; }
  done
  echo "code page $2: found, described and installed"
done
echo ok
