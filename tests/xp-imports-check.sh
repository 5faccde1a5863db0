#!/bin/sh
# Every function that an image imports must exist on 32-bit Windows XP SP3, which
# the image's header names as its minimum (5.01): Windows refuses to start a program
# with even one import it cannot resolve.
#   xp-imports-check.sh CC OBJDUMP IMAGE...
#
# What XP exports is taken from the Windows SDK headers of the toolchain, read as a
# program built for XP reads them (_WIN32_WINNT 0x0501, NTDDI XP SP3, msvcrt 7.0):
# the headers declare each function only from the Windows version that introduced
# it, which is how they keep XP programs from calling newer ones. That source is
# checked below (it must hide GetTickCount64 and GetFinalPathNameByHandleW, which
# arrived with Vista), and corrected in the two places where it is known to be wrong:
# - MinGW's headers declare a few newer functions with no version guard at all.
#   Those known to be missing on 32-bit XP are listed in TooEarly.
# - The run time's start-up code imports a few msvcrt.dll entries that no public
#   header declares. msvcrt.dll has exported each of them since Visual C++ 6, long
#   before XP; they are listed in StartUp.
# With --windows-7 first, the floor is Windows 7 instead (the 64-bit images).
floor="Windows XP SP3"
defines="-D_WIN32_WINNT=0x0501 -DWINVER=0x0501 -DNTDDI_VERSION=0x05010300 -D_WIN32_IE=0x0603 -D__MSVCRT_VERSION__=0x0700"
older="GetTickCount64 GetFinalPathNameByHandleW CompareStringOrdinal SetFileInformationByHandle"
if [ "$1" = "--windows-7" ]; then
  shift
  floor="Windows 7"
  defines="-D_WIN32_WINNT=0x0601 -DWINVER=0x0601 -DNTDDI_VERSION=0x06010000 -D_WIN32_IE=0x0800 -D__MSVCRT_VERSION__=0x0700"
  older="CreateFile2 GetCurrentThreadStackLimits SetThreadInformation"
  TooEarly=""
  newer="GetTickCount64 GetFinalPathNameByHandleW"
  # The 64-bit start-up code reads these msvcrt.dll variables directly (the 32-bit
  # one through their __p__ functions); every x64 msvcrt.dll exports them.
  startup64="_acmdln _commode _fmode"
fi
cc=$1
objdump=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

TooEarly=${TooEarly-"SetThreadStackGuarantee CreateRemoteThreadEx GetThreadId GetCurrentProcessorNumber"}
StartUp="__getmainargs __initenv __mb_cur_max __p__acmdln __p__commode __p__fmode __set_app_type
         __setusermatherr _amsg_exit _cexit _initterm _iob _lock _onexit _unlock"

cat > "$work/xp.c" <<'HEADERS'
#include <windows.h>
#include <dbghelp.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <locale.h>
#include <errno.h>
#include <io.h>
#include <process.h>
#include <setjmp.h>
#include <wchar.h>
#include <time.h>
#include <math.h>
HEADERS
# shellcheck disable=SC2086
"$cc" -E -P $defines "$work/xp.c" -o "$work/xp.i" || { echo "FAIL: cannot read the SDK headers"; exit 1; }
# Every name the XP view of the headers declares or mentions.
grep -ohE '\b[A-Za-z_][A-Za-z0-9_]*\b' "$work/xp.i" | sort -u > "$work/declared"
for name in $TooEarly; do
  grep -vx "$name" "$work/declared" > "$work/kept" && mv "$work/kept" "$work/declared"
done
printf '%s\n' $StartUp ${startup64:-} >> "$work/declared"

# The source must tell old from new, or the check proves nothing.
for name in $older; do
  ! grep -qx "$name" "$work/declared" || { echo "FAIL: the $floor view of the headers declares $name"; exit 1; }
done
for name in CreateFileA MiniDumpWriteDump GetProcessId OpenProcess $newer; do
  grep -qx "$name" "$work/declared" || { echo "FAIL: the $floor view of the headers lacks $name"; exit 1; }
done

status=0
for image in "$@"; do
  # objdump -p lists each DLL's imports as "hint name" lines after "DLL Name:".
  "$objdump" -p "$image" | awk '
    /DLL Name:/ { dll = $3; next }
    /^$/ { dll = "" }
    dll != "" && /^\t[0-9a-f]+\t *[0-9]+ +[A-Za-z_]/ { print dll, $3 }' > "$work/imports"
  [ -s "$work/imports" ] || { echo "FAIL: no imports read from $image"; exit 1; }
  count=$(wc -l < "$work/imports")
  missing=0
  while read -r dll name; do
    if ! grep -qx "$name" "$work/declared"; then
      echo "FAIL: $(basename "$image") imports $dll!$name, which $floor does not export"
      missing=1
    fi
  done < "$work/imports"
  if [ "$missing" -eq 0 ]; then
    echo "$(basename "$image"): all $count imports exist on $floor"
  else
    status=1
  fi
done
exit $status
