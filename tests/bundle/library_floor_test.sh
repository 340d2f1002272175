#!/usr/bin/env bash
# library_floor.sh on small bundles made of system programs: a C program
# that needs glibc 2.34 and a C++ one that needs the shared libstdc++.
set -uo pipefail
check=$(dirname "$0")/library_floor.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
c_program=$(type -P true)
cxx_program=$(type -P ninja)
failures=0

# bundle NAME FLOOR_LINE FILE...: a bundle whose run script holds FLOOR_LINE
# and whose bin/ holds copies of the files.
bundle() {
  local dir=$scratch/$1 line=$2
  shift 2
  mkdir -p "$dir/bin" "$dir/lib"
  printf '#!/usr/bin/env bash\nset -uo pipefail\n%s\n' "$line" >"$dir/run"
  local file
  for file in "$@"; do cp "$file" "$dir/bin/"; done
  echo "$dir"
}

# expect WHAT STATUS TEXT DIR: library_floor.sh DIR exits with STATUS and prints TEXT.
expect() {
  local what=$1 status=$2 text=$3 dir=$4 output got
  output=$(bash "$check" "$dir" 2>&1)
  got=$?
  if [ "$got" -eq "$status" ] && [[ "$output" == *"$text"* ]]; then
    echo "ok: $what"
  else
    echo "FAIL: $what: status $got, expected $status with '$text'; it printed:"
    echo "$output"
    failures=$((failures + 1))
  fi
}

expect "a C program at the floor" 0 "ok: 1 files need glibc 2.34" \
  "$(bundle at-floor glibc_floor=2.34 "$c_program")"
expect "the same program above a lower floor" 1 "needs GLIBC_2.34, above the floor 2.17" \
  "$(bundle low-floor glibc_floor=2.17 "$c_program")"
expect "a program that needs the shared C++ runtime" 1 "$(basename "$cxx_program") needs the machine's C++ runtime" \
  "$(bundle cxx glibc_floor=2.34 "$c_program" "$cxx_program")"
expect "the table names each file's versions" 1 "bin/$(basename "$c_program")" "$scratch/cxx"
expect "no floor line in the run script" 2 "no glibc_floor=VERSION line" \
  "$(bundle no-floor "floor=2.34" "$c_program")"
expect "nothing to check" 1 "no ELF file" "$(bundle empty glibc_floor=2.34)"

[ "$failures" -eq 0 ]
