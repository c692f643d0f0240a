#!/usr/bin/env bash
# Checks the includes of the layers, then builds and runs the test suites: plain, then
# AddressSanitizer + UndefinedBehaviorSanitizer, then ThreadSanitizer, then a bounded run of every
# fuzzer. One summary line per stage; the exit status is non-zero if any failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
stages=${SNX_TEST_STAGES:-"layers plain address thread fuzz"}
summary=()
status=0

run_stage() {
  local stage=$1 dir sanitize=""
  if [ "$stage" = layers ]; then
    local out
    out=$("$top/scripts/check-layers.sh")
    local rc=$?
    sed '$d' <<<"$out"
    summary+=("$(tail -n 1 <<<"$out")")
    return $rc
  fi
  if [ "$stage" = fuzz ]; then
    local start=$SECONDS out
    out=$("$top/scripts/run-fuzz.sh")
    local rc=$?
    echo "$out"
    summary+=("fuzz: $(grep -c ': ok' <<<"$out") fuzzers clean, $(grep -c 'FAILED' <<<"$out") failed ($((SECONDS - start)) s)")
    return $rc
  fi
  case $stage in
    plain) dir=$top/build ;;
    address) dir=$top/build-asan; sanitize=address ;;
    thread) dir=$top/build-tsan; sanitize=thread ;;
  esac
  local start=$SECONDS
  mkdir -p "$dir"
  if ! cmake -S "$top" -B "$dir" -G Ninja -DSNX_SANITIZE=$sanitize >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"; summary+=("$stage: configure FAILED"); return 1
  fi
  if ! ninja -C "$dir" >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"; summary+=("$stage: build FAILED"); return 1
  fi
  # Sanitizer runtimes want a stable address-space layout.
  local runner=()
  [ -n "$sanitize" ] && command -v setarch >/dev/null && runner=(setarch "$(uname -m)" -R)
  local out="$dir/ctest.log"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "${runner[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" >"$out" 2>&1
  local rc=$?
  grep -E "tests passed|tests failed|The following tests FAILED|\*\*\*|\(Failed\)|\(Timeout\)" "$out" | tail -n 25
  summary+=("$stage: $(grep -E 'tests passed' "$out" | tail -n 1) ($((SECONDS - start)) s)")
  return $rc
}

for stage in $stages; do
  echo "== stage: $stage" >&2
  run_stage "$stage" || status=1
done
echo
for line in "${summary[@]}"; do echo "$line"; done
exit $status
