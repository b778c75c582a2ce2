#!/usr/bin/env bash
# Cross-builds the libraries the Windows (mingw-w64) build links, as static
# archives, from Debian 12's own packages, into a prefix outside the clone:
#
#   ${TESSARY_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/tessary/windows-deps}/<key>
#
# The key follows the Debian source versions, the cross compiler, the
# toolchain file and this script, so a second run builds nothing. Progress
# goes to stderr; the prefix is the last line of stdout:
#
#   prefix=$(bash scripts/windows-deps.sh)
#   cmake -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DTESSARY_WINDOWS_DEPS_PREFIX="$prefix"
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
toolchain=$(cd "$here/../cmake" && pwd)/mingw-w64.cmake
triplet=x86_64-w64-mingw32
sysroot=/usr/$triplet
jobs=2 # the build machines are shared

cache_root=${TESSARY_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/tessary/windows-deps}
src_cache=$cache_root/sources

# Debian source packages built here; googletest comes from /usr/src/googletest.
sources=(openssl curl pugixml re2 cpp-httplib)

packages=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 libz-mingw-w64-dev
  dpkg-dev xz-utils patch make perl cmake ninja-build pkg-config
  python3 python3-six unicode-data
  googletest libboost-dev rapidjson-dev
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

log() { echo "windows-deps: $*"; }

apt_updated=0
apt_update() {
  ((apt_updated)) && return 0
  $sudo apt-get update -qq
  apt_updated=1
}

ensure_packages() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  log "installing ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# apt-get source needs deb-src entries; the Debian image ships "Types: deb" only.
ensure_deb_src() {
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  apt-get indextargets --format '$(CREATED_BY) $(RELEASE)' | grep -qx "Sources $codename" && return 0
  local debian=/etc/apt/sources.list.d/debian.sources
  if [ -f "$debian" ]; then
    log "adding /etc/apt/sources.list.d/tessary-deb-src.sources"
    sed 's/^Types:.*/Types: deb-src/' "$debian" |
      $sudo tee /etc/apt/sources.list.d/tessary-deb-src.sources >/dev/null
  else
    log "adding /etc/apt/sources.list.d/tessary-deb-src.list"
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list |
      $sudo tee /etc/apt/sources.list.d/tessary-deb-src.list >/dev/null
  fi
  apt_updated=0
  apt_update
}

# Source versions apt knows of for a package, newest first.
source_versions() {
  local versions v sorted=() i
  versions=$(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  for v in $versions; do
    i=${#sorted[@]}
    while ((i > 0)) && dpkg --compare-versions "$v" gt "${sorted[i - 1]}"; do
      sorted[i]=${sorted[i - 1]}
      i=$((i - 1))
    done
    sorted[i]=$v
  done
  printf '%s\n' "${sorted[@]}"
}

# Downloads one source package version into the source cache, which keeps
# every downloaded version: a .dsc there means all its files are there too.
fetch_source() { # package version
  local name=${1}_${2#*:}.dsc tmp
  [ -f "$src_cache/$name" ] && return 0
  tmp=$(mktemp -d "$src_cache/.fetch.XXXXXX")
  local sandbox=()
  # As root apt cannot hand the download to its _apt user in a private temp dir.
  [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
  if (cd "$tmp" && apt-get source -qq --download-only "${sandbox[@]}" "$1=$2") &&
    [ -f "$tmp/$name" ]; then
    find "$tmp" -maxdepth 1 -type f ! -name '*.dsc' -exec mv -f {} "$src_cache/" \;
    mv -f "$tmp/$name" "$src_cache/"
  fi
  rm -rf "$tmp"
  [ -f "$src_cache/$name" ]
}

# Picks the newest version of each source package that is in the cache or can
# be downloaded; a mirror may list a security update before it serves it.
declare -A dsc=()
resolve_sources() {
  mkdir -p "$src_cache"
  rm -rf "$src_cache"/.fetch.* # left by an interrupted run
  local p v versions
  for p in "${sources[@]}"; do
    versions=$(source_versions "$p")
    if [ -z "$versions" ]; then
      apt_update
      versions=$(source_versions "$p")
    fi
    dsc[$p]=""
    for v in $versions; do
      if fetch_source "$p" "$v"; then
        dsc[$p]=${p}_${v#*:}.dsc
        break
      fi
      log "could not download $p $v; trying an older version"
    done
    [ -n "${dsc[$p]}" ] || { log "no downloadable Debian source package $p"; exit 1; }
  done
}

# What the prefix is built from; its hash names the prefix.
manifest() {
  local p
  for p in "${sources[@]}"; do echo "source ${dsc[$p]}"; done
  for p in g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 \
    libz-mingw-w64-dev unicode-data googletest libboost-dev rapidjson-dev; do
    echo "package $p $(dpkg-query -W -f='${Version}' "$p")"
  done
  echo "compiler $("$triplet-g++-posix" --version | head -n 1)"
  echo "script $(sha256sum <"$self" | cut -c1-64)"
  echo "toolchain $(sha256sum <"$toolchain" | cut -c1-64)"
}

# Runs one build step with its output in a log, shown only when it fails.
# The step runs in a subshell with errexit of its own: a failing command
# inside it must end the step, which `if ! (step)` would not do.
timings=()
step() {
  local name=$1 rc real user sys TIMEFORMAT='%R %U %S'
  shift
  log "building $name"
  set +e
  { time { (set -e && "$@") >"$work/$name.log" 2>&1; }; } 2>"$work/$name.time"
  rc=$?
  set -e
  if ((rc)); then
    tail -n 60 "$work/$name.log"
    log "$name failed; the lines above end its log"
    exit "$rc"
  fi
  read -r real user sys <"$work/$name.time"
  local line
  line=$(awk -v r="$real" -v u="$user" -v s="$sys" 'BEGIN { printf "%.0fs wall, %.0fs cpu", r, u + s }')
  timings+=("$name $line")
  log "$name took $line"
}

unpack_sources() {
  mkdir -p "$work/src"
  local p
  for p in "${sources[@]}"; do
    dpkg-source -x "$src_cache/${dsc[$p]}" "$work/src/$p"
  done
}

cmake_build() { # name source-dir [cmake options...]
  local name=$1 src=$2
  shift 2
  cmake -G Ninja -S "$src" -B "$work/build/$name" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTESSARY_WINDOWS_DEPS_PREFIX="$partial" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$partial" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$work/build/$name" -j "$jobs"
  cmake --install "$work/build/$name"
}

# Only libcrypto: the agent signs and verifies with Ed25519 and hashes with
# SHA-256; TLS on Windows is Schannel's, through curl. The files are installed
# by hand, so --prefix only names the final prefix in libcrypto.pc.
# libcrypto reads openssl.cnf from OPENSSLDIR when it starts, so that has to
# be a Windows directory only administrators can write: OpenSSL's own Windows
# default. Configure would take "C:/..." for a path relative to the prefix,
# so the directories are given to make instead.
build_openssl() {
  cd "$work/src/openssl"
  CC=gcc-posix CXX=g++-posix ./Configure mingw64 \
    no-shared no-tests no-module no-engine no-dso \
    --cross-compile-prefix="$triplet-" --prefix="$prefix" --libdir=lib
  local ssldir="C:/Program Files/Common Files/SSL"
  local dirs=("OPENSSLDIR=$ssldir" "ENGINESDIR=$ssldir/engines-3" "MODULESDIR=$ssldir/ossl-modules")
  make -j"$jobs" "${dirs[@]}" build_generated
  make -j"$jobs" "${dirs[@]}" libcrypto.a libcrypto.pc
  install -d "$partial/include/openssl" "$partial/lib/pkgconfig"
  install -m 644 include/openssl/*.h "$partial/include/openssl/"
  install -m 644 libcrypto.a "$partial/lib/"
  install -m 644 libcrypto.pc "$partial/lib/pkgconfig/"
}

# Debian's mingw zlib puts libz.dll.a beside libz.a, and find_library (so
# pkg_check_modules too) takes the import library first, which would tie the
# .exe to zlib1.dll. A copy of the static archive in the prefix is found first.
install_zlib() {
  install -m 644 "$sysroot/lib/libz.a" "$partial/lib/"
  install -m 644 "$sysroot/include/zlib.h" "$sysroot/include/zconf.h" "$partial/include/"
  write_pc zlib "$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev | sed 's/[+-].*//')" "-lz" ""
}

build_curl() {
  cmake_build curl "$work/src/curl" \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=ON -DCURL_USE_LIBPSL=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$partial/include" -DZLIB_LIBRARY="$partial/lib/libz.a"
}

build_pugixml() {
  cmake_build pugixml "$work/src/pugixml" -DPUGIXML_BUILD_TESTS=OFF
}

# Debian strips re2's generated Unicode tables from its source and rebuilds
# them from the unicode-data package; so do we.
build_re2() {
  make -C "$work/src/re2" REBUILD_TABLES=1 \
    re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc
  cmake_build re2 "$work/src/re2" -DRE2_BUILD_TESTING=OFF
}

# Debian's googletest package ships its sources. On MinGW its CMake skips
# pthreads whatever gtest_disable_pthreads says and uses Win32 locks, which
# keeps gtest thread-safe (GTEST_HAS_PTHREAD=0 in the exported flags).
build_googletest() {
  cmake_build googletest /usr/src/googletest \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
}

# Header-only pieces. Debian's /usr/include/httplib.h declares only; its
# definitions live in libcpp-httplib.so. The source package carries the
# upstream single header, which is what a Windows build can use.
install_headers() {
  install -d "$partial/include"
  install -m 644 "$work/src/cpp-httplib/httplib.h" "$partial/include/"
  cp -r /usr/include/rapidjson "$partial/include/"
  # Boost is header-only here and large; link rather than copy, so that
  # /usr/include as a whole never reaches the mingw include path.
  ln -s /usr/include/boost "$partial/include/boost"
  local version
  version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$partial/include/httplib.h")
  write_pc cpp-httplib "$version" "-lws2_32" ""
  write_pc RapidJSON "$(dpkg-query -W -f='${Version}' rapidjson-dev | sed 's/[+-].*//')" "" ""
}

write_pc() { # name version libs cflags
  local libs=$3 cflags="-I\${includedir}${4:+ $4}"
  [ -z "$libs" ] || libs="-L\${libdir} $libs"
  cat >"$partial/lib/pkgconfig/$1.pc" <<EOF
prefix=$partial
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: $1
Description: $1 for the mingw-w64 build
Version: $2
Libs: $libs
Cflags: $cflags
EOF
}

# Every library in the prefix is static, so what a static link needs belongs
# in Libs: pkg_check_modules' imported targets read only --libs.
finish_pkgconfig() {
  [ -f "$partial/lib/pkgconfig/re2.pc" ] ||
    write_pc re2 "$(echo "${dsc[re2]}" | sed 's/^re2_\([0-9]*\).*/\1/')" "-lre2" ""
  local pc
  for pc in "$partial"/lib/pkgconfig/*.pc; do
    perl -0pi -e '
      if (/^Libs\.private:[ \t]*(.*?)[ \t]*$/m) {
        my $private = $1;
        s/^Libs\.private:.*\n//m;
        s/^(Libs:.*?)[ \t]*$/$1 $private/m if length $private;
      }' "$pc"
  done
  # curl 7.88 writes the compiler's own libraries (-lmingw32 -lgcc ...) and
  # the full path of libz.a into libcurl.pc; its CMake export names just the
  # system libraries it links.
  local curl_libs
  curl_libs=$(grep -o 'LINK_ONLY:[^>]*' "$partial/lib/cmake/CURL/CURLTargets.cmake" |
    cut -d: -f2- | sed 's/^ZLIB::ZLIB$/z/; s/^/-l/' | tr '\n' ' ')
  [ -n "$curl_libs" ] || { log "no link libraries in curl's CMake export"; exit 1; }
  sed -i "s/^Libs:.*/Libs: -L\${libdir} -lcurl ${curl_libs% }/" "$partial/lib/pkgconfig/libcurl.pc"
  grep -q CURL_STATICLIB "$partial/lib/pkgconfig/libcurl.pc" ||
    sed -i 's/^Cflags:.*/& -DCURL_STATICLIB/' "$partial/lib/pkgconfig/libcurl.pc"
}

# Installed files name the .partial directory; point them at the final one.
relocate() {
  { grep -rlIF -- "$partial" "$partial" || true; } | while IFS= read -r f; do
    FROM=$partial TO=$prefix perl -pi -e 's/\Q$ENV{FROM}\E/$ENV{TO}/g' "$f"
  done
}

main() {
  exec 3>&1 1>&2 # everything but the final prefix line goes to stderr
  ensure_packages
  ensure_deb_src

  mkdir -p "$cache_root"
  exec 9>"$cache_root/.lock"
  flock 9 # runs share the source cache and may build the same prefix

  resolve_sources
  local inputs key
  inputs=$(manifest)
  key=mingw-gcc$("$triplet-gcc-posix" -dumpversion)-$(echo "$inputs" | sha256sum | cut -c1-16)
  prefix=$cache_root/$key
  partial=$prefix.partial
  if [ -d "$prefix" ]; then
    log "up to date"
    echo "$prefix" >&3
    return
  fi

  work=$(mktemp -d "${TMPDIR:-/tmp}/tessary-windows-deps.XXXXXX")
  trap 'rm -rf "$work" "$partial"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  rm -rf "$partial"
  mkdir -p "$partial/include" "$partial/lib/pkgconfig"

  step sources unpack_sources
  step openssl build_openssl
  step zlib install_zlib
  step curl build_curl
  step pugixml build_pugixml
  step re2 build_re2
  step googletest build_googletest
  step headers install_headers
  finish_pkgconfig
  relocate
  { echo "$inputs"; printf 'built %s\n' "${timings[@]}"; } >"$partial/tessary-windows-deps.txt"

  mv "$partial" "$prefix"
  log "built $prefix ($(du -sh "$prefix" | cut -f1))"
  echo "$prefix" >&3
}

[[ "${BASH_SOURCE[0]}" != "$0" ]] || main "$@"
