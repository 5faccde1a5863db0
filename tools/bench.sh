#!/usr/bin/env bash
# Runs the benchmark under Wine and writes its table to docs/benchmark.md; with
# an x64 build tree, the dump's rows for the 64-bit watcher follow, measured in
# the same run in that tree's 64-bit prefix.
#   bench.sh BUILD_DIR [ROUNDS] [X64_BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-7}
x64=${3:-}
run="$build/wine-run.sh"
prefix=$("$run" --prefix)
out="$(cd "$(dirname "$0")/.." && pwd)/docs/benchmark.md"
if [ ! -d "$prefix/drive_c" ]; then
  "$run" --init
fi
run64=
if [ -n "$x64" ] && [ -x "$x64/bin/WatcherBench.exe" ]; then
  x64=$(cd "$x64" && pwd)
  run64="$x64/wine-run.sh"
  if [ ! -d "$("$run64" --prefix)/drive_c" ]; then
    "$run64" --clone
  fi
fi
# Ends the prefixes' wine servers and whatever the runs left in them.
trap '"$run" --shutdown; [ -z "$run64" ] || "$run64" --shutdown' EXIT
# Through a file, not a pipe: a process that Wine leaves behind (a watcher whose
# application ended while Wine was still starting it) would hold a pipe open, and
# the script would wait for it for good.
raw=$(mktemp)
# Beside a crash server on loopback, for the upload's line.
sh "$(dirname "$0")/../tests/upload-check.sh" "$(dirname "$0")/../tests/crash-receiver.py" \
  "$run" "$build/bin/WatcherBench.exe" "$rounds" > "$raw"
if [ -n "$run64" ]; then
  "$run64" "$x64/bin/WatcherBench.exe" "$rounds" --dumps-only "x64 application and watcher" >> "$raw"
fi
table=$(tr -d '\r' < "$raw")
rm -f "$raw"
{
  echo "# Benchmark"
  echo
  echo "Measured by \`make bench\` on $(date -u +%Y-%m-%d), under Wine $(wine --version 2>/dev/null | sed 's/wine-//')"
  if [ -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
    echo "with 32-bit code run through qemu's user-mode emulator ($(qemu-i386 --version | head -n 1 | sed 's/.*version //')),"
  fi
  echo "on a $(nproc)-core machine. Every pair was measured alternately in one run; the ratios"
  echo "compare medians of the same run. Absolute times say little on a shared, emulated machine."
  echo
  echo "$table"
} > "$out"
cat "$out"
