#!/bin/sh
# Opens a dump in LLDB and checks that it shows the crashed thread stopped by the
# crash's exception. The test that wrote the dump leaves both beside it.
#   lldb-check.sh LLDB DUMP [FACTS]   (FACTS defaults to DUMP with .txt for .dmp)
lldb=$1
dump=$2
facts=${3:-"${dump%.dmp}.txt"}
[ -f "$dump" ] && [ -f "$facts" ] || { echo "missing $dump or $facts"; exit 1; }
thread=$(tr -d "\r" < "$facts" | sed -n "s/^thread //p")
code=$(tr -d "\r" < "$facts" | sed -n "s/^code //p")
# Debian's LLDB 14 looks for its Python package here; without it, it prints errors.
PYTHONPATH=/usr/lib/llvm-14/lib/python3.11/dist-packages${PYTHONPATH:+:$PYTHONPATH}
export PYTHONPATH
out=$("$lldb" -b -c "$dump" -o "thread list" -o "bt" 2>&1)
printf '%s\n' "$out"
# LLDB pads the id with zeros: "tid = 0x0154".
printf '%s\n' "$out" | grep -qiE "tid = 0x0*${thread#0x}[^0-9a-f]" || { echo "FAIL: thread $thread not listed"; exit 1; }
printf '%s\n' "$out" | grep -qi "exception $code" || { echo "FAIL: exception $code not shown"; exit 1; }
echo "lldb shows thread $thread stopped by exception $code"
