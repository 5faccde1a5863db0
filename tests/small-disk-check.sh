#!/bin/sh
# The dump folder on a full disk, then on a read-only one: the watcher still exits
# 0 at once, and the dump that was already there stays as it was. Needs root to
# mount a small tmpfs; without it the test is skipped (exit 77).
#   small-disk-check.sh BUILD_DIR
build=$1
run="$build/wine-run.sh"
prefix=$("$run" --prefix)
folder="$prefix/drive_c/ProgramData/MaroventDumpFiles"
mnt="$build/small-disk"

cleanup() {
  rm -f "$folder"
  umount "$mnt" 2>/dev/null
}
trap cleanup EXIT

mkdir -p "$mnt"
umount "$mnt" 2>/dev/null
mount -t tmpfs -o size=6m tmpfs "$mnt" 2>/dev/null || { echo "cannot mount a tmpfs here: skipped"; exit 77; }
mkdir "$mnt/MaroventDumpFiles"
head -c 3000000 /dev/urandom > "$mnt/MaroventDumpFiles/MaroventTempFile1.dmp"
cp "$mnt/MaroventDumpFiles/MaroventTempFile1.dmp" "$build/earlier-dump.copy"
rm -rf "$folder"
ln -s "$mnt/MaroventDumpFiles" "$folder"

fail() { echo "FAIL: $*"; exit 1; }

# 1. Full disk: the dump does not fit in the 3 MB left.
"$run" "$build/bin/StandInApp.exe" normal smalldisk "$build/bin/MaroventAppWatcher.exe"
code=$?
echo "full disk: watcher exit code $code"
[ "$code" -eq 0 ] || fail "watcher exit code $code on a full disk"
cmp -s "$mnt/MaroventDumpFiles/MaroventTempFile1.dmp" "$build/earlier-dump.copy" || fail "the earlier dump changed"
ls -la "$mnt/MaroventDumpFiles"
for f in "$mnt"/MaroventDumpFiles/*; do
  case "$(basename "$f")" in MaroventTempFile[0-9]*.dmp) ;; *) fail "unexpected file $f" ;; esac
done
# What is left of the new dump stays. (Wine's dbghelp ignores failed writes and
# reports success, so here the truncated dump is even opened to local users; on
# Windows the dump call fails and no grant follows. Nothing to assert about it.)

# 2. Read-only disk: the dump file cannot even be created.
rm -f "$mnt/MaroventDumpFiles/MaroventTempFile2.dmp"
mount -o remount,ro "$mnt" || fail "cannot remount read-only"
"$run" "$build/bin/StandInApp.exe" normal readonlydisk "$build/bin/MaroventAppWatcher.exe"
code=$?
echo "read-only disk: watcher exit code $code"
[ "$code" -eq 0 ] || fail "watcher exit code $code on a read-only disk"
[ "$(ls "$mnt/MaroventDumpFiles")" = "MaroventTempFile1.dmp" ] || fail "files appeared on a read-only disk"
cmp -s "$mnt/MaroventDumpFiles/MaroventTempFile1.dmp" "$build/earlier-dump.copy" || fail "the earlier dump changed"
echo "full and read-only disks: exit 0, the earlier dump intact"
