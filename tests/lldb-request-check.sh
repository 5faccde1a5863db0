#!/bin/sh
# Opens a requested dump in LLDB with the dumped program's symbols and checks that the
# thread it names stands in the function that asked for the dump, at the line of
# the call.
#   lldb-request-check.sh LLDB DUMP SYMBOLS SOURCE
lldb=$1
dump=$2
symbols=$3
source=$4
# The dumped program and its source file, as LLDB names them.
program=$(basename "$symbols" .debug)
source_name=$(basename "$source")
[ -f "$dump" ] && [ -f "$symbols" ] || { echo "missing $dump or $symbols"; exit 1; }
line=$(grep -n 'MaroventWriteDump();' "$source" | head -n 1 | cut -d: -f1)
[ -n "$line" ] || { echo "FAIL: no call of MaroventWriteDump in $source"; exit 1; }
# Debian's LLDB 14 looks for its Python package here; without it, it prints errors.
PYTHONPATH=/usr/lib/llvm-14/lib/python3.11/dist-packages${PYTHONPATH:+:$PYTHONPATH}
export PYTHONPATH
# The program's image lies beside its symbols: LLDB unwinds x64 frames with the
# image's own unwind data, which the symbols file leaves out (without it, x64
# backtraces stop after the first frame).
images=$(cd "$(dirname "$symbols")" && pwd)
out=$("$lldb" -b -O "settings set target.exec-search-paths $images" -c "$dump" -o "target symbols add $symbols" \
  -o "bt" 2>&1)
printf '%s\n' "$out"
printf '%s\n' "$out" | grep -qE "frame #0: .*$program\`.*DumpOnRequest.* at $source_name:$line" ||
  { echo "FAIL: frame #0 is not DumpOnRequest at $source_name:$line"; exit 1; }
# The caller's caller too: a stack pointer off by a slot still shows frame 0 from
# the instruction pointer, but loses the way back to main.
printf '%s\n' "$out" | grep -qE "frame #1: .*$program\`main" ||
  { echo "FAIL: frame #1 is not main"; exit 1; }
echo "lldb shows the requested dump stopped in DumpOnRequest at $source_name:$line, called from main"
