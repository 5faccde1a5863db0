#!/usr/bin/env bash
# Runs the benchmark under Wine and writes its table to docs/benchmark.md.
#   bench.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-7}
run="$build/wine-run.sh"
prefix=$("$run" --prefix)
out="$(cd "$(dirname "$0")/.." && pwd)/docs/benchmark.md"
if [ ! -d "$prefix/drive_c" ]; then
  "$run" --init
fi
# Ends the prefix's wine server and whatever the runs left in it.
trap '"$run" --shutdown' EXIT
# Through a file, not a pipe: a process that Wine leaves behind (a watcher whose
# application ended while Wine was still starting it) would hold a pipe open, and
# the script would wait for it for good.
raw=$(mktemp)
# Beside a crash server on loopback, for the upload's line.
sh "$(dirname "$0")/../tests/upload-check.sh" "$(dirname "$0")/../tests/crash-receiver.py" \
  "$run" "$build/bin/WatcherBench.exe" "$rounds" > "$raw"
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
