# Toolchain for the Windows build: Debian's mingw-w64 cross compiler (posix
# thread model, so std::thread and std::mutex work) and the static
# dependencies built by scripts/windows-deps.sh.
#
#   prefix=$(bash scripts/windows-deps.sh)
#   cmake -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DTESSARY_WINDOWS_DEPS_PREFIX="$prefix"
#
# The prefix may also come from the environment variable of the same name.
# Test executables run under wine64 through CMAKE_CROSSCOMPILING_EMULATOR.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_tessary_triplet x86_64-w64-mingw32)
set(_tessary_sysroot /usr/${_tessary_triplet})

set(CMAKE_C_COMPILER ${_tessary_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_tessary_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_tessary_triplet}-windres)

# The prefix is read here and again in every try_compile project, which sees
# the environment but not the cache of the outer project.
if(NOT TESSARY_WINDOWS_DEPS_PREFIX AND DEFINED ENV{TESSARY_WINDOWS_DEPS_PREFIX})
  set(TESSARY_WINDOWS_DEPS_PREFIX "$ENV{TESSARY_WINDOWS_DEPS_PREFIX}")
endif()
set(TESSARY_WINDOWS_DEPS_PREFIX "${TESSARY_WINDOWS_DEPS_PREFIX}" CACHE PATH
  "Prefix printed by scripts/windows-deps.sh")
if(TESSARY_WINDOWS_DEPS_PREFIX)
  set(ENV{TESSARY_WINDOWS_DEPS_PREFIX} "${TESSARY_WINDOWS_DEPS_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSARY_WINDOWS_DEPS_PREFIX)

# Libraries, headers and packages come only from the mingw sysroot and the
# deps prefix; programs (wine64, pkg-config, python) from the build host.
set(CMAKE_FIND_ROOT_PATH ${_tessary_sysroot})
if(TESSARY_WINDOWS_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${TESSARY_WINDOWS_DEPS_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the deps prefix and the mingw sysroot, never /usr/lib.
set(_tessary_pc_dirs ${_tessary_sysroot}/lib/pkgconfig)
if(TESSARY_WINDOWS_DEPS_PREFIX)
  list(PREPEND _tessary_pc_dirs "${TESSARY_WINDOWS_DEPS_PREFIX}/lib/pkgconfig")
endif()
string(REPLACE ";" ":" _tessary_pc_dirs "${_tessary_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_tessary_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Everything in the prefix is a static archive; FindOpenSSL then adds the
# Windows system libraries libcrypto needs. FindZLIB (curl's CMake package
# asks for it) would otherwise take libz.dll.a and with it zlib1.dll.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

# One self-contained .exe: no libstdc++, libgcc or libwinpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

find_program(TESSARY_WINE64 NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TESSARY_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TESSARY_WINE64}")
endif()
