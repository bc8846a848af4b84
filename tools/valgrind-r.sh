#!/usr/bin/env bash
# Runs the error-path script under valgrind and fails when a block that the
# package allocated is definitely or indirectly lost.
set -euo pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
R -d "valgrind --leak-check=full --show-leak-kinds=definite,indirect --num-callers=30" \
  --vanilla --slave -f tools/valgrind-error-paths.R >"$log" 2>&1 || { cat "$log"; exit 1; }
grep -q "error paths done" "$log" || { cat "$log"; exit 1; }
# A leak record runs from its "are definitely/indirectly lost" line to the next blank one.
leaks=$(awk '/are (definitely|indirectly) lost/ {rec = $0; inrec = 1; next}
             inrec && /^==[0-9]+== *$/ {if (rec ~ /corvane\.so/) print rec; inrec = 0; next}
             inrec {rec = rec "\n" $0}' "$log")
if [ -n "$leaks" ]; then
  echo "leaks in the package's code:"
  echo "$leaks"
  exit 1
fi
grep -E "ERROR SUMMARY|definitely lost|indirectly lost" "$log" | sed 's/^==[0-9]*== //'
echo "valgrind: no leak from the package"
