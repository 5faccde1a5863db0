#!/bin/sh
# Runs the demo as the README gives it and checks what it shows a newcomer: the
# new dump's name, and the crashed thread's frame in the sample named by function
# and source line, called from main (the symbols beside the sample reach the
# debugger).
#   demo-check.sh DEMO_SCRIPT BUILD_DIR
out=$(bash "$1" "$2" 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" -eq 0 ] || { echo "FAIL: the demo exited with $status"; exit 1; }
printf '%s\n' "$out" | grep -qE 'Windows path: C:.ProgramData.MaroventDumpFiles.MaroventTempFile[0-9]+[.]dmp' ||
  { echo "FAIL: the demo names no dump"; exit 1; }
printf '%s\n' "$out" | grep -qE 'frame #0: .*CrashSample.exe`.*WriteNowhere.* at CrashSample.cpp:[0-9]+' ||
  { echo "FAIL: the crashed frame has no function name and source line"; exit 1; }
# And its caller: a backtrace that stops after the first frame (x64 unwinding
# without the image's unwind data) would still show frame 0.
printf '%s\n' "$out" | grep -qE 'frame #1: .*CrashSample.exe`main.* at CrashSample.cpp:[0-9]+' ||
  { echo "FAIL: the crashed frame's caller is not main"; exit 1; }
# The tool's line with the sample's symbol file: the function and line a crash
# server shows, and the write (under qemu the fault arrives as an illegal
# instruction, without the access).
printf '%s\n' "$out" | grep -A2 'What a crash server shows' |
  grep -qE '(write to 0x10  )?\(anonymous namespace\)::WriteNowhere\(\) at CrashSample.cpp:[0-9]+' ||
  { echo "FAIL: the tool does not name the crashed function and line with the symbol file"; exit 1; }
# The example in docs/symbols.md is what the demo prints: each of its frames'
# function and source line (addresses and arguments left aside).
docs="$(dirname "$1")/../docs/symbols.md"
frames=$(grep -E '^ +\*? *frame #[01]: ' "$docs")
[ "$(printf '%s\n' "$frames" | grep -c .)" -eq 2 ] || { echo "FAIL: docs/symbols.md shows no two frames"; exit 1; }
printf '%s\n' "$frames" | while read -r line; do
  frame=$(printf '%s\n' "$line" | sed 's/.*frame #\([01]\):.*/\1/')
  # The function without its arguments' values, and the source line and column.
  function=$(printf '%s\n' "$line" | sed 's/.*`\(.*\) at CrashSample.cpp:.*/\1/; s/([^()]*)$//')
  where=$(printf '%s\n' "$line" | sed 's/.* at \(CrashSample.cpp:[0-9:]*\)$/\1/')
  printf '%s\n' "$out" | grep -F "frame #$frame: " | grep -F "\`$function" | grep -qF " at $where" ||
    { echo "FAIL: docs/symbols.md's frame #$frame ($function at $where) is not what the demo prints"; exit 1; }
done || exit 1
echo "the demo shows the dump and the crashed function with its source line"

