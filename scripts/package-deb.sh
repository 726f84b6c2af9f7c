#!/usr/bin/env bash
# Builds the Debian package into dist/ (kestrova_<version>_<arch>.deb), then checks it with
# packaging/linux/check-deb.sh unless --no-check is given.
#   scripts/package-deb.sh [--no-check] [build folder]
# Without a build folder it builds in build-deb/ without tests and benchmarks; cpack builds
# every target of the folder it packs, so the test command passes its own, already built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check=1
if [ "${1:-}" = "--no-check" ]; then check=0; shift; fi
options=()
if [ -n "${1:-}" ]; then
  build=$(realpath -m "$1")
else
  build="$root/build-deb"
  options=(-DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_BUILD_BENCH=OFF)
fi
dist="$root/dist"

"$root/scripts/deps.sh" --package
# The package's tools/7zz link must name the 7zip package's program, whatever else is on PATH.
cmake -S "$root" -B "$build" -G Ninja -DKESTROVA_SYSTEM_7ZZ=/usr/bin/7zz "${options[@]}"
cmake --build "$build" -j"$(nproc)"

staging="$build/cpack"
rm -rf "$staging"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$staging"
mkdir -p "$dist"
rm -f "$dist"/kestrova_*.deb
mv "$staging"/kestrova_*.deb "$dist/"
rm -rf "$staging"
package=$(ls "$dist"/kestrova_*.deb)
echo "package-deb: wrote $package"

if [ "$check" = 1 ]; then
  "$root/packaging/linux/check-deb.sh" "$package"
fi
