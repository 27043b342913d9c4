#!/usr/bin/env bash
# Checks what a Windows DLL shows and needs, from `objdump -p`:
#   check_exports_win.sh OBJDUMP DLL DEF [--import NAME]...
# The DLL's export names must be exactly those of DEF (its module-definition
# file, "@n" of 32-bit names aside), and it may import nothing but the C
# runtime, KERNEL32 and the --import names, each of which it must import.
set -euo pipefail
export LC_ALL=C
objdump=$1 dll=$2 def=$3
shift 3
imports=()
while [ $# -gt 0 ]; do
  case $1 in
    --import) imports+=("$2"); shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

"$objdump" -p "$dll" >"$tmp/p"
sed -n '/^EXPORTS/,$p' "$def" | sed 1d | awk 'NF {print $1}' | sed 's/@[0-9]*$//' | sort >"$tmp/want"
sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' "$tmp/p" | sed 1d | awk 'NF >= 3 {print $3}' \
  | sort >"$tmp/have"
if ! diff "$tmp/want" "$tmp/have" >"$tmp/d"; then
  echo "FAIL: $dll exports differ from $def (< missing, > extra):"
  sed 's/^/  /' "$tmp/d"
  fail=1
fi

grep -E '^[[:space:]]*DLL Name:' "$tmp/p" | awk '{print $3}' | sort -u >"$tmp/imports"
printf '%s\n' KERNEL32.dll msvcrt.dll "${imports[@]}" | tr 'A-Z' 'a-z' | sort -u >"$tmp/allowed"
extra=$(tr 'A-Z' 'a-z' <"$tmp/imports" | sort -u | comm -23 - "$tmp/allowed")
if [ -n "$extra" ]; then
  echo "FAIL: $dll imports unexpected DLLs:"
  echo "$extra" | sed 's/^/  /'
  fail=1
fi
for n in "${imports[@]}"; do
  if ! grep -qix "$n" "$tmp/imports"; then
    echo "FAIL: $dll does not import $n"
    fail=1
  fi
done
[ $fail -eq 0 ] && echo "ok: $(basename "$dll") exports $(wc -l <"$tmp/have") names, imports $(paste -sd' ' "$tmp/imports")"
exit $fail
