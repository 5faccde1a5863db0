#!/bin/sh
# The package as an application team takes it: `cmake --install` lays it out, CPack
# zips the same layout, and a tiny application configured outside the source tree
# against the unpacked package alone (its toolchain file the package's own, the host
# tool's archive unpacked beside it) builds, crashes under Wine and gets its dump; the
# README's quick start builds and runs, and sends a crash to the suite's crash server.
#   package-check.sh SOURCE_DIR BUILD_DIR [x64]
# Run under upload-check.sh, which starts that server (MAROVENT_TEST_UPLOAD_PORT).
# With x64, BUILD_DIR is the x64 build: its package, its watcher's name, the x64
# toolchain and a 64-bit prefix.
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
suffix=""
toolchain=mingw-i686.cmake
if [ "${3:-}" = x64 ]; then
  suffix=64
  toolchain=mingw-x86_64.cmake
fi
work="$build/package-check"
prefix="$work/prefix"
run="$build/wine-run.sh"
# A prefix of its own, copied from the tree's template (a 64-bit one in the x64
# tree), with a wine server of its own that stays up until the check ends: in the
# build's shared prefix another test's end could end the server, and a program
# started while a server that no process holds was going away was killed with it
# (seen under qemu, where a start takes long enough to meet it).
MAROVENT_TEST_PREFIX="$("$run" --prefix)-package"
export MAROVENT_TEST_PREFIX
"$run" --clone || { echo "FAIL: no prefix of its own"; exit 1; }
trap '"$run" --shutdown' EXIT
folder="$("$run" --prefix)/drive_c/ProgramData/MaroventDumpFiles"
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$work"
mkdir -p "$work/app"
cmake --install "$build" --prefix "$prefix" || fail "cmake --install"
for file in bin/MaroventAppWatcher$suffix.exe bin/MaroventAppWatcher$suffix.exe.debug bin/MaroventWerHelper$suffix.dll \
            bin/MaroventDumpInfo.exe \
            lib/libMaroventCrashHandoff.a lib/MaroventZlib.a \
            include/MaroventCrashHandoff.h lib/cmake/MaroventCrashHandoff/MaroventCrashHandoffConfig.cmake \
            lib/cmake/MaroventCrashHandoff/MaroventCrashSymbols.cmake README.md wine-run.sh \
            doc/README.md doc/docs/uploads.md doc/docs/symbols.md; do
  [ -f "$prefix/$file" ] || fail "the package lacks $file"
done
[ "$(ls "$prefix/include")" = MaroventCrashHandoff.h ] || fail "the package ships more than its one header"
# The linker's PDB of public names is no symbol file: it ships nowhere.
[ -z "$(find "$prefix" -name '*.pdb')" ] || fail "the package ships a PDB of public names only"
# The package's README points to the README's quick start, which it holds.
grep -qF '(doc/README.md#quick-start)' "$prefix/README.md" && grep -q '^## Quick start' "$prefix/doc/README.md" ||
  fail "the package's README does not lead to the quick start it holds"

(cd "$build" && cpack -G ZIP -B "$work/zip" >/dev/null) || fail "cpack"
zip=$(ls "$work"/zip/MaroventCrashHandoff-*.zip)
listing=$(cmake -E tar tf "$zip")
for file in bin/MaroventAppWatcher$suffix.exe bin/MaroventWerHelper$suffix.dll bin/MaroventDumpInfo.exe \
            lib/libMaroventCrashHandoff.a \
            lib/MaroventZlib.a include/MaroventCrashHandoff.h \
            lib/cmake/MaroventCrashHandoff/MaroventCrashHandoffConfig.cmake; do
  echo "$listing" | grep -q "/$file\$" || fail "$(basename "$zip") lacks $file"
done
echo "$(basename "$zip") holds the watcher, the error-reporting helper, the library, the header and the CMake config"

# The host tool's archive, as `make package` makes it in the host tree that built
# this tree's MaroventDumpSyms.
host=$(sed -n 's/^MAROVENT_DUMP_SYMS:[A-Z]*=//p' "$build/CMakeCache.txt")
host=$(dirname "$(dirname "$host")")
[ -f "$host/CPackConfig.cmake" ] || fail "no host tree beside this one ($host)"
(cd "$host" && cpack -G TGZ -B "$work/host-zip" >/dev/null) || fail "cpack of the host tool"
tgz=$(ls "$work"/host-zip/MaroventDumpSyms-*-linux-x86_64.tar.gz) || fail "no host archive"
# Both unpacked in one folder, as the README says.
mkdir -p "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip" && cmake -E tar xf "$tgz") || fail "unpacking the archives"
package=$(ls -d "$work"/unpacked/MaroventCrashHandoff-*-win*)
tool=$(ls "$work"/unpacked/MaroventDumpSyms-*/bin/MaroventDumpSyms) || fail "$(basename "$tgz") holds no bin/MaroventDumpSyms"
# It runs on a build machine without LLVM: it needs nothing but the C library.
needed=$(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
for library in $needed; do
  case "$library" in
    libc.so.*|libm.so.*|ld-linux*|libdl.so.*|librt.so.*|libpthread.so.*) ;;
    *) fail "MaroventDumpSyms of the host archive needs $library (all: $needed)" ;;
  esac
done
"$tool" 2>&1 | grep -q '^usage: MaroventDumpSyms' || fail "the host archive's MaroventDumpSyms does not run"
echo "$(basename "$tgz") holds MaroventDumpSyms, which needs only $needed"
[ -x "$package/wine-run.sh" ] || fail "the unpacked package's wine-run.sh cannot be run"

# The application sees nothing of the source tree: a copy of its two files, and
# the unpacked packages.
cp "$source/tests/package/CMakeLists.txt" "$source/tests/package/TinyApp.cpp" "$work/app/"
mkdir -p "$work/app-c"
cp "$source/tests/package/c/CMakeLists.txt" "$source/tests/package/c/CrashC.c" "$work/app-c/"
# The toolchain file is the package's own, and CMAKE_PREFIX_PATH names the
# package, as the README's quick start says; MaroventDumpSyms is found beside it.
shipped_toolchain="$package/lib/cmake/MaroventCrashHandoff/$toolchain"
[ -f "$shipped_toolchain" ] || fail "the package ships no $toolchain"
cmake -S "$work/app" -B "$work/app-build" -DCMAKE_TOOLCHAIN_FILE="$shipped_toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$package" >/dev/null ||
  fail "configuring the application against the package"
found=$(sed -n 's/^MAROVENT_DUMP_SYMS:[A-Z]*=//p' "$work/app-build/CMakeCache.txt")
[ "$found" -ef "$tool" ] || fail "marovent_add_crash_symbols found $found, not the host archive's tool"
cmake --build "$work/app-build" || fail "building the application"
# marovent_add_crash_symbols: the image stripped, its DWARF beside it, and its
# symbol file naming the PDB and id of the image's own CodeView record.
[ -f "$work/app-build/TinyApp.exe.debug" ] || fail "no TinyApp.exe.debug"
# (MinGW's x64 objdump reads both architectures' images.)
sections=$(x86_64-w64-mingw32-objdump -h "$work/app-build/TinyApp.exe") || fail "TinyApp.exe is no image"
echo "$sections" | grep -q '\.text' || fail "objdump shows no sections of TinyApp.exe"
echo "$sections" | grep -q '\.debug_info' && fail "TinyApp.exe kept its DWARF"
record=$(x86_64-w64-mingw32-objdump -p "$work/app-build/TinyApp.exe" | sed -n 's/.*format RSDS signature \([0-9a-f]*\) age \([0-9]*\) pdb \(.*\))$/\1 \2 \3/p')
[ -n "$record" ] || fail "TinyApp.exe names no PDB in a CodeView record"
module=$(head -n 1 "$work/app-build/TinyApp.sym" 2>/dev/null)
set -- $record
# Breakpad's id: the GUID as objdump prints it (its fields as numbers), then the
# age in hex.
id=$(echo "$1" | tr a-f A-F)$(printf '%X' "$2")
case "$module" in
  "MODULE windows "*" $id TinyApp.pdb") echo "TinyApp.sym: $module" ;;
  *) fail "TinyApp.sym does not name the image's PDB and id $id: $module" ;;
esac
# The same file in the store, where a server (and the tool) looks it up.
stored="$work/app-build/symbol-store/TinyApp.pdb/$id/TinyApp.sym"
cmp -s "$stored" "$work/app-build/TinyApp.sym" || fail "the symbol store holds no $stored like TinyApp.sym"
[ -z "$(find "$work/app-build/symbol-store" -name '*.partial')" ] || fail "the store kept a partial file"
for file in MaroventAppWatcher$suffix.exe MaroventWerHelper$suffix.dll; do
  [ -f "$work/app-build/$file" ] || fail "the package's targets did not bring $file next to the application"
done
# A project that enables C alone links the C++ library as it is (the package
# brings the C++ run time), and its program imports system DLLs only.
cmake -S "$work/app-c" -B "$work/app-c-build" -DCMAKE_TOOLCHAIN_FILE="$shipped_toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$package" >/dev/null ||
  fail "configuring the C application against the package"
cmake --build "$work/app-c-build" || fail "building the C application (a project without C++)"
# Neither does the C++ one, which names no link option of its own.
for app in app-c-build/CrashC app-build/TinyApp; do
  imports=$(x86_64-w64-mingw32-objdump -p "$work/$app.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' |
    tr A-Z a-z | sort -u | tr '\n' ' ')
  case "$imports" in
    *libstdc++*|*libgcc*|*libwinpthread*) fail "$app needs a run-time DLL: $imports" ;;
  esac
  # Only the window watch needs user32: an application that never watches a
  # window (neither of these does) loads none of it for the library.
  case "$imports" in
    *user32*) fail "$app imports user32.dll for the library: $imports" ;;
  esac
done

# Programs run as the package's README says, with its wine-run.sh (in this test's
# prefix, with no display: a crash is the program's end).
package_run() {
  WINEPREFIX="$("$run" --prefix)" env -u DISPLAY "$package/wine-run.sh" "$@"
}
# The same, its output kept in $output. Through a file, never a pipe: a watcher
# that Wine was still starting as its program exited at once outlives it here,
# and would hold a pipe open for good.
package_run_kept() {
  package_run "$@" >"$work/run-output.txt" 2>&1
  kept=$?
  output=$(cat "$work/run-output.txt")
  return $kept
}

# Before a machine's first dump the watcher has made no dump folder (the check's
# prefix is a fresh one): the tool lists no dumps, and says so.
# (Into a file: the first program of a prefix starts Wine's services, which keep
# a pipe of the shell's open as long as the prefix runs.)
if [ ! -e "$folder" ]; then
  package_run "$package/bin/MaroventDumpInfo.exe" >"$work/no-dumps.txt" 2>&1 ||
    fail "MaroventDumpInfo fails on a machine without dumps: $(cat "$work/no-dumps.txt")"
  tail -n 1 "$work/no-dumps.txt" | grep -q '^no dumps in ' ||
    fail "MaroventDumpInfo on a machine without dumps: $(cat "$work/no-dumps.txt")"
  echo "before the first dump: $(tail -n 1 "$work/no-dumps.txt")"
fi

for app in app-build/TinyApp app-c-build/CrashC; do
  before=$(ls "$folder" 2>/dev/null | grep -c '^MaroventTempFile[0-9]*\.dmp$')
  package_run "$work/$app.exe"
  code=$?
  echo "$app exit code $code"
  case "$code" in
    # An access violation; under qemu Wine reports it as an illegal instruction.
    5|29) ;;  # the low byte of 0xC0000005 / 0xC000001D as the shell sees it
    *) fail "$app did not end with its crash code" ;;
  esac
  after=$(ls "$folder" 2>/dev/null | grep -c '^MaroventTempFile[0-9]*\.dmp$')
  [ "$after" -eq $((before + 1)) ] || fail "no new dump of $app ($before before, $after after)"
  newest=$(ls -t "$folder"/MaroventTempFile*.dmp | head -n 1)
  [ "$(head -c 4 "$newest")" = MDMP ] || fail "$newest is no minidump"
  echo "the packaged library and watcher turned $app's crash into $(basename "$newest")"
done

# The tool reads the same store: the crash of TinyApp's main, at its line.
store_path="Z:$(printf '%s' "$work/app-build/symbol-store" | tr / '\\')"
package_run "$package/bin/MaroventDumpInfo.exe" --symbols "$store_path" >"$work/symbolized.txt" 2>&1
grep 'TinyApp\.exe+0x' "$work/symbolized.txt" | grep -q ' main at TinyApp\.cpp:[0-9]' ||
  fail "MaroventDumpInfo --symbols STORE does not name TinyApp's main: $(cat "$work/symbolized.txt")"
echo "the tool names the crash from the store: $(grep -o ' main at TinyApp\.cpp:[0-9]*' "$work/symbolized.txt" | head -n 1)"

# The README's quick start as it stands: its CMake block, its version resource and
# its complete program, taken from the README itself, built as a C project and as
# a C++ one against the package, and run under Wine (its server named on a port of
# this machine where nothing listens: no request leaves it).
quick() {
  awk -v kind="$1" '/^## Quick start/ { on = 1 } /^## The calls/ { on = 0 }
    on && $0 == "```" kind { copy = 1; next } copy && $0 == "```" { exit } copy { print }' "$source/README.md"
}
# quick_project DIR LANGUAGE SOURCE PROGRAM SERVER: the quick start's project in
# DIR, its executable built of SOURCE, and its program in PROGRAM, naming SERVER;
# configured and built against the unpacked packages.
quick_project() {
  mkdir -p "$1"
  { printf 'cmake_minimum_required(VERSION 3.20)\nproject(MyApp %s)\n' "$2"
    quick cmake | sed "s/ main\.c / $3 /"; } > "$1/CMakeLists.txt"
  quick rc > "$1/MyApp.rc"
  quick c | sed "s#MaroventSetUploadServer(L\"[^\"]*\"#MaroventSetUploadServer(L\"$5\"#" > "$1/$4"
  [ -s "$1/MyApp.rc" ] && grep -q MaroventInstallCrashHandoff "$1/$4" && grep -qF "$5" "$1/$4" &&
    grep -q find_package "$1/CMakeLists.txt" ||
    fail "the README's quick start has no CMake block, version resource and program to take"
  cmake -S "$1" -B "$1/build" -DCMAKE_TOOLCHAIN_FILE="$shipped_toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$package" >/dev/null || fail "configuring the README's quick start ($2)"
  cmake --build "$1/build" >/dev/null || fail "building the README's quick start ($2)"
  [ -f "$1/build/MyApp.sym" ] || fail "the README's quick start ($2) wrote no MyApp.sym"
}
# A port of this machine where nothing listens (the scheme's slashes apart, so that
# the script names no address).
nowhere=$(printf 'http:%s127.0.0.1:1/submit' '//')
for language in C CXX; do
  app="$work/quick-$language"
  main=main.c
  [ "$language" = CXX ] && main=main.cpp
  quick_project "$app" "$language" "$main" "$main" "$nowhere"
  package_run_kept "$app/build/MyApp.exe"
  code=$?
  [ "$code" -eq 0 ] || fail "the README's quick start ($language) ended with $code: $output"
  case "$output" in
    *"no crash dumps"*) fail "the README's quick start ($language) did not install: $output" ;;
  esac
  echo "the README's quick start builds and runs as a $language project"
done

# The quick start's program, which exits at once, still sends the last run's crash:
# the program crashes once (tests/package/CrashFirst.c around it), then started
# again as it stands it sends that dump to the suite's crash server before it
# returns. (After the runs above: this program is the same application, MyApp.exe
# of the product MyApp, and they would try its dump at the port of nobody.)
[ -n "${MAROVENT_TEST_UPLOAD_PORT:-}" ] || fail "no crash server (run under upload-check.sh)"
receiver=$(printf 'http:%s127.0.0.1:%s/submit' '//' "$MAROVENT_TEST_UPLOAD_PORT")
app="$work/quick-upload"
mkdir -p "$app" && cp "$source/tests/package/CrashFirst.c" "$app/" || fail "copying CrashFirst.c"
quick_project "$app" C CrashFirst.c QuickStart.inc "$receiver"
rm -rf "$MAROVENT_TEST_UPLOAD_STATE/requests"
package_run "$app/build/MyApp.exe" crash >/dev/null 2>&1
code=$?
case "$code" in
  5|29) ;;
  *) fail "the quick start's program did not crash when told to ($code)" ;;
esac
package_run_kept "$app/build/MyApp.exe"
code=$?
[ "$code" -eq 0 ] || fail "the quick start's program ended with $code after its crash: $output"
case "$output" in
  *"the last run crashed"*) ;;
  *) fail "the quick start's program did not see its last run's crash: $output" ;;
esac
requests=$(ls "$MAROVENT_TEST_UPLOAD_STATE/requests" 2>/dev/null | wc -l)
[ "$requests" -eq 1 ] || fail "the crash server got $requests requests from the quick start's program, not its crash"
report="$MAROVENT_TEST_UPLOAD_STATE/requests/1"
[ "$(head -c 4 "$report/upload_file_minidump.dmp")" = MDMP ] || fail "the crash server got no minidump"
# The very dump the program saw: the number it printed names the file sent.
number=$(echo "$output" | sed -n 's/.*the last run crashed (dump \([0-9]*\)).*/\1/p')
grep -qF "\"upload_file_minidump\": \"MaroventTempFile$number.dmp\"" "$report/request.json" ||
  fail "the crash server got another dump than the last run's ($number): $(cat "$report/request.json")"
# With the user's words that the program set after the last-run call.
/usr/bin/python3 -c 'import json, sys; fields = json.load(open(sys.argv[1]))["fields"]
sys.exit(0 if fields.get("comments") else 1)' "$report/request.json" ||
  fail "the crash server's report lacks the quick start's comment: $(cat "$report/request.json")"
echo "the quick start's program, exiting at once, sent its last run's crash: $output"
