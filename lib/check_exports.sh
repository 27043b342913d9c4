#!/usr/bin/env bash
# Checks what a shared library shows to the dynamic linker:
#   check_exports.sh LIB ALLOWED [--soname NAME] [--needed NAME]... [--count N]
# ALLOWED is a version script ("global: a; b; local: *;") or a C header whose
# "..._API type name(" lines declare the functions. Every defined dynamic
# symbol of LIB must be one of them, each of them that LIB defines must be a
# function, and LIB must carry the given SONAME and NEEDED entries and no
# symbolic binding (a replaced sibling library must really be the one called).
set -euo pipefail
lib=$1 allowed_file=$2
shift 2
soname="" count="" needed=()
while [ $# -gt 0 ]; do
  case $1 in
    --soname) soname=$2; shift 2 ;;
    --needed) needed+=("$2"); shift 2 ;;
    --count) count=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

case $allowed_file in
  *.h) grep -ohE '_API[^(]*\(' "$allowed_file" | sed -E 's/.*[^A-Za-z0-9_]([A-Za-z0-9_]+)\($/\1/' ;;
  *)   sed -n '/global:/,/local:/p' "$allowed_file" | sed -e 's/global://' -e 's/local:.*//' \
         | tr ';' '\n' | tr -s ' \t' '\n' ;;
esac | grep -E '^[A-Za-z_][A-Za-z0-9_]*$' | sort -u >"$tmp/allowed"
if [ -n "$count" ] && [ "$(wc -l <"$tmp/allowed")" -ne "$count" ]; then
  echo "FAIL: $allowed_file names $(wc -l <"$tmp/allowed") symbols, expected $count"
  fail=1
fi

nm -D --defined-only "$lib" | awk 'NF >= 3 {print $2, $3}' | sed 's/@.*//' >"$tmp/defined"
awk '{print $2}' "$tmp/defined" | sort -u >"$tmp/names"
extra=$(comm -23 "$tmp/names" "$tmp/allowed")
if [ -n "$extra" ]; then
  echo "FAIL: $lib defines dynamic symbols outside $allowed_file:"
  echo "$extra" | sed 's/^/  /'
  fail=1
fi
notfunc=$(awk '$1 != "T" {print $2}' "$tmp/defined")
if [ -n "$notfunc" ]; then
  echo "FAIL: exported symbols that are not functions:"
  echo "$notfunc" | sed 's/^/  /'
  fail=1
fi

readelf -d "$lib" >"$tmp/dynamic"
if [ -n "$soname" ] && ! grep -q "(SONAME).*\[$soname\]" "$tmp/dynamic"; then
  echo "FAIL: SONAME is not $soname"
  fail=1
fi
for n in "${needed[@]}"; do
  if ! grep -q "(NEEDED).*\[$n\]" "$tmp/dynamic"; then
    echo "FAIL: no NEEDED entry for $n"
    fail=1
  fi
done
if grep -qE '\(SYMBOLIC\)|FLAGS\).*SYMBOLIC' "$tmp/dynamic"; then
  echo "FAIL: $lib binds its symbols symbolically"
  fail=1
fi

echo "$lib: $(wc -l <"$tmp/names") of $(wc -l <"$tmp/allowed") allowed symbols defined"
exit $fail
