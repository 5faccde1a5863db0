#!/bin/sh
# Every local user may create entries in the dump folder. Whatever is planted there
# never redirects a dump or the grant: the real watcher runs on a real crash with
# links planted at the first dump numbers, with its folder replaced by a link, and
# on a crash whose dump fails, and with its folder on a drive of its own. Wine
# makes no Windows links, so they are Unix links here; Wine follows them as
# Windows follows its own.
#   planted-names-check.sh BUILD_DIR
build=$(cd "$1" && pwd)
run="$build/wine-run.sh"
prefix=$("$run" --prefix)
folder="$prefix/drive_c/ProgramData/MaroventDumpFiles"
outside="$build/planted-outside"
watcher="$build/bin/MaroventAppWatcher.exe"
check="$(dirname "$0")/grant-mode-check.sh"

fail() { echo "FAIL: $*"; exit 1; }

# The stand-in crashes with MODE, runs the watcher and exits with its exit code.
crash() {
  "$run" "$build/bin/StandInApp.exe" "$1" "planted-$2" "$watcher"
  code=$?
  [ "$code" -eq 0 ] || fail "watcher exit code $code ($2)"
}

is_dump() {
  [ -f "$1" ] && [ ! -L "$1" ] && [ "$(head -c 4 "$1")" = MDMP ] && [ "$(stat -c %s "$1")" -gt 1000000 ]
}

rm -rf "$folder" "$outside"
mkdir -p "$folder" "$outside/elsewhere"
printf 'precious' > "$outside/existing"
chmod 640 "$outside/existing"
printf 'hard' > "$outside/hard"
chmod 600 "$outside/hard"

# 1. A dangling link, a link to a file and a hard link at numbers 1 to 3.
ln -s "$outside/missing" "$folder/MaroventTempFile1.dmp"
ln -s "$outside/existing" "$folder/MaroventTempFile2.dmp"
ln "$outside/hard" "$folder/MaroventTempFile3.dmp"
crash normal links
ls -la "$folder"
[ ! -e "$outside/missing" ] && [ ! -L "$outside/missing" ] || fail "a dump was created at the dangling link's target"
[ "$(readlink "$folder/MaroventTempFile1.dmp")" = "$outside/missing" ] || fail "the dangling link was changed"
[ "$(readlink "$folder/MaroventTempFile2.dmp")" = "$outside/existing" ] || fail "the link to a file was changed"
[ "$(cat "$outside/existing")" = precious ] || fail "the linked file's bytes changed"
[ "$(stat -c %a "$outside/existing")" = 640 ] || fail "the linked file's access changed"
[ "$(cat "$outside/hard")" = hard ] || fail "the hard-linked file's bytes changed"
[ "$(stat -c %a "$outside/hard")" = 600 ] || fail "the hard-linked file's access changed"
is_dump "$folder/MaroventTempFile4.dmp" || fail "the crash got no dump of its own under number 4"
sh "$check" granted "$folder/MaroventTempFile4.dmp" || exit 1

# 2. A dump that fails (its process has ended) stays in place, ungranted.
crash normal+ended ended
[ -f "$folder/MaroventTempFile5.dmp" ] || fail "the failed dump's file is gone"
sh "$check" ungranted "$folder/MaroventTempFile5.dmp" || exit 1

# 3. The folder replaced by a link to another ordinary directory keeps working.
rm -rf "$folder"
ln -s "$outside/elsewhere" "$folder"
crash normal moved
is_dump "$outside/elsewhere/MaroventTempFile1.dmp" || fail "no dump in the directory that the folder links to"
sh "$check" granted "$outside/elsewhere/MaroventTempFile1.dmp" || exit 1
rm -f "$folder"

# 4. Dumps on a drive of their own: a drive letter of the prefix mapped to a
# directory, the folder a link to that drive's root, then to a folder below it.
# The system names a drive's root with a trailing separator, any other folder
# without one; both keep their dumps.
letter=""
for l in m n o p q r s t u v w x y; do
  if [ ! -e "$prefix/dosdevices/$l:" ] && [ ! -L "$prefix/dosdevices/$l:" ]; then letter=$l; break; fi
done
[ -n "$letter" ] || fail "no free drive letter in the prefix"
drive="$outside/drive-$letter"
mkdir -p "$drive/below"
ln -s "$drive" "$prefix/dosdevices/$letter:"
trap 'rm -f "$prefix/dosdevices/$letter:"' EXIT
ln -s "$drive" "$folder"
crash normal drive-root
rm -f "$folder"
ln -s "$drive/below" "$folder"
crash normal drive-folder
rm -f "$folder" "$prefix/dosdevices/$letter:"
ls -la "$drive" "$drive/below"
is_dump "$drive/MaroventTempFile1.dmp" || fail "no dump kept at the root of drive $letter:"
sh "$check" granted "$drive/MaroventTempFile1.dmp" || exit 1
is_dump "$drive/below/MaroventTempFile1.dmp" || fail "no dump kept in a folder of drive $letter:"
sh "$check" granted "$drive/below/MaroventTempFile1.dmp" || exit 1
rm -rf "$outside"
echo "planted names redirect nothing"
