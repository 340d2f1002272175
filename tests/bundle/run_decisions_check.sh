#!/usr/bin/env bash
# The bundle run script's decisions on made-up machines, each case a line of
# a table: why the devices step lists no device, and whether the machine's
# C library is new enough.
#
#   run_decisions_check.sh RUN_SCRIPT
set -uo pipefail
if [ $# -ne 1 ]; then
  echo "usage: run_decisions_check.sh RUN_SCRIPT" >&2
  exit 2
fi
# Defines the decisions and returns before any step.
# shellcheck source=/dev/null
source "$1" || exit 1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

expect() {  # what, wanted, got
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    printf 'FAIL: %s\n  wanted: %s\n  got:    %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

# ---- the devices row

no_driver='error: cudaGetDeviceCount: CUDA driver version is insufficient for CUDA runtime version'
no_device='error: cudaGetDeviceCount: no CUDA-capable device is detected'
busy='error: cudaGetDeviceCount: CUDA-capable device(s) is/are busy or unavailable'
glibc_missing="bin/gpu_bench: /lib/x86_64-linux-gnu/libc.so.6: version \`GLIBC_2.35' not found (required by bin/gpu_bench)"
proprietary_535='NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.104.05  Sat Aug 19 01:15:15 UTC 2023'
open_580='NVRM version: NVIDIA UNIX Open Kernel Module for x86_64  580.65.06  Release Build  (dvs-builder@U16-I3-B03-4-3)  Tue Jul 15 2025'

# A made-up machine: the driver's /proc line ("-": no driver), its device
# files, those of them this user may not open, CUDA_VISIBLE_DEVICES ("-":
# not set).
make_machine() {  # driver, files, blocked, visible
  sysroot=$scratch/machine
  rm -rf "$sysroot"
  mkdir -p "$sysroot/proc/driver/nvidia" "$sysroot/dev"
  [ "$1" = - ] || echo "$1" >"$sysroot/proc/driver/nvidia/version"
  local file
  for file in $2; do touch "$sysroot/dev/$file"; done
  blocked_files=" $3 "
  if [ "$4" = - ]; then unset CUDA_VISIBLE_DEVICES; else export CUDA_VISIBLE_DEVICES=$4; fi
}
# Root opens every file: which ones this user may not open is the table's.
device_file_usable() { [[ "$blocked_files" != *" ${1#/dev/} "* ]]; }

# name | gpu_bench --list output | its status | driver | device files |
# blocked | CUDA_VISIBLE_DEVICES | the reason
devices_cases=(
  "no driver|$no_driver|1|-|||-|no NVIDIA driver on this machine: install the NVIDIA driver, branch 580 or newer (CUDA 13 needs it)"
  "driver older than CUDA 13|$no_driver|1|$proprietary_535|nvidiactl nvidia0||-|the NVIDIA driver 535.104.05 is older than CUDA 13 needs (580 or newer)"
  "kernel driver without its CUDA library|$no_driver|1|$open_580|nvidiactl nvidia0||-|the NVIDIA kernel driver 580.65.06 is loaded but its CUDA library (libcuda.so.1) is missing or of another version"
  "container without the device files|$no_device|1|$open_580|||-|no GPU visible: no /dev/nvidia* device files (a container started without its GPUs?), CUDA_VISIBLE_DEVICES is not set"
  "CUDA_VISIBLE_DEVICES empty|$no_device|1|$open_580|nvidiactl nvidia0 nvidia-uvm|||no GPU visible: CUDA_VISIBLE_DEVICES=\"\""
  "device files not open to this user|$no_device|1|$open_580|nvidiactl nvidia0 nvidia-uvm|nvidiactl nvidia0|-|no access to the device files: /dev/nvidiactl /dev/nvidia0 not readable and writable by $(id -un)"
  "GPUs busy|$busy|1|$open_580|nvidiactl nvidia0||-|the GPUs are busy or unavailable (compute mode exclusive or prohibited, or held by another program)"
  "gpu_bench refused by the loader|$glibc_missing|1|$open_580|nvidiactl nvidia0||-|gpu_bench cannot start"
  "no device and no error|gpu_bench: nothing|0|$open_580|nvidiactl||-|no NVIDIA GPU on this machine"
)
log=$scratch/devices.log
for entry in "${devices_cases[@]}"; do
  IFS='|' read -r name output status driver files blocked visible reason <<<"$entry"
  make_machine "$driver" "$files" "$blocked" "$visible"
  echo "$output" >"$log"
  expect "devices: $name" "$reason" "$(devices_failure_reason "$log" "$status")"
done
echo "$glibc_missing" >"$log"
expect "devices: the loader's words are the detail" "$glibc_missing" "$(devices_failure_detail "$log")"
echo "$no_device" >"$log"
expect "devices: else the runtime's error" "$no_device" "$(devices_failure_detail "$log")"

# ---- the C library

# have | floor | at least the floor
version_cases=("2.35|2.34|yes" "2.34|2.34|yes" "2.31|2.34|no" "2.4|2.34|no" "2.100|2.34|yes" "3.0|2.34|yes"
  "535.104.05|580|no" "580.65.06|580|yes")
for entry in "${version_cases[@]}"; do
  IFS='|' read -r have floor wanted <<<"$entry"
  if version_at_least "$have" "$floor"; then got=yes; else got=no; fi
  expect "$have at least $floor" "$wanted" "$got"
done

# What getconf and ldd print | the version read ("" none). A getconf line
# "-" is a getconf that fails.
fake_bin=$scratch/bin
mkdir -p "$fake_bin"
glibc_cases=(
  "glibc 2.31|ldd (GNU libc) 2.31|2.31"
  "-|ldd (Ubuntu GLIBC 2.35-0ubuntu3.8) 2.35|2.35"
  "-|ldd (GNU libc) 2.39|2.39"
  "-|musl libc (x86_64)|"
)
for entry in "${glibc_cases[@]}"; do
  IFS='|' read -r getconf_says ldd_says wanted <<<"$entry"
  if [ "$getconf_says" = - ]; then
    printf '#!/bin/sh\nexit 1\n' >"$fake_bin/getconf"
  else
    printf '#!/bin/sh\necho "%s"\n' "$getconf_says" >"$fake_bin/getconf"
  fi
  printf '#!/bin/sh\necho "%s"\n' "$ldd_says" >"$fake_bin/ldd"
  chmod +x "$fake_bin/getconf" "$fake_bin/ldd"
  expect "C library from \"$getconf_says\" / \"$ldd_says\"" "$wanted" "$(PATH=$fake_bin:$PATH machine_glibc)"
done

# ---- the settings: a whole number of seconds, else a message naming it
# value ("-": unset) | what the setting reads
setting_cases=("-|60" "|60" "90|90" "9999999|9999999"
  "0|TEST_SECONDS=\"0\" is not a whole number of seconds from 1 to 9999999"
  "08|TEST_SECONDS=\"08\" is not a whole number of seconds from 1 to 9999999"
  "1.5|TEST_SECONDS=\"1.5\" is not a whole number of seconds from 1 to 9999999"
  "-5|TEST_SECONDS=\"-5\" is not a whole number of seconds from 1 to 9999999"
  "10000000|TEST_SECONDS=\"10000000\" is not a whole number of seconds from 1 to 9999999"
  "2 0|TEST_SECONDS=\"2 0\" is not a whole number of seconds from 1 to 9999999")
for entry in "${setting_cases[@]}"; do
  IFS='|' read -r value wanted <<<"$entry"
  if [ "$value" = - ]; then unset TEST_SECONDS; else TEST_SECONDS=$value; fi
  got=$(seconds_setting TEST_SECONDS 60)
  status=$?
  if [[ "$wanted" =~ ^[0-9]+$ ]]; then wanted_status=0; else wanted_status=1; fi
  expect "setting \"$value\"" "$wanted ($wanted_status)" "$got ($status)"
done

exit $((failures > 0))
