#!/bin/sh
# The dump folder on a small volume. A dump is only started when it fits with a
# reserve left (5% of the volume, at most 1 GiB): on a full disk the watcher
# writes nothing at all, several crashes in a row never take the volume below the
# reserve, and a read-only disk gets no file either. Every run exits 0 and leaves
# the earlier dumps byte for byte as they were. Needs root to mount a small tmpfs;
# without it the test is skipped (exit 77).
#   small-disk-check.sh BUILD_DIR
build=$(cd "$1" && pwd)
run="$build/wine-run.sh"
prefix=$("$run" --prefix)
folder="$prefix/drive_c/ProgramData/MaroventDumpFiles"
mnt="$build/small-disk"
dumps="$mnt/MaroventDumpFiles"

cleanup() {
  rm -f "$folder"
  umount "$mnt" 2>/dev/null
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }

# A fresh tmpfs of SIZE holding one earlier dump of 3 MB, linked in as the dump folder.
mount_small_disk() {
  mkdir -p "$mnt"
  umount "$mnt" 2>/dev/null
  mount -t tmpfs -o "size=$1" tmpfs "$mnt" 2>/dev/null || { echo "cannot mount a tmpfs here: skipped"; exit 77; }
  mkdir "$dumps"
  head -c 3000000 /dev/urandom > "$dumps/MaroventTempFile1.dmp"
  rm -rf "$folder"
  ln -s "$dumps" "$folder"
}

available() { df -B1 --output=avail "$mnt" | tail -n 1 | tr -d ' '; }
checksums() { (cd "$dumps" && md5sum MaroventTempFile*.dmp); }

crash() {
  "$run" "$build/bin/StandInApp.exe" normal "smalldisk-$1" "$build/bin/MaroventAppWatcher.exe"
  code=$?
  [ "$code" -eq 0 ] || fail "watcher exit code $code ($1)"
}

# 1. Full disk: the dump (about 30 MB) does not fit in the 3 MB left.
mount_small_disk 6m
before=$(checksums)
free=$(available)
crash full
[ "$(checksums)" = "$before" ] || fail "a dump appeared or an earlier one changed on a full disk"
[ "$(available)" = "$free" ] || fail "the free space changed on a full disk: $free -> $(available)"
echo "full disk: exit 0, no file, $free bytes still free"

# 2. Crashes in a row on 80 MiB: the reserve is 4 MiB. Two dumps fit, then no more.
mount_small_disk 80m
reserve=$((80 * 1048576 / 100 * 5))
written=0
refused=0
for i in 1 2 3 4; do
  before=$(checksums)
  free=$(available)
  crash "row-$i"
  after=$(checksums)
  [ "$(available)" -ge "$reserve" ] || fail "crash $i took the volume below the reserve: $(available) < $reserve"
  if [ "$after" = "$before" ]; then
    [ "$(available)" = "$free" ] || fail "crash $i wrote no dump but the free space changed"
    refused=$((refused + 1))
  else
    # Exactly one new dump; every earlier one unchanged.
    [ "$(printf '%s\n' "$after" | grep -c .)" -eq "$(( $(printf '%s\n' "$before" | grep -c .) + 1 ))" ] ||
      fail "crash $i did not add exactly one dump"
    printf '%s\n' "$before" | while read -r line; do
      printf '%s\n' "$after" | grep -qxF "$line" || { echo "FAIL: crash $i changed an earlier dump: $line"; exit 1; }
    done || exit 1
    written=$((written + 1))
  fi
  echo "crash $i: $(ls "$dumps" | wc -l) files, $(available) bytes free"
done
[ "$written" -ge 1 ] && [ "$refused" -ge 1 ] || fail "expected some dumps written and later ones refused ($written written, $refused refused)"
for f in "$dumps"/*; do
  case "$(basename "$f")" in MaroventTempFile[0-9]*.dmp) ;; *) fail "unexpected file $f" ;; esac
done

# 3. Read-only disk: the dump file cannot even be created.
mount_small_disk 80m
before=$(checksums)
mount -o remount,ro "$mnt" || fail "cannot remount read-only"
crash readonly
[ "$(checksums)" = "$before" ] || fail "files appeared on a read-only disk"
echo "small disks: exit 0 every time, $written dumps written, $refused refused, the reserve kept"
