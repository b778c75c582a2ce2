#!/usr/bin/env bash
# Passes when the Windows program given imports only DLLs that ship with Windows (no C++ runtime,
# pthread, zlib, curl or OpenSSL DLLs that would have to travel beside it).
#   bash tests/windows/system_imports.sh PROGRAM.exe
set -euo pipefail
system_dlls="kernel32 msvcrt user32 advapi32 ws2_32 mswsock bcrypt crypt32 normaliz secur32 shell32 ole32 gdi32 winmm"
imports=$(x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sed 's/\.dll$//')
[ -n "$imports" ] || { echo "no imports read from $1" >&2; exit 1; }
status=0
for dll in $imports; do
  if [[ " $system_dlls " != *" $dll "* ]]; then
    echo "$1 imports $dll.dll, which Windows does not ship" >&2
    status=1
  fi
done
echo "imports: $(echo $imports)"
exit $status
