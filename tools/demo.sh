#!/usr/bin/env bash
# Shows the watcher turning a real crash into a dump, under Wine, in the build
# tree's own prefix.
#   demo.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
run="$build/wine-run.sh"
prefix=$(sed -n 's/^export WINEPREFIX="\(.*\)"$/\1/p' "$run")

if [ ! -d "$prefix/drive_c" ]; then
  echo "Preparing a Wine prefix in $prefix (once per build tree, about 15 s)..."
  "$run" --init
fi

echo "A stand-in application crashes with an access violation and starts the watcher."
set +e
"$run" "$build/bin/StandInApp.exe" normal demo "$build/bin/MaroventAppWatcher.exe"
code=$?
set -e
echo "The watcher exited with code $code."

folder="$prefix/drive_c/ProgramData/MaroventDumpFiles"
dump=$(ls -t "$folder"/MaroventTempFile*.dmp 2>/dev/null | head -n 1 || true)
if [ -z "$dump" ]; then
  echo "No dump was written." >&2
  exit 1
fi
echo "Dump: C:\\ProgramData\\MaroventDumpFiles\\$(basename "$dump")"
echo "      $dump ($(stat -c %s "$dump") bytes)"
export PYTHONPATH=/usr/lib/llvm-14/lib/python3.11/dist-packages
lldb-14 -b -c "$dump" -o "thread list" -o "bt" 2>&1 | sed -n '/thread list/,$p'
if [ -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
  echo "(This machine runs 32-bit code through qemu's emulator, where Wine reports the"
  echo " stand-in's write to address 0x10 as 0xC000001D, illegal instruction; on Windows"
  echo " it is 0xC0000005, access violation. The dump holds whatever the crash reported.)"
fi
echo "Open it yourself: lldb-14 -c \"$dump\" (or WinDbg / Visual Studio on Windows)."
