#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + ASan + UBSan) and runs each for a bounded time
# (SNX_FUZZ_SECONDS, default 60) from its seed corpus in fuzz/corpus/<name>/. New inputs go to a
# scratch corpus in the build directory, so the repository's seeds stay as they are. One line per
# fuzzer; the exit status is non-zero if any found a crash, leak or hang.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${SNX_FUZZ_BUILD:-$top/build-fuzz}
seconds=${SNX_FUZZ_SECONDS:-60}
cc=$(command -v clang-14 || command -v clang)
cxx=$(command -v clang++-14 || command -v clang++)
status=0
mkdir -p "$dir"
if ! CC=$cc CXX=$cxx cmake -S "$top" -B "$dir" -G Ninja -DSNX_SANITIZE=fuzzer -DSNX_TESTS=OFF \
    >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log"; echo "fuzz: configure FAILED"; exit 1
fi
if ! ninja -C "$dir" >"$dir/build.log" 2>&1; then
  tail -n 60 "$dir/build.log"; echo "fuzz: build FAILED"; exit 1
fi
runner=()
command -v setarch >/dev/null && runner=(setarch "$(uname -m)" -R)
for src in "$top"/fuzz/*_fuzzer.cc; do
  [ -e "$src" ] || continue
  name=$(basename "$src" .cc)
  seeds=$top/fuzz/corpus/$name
  work=$dir/corpus/$name
  mkdir -p "$work" "$seeds"
  log=$dir/$name.log
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "${runner[@]}" "$dir/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$dir/$name-" "$work" "$seeds" >"$log" 2>&1
  rc=$?
  runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -n 1)
  if [ $rc -eq 0 ]; then
    echo "fuzz $name: ok (${runs:-0} runs, ${cov:-cov: ?}, ${seconds} s)"
  else
    tail -n 40 "$log"
    echo "fuzz $name: FAILED (exit $rc; artifacts in $dir/$name-*)"
    status=1
  fi
done
exit $status
