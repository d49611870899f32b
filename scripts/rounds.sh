#!/usr/bin/env bash
# Runs the whole built suite ROUNDS times in a row and prints one line a round;
# exits non-zero when any round failed. To show that no test depends on a quiet
# machine, run two at once, say the plain suite beside the sanitized one:
#
#   scripts/rounds.sh plain 10 & scripts/rounds.sh asan 10; wait
#
# CONFIG is plain (build/, made by test.sh), asan (build-asan/) or tsan
# (build-tsan/), both made by sanitize.sh. Each round's full log is kept in
# DIR/rounds/roundN.log.
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-}
rounds=${2:-10}
case "$config" in
  plain) dir=build exclude= ;;
  asan) dir=build-asan exclude= ;;
  tsan) dir=build-tsan exclude= ;;
  *) echo "usage: $0 plain|asan|tsan [ROUNDS]" >&2; exit 2 ;;
esac
[[ $rounds =~ ^[0-9]+$ && $rounds -gt 0 ]] || { echo "usage: $0 plain|asan|tsan [ROUNDS]" >&2; exit 2; }
[[ -f $dir/CTestTestfile.cmake ]] || { echo "$dir is not built: run scripts/test.sh or scripts/sanitize.sh first" >&2; exit 2; }

export QT_QPA_PLATFORM=offscreen
if [[ $config != plain ]]; then
  source scripts/lib/sanitizers.sh
  exclude=$KELVOR_SANITIZER_EXCLUDE
fi

logs=$dir/rounds
mkdir -p "$logs"
failed=0
for round in $(seq 1 "$rounds"); do
  start=$SECONDS
  log=$logs/round$round.log
  if ctest --test-dir "$dir" --output-on-failure --timeout 600 -j2 ${exclude:+-E "$exclude"} >"$log" 2>&1; then
    result=pass
  else
    result=FAIL
    failed=$((failed + 1))
  fi
  echo "$config round $round: $result in $((SECONDS - start)) s, $(grep -E 'tests passed' "$log" | tail -1)"
  [[ $result == pass ]] || grep -E '^\s+[0-9]+ - ' "$log" | sed 's/^/    /' || true
done
echo "$config: $((rounds - failed)) of $rounds rounds passed"
[[ $failed -eq 0 ]]
