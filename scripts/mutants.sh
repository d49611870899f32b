#!/usr/bin/env bash
# Mutation runner: applies each fault of scripts/mutants.list to a scratch
# copy of the tracked tree, builds the fault's targets there (one build
# directory reused across faults, so builds are incremental) and runs the
# tests that should catch it. Prints a Markdown table: killed, SURVIVED, or
# STALE when the fault's original text is gone from the source (so an edited
# line can never pass silently). Not part of CI: it is slow.
#
#   scripts/mutants.sh [--quick] [--windows] [--only REGEX] [--list FILE]
#
# --quick     only the faults marked `quick: yes`
# --windows   also the faults of the Windows code: `runner: wine` builds the
#             fault's targets for Windows in the scratch copy and runs the
#             `tests` command (a test program of build-win/bin and its
#             arguments) under Wine; `runner: windows` runs the whole
#             scripts/test-windows.sh there (slow)
# --only      only the faults whose description matches REGEX
# KELVOR_MUTANTS_DIR  the scratch place (default: /tmp/kelvor-mutants-$USER);
#             kept between runs so that the next run builds incrementally.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
list="$here/scripts/mutants.list"
quick=0
windows=0
only=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) quick=1 ;;
    --windows) windows=1 ;;
    --only) only="$2"; shift ;;
    --list) list="$2"; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "mutants.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

scratch="${KELVOR_MUTANTS_DIR:-/tmp/kelvor-mutants-${USER:-$(id -un)}}"
src="$scratch/src"
# Inside the copy, where a checkout keeps it: a compiler cache shared with the
# checkout's build then sees the same relative paths.
build="$src/build"
log="$scratch/log"
mkdir -p "$src" "$build" "$log"

# The tracked files as they are in the checkout (edits included), copied only
# where they differ so that unchanged files keep their times and stay built.
(cd "$here" && git ls-files -z --cached --others --exclude-standard) | python3 -c '
import os, shutil, sys
here, src = sys.argv[1:]
for name in sys.stdin.buffer.read().decode().split("\0"):
    a, b = os.path.join(here, name), os.path.join(src, name)
    if not name or not os.path.isfile(a): continue
    if os.path.isfile(b) and open(a, "rb").read() == open(b, "rb").read(): continue
    os.makedirs(os.path.dirname(b), exist_ok=True)
    shutil.copy2(a, b)
    os.utime(b)  # newer than whatever was built from the old text
' "$here" "$src"

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log/configure.log" 2>&1 ||
    { echo "mutants.sh: configuring the scratch copy failed, see $log/configure.log" >&2; exit 1; }
fi

# One fault per line of the parsed list, fields separated by \x1f:
# index, description, where, targets, tests, runner, then (file, from, to)...
parse() {
  python3 - "$list" "$quick" "$only" <<'PY'
import re, sys
path, quick, only = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
faults, cur = [], None
for raw in open(path, encoding="utf-8"):
    line = raw.rstrip("\n")
    if not line.strip() or line.lstrip().startswith("#"):
        if cur is not None and not line.strip():
            faults.append(cur); cur = None
        continue
    key, _, value = line.partition(": ")
    if key == "fault":
        if cur is not None: faults.append(cur)
        cur = {"fault": value, "subs": [], "quick": False, "runner": "ctest"}
    elif key == "file": cur["subs"].append([value, None, None])
    elif key == "from": cur["subs"][-1][1] = value
    elif key == "to": cur["subs"][-1][2] = value
    elif key == "quick": cur["quick"] = value == "yes"
    else: cur[key] = value
if cur is not None: faults.append(cur)
for i, f in enumerate(faults, 1):
    if quick and not f["quick"]: continue
    if only and not re.search(only, f["fault"]): continue
    where = f["subs"][0][0].split("/")[-1]
    fields = [str(i), f["fault"], where, f.get("targets", ""), f.get("tests", ""), f["runner"]]
    for s in f["subs"]: fields += s
    print("\x1f".join(fields))
PY
}

# Applies (or, with "revert", undoes) a fault's substitutions. Each original
# text must occur exactly once; otherwise the fault is stale.
substitute() {
  python3 - "$src" "$@" <<'PY'
import sys
root, mode, *subs = sys.argv[1:]
triples = [subs[i:i + 3] for i in range(0, len(subs), 3)]
if mode == "check":
    for f, a, b in triples:
        try: text = open(f"{root}/{f}", encoding="utf-8").read()
        except FileNotFoundError: print(f"{f}: missing"); sys.exit(1)
        if text.count(a) != 1: print(f"{f}: original text found {text.count(a)} times"); sys.exit(1)
    sys.exit(0)
for f, a, b in triples:
    p = f"{root}/{f}"
    text = open(p, encoding="utf-8").read()
    old, new = (a, b) if mode == "apply" else (b, a)
    assert text.count(old) == 1, f"{f}: cannot {mode}"
    # Written afresh (new mtime) both ways, so that ninja rebuilds after a revert too.
    open(p, "w", encoding="utf-8").write(text.replace(old, new))
PY
}

# The Windows test programs' work folder, with a sample image for the loader.
source "$here/scripts/lib/windows-build.sh"
wine_work="$scratch/wine-work"
mkdir -p "$wine_work"
head -c 70000 /dev/zero >"$wine_work/image.bin"

echo "| # | Fault | Where | Killed by | Seconds |"
echo "|---|---|---|---|---|"
killed=0; survived=0; stale=0; skipped=0; broken=0
while IFS=$'\x1f' read -r -a f; do
  index="${f[0]}" fault="${f[1]}" where="${f[2]}" targets="${f[3]}" tests="${f[4]}" runner="${f[5]}"
  subs=("${f[@]:6}")
  start=$SECONDS
  if ! why=$(substitute check "${subs[@]}"); then
    echo "| $index | $fault | \`$where\` | STALE ($why) | 0 |"
    stale=$((stale + 1)); continue
  fi
  if [[ "$runner" == windows* || "$runner" == wine ]] && [[ $windows -eq 0 ]]; then
    echo "| $index | $fault | \`$where\` | not run (Wine only: --windows) | 0 |"
    skipped=$((skipped + 1)); continue
  fi
  substitute apply "${subs[@]}"
  result=""
  if [[ "$runner" == "windows" ]]; then
    if (cd "$src" && scripts/test-windows.sh) >"$log/$index.log" 2>&1; then result="SURVIVED"; else result="scripts/test-windows.sh"; fi
  elif [[ "$runner" == "wine" ]]; then
    # shellcheck disable=SC2086
    if ! { [[ -f "$src/build-win/build.ninja" ]] || (cd "$src" && kelvor_configure_windows build-win); } >"$log/$index.log" 2>&1 ||
      ! cmake --build "$src/build-win" -j2 --target $targets >>"$log/$index.log" 2>&1; then
      result="build failed (see $log/$index.log)"
    else
      read -r -a command <<<"$tests"
      if (cd "$wine_work" && WINEPREFIX="$scratch/wineprefix" WINEDEBUG=-all timeout 300 \
        wine "$src/build-win/bin/${command[0]}" "${command[@]:1}") >>"$log/$index.log" 2>&1; then
        result="SURVIVED"
      else
        result="${command[0]%.exe} ($(tr -d '\r' <"$log/$index.log" | grep -m1 '^FAIL - ' | cut -c8- || true))"
      fi
    fi
  # shellcheck disable=SC2086
  elif ! cmake --build "$build" -j2 --target $targets >"$log/$index.log" 2>&1; then
    result="build failed (see $log/$index.log)"
  else
    ctest --test-dir "$build" -R "$tests" -j2 --timeout 240 >>"$log/$index.log" 2>&1 || true
    if grep -q "tests passed, 0 tests failed" "$log/$index.log"; then
      result="SURVIVED"
    elif grep -q "No tests were found" "$log/$index.log"; then
      result="no test matched \`$tests\`"
    else
      # The first failed test's name, as ctest lists it.
      result=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|SEGFAULT\|Subprocess aborted\|Exception\).*/\1/p' "$log/$index.log" | head -1)
      [[ -n "$result" ]] || result="tests failed (see $log/$index.log)"
    fi
  fi
  substitute revert "${subs[@]}"
  case "$result" in
    SURVIVED) survived=$((survived + 1)) ;;
    "build failed"*|"no test matched"*) broken=$((broken + 1)) ;;
    *) killed=$((killed + 1)) ;;
  esac
  echo "| $index | $fault | \`$where\` | ${result/SURVIVED/**SURVIVED**} | $((SECONDS - start)) |"
done < <(parse)
echo
echo "Killed $killed, survived $survived, stale $stale, broken (no build or no test) $broken, not run $skipped."
[[ $survived -eq 0 && $stale -eq 0 && $broken -eq 0 ]]
