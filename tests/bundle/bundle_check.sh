#!/usr/bin/env bash
# The GPU bundle's run script on a machine without a GPU:
#
#   bundle_check.sh STAND_IN_BUNDLE [BUNDLE]
#
# The stand-in bundle (the same programs over the CPU stand-in) must pass
# every step on one stand-in GPU with no folder under TMPDIR (leaving
# nothing in the bundle or at /) and on four, so the steps and their
# parsing are tried before a GPU is at hand; without a GPU it stops at the
# devices saying why, with a C library older than the bundle's floor
# before any step, and without a program it calls at once, naming it. A
# signal to the run or to its process group, in a step, in the miner's
# start-up or in mining, stops it within seconds with the summary, a row
# naming the step, 128 + the signal's number and nothing left running or
# in the scratch folder. BUNDLE (the real modules, where nvcc built them)
# must stop within seconds with the driver's message, a "no NVIDIA driver"
# summary and a non-zero status. None may hit a shell error. (gpu-bundle
# itself checks the libraries and the size; run_decisions_check.sh the
# run's decisions on made-up machines.)
#
# The stand-in runs get allowances fit for a CPU stand-in on a machine busy
# with other work; BUNDLE_CHECK_SCALE (1) multiplies them, and the bound
# on a stop after a signal.
set -uo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: bundle_check.sh STAND_IN_BUNDLE [BUNDLE]" >&2
  exit 2
fi
stand_in=$(cd "$1" && pwd) bundle=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

check() {  # what, condition...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}

scale=${BUNDLE_CHECK_SCALE:-1}
# The stand-in kernels run on the CPU: its start-up (a self-test and a tune
# a GPU), its suites and its bench take minutes where a GPU takes seconds,
# and more on a busy machine. Generous allowances cost nothing where the
# stand-in is quick.
stand_in_allowances=(RUN_SECONDS=$((3000 * scale)) DEVICES_SECONDS=$((300 * scale))
  LAYER_SUITE_SECONDS=$((600 * scale)) SELFTEST_SUITE_SECONDS=$((900 * scale)) SELFTEST_SECONDS=$((900 * scale))
  BENCH_STEP_SECONDS=$((900 * scale)) STARTUP_SECONDS_PER_GPU=$((600 * scale)) STOP_SECONDS=$((60 * scale)))
run_limit=$((3300 * scale))
# A signal's stop: a step's 8 s, the miner's 5 s of orderly stop and its
# STOP_SECONDS after the second SIGINT, the bridge's 5 s.
stop_bound=$((30 * scale))

# run_bundle DIR NAME LIMIT [VARIABLE=value...]: DIR/run with OUT under
# the scratch folder, its output in NAME.log and NAME.err, its status and
# seconds in NAME.result; may run in the background.
run_bundle() {
  local dir=$1 name=$2 limit=$3
  shift 3
  local begin=$SECONDS
  env "$@" OUT="$scratch/$name-out" "$(command -v timeout)" --kill-after=5 "$limit" "$dir/run" \
    >"$scratch/$name.log" 2>"$scratch/$name.err"
  echo "$? $((SECONDS - begin))" >"$scratch/$name.result"
}

# The processes of session SID, "pid (name)" a line, from /proc.
session_processes() {
  local stat line fields
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    read -ra fields <<<"${line##*) }"  # state, parent, group, session, ...
    [ "${fields[3]}" = "$1" ] && echo "${line%%) *})"
  done
  return 0
}

# signal_run NAME SIGNAL TO MOMENT: the stand-in run in a session of its
# own (SIGINT not ignored, as a background start would leave it), sent
# SIGNAL, to its pid or to its group (TO), once at MOMENT: "step" (the GPU
# self-test suite), "start-up" (the miner's) or "mining". Writes the
# run's output to NAME.log and NAME.err, "status milliseconds" from the
# signal to its end to NAME.result (or "none" when the moment never came),
# what was left in its session to NAME.left, and its scratch folders'
# contents to NAME.scratch.
signal_run() {
  local name=$1 signal=$2 to=$3 moment=$4 tmp=$scratch/$1-tmp
  local log=$scratch/$name.log
  mkdir -p "$tmp"
  setsid env --default-signal=INT,TERM,HUP "${stand_in_allowances[@]}" MINING_SECONDS=$((600 * scale)) \
    STOP_SECONDS=$((10 * scale)) BENCH_SECONDS=0.3 TMPDIR="$tmp" OUT="$scratch/$name-out" "$stand_in/run" \
    >"$log" 2>"$scratch/$name.err" </dev/null &
  local run=$! work="" mining_log
  while kill -0 "$run" 2>/dev/null; do
    [ -n "$work" ] || work=$(sed -n 's/^== scratch folder //p' "$log")
    mining_log=$work/mining.log
    case $moment in
      step) grep -q '^== GPU self-test suite$' "$log" && break ;;
      start-up) [ -n "$work" ] && grep -q 'measuring kernels' "$mining_log" 2>/dev/null && break ;;
      mining) [ -n "$work" ] && grep -q '^submission: ' "$mining_log" 2>/dev/null && sleep 2 && break ;;
    esac
    sleep 0.2
  done
  if ! kill -0 "$run" 2>/dev/null; then
    wait "$run"
    echo none >"$scratch/$name.result"
    return
  fi
  local sent=${EPOCHREALTIME/./}
  if [ "$to" = group ]; then kill -s "$signal" -- "-$run"; else kill -s "$signal" "$run"; fi
  while kill -0 "$run" 2>/dev/null && [ $((${EPOCHREALTIME/./} - sent)) -lt $((2 * stop_bound * 1000000)) ]; do
    sleep 0.2
  done
  local status=still-running
  if ! kill -0 "$run" 2>/dev/null; then
    wait "$run"
    status=$?
  fi
  echo "$status $(((${EPOCHREALTIME/./} - sent) / 1000))" >"$scratch/$name.result"
  session_processes "$run" >"$scratch/$name.left"
  ls -A "$tmp" >"$scratch/$name.scratch"
  if [ "$status" = still-running ] || [ -s "$scratch/$name.left" ]; then
    kill -KILL -- $(sed 's/ .*//' "$scratch/$name.left") 2>/dev/null
  fi
}

# A folder whose programs are those of the run's list, bash's and getconf's
# but the ones named: a PATH without them.
path_without() {
  local dir=$scratch/path-without-${*:-nothing} tool
  dir=${dir// /-}
  mkdir -p "$dir"
  local -a tools
  mapfile -t tools < <(bash -c 'source "$1"; printf "%s\n" "${required_tools[@]}" bash getconf ldd' _ "$stand_in/run")
  for tool in "${tools[@]}"; do
    [[ " $* " == *" $tool "* ]] || ln -sf "$(command -v "$tool")" "$dir/$tool"
  done
  echo "$dir"
}

# ran NAME: the run NAME's run_status, run_seconds and paths, for the checks.
ran() {
  read -r run_status run_seconds <"$scratch/$1.result"
  out_dir=$scratch/$1-out log=$scratch/$1.log err=$scratch/$1.err
}

no_shell_errors() { ! grep -qE 'line [0-9]+:|command not found|unbound variable|syntax error' "$err" "$log"; }
logged() { grep -qF -- "$1" "$log"; }
summary_says() { grep -qF -- "$1" "$out_dir/gpu-run.txt"; }
not_in_summary() { ! grep -qE -- "$1" "$out_dir/gpu-run.txt"; }

if [ -z "$bundle" ]; then
  echo "skipped: the real bundle's no-driver run (no bundle of the real modules)"
elif [ -e /dev/nvidia0 ]; then
  echo "skipped: the real bundle's no-driver run (this machine has a GPU)"
else
  run_bundle "$bundle" real 60
  ran real
  check "the real bundle stops with a non-zero status ($run_status)" test "$run_status" -ne 0 -a "$run_status" -ne 124
  check "within seconds ($run_seconds s)" test "$run_seconds" -le 10
  check "with the driver's message" \
    logged "error: cudaGetDeviceCount: CUDA driver version is insufficient for CUDA runtime version"
  check "and a summary saying there is no driver" summary_says "no NVIDIA driver on this machine"
  check "without a shell error" no_shell_errors
fi

# Each full run of the stand-in bundle takes minutes: the one-GPU and the
# four-GPU runs go side by side, beside the quick cases. The one-GPU run has
# no folder under TMPDIR: its scratch folder is one inside the bundle,
# removed at the end, and nothing lands elsewhere (an empty scratch path
# would put the logs at / and the tune cache in /config). Its PATH holds
# only the programs the run names (a shell error shows one it calls
# without naming it).
listing() { find "$stand_in" | sort; ls -A /; }
listing >"$scratch/before.txt"
four_gpus="Sim A,2,90,0000:01:00.0;Sim B,2,90,0000:02:00.0;Sim C,2,90,0000:03:00.0;Sim D,2,90,0000:04:00.0"
run_bundle "$stand_in" stand-in "$run_limit" "${stand_in_allowances[@]}" MINING_SECONDS=35 BENCH_SECONDS=0.3 \
  TMPDIR=/nonexistent PATH="$(path_without)" &
one_gpu_run=$!
run_bundle "$stand_in" four-gpus "$run_limit" "${stand_in_allowances[@]}" MINING_SECONDS=35 BENCH_SECONDS=0.3 \
  VEZEZIRUZ_SIM_DEVICES="$four_gpus" &
four_gpu_run=$!

# name | signal | to the pid or the group | when | the row's "during ..."
signal_cases=(
  "int-group-step|INT|group|step|GPU self-test suite"
  "hup-group-startup|HUP|group|start-up|mining (the miner's start-up)"
  "term-pid-mining|TERM|pid|mining|mining"
  "int-group-mining|INT|group|mining|mining"
)
signal_runs=()
for entry in "${signal_cases[@]}"; do
  IFS='|' read -r name signal to moment _ <<<"$entry"
  signal_run "$name" "$signal" "$to" "$moment" &
  signal_runs+=($!)
done

if bash "$here/run_decisions_check.sh" "$stand_in/run" >"$scratch/decisions.log" 2>&1; then
  echo "ok: the run's decisions on made-up machines"
else
  echo "FAIL: the run's decisions on made-up machines"
  cat "$scratch/decisions.log"
  failures=$((failures + 1))
fi

# No stand-in GPU ends the run at the devices, saying why.
run_bundle "$stand_in" no-gpu 60 VEZEZIRUZ_SIM_DEVICES=
ran no-gpu
check "without a GPU the run stops at the devices ($run_status)" summary_says "devices                            FAIL"
check "saying why" summary_says "no GPU visible: "
check "without a shell error" no_shell_errors

# A C library older than the floor: one line naming both, before any step.
mkdir -p "$scratch/old-glibc"
printf '#!/bin/sh\necho "glibc 2.31"\n' >"$scratch/old-glibc/getconf"
chmod +x "$scratch/old-glibc/getconf"
run_bundle "$stand_in" old-glibc 60 PATH="$scratch/old-glibc:$PATH"
ran old-glibc
check "a C library older than the floor stops the run ($run_status)" test "$run_status" -eq 1
check "saying both versions" logged "this machine's C library is glibc 2.31; the bundle's programs need glibc 2.34 or newer"
check "before any step" test "$(grep -c '^== ' "$log")" -eq 0
check "with a summary row" summary_says "C library                          FAIL"

# A program the run calls that is not on PATH: named at once, and nothing
# run in its place.
for tools in grep timeout mktemp "getconf ldd"; do
  run_bundle "$stand_in" no-tool 60 PATH="$(path_without $tools)"
  ran no-tool
  if [ "$tools" = "getconf ldd" ]; then named="getconf (or ldd)"; else named=$tools; fi
  check "without $tools on PATH the run stops ($run_status)" test "$run_status" -eq 1
  check "naming it" logged "gpu-run: needed but not found on PATH: $named (PATH="
  check "with a summary row" grep -qE "^programs +FAIL +- +not on PATH: ${named//[()]/.}$" "$out_dir/gpu-run.txt"
  check "before any step" test "$(grep -c '^== ' "$log")" -eq 0
  check "without a shell error" no_shell_errors
done

wait "${signal_runs[@]}"
for entry in "${signal_cases[@]}"; do
  IFS='|' read -r name signal to moment during <<<"$entry"
  ran "$name"
  case $signal in INT) wanted=130 ;; TERM) wanted=143 ;; HUP) wanted=129 ;; esac
  if [ "$run_status" = none ]; then
    check "SIG$signal to the run's $to in $moment: the run reached it" false
    cat "$log" "$err"
    continue
  fi
  check "SIG$signal to the run's $to in $moment ends it with $wanted ($run_status)" test "$run_status" -eq "$wanted"
  check "within $stop_bound s ($run_seconds ms)" test "$run_seconds" -le $((stop_bound * 1000))
  check "with a summary row saying where" \
    grep -qE "^interrupted +SIG$signal +[0-9]+ +by SIG$signal during ${during//[()]/.}, " "$out_dir/gpu-run.txt"
  check "and no verdict on that step" not_in_summary "^${during%% (*} "
  check "leaving nothing running ($(tr '\n' ' ' <"$scratch/$name.left"))" test ! -s "$scratch/$name.left"
  check "nor in its scratch folder ($(tr '\n' ' ' <"$scratch/$name.scratch"))" test ! -s "$scratch/$name.scratch"
  check "without a shell error" no_shell_errors
done

wait "$one_gpu_run" "$four_gpu_run"
listing >"$scratch/after.txt"
ran stand-in
check "without TMPDIR the stand-in bundle takes a scratch folder in the bundle" \
  logged "== scratch folder $stand_in/gpu-run."
check "and passes every step ($run_status)" test "$run_status" -eq 0
check "leaving nothing in the bundle or at /" cmp -s "$scratch/before.txt" "$scratch/after.txt"
# nvidia-smi, devices, a layer suite per module, the self-test suite, two
# self-test runs, the bench and the mining run.
steps=$((7 + $(wc -l <"$stand_in/modules.txt")))
check "its summary has a row for each step ($steps)" test "$(grep -cE '^(nvidia-smi|devices|[a-z0-9]+ layer|GPU self-test suite|ovik_dtc --selftest|GPU bench|mining) ' "$out_dir/gpu-run.txt")" -eq "$steps"
check "its miner accepted shares, with no GPU/host mismatch and nothing invalid at the bridge" \
  grep -qE '^mining .* ok .*accepted [1-9][0-9]*, blocks [0-9]+, GPU≠host 0, invalid at the bridge 0' "$out_dir/gpu-run.txt"
check "its bench checked every window on the host" grep -qE '^GPU bench +ok .* ([0-9]+) windows, \1 host-checked ok' \
  "$out_dir/gpu-run.txt"
check "without a shell error" no_shell_errors
one_gpu_failed=$failures

ran four-gpus
check "on four stand-in GPUs it passes every step too ($run_status)" test "$run_status" -eq 0
check "its miner started on the four, then accepted shares" \
  grep -qE '^mining .* ok .* 4 GPUs, start-up [0-9]+ s; .*accepted [1-9][0-9]*, blocks [0-9]+, GPU≠host 0, invalid at the bridge 0' \
  "$out_dir/gpu-run.txt"
check "without a shell error" no_shell_errors

if [ "$one_gpu_failed" -ne 0 ]; then
  echo "--- stand-in run"
  cat "$scratch/stand-in.log" "$scratch/stand-in.err"
fi
if [ "$failures" -ne "$one_gpu_failed" ]; then
  echo "--- four-GPU run"
  cat "$scratch/four-gpus.log" "$scratch/four-gpus.err"
fi
exit $((failures > 0))
