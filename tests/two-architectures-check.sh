#!/bin/sh
# A 32-bit and a 64-bit application crash at the same moment in one session (a
# 64-bit prefix runs both): each gets one complete dump of its own process, whose
# system stream names its architecture, and neither waits past its bound; and one
# that holds its hand-off for good never holds up the other's crash.
#   two-architectures-check.sh X86_BUILD X64_BUILD
x86=$(cd "$1" && pwd)
x64=$(cd "$2" && pwd)
run="$x64/wine-run.sh"
export MAROVENT_TEST_PREFIX="$("$run" --prefix)-two-architectures"
folder="$MAROVENT_TEST_PREFIX/drive_c/ProgramData/MaroventDumpFiles"
fail() { echo "FAIL: $*"; "$run" --shutdown; exit 1; }

"$run" --clone || fail "no prefix"
for round in 1 2; do
  rm -rf "$folder"
  started=$(date +%s)
  "$run" "$x86/bin/HandoffDriver.exe" access-violation > /dev/null 2>&1 &
  first=$!
  "$run" "$x64/bin/HandoffDriver.exe" access-violation > /dev/null 2>&1 &
  second=$!
  wait $first
  code32=$?
  wait $second
  code64=$?
  took=$(( $(date +%s) - started ))
  echo "round $round: 32-bit exit $code32, 64-bit exit $code64, both ended after $took s"
  # An access violation (0xC0000005, low byte 5); under qemu the 32-bit one may
  # arrive as an illegal instruction (0xC000001D, 29).
  case "$code32" in 5|29) ;; *) fail "the 32-bit application did not end with its crash code" ;; esac
  [ "$code64" -eq 5 ] || fail "the 64-bit application did not end with its crash code"
  [ "$took" -lt 300 ] || fail "the two crashes took $took s"
  /usr/bin/python3 - "$folder" "$x86" "$x64" <<'PY' || fail "the dumps are not one of each"
import glob, struct, sys
folder, x86, x64 = sys.argv[1:]
seen = {}
for path in glob.glob(folder + "/MaroventTempFile*.dmp"):
    data = open(path, "rb").read()
    count, directory = struct.unpack_from("<II", data, 8)
    streams = {}
    for i in range(count):
        kind, size, rva = struct.unpack_from("<III", data, directory + 12 * i)
        streams[kind] = (size, rva)
    arch = struct.unpack_from("<H", data, streams[7][1])[0]         # SystemInfoStream
    modules = streams[4][1]                                         # ModuleListStream
    name_rva = struct.unpack_from("<I", data, modules + 4 + 20)[0]  # the first module's name
    length = struct.unpack_from("<I", data, name_rva)[0]
    image = data[name_rva + 4:name_rva + 4 + length].decode("utf-16-le")
    code = struct.unpack_from("<I", data, streams[6][1] + 8)[0]     # ExceptionStream's code
    assert 9 in streams or 5 in streams, path + " has no memory"
    print(path.rsplit("/", 1)[1], "architecture", arch, "code 0x%08X" % code, image)
    seen.setdefault(arch, []).append(image)
# 0: x86, 9: x64; each dump of its own build's driver.
assert sorted(seen) == [0, 9], seen
assert len(seen[0]) == 1 and len(seen[9]) == 1, seen
assert seen[0][0].replace("\\", "/").lower().endswith(x86.lower() + "/bin/handoffdriver.exe"), seen
assert seen[9][0].replace("\\", "/").lower().endswith(x64.lower() + "/bin/handoffdriver.exe"), seen
PY
done

# Each architecture takes turns under a lock of its own, in a record of its own:
# an application of one that holds its hand-off for good (hung mid-hand-off)
# costs a crash of the other nothing, and that crash never writes into the
# holder's record. With one lock for both, the crash would wait its bound (3 s
# here) and end without its dump; with one section, the holder, which watches its
# record, would end with 7.
said="$MAROVENT_TEST_PREFIX/holding.ids"
said_windows="Z:$(printf '%s' "$said" | tr / '\\')"
for holder in x64 x86; do
  if [ "$holder" = x64 ]; then hold=$x64; crash=$x86; else hold=$x86; crash=$x64; fi
  rm -rf "$folder" "$said"
  "$run" "$hold/bin/HandoffDriver.exe" hold-handoff-lock --guard-record --ids "$said_windows" > /dev/null 2>&1 &
  holding=$!
  waited=0
  until [ -s "$said" ] || [ "$waited" -ge 60 ]; do sleep 1; waited=$((waited + 1)); done
  [ -s "$said" ] || fail "the $holder application never held its hand-off"
  "$run" "$crash/bin/HandoffDriver.exe" access-violation --lock-wait 3000 > /dev/null 2>&1
  code=$?
  # The holder watches its record every 50 ms.
  sleep 1
  kill -0 "$holding" 2>/dev/null || fail "the other architecture's crash wrote into the $holder application's record"
  kill -9 "$holding" 2>/dev/null
  wait "$holding" 2>/dev/null
  echo "while the $holder application held its hand-off, the other one's crash exited $code"
  case "$code" in 5|29) ;; *) fail "the crash beside the $holder holder did not end with its code" ;; esac
  ls "$folder"/MaroventTempFile1.dmp > /dev/null 2>&1 || fail "the crash beside the $holder holder has no dump"
done
"$run" --shutdown
echo "each architecture's crash got its own complete dump, whatever the other held"
