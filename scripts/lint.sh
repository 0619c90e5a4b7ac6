#!/usr/bin/env bash
# The project's lint, after a build (it reads build/compile_commands.json): clang-format and
# clang-tidy over the C++ sources, node --check over the JavaScript. Any finding fails it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
status=0

mapfile -t sources < <(git ls-files '*.cc' '*.h')
if ! clang-format --dry-run --Werror "${sources[@]}" 2>"$top/build/clang-format.log"; then
  grep -m 20 -E '(warning|error):' "$top/build/clang-format.log" || true
  echo "lint: clang-format would change the files above"
  status=1
fi

mapfile -t scripts < <(git ls-files 'app/*.js' 'scripts/*.js' 'scripts/*.cjs')
for script in "${scripts[@]}"; do
  node --check "$script" || status=1
done

folders='(launcher|server|bundleswap|pagelift|glyphgauge|ocr|common)'
run-clang-tidy-14 -p "$top/build" -j "$(nproc)" -quiet "$top/$folders/" >"$top/build/clang-tidy.log" 2>&1 || true
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$top/build/clang-tidy.log" | grep -E '(warning|error):' | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "lint: clang-tidy found $(echo "$findings" | wc -l) problems"
  status=1
fi
[ "$status" -eq 0 ] && echo "lint: clang-format, clang-tidy and node --check found nothing"
exit "$status"
