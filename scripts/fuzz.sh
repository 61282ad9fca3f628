#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build folder and runs
# each for a while, seeded from the wire vectors.
#
# usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#   SECONDS   run time per target (default 30)
#   TARGET    fuzz_payload fuzz_codec_open fuzz_frame_reader fuzz_meta_tags
#             fuzz_key_text (default: all)
# environment:
#   CORVANE_FUZZ_BUILD     build folder (default: <repo>/build-fuzz)
#   CORVANE_WIRE_VECTORS   wire vector folder for the seeds (default: the
#                          repository's tests/vectors/wire, plus
#                          ../shared/vectors/wire beside the repository when
#                          it exists)
#   CORVANE_FUZZ_JOBS      targets run at the same time (default 1)
#   CORVANE_WERROR         ON: warnings are errors (default OFF; the test script sets it)
#
# Exits non-zero when a target crashes or finds a fault; the input that did it
# is kept under <build>/fuzz-artifacts/<target>/ and printed in hex.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_FUZZ_BUILD:-$root/build-fuzz}"
if [ -n "${CORVANE_WIRE_VECTORS:-}" ]; then
  vectors=("$CORVANE_WIRE_VECTORS")
else
  vectors=("$root/tests/vectors/wire" "$root/../shared/vectors/wire")
fi
jobs="${CORVANE_FUZZ_JOBS:-1}"

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [SECONDS] [TARGET...]" >&2
  exit 2
fi
shift || true
all_targets=(fuzz_payload fuzz_codec_open fuzz_frame_reader fuzz_meta_tags fuzz_key_text)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_BUILD_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF -DCORVANE_WERROR="${CORVANE_WERROR:-OFF}" \
  -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" >/dev/null
cmake --build "$build" --target "${targets[@]}"

python3 "$root/fuzz/seeds.py" "$build/fuzz-seeds" "${vectors[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_one() {
  local target="$1"
  local corpus="$build/fuzz-corpus/$target"
  local artifacts="$build/fuzz-artifacts/$target"
  local log="$build/fuzz-logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  local rc=0
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=25 -use_value_profile=1 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$build/fuzz-seeds/$target" >"$log" 2>&1 || rc=$?
  # "Done N runs" ends a clean run; a crash leaves only the final stats.
  local runs
  runs="$(grep -o 'Done [0-9]* runs' "$log" | tail -n 1 | awk '{print $2}' || true)"
  [ -n "$runs" ] || runs="$(grep -o 'number_of_executed_units: *[0-9]*' "$log" | tail -n 1 | awk '{print $2}' || true)"
  if [ "$rc" -eq 0 ]; then
    echo "$target: ${runs:-?} runs in ${seconds} s, no fault"
  else
    echo "$target: FAILED (exit $rc) after ${runs:-?} runs; log: $log"
    grep -E 'invariant violated|ERROR: |runtime error|SUMMARY' "$log" | head -n 5 | sed 's/^/  /' || true
    local input
    input="$(grep -o 'Test unit written to .*' "$log" | tail -n 1 | sed 's/Test unit written to //' || true)"
    if [ -n "$input" ] && [ -f "$input" ]; then
      echo "  input: $input"
      echo "  hex: $(od -An -v -tx1 "$input" | tr -d ' \n')"
    fi
  fi
  return "$rc"
}

failed=0
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
