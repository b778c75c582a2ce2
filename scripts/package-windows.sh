#!/usr/bin/env bash
# Writes dist/zelk-tessary-<version>-windows-x64.zip: the statically linked zelk-tessary.exe,
# which imports only DLLs that ship with Windows, and a README for Windows users.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/windows-env.sh

[ -f "$windows_build/CMakeCache.txt" ] || configure_windows_build
cmake --build "$windows_build" -j "$(nproc)" --target zelk-tessary
version=$(sed -n 's/^project(tessary VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=zelk-tessary-$version-windows-x64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$name"
x86_64-w64-mingw32-strip -o "$stage/$name/zelk-tessary.exe" "$windows_build/zelk-tessary.exe"
sed 's/$/\r/' scripts/windows-readme.txt > "$stage/$name/README.txt"
mkdir -p dist
rm -f "dist/$name.zip"
(cd "$stage" && cmake -E tar cf "$OLDPWD/dist/$name.zip" --format=zip "$name")
echo "dist/$name.zip ($(stat -c %s "dist/$name.zip") bytes; zelk-tessary.exe $(stat -c %s "$stage/$name/zelk-tessary.exe") bytes)"
