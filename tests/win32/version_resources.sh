#!/usr/bin/env bash
# The version resource of each DLL, read back twice: by the control
# library's own PE version reader (VRLKESHGetCustomInfo, under wine, on the
# DLLs laid out as a custom program's Release folder) and by an independent
# reader (python3-pefile), both against the project's version.
#   version_resources.sh VERSION VERSION_CHECK_EXE DLL...
# Exits 77 (skipped) when pefile is missing, unless VRL_REQUIRE_PEFILE=1.
set -euo pipefail
version=$1 reader=$2
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/vrl-version.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Release"
names=()
for dll in "$@"; do
  cp "$dll" "$work/Release/"
  names+=("$(basename "$dll" .dll)")
done
wine "$reader" "Z:$work" "${names[@]}" | tr -d '\r' >"$work/reader.txt" || {
  cat "$work/reader.txt"; echo "FAIL: the library's reader"; exit 1; }
cat "$work/reader.txt"
exec /usr/bin/python3 "$(dirname "$0")/version_resources.py" "$version" "$work/reader.txt" \
  "$work"/Release/*.dll
