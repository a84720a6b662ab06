#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and builds the example host
# against that copy twice: with pkg-config, and as a CMake project using
# find_package(vemo). Both binaries then run on a small demo bundle.
# Usage: scripts/install_check.sh [build directory, default build]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
pc_dir=$(dirname "$(find "$prefix" -name vemo.pc -print -quit)")
libdir=$(realpath "$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=libdir vemo)")
echo "installed into $prefix:"
(cd "$prefix" && find . -type f | sort | sed 's/^/  /')

# pkg-config
# shellcheck disable=SC2046
gcc -std=c11 -Wall -Wextra -Werror examples/*.c -o "$work/example-pkgconfig" \
  $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs vemo)

# find_package(vemo)
cmake -S examples -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null

"$build/tools/make_demo_bundle" --small "$work/bundle" >/dev/null
for exe in "$work/example-pkgconfig" "$work/cmake-build/vemo_example"; do
  out=$(LD_LIBRARY_PATH=$libdir "$exe" "$work/bundle")
  # The library must come from the installed copy, not the build tree.
  used=$(LD_LIBRARY_PATH=$libdir ldd "$exe" | awk '$1 == "libvemo.so" { print $3 }')
  if [ "$(realpath "$used")" != "$libdir/libvemo.so" ]; then
    echo "install check: $exe uses '$used', not $libdir/libvemo.so" >&2
    exit 1
  fi
  grep -q '"success":true' <<<"$out" && grep -q 'Done: the model is freed.' <<<"$out" || {
    echo "install check: unexpected output from $exe:" >&2
    echo "$out" >&2
    exit 1
  }
  echo "ok: $(basename "$exe") built against the installed copy runs"
done
