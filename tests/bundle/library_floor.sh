#!/usr/bin/env bash
# Whether a GPU bundle loads on the oldest machine it promises to:
#
#   library_floor.sh BUNDLE_DIR
#
# For every ELF file in BUNDLE_DIR/bin and BUNDLE_DIR/lib, prints the
# highest GLIBC_ version it needs and the highest GLIBCXX_, CXXABI_ and GCC_
# (libgcc_s) versions, if any: the C++ runtime is not the rig's to provide,
# the bundle carries its own. Fails when a GLIBC_ version is above the
# floor, the glibc_floor line of BUNDLE_DIR/run, or when a C++ runtime
# version (or GLIBC_PRIVATE) is needed at all.
set -uo pipefail
if [ $# -ne 1 ]; then
  echo "usage: library_floor.sh BUNDLE_DIR" >&2
  exit 2
fi
bundle=$1
floor=$(sed -n 's/^glibc_floor=\([0-9][0-9.]*\)$/\1/p' "$bundle/run" 2>/dev/null | head -1)
if [ -z "$floor" ]; then
  echo "library_floor: no glibc_floor=VERSION line in $bundle/run" >&2
  exit 2
fi

# The versions a file needs (its .gnu.version_r entries), one a line.
needed_versions() {
  readelf -V --wide "$1" | awk '
    /^Version needs section/ { needs = 1; next }
    /^Version / { needs = 0 }
    needs { for (i = 1; i < NF; i++) if ($i == "Name:") print $(i + 1) }'
}

# The highest of the versions given with PREFIX (e.g. GLIBC_), or "-".
highest() {
  local prefix=$1
  shift
  local top
  top=$(printf '%s\n' "$@" | sed -n "s/^${prefix}\([0-9][0-9.]*\)$/\1/p" | sort -V | tail -1)
  echo "${top:--}"
}

above_floor() {  # VERSION
  [ "$1" != "-" ] && [ "$(printf '%s\n%s\n' "$1" "$floor" | sort -V | tail -1)" != "$floor" ]
}

is_elf() {
  [ -f "$1" ] && [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]
}

problems=()
files=0
printf '%-36s %-8s %-9s %-8s %s\n' FILE GLIBC GLIBCXX CXXABI GCC
for path in "$bundle"/bin/* "$bundle"/lib/*; do
  is_elf "$path" || continue
  files=$((files + 1))
  name=${path#"$bundle"/}
  mapfile -t versions < <(needed_versions "$path")
  glibc=$(highest GLIBC_ "${versions[@]}")
  glibcxx=$(highest GLIBCXX_ "${versions[@]}")
  cxxabi=$(highest CXXABI_ "${versions[@]}")
  gcc=$(highest GCC_ "${versions[@]}")
  printf '%-36s %-8s %-9s %-8s %s\n' "$name" "$glibc" "$glibcxx" "$cxxabi" "$gcc"
  if above_floor "$glibc"; then problems+=("$name needs GLIBC_$glibc, above the floor $floor"); fi
  runtime=()
  [ "$glibcxx" = "-" ] || runtime+=("GLIBCXX_$glibcxx")
  [ "$cxxabi" = "-" ] || runtime+=("CXXABI_$cxxabi")
  [ "$gcc" = "-" ] || runtime+=("GCC_$gcc")
  if [ ${#runtime[@]} -gt 0 ]; then problems+=("$name needs the machine's C++ runtime: ${runtime[*]}"); fi
  if printf '%s\n' "${versions[@]}" | grep -qx 'GLIBC_PRIVATE'; then
    problems+=("$name needs GLIBC_PRIVATE, which no other glibc build has")
  fi
done

if [ "$files" -eq 0 ]; then
  echo "library_floor: no ELF file in $bundle/bin or $bundle/lib" >&2
  exit 1
fi
if [ ${#problems[@]} -gt 0 ]; then
  printf 'library_floor: FAIL: %s\n' "${problems[@]}"
  exit 1
fi
echo "library_floor: ok: $files files need glibc $floor or older and no C++ runtime"
