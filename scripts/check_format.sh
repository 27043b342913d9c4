#!/usr/bin/env bash
# Every C and C++ source of the tree as clang-format (.clang-format) writes it.
# scripts/check_format.sh [--fix]: with --fix, rewrite the sources in place.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  printf 'not as clang-format writes it: %s\n' "${bad[@]}" >&2
  echo "scripts/check_format.sh --fix rewrites them" >&2
  exit 1
fi
echo "format: ${#files[@]} sources as clang-format writes them"
