#!/usr/bin/env bash
# Shows the watcher turning a real crash into a dump: a sample application that
# uses the crash hand-off library crashes, under Wine in the build tree's own prefix.
#   demo.sh BUILD_DIR [KIND]
# KIND: access-violation (default), stack-overflow, divide-by-zero,
#       illegal-instruction, abort, uncaught-exception, pure-virtual
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
kind=${2:-access-violation}
run="$build/wine-run.sh"
prefix=$("$run" --prefix)
folder="$prefix/drive_c/ProgramData/MaroventDumpFiles"

# The new dump is the one written after this mark: its number may be one that the
# sample's own pruning of older dumps freed just before.
mark=$(mktemp)
started_server=0
cleanup() {
  rm -f "$mark"
  # A wine server that this script started was started to stay; it is ours to end.
  [ "$started_server" -eq 0 ] || "$run" --shutdown
}
trap cleanup EXIT

if [ ! -d "$prefix/drive_c" ]; then
  echo "Preparing a Wine prefix in $prefix (once per build tree, about 15 s)..."
  # A copy of the one that the tests made, where they ran; a new one otherwise.
  "$run" --clone
  started_server=1
fi
sleep 1
echo "== The sample application (CrashSample.exe) installs the crash hand-off and crashes: $kind"
set +e
"$run" "$build/bin/CrashSample.exe" "$kind"
set -e

dump=$(find "$folder" -maxdepth 1 -name 'MaroventTempFile*.dmp' -newer "$mark" -printf '%T@ %p\n' 2>/dev/null |
  sort -n | tail -n 1 | cut -d' ' -f2-)
if [ -z "$dump" ]; then
  echo "No dump was written." >&2
  exit 1
fi

export PYTHONPATH=/usr/lib/llvm-14/lib/python3.11/dist-packages
# The sample's debug information lies beside it (CrashSample.exe.debug): with it
# LLDB names each function of the sample and its source line.
symbols="$build/bin/CrashSample.exe.debug"
# The sample's image and the prefix's system libraries too: LLDB unwinds x64
# frames with each image's own unwind data (through the run time's abort(), say).
images="$build/bin $prefix/drive_c/windows/system32"
lldb_with_symbols() {
  lldb-14 -b -O "settings set target.exec-search-paths $images" -c "$dump" -o "target symbols add $symbols" "$@" 2>&1
}
threads=$(lldb_with_symbols -o "thread list")
stopped=$(printf '%s\n' "$threads" | grep -m1 '^\* thread' || true)
code=$(printf '%s\n' "$stopped" | sed -n 's/.*Exception \(0x[0-9a-fA-F]*\).*/\1/p')
case "$code" in
  0xc0000005) name="access violation" ;;
  0xc00000fd) name="stack overflow" ;;
  0xc0000094) name="integer divide by zero" ;;
  0xc0000090) name="floating-point invalid operation" ;;
  0xc000001d) name="illegal instruction" ;;
  0xe0a00001) name="abort() (hand-off library)" ;;
  0xe0a00002) name="std::terminate, e.g. an uncaught C++ exception (hand-off library)" ;;
  0xe0a00003) name="pure virtual call (hand-off library)" ;;
  *) name="unknown" ;;
esac
where=$(printf '%s\n' "$stopped" | sed -n 's/^\* thread #[0-9]*: tid = \(0x[0-9a-f]*\), \(0x[0-9a-f]*\) \(.*\), stop reason.*/thread \1, at \2 in \3/p')

echo
echo "== The watcher wrote a dump"
echo "Windows path: C:\\ProgramData\\MaroventDumpFiles\\$(basename "$dump")"
echo "Host path:    $dump"
echo "Size:         $(stat -c %s "$dump") bytes"
echo "Exception:    $code ($name)"
echo "Crashed:      $where"
if [ -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
  echo "(This machine runs 32-bit code through qemu, where Wine reports processor faults"
  echo " as illegal instructions; on Windows each has its own code.)"
fi
echo
echo "== Backtrace of the crashed thread (LLDB, with the sample's symbols)"
lldb_with_symbols -o "bt" | sed -n '/^\* thread/,$p'
echo
# What a crash server shows once it has the sample's symbol file: the build wrote
# it beside the sample (marovent_add_crash_symbols, with MaroventDumpSyms). Laid
# out as servers keep them, <pdb name>/<debug id>/<name>.sym.
sym="$build/bin/CrashSample.sym"
if [ -f "$sym" ]; then
  read -r _ _ _ id pdb < "$sym"
  layout="$build/demo-symbols"
  rm -rf "$layout"
  mkdir -p "$layout/$pdb/$id"
  cp "$sym" "$layout/$pdb/$id/"
  echo "== What a crash server shows with the sample's symbol file ($pdb, id $id)"
  # The row that names the fields, then the newest dump.
  "$run" "$build/bin/MaroventDumpInfo.exe" --symbols "Z:$(printf '%s' "$layout" | tr / '\\\\')" | head -n 2
  echo "(Upload $sym to the crash server as docs/symbols.md shows: it names each frame of an"
  echo " uploaded crash as above.)"
else
  echo "(No symbol file beside the sample: MaroventDumpSyms was not found when it was built.)"
fi
echo
echo "Open the dump in a debugger:"
echo "  PYTHONPATH=$PYTHONPATH lldb-14 -O \"settings set target.exec-search-paths $images\" -c \"$dump\" -o \"target symbols add $symbols\""
echo
echo "Read on: README.md, \"Quick start\" and \"The calls\" (each call, with what its failure"
echo "says), then docs/uploads.md (sending dumps to the team) and docs/symbols.md."
