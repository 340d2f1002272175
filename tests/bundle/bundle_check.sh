#!/usr/bin/env bash
# The GPU bundle's run script on a machine without a GPU:
#
#   bundle_check.sh STAND_IN_BUNDLE [BUNDLE]
#
# The stand-in bundle (the same programs over the CPU stand-in) must pass
# every step on one stand-in GPU with no folder under TMPDIR (leaving
# nothing in the bundle or at /) and on four, so the steps and their
# parsing are tried before a GPU is at hand; without a GPU it stops at the
# devices saying why, and with a C library older than the bundle's floor
# before any step. BUNDLE (the real modules,
# where nvcc built them) must stop within seconds with the driver's
# message, a "no NVIDIA driver" summary and a non-zero status. None may hit
# a shell error. (gpu-bundle itself checks the libraries and the size;
# run_decisions_check.sh the run's decisions on made-up machines.)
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

# run_bundle DIR NAME LIMIT [VARIABLE=value...]: DIR/run with OUT under
# the scratch folder, its output in NAME.log and NAME.err, its status and
# seconds in NAME.result; may run in the background.
run_bundle() {
  local dir=$1 name=$2 limit=$3
  shift 3
  local begin=$SECONDS
  env "$@" OUT="$scratch/$name-out" timeout --kill-after=5 "$limit" "$dir/run" \
    >"$scratch/$name.log" 2>"$scratch/$name.err"
  echo "$? $((SECONDS - begin))" >"$scratch/$name.result"
}

# ran NAME: the run NAME's run_status, run_seconds and paths, for the checks.
ran() {
  read -r run_status run_seconds <"$scratch/$1.result"
  out_dir=$scratch/$1-out log=$scratch/$1.log err=$scratch/$1.err
}

no_shell_errors() { ! grep -qE 'line [0-9]+:|command not found|unbound variable|syntax error' "$err" "$log"; }
logged() { grep -qF -- "$1" "$log"; }
summary_says() { grep -qF -- "$1" "$out_dir/gpu-run.txt"; }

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
# would put the logs at / and the tune cache in /config).
listing() { find "$stand_in" | sort; ls -A /; }
listing >"$scratch/before.txt"
four_gpus="Sim A,2,90,0000:01:00.0;Sim B,2,90,0000:02:00.0;Sim C,2,90,0000:03:00.0;Sim D,2,90,0000:04:00.0"
run_bundle "$stand_in" stand-in 420 MINING_SECONDS=35 BENCH_SECONDS=0.3 TMPDIR=/nonexistent &
one_gpu_run=$!
run_bundle "$stand_in" four-gpus 720 MINING_SECONDS=35 BENCH_SECONDS=0.3 VEZEZIRUZ_SIM_DEVICES="$four_gpus" &
four_gpu_run=$!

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
