# Sourced by the Windows scripts: the cross build's folder and a Wine prefix inside it.
#   windows_build   the build folder (TESSARY_WINDOWS_BUILD, default build-windows)
#   configure_windows_build [cmake options]   sets up the dependencies and configures the build
#   start_wine / stop_wine    one Wine server for the whole run, created on first use
windows_build=${TESSARY_WINDOWS_BUILD:-build-windows}

configure_windows_build() {
  local prefix
  prefix=$(bash scripts/windows-deps.sh)
  cmake -S . -B "$windows_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DTESSARY_WINDOWS_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DTESSARY_TESTS=ON "$@" > /dev/null
}

start_wine() {
  # Debian's wine64 keeps its programs out of PATH.
  export PATH="/usr/lib/wine:$PATH"
  export WINEPREFIX="$PWD/$windows_build/wine" WINEARCH=win64 WINEDEBUG=-all
  # No .NET or browser engine: the prefix is made in seconds, and nothing asks to install them.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  wineserver -p || true  # status 2: the server already runs
  # Makes the prefix on first use and starts Wine's own services here. Started by the first test
  # program instead, they would hold its output pipe open after it ended, and ctest would wait.
  if [ -f "$WINEPREFIX/system.reg" ]; then wine64 wineboot; else wine64 wineboot -i; fi > /dev/null 2>&1
}

stop_wine() { wineserver -k 2> /dev/null || true; }
